#include "analysis/Fft.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace monodar {
namespace {

// The butterflies of every stage, two at a time in one AVX2 register (the first stage's one at a
// time in an SSE register): the same
// operations as std::complex's product, difference and sum (re = wr dr - wi di, im = wr di + wi dr,
// no fused multiply-adds), so every value is the plain loop's to the last bit. That product
// differs from std::complex's only where both its parts come out NaN, which finite input never
// gives: the caller checks.
#if defined(__x86_64__) && defined(__GNUC__)
#define MONODAR_WIDE_FFT 1
[[gnu::target("avx2")]] void StagesAvx2(double* data, const double* twiddles, size_t size) {
    // The first stage, twiddle 1, one butterfly at a time in two halves of a register.
    const __m128d w0 = _mm_loadu_pd(twiddles);
    const __m128d w0r = _mm_movedup_pd(w0), w0i = _mm_permute_pd(w0, 0x3);
    for (size_t start = 0; start < size; start += 2) {
        double* a = data + 2 * start;
        const __m128d d = _mm_loadu_pd(a + 2);
        const __m128d t = _mm_addsub_pd(_mm_mul_pd(w0r, d), _mm_mul_pd(w0i, _mm_permute_pd(d, 0x1)));
        const __m128d u = _mm_loadu_pd(a);
        _mm_storeu_pd(a + 2, _mm_sub_pd(u, t));
        _mm_storeu_pd(a, _mm_add_pd(u, t));
    }
    for (size_t half = 2; half < size; half *= 2) {
        const size_t stride = size / (2 * half);
        for (size_t start = 0; start < size; start += 2 * half) {
            double* a = data + 2 * start;
            double* b = data + 2 * (start + half);
            for (size_t k = 0; k < half; k += 2) {
                const __m256d w = _mm256_set_m128d(_mm_loadu_pd(twiddles + 2 * (k + 1) * stride),
                                                   _mm_loadu_pd(twiddles + 2 * k * stride));
                const __m256d d = _mm256_loadu_pd(b + 2 * k);
                const __m256d x = _mm256_mul_pd(_mm256_movedup_pd(w), d);  // wr dr, wr di
                const __m256d y =
                    _mm256_mul_pd(_mm256_permute_pd(w, 0xF), _mm256_permute_pd(d, 0x5));  // wi di, wi dr
                const __m256d t = _mm256_addsub_pd(x, y);
                const __m256d u = _mm256_loadu_pd(a + 2 * k);
                _mm256_storeu_pd(b + 2 * k, _mm256_sub_pd(u, t));
                _mm256_storeu_pd(a + 2 * k, _mm256_add_pd(u, t));
            }
        }
    }
}

[[gnu::target("avx2")]] bool AllFiniteAvx2(const double* v, size_t n) {
    // |x| <= max double, false for infinities and NaN.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        ok = _mm256_and_pd(
            ok, _mm256_cmp_pd(_mm256_and_pd(_mm256_loadu_pd(v + i), magnitude), largest, _CMP_LE_OQ));
    bool all = _mm256_movemask_pd(ok) == 0xF;
    for (; i < n; ++i) all = all && std::isfinite(v[i]);
    return all;
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace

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
#ifdef MONODAR_WIDE_FFT
    // std::complex is an array of its two parts; the data and the twiddles are read as doubles.
    double* values = reinterpret_cast<double*>(data);
    if (size_ >= 4 && HaveAvx2() && AllFiniteAvx2(values, 2 * size_)) {
        StagesAvx2(values, reinterpret_cast<const double*>(twiddles_.data()), size_);
        return;
    }
#endif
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
