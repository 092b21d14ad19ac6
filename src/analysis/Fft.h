#pragma once
// A small in-place radix-2 FFT for the verdict's time-frequency tiles: one size, set once, with
// its twiddles and bit-reversal table kept, so transforms allocate nothing. One thread.

#include <complex>
#include <cstddef>
#include <vector>

namespace monodar {

class Fft {
public:
    // `size` must be a power of two, at least 2.
    explicit Fft(size_t size = 2);
    void Resize(size_t size);
    size_t Size() const { return size_; }
    // X[k] = sum over n of x[n] e^(-2 pi i k n / size), in place.
    void Forward(std::complex<double>* data) const;

private:
    size_t size_ = 0;
    std::vector<std::complex<double>> twiddles_;  // e^(-2 pi i k / size), k < size / 2
    std::vector<size_t> reversed_;                // bit-reversed index of each n
};

}  // namespace monodar
