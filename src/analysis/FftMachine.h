#pragma once
// What FFTW's planner chooses its codelets by: the library's version and the processor's vector
// extensions. FFTW_ESTIMATE plans deterministically from these, so two machines with the same text
// make the same plans, and wisdom recorded on one (Fft.cpp, tools/MakeFftWisdom.cpp) gives the
// other exactly the plans it would have made itself. Header only: the build-time tool that
// records the wisdom and the analysis that takes it must describe a machine the same way.

#include <fftw3.h>

#include <string>

namespace monodar {

// "fftw-3.3.10 x86_64 sse2 avx avx2 fma avx512f" and the like; empty where the extensions are not
// known here (not x86-64, or not GCC/Clang): no wisdom is recorded or taken there.
inline std::string FftMachine() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    std::string text = std::string(fftwf_version) + " x86_64";
    // Every x86 set FFTW has codelets for (SSE2, AVX, AVX2, AVX-128-FMA by FMA4, AVX-512) and FMA,
    // whether or not this build of the library has them: a text that says too much only means
    // wisdom is taken on fewer machines.
    if (__builtin_cpu_supports("sse2")) text += " sse2";
    if (__builtin_cpu_supports("avx")) text += " avx";
    if (__builtin_cpu_supports("avx2")) text += " avx2";
    if (__builtin_cpu_supports("fma")) text += " fma";
    if (__builtin_cpu_supports("fma4")) text += " fma4";
    if (__builtin_cpu_supports("avx512f")) text += " avx512f";
    return text;
#else
    return {};
#endif
}

}  // namespace monodar
