#pragma once
// Real-input FFTs for the verdict's spectra, through FFTW (single precision). One plan per size,
// made once for the whole process (plan making is not thread-safe in FFTW, so it happens under a
// lock; executing a plan on an object's own buffers is). An object owns its aligned buffers and
// allocates nothing per transform; one object per thread.

#include <complex>
#include <cstddef>

namespace monodar {

class RealFft {
public:
    // Empty until Resize: nothing planned or allocated (a plan's making is the costly part, and
    // not every object gets used).
    RealFft() = default;
    // Any size of at least 2 (powers of two are the fast ones).
    explicit RealFft(size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    void Resize(size_t size);
    size_t Size() const { return size_; }
    size_t Bins() const { return size_ / 2 + 1; }
    // The `Size()` samples to transform; Forward() leaves them as they are.
    float* Input() { return in_; }
    // X[k] = sum over n of x[n] e^(-2 pi i k n / size) for k = 0 .. size / 2.
    const std::complex<float>* Forward();

private:
    void Release();

    size_t size_ = 0;
    void* plan_ = nullptr;  // owned by the process-wide table of plans
    float* in_ = nullptr;
    std::complex<float>* out_ = nullptr;
};

// The FFTW wisdom built into the program (tools/MakeFftWisdom.cpp) and the machine it was made
// for. Before its first plan the process gives it to FFTW when this machine is that one
// (FftMachine.h). Tuned wisdom holds plans searched once for that kind of machine
// (tools/fft-wisdom.txt), each faster there than FFTW_ESTIMATE's; otherwise it holds the plans
// FFTW_ESTIMATE makes, without the planner's cost. True when FFTW took it; checked once, later
// calls say the same.
bool UseBuiltFftWisdom();
const char* BuiltFftWisdom();
const char* BuiltFftWisdomMachine();
bool BuiltFftWisdomTuned();

}  // namespace monodar
