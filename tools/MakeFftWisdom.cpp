// Writes the FFTW wisdom built into the analysis: the plans of every real-input FFT size the
// verdict uses (the coherence tiles' slices of 64 to 1024 samples, BlockCoherence.cpp, and the
// stretch test's frames of 2048, CrossSpectrum.h), and the machine they were made for
// (FftMachine.h). Fft.cpp takes the wisdom only on a machine with the same text.
//
// The plans come from one of two places, never from a search at build time (whose choice would
// depend on how busy the build machine was, and the verdict's last bits with it):
// - tools/fft-wisdom.txt, plans searched once with FFTW_PATIENT and kept only where they run
//   faster than FFTW_ESTIMATE's (--tune writes it), when the build machine gives the text it was
//   made on and every size plans from it;
// - otherwise FFTW_ESTIMATE's plans, made here exactly as Fft.cpp would make them without
//   wisdom: they only spare each process the planner's cost model.
//
// Usage: monodar_make_fft_wisdom OUT.cpp [TUNED.txt]   (a C++ source that defines
//        FftWisdomMachine, FftWisdomText and FftWisdomTuned in namespace monodar)
//        monodar_make_fft_wisdom --tune TUNED.txt      (searches this machine's plans)

#include "analysis/FftMachine.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t SmallestSize = 64, LargestSize = 2048;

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

// As Fft.cpp plans: out of place, on buffers of fftwf_malloc's alignment. With `seconds`, also
// how long the plan takes per transform (the least of a few tries).
fftwf_plan Plan(size_t size, unsigned flags, double* seconds = nullptr) {
    float* in = fftwf_alloc_real(size);
    fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(size), in, out, flags);
    if (plan != nullptr && seconds != nullptr) {
        for (size_t i = 0; i < size; ++i) in[i] = float(int(i * 7919 % 2001) - 1000);
        const int reps = int(std::max<size_t>(200, (1u << 22) / size));
        *seconds = 1e9;
        for (int trial = 0; trial < 7; ++trial) {
            const auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; ++r) fftwf_execute(plan);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            *seconds = std::min(*seconds, took.count() / reps);
        }
    }
    fftwf_free(in);
    fftwf_free(out);
    return plan;
}

std::string ExportWisdom() {
    char* text = fftwf_export_wisdom_to_string();
    if (text == nullptr) return {};
    std::string wisdom = text;
    std::free(text);
    return wisdom;
}

// --tune: per size the faster of FFTW_PATIENT's plan and FFTW_ESTIMATE's, each searched with
// nothing remembered; the machine's text on the first line, the merged wisdom after it.
int Tune(const char* path) {
    const std::string machine = monodar::FftMachine();
    if (machine.empty()) {
        std::fprintf(stderr, "monodar_make_fft_wisdom: no plans are kept for this kind of machine\n");
        return 1;
    }
    std::vector<std::string> chosen;
    for (size_t size = SmallestSize; size <= LargestSize; size *= 2) {
        std::string best;
        double bestSeconds = 0;
        for (const unsigned flags : {unsigned(FFTW_ESTIMATE), unsigned(FFTW_PATIENT)}) {
            fftwf_forget_wisdom();
            double seconds = 0;
            const fftwf_plan plan = Plan(size, flags, &seconds);
            if (plan == nullptr) continue;
            fftwf_destroy_plan(plan);
            // The search's own result must win clearly: chance alone moves a few per cent.
            if (best.empty() || seconds < 0.95 * bestSeconds) {
                best = ExportWisdom();
                bestSeconds = seconds;
            }
            std::fprintf(stderr, "%4zu samples, %s: %.3f us\n", size, flags == FFTW_PATIENT ? "patient " : "estimate",
                         seconds * 1e6);
        }
        if (best.empty()) {
            std::fprintf(stderr, "monodar_make_fft_wisdom: no plan for %zu samples\n", size);
            return 1;
        }
        chosen.push_back(best);
    }
    fftwf_forget_wisdom();
    for (const std::string& wisdom : chosen)
        if (fftwf_import_wisdom_from_string(wisdom.c_str()) == 0) return 1;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << machine << '\n' << ExportWisdom();
    out.close();
    if (!out) {
        std::fprintf(stderr, "monodar_make_fft_wisdom: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

// The kept plans when they were made for this machine and hold every size; empty otherwise.
std::string TunedFor(const std::string& machine, const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != machine) return {};
    std::ostringstream rest;
    rest << in.rdbuf();
    const std::string wisdom = rest.str();
    fftwf_forget_wisdom();
    bool whole = fftwf_import_wisdom_from_string(wisdom.c_str()) != 0;
    for (size_t size = SmallestSize; whole && size <= LargestSize; size *= 2) {
        const fftwf_plan plan = Plan(size, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
        whole = plan != nullptr;
        if (plan != nullptr) fftwf_destroy_plan(plan);
    }
    fftwf_forget_wisdom();
    if (!whole) std::fprintf(stderr, "monodar_make_fft_wisdom: %s does not plan every size; estimating\n", path);
    return whole ? wisdom : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--tune") return Tune(argv[2]);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: monodar_make_fft_wisdom OUT.cpp [TUNED.txt] | --tune TUNED.txt\n");
        return 2;
    }
    const std::string machine = monodar::FftMachine();
    std::string wisdom;
    bool tuned = false;
    if (!machine.empty()) {
        if (argc == 3) {
            wisdom = TunedFor(machine, argv[2]);
            tuned = !wisdom.empty();
        }
        if (!tuned) {
            for (size_t size = SmallestSize; size <= LargestSize; size *= 2) {
                const fftwf_plan plan = Plan(size, FFTW_ESTIMATE);
                if (plan == nullptr) {
                    std::fprintf(stderr, "monodar_make_fft_wisdom: no plan for %zu samples\n", size);
                    return 1;
                }
                fftwf_destroy_plan(plan);
            }
            wisdom = ExportWisdom();
            if (wisdom.empty()) {
                std::fprintf(stderr, "monodar_make_fft_wisdom: FFTW exported no wisdom\n");
                return 1;
            }
        }
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Written by monodar_make_fft_wisdom at build time: FFTW's plans for this machine.\n"
        << "namespace monodar {\n"
        << "extern const char FftWisdomMachine[] = " << Literal(machine) << ";\n"
        << "extern const char FftWisdomText[] =\n    " << Literal(wisdom) << ";\n"
        << "extern const bool FftWisdomTuned = " << (tuned ? "true" : "false") << ";\n"
        << "}  // namespace monodar\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "monodar_make_fft_wisdom: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
