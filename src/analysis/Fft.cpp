#include "analysis/Fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace monodar {

Fft::Fft(size_t size) {
    Resize(size);
}

void Fft::Resize(size_t size) {
    if (size < 2 || (size & (size - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two");
    if (size == size_) return;
    size_ = size;
    twiddles_.resize(size / 2);
    for (size_t k = 0; k < size / 2; ++k)
        twiddles_[k] = std::polar(1.0, -2.0 * std::numbers::pi * double(k) / double(size));
    reversed_.resize(size);
    size_t bits = 0;
    while ((size_t(1) << bits) < size) ++bits;
    for (size_t n = 0; n < size; ++n) {
        size_t r = 0;
        for (size_t b = 0; b < bits; ++b)
            if (n & (size_t(1) << b)) r |= size_t(1) << (bits - 1 - b);
        reversed_[n] = r;
    }
}

void Fft::Forward(std::complex<double>* data) const {
    for (size_t n = 0; n < size_; ++n)
        if (n < reversed_[n]) std::swap(data[n], data[reversed_[n]]);
    for (size_t half = 1; half < size_; half *= 2) {
        const size_t stride = size_ / (2 * half);
        for (size_t start = 0; start < size_; start += 2 * half) {
            for (size_t k = 0; k < half; ++k) {
                const std::complex<double> t = twiddles_[k * stride] * data[start + half + k];
                data[start + half + k] = data[start + k] - t;
                data[start + k] += t;
            }
        }
    }
}

}  // namespace monodar
