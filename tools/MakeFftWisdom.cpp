// Writes the FFTW wisdom built into the analysis: the plans of every real-input FFT size the
// verdict uses (the coherence tiles' slices of 64 to 1024 samples, BlockCoherence.cpp, and the
// stretch test's frames of 2048, CrossSpectrum.h), made here with FFTW_ESTIMATE exactly as
// src/analysis/Fft.cpp makes them, and the machine they were made on (FftMachine.h). Fft.cpp
// takes the wisdom only on a machine with the same text, where FFTW_ESTIMATE would make the same
// plans, so a program's results never depend on it; it only spares each process the planner's
// search (a few milliseconds, most of a short recording's verdict).
//
// Usage: monodar_make_fft_wisdom OUT.cpp   (a C++ source that defines FftWisdomMachine and
// FftWisdomText in namespace monodar)

#include "analysis/FftMachine.h"

#include <fftw3.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The text as a C++ string literal, one line of the wisdom per line of source.
std::string Literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n\"\n    \"";
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: monodar_make_fft_wisdom OUT.cpp\n");
        return 2;
    }
    const std::string machine = monodar::FftMachine();
    std::string wisdom;
    if (!machine.empty()) {
        for (size_t size = 64; size <= 2048; size *= 2) {
            // As Fft.cpp plans: out of place, on buffers of fftwf_malloc's alignment.
            float* in = fftwf_alloc_real(size);
            fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
            const fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(size), in, out, FFTW_ESTIMATE);
            fftwf_free(in);
            fftwf_free(out);
            if (plan == nullptr) {
                std::fprintf(stderr, "monodar_make_fft_wisdom: no plan for %zu samples\n", size);
                return 1;
            }
            fftwf_destroy_plan(plan);
        }
        char* text = fftwf_export_wisdom_to_string();
        if (text == nullptr) {
            std::fprintf(stderr, "monodar_make_fft_wisdom: FFTW exported no wisdom\n");
            return 1;
        }
        wisdom = text;
        std::free(text);
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Written by monodar_make_fft_wisdom at build time: FFTW's plans for this machine.\n"
        << "namespace monodar {\n"
        << "extern const char FftWisdomMachine[] = " << Literal(machine) << ";\n"
        << "extern const char FftWisdomText[] =\n    " << Literal(wisdom) << ";\n"
        << "}  // namespace monodar\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "monodar_make_fft_wisdom: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
