#include "analysis/PointMath.h"

#include "analysis/Errors.h"
#include "analysis/PointRule.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace monodar {

// The two loops over a block's words run for each of the 1,112 blocks a file's analysis reads;
// with AVX2 they take twice the words at a time (integer arithmetic: the same result). The
// choice is made when the program is loaded (an ifunc, which needs the GNU C library). Not under
// ThreadSanitizer: the loader runs the ifunc's chooser before the sanitizer's run-time is set up,
// and the instrumented chooser then crashes the program before main.
#if defined(__x86_64__) && !defined(__AVX2__) && defined(__GNUC__) && !defined(__clang__) && \
    defined(__GLIBC__) && !defined(__SANITIZE_THREAD__)
#define MONODAR_WIDE_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define MONODAR_WIDE_LOOP
#endif

MONODAR_WIDE_LOOP uint32_t BlockPeak(std::span<const int16_t> words) {
    uint32_t peak = 0;
    for (const int16_t w : words) {
        const uint32_t magnitude = uint32_t(std::abs(int32_t(w)));  // -32768 -> 32768
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

long double BlockPeak(std::span<const double> samples) {
    long double peak = 0;
    for (const double s : samples) peak = std::max(peak, (long double)std::fabs(s));
    return peak;
}

MONODAR_WIDE_LOOP PairSums SumPairs(std::span<const int16_t> words) {
    // At most 2000 pairs of 65535: 32-bit sums cannot overflow, and they are exact in long double.
    int32_t sumDiff = 0, sumLeft = 0, sumRight = 0;
    for (size_t k = 0; k + 1 < words.size(); k += 2) {
        const int32_t left = words[k];
        const int32_t right = words[k + 1];
        sumDiff += std::abs(right - left);
        sumLeft += std::abs(left);
        sumRight += std::abs(right);
    }
    return {(long double)sumDiff, (long double)sumLeft, (long double)sumRight};
}

PairSums SumPairs(std::span<const double> samples) {
    PairSums sums;
    for (size_t k = 0; k + 1 < samples.size(); k += 2) {
        const long double left = samples[k];
        const long double right = samples[k + 1];
        sums.SumDiff += std::fabs(right - left);
        sums.SumLeft += std::fabs(left);
        sums.SumRight += std::fabs(right);
    }
    return sums;
}

double NormFactorFor(long double peak) {
    if (peak == 0) throw ZeroDivideError();
    return double(32767.0L / peak);
}

int32_t PointYFor(long double sumDiff, double normFactor, uint32_t pairs, int32_t graphBottom) {
    // rint rounds in the current mode, which the program never changes (half to even): what
    // nearbyint gives, without saving and restoring the floating-point environment each time.
    const long double level =
        std::rint(((sumDiff * (long double)normFactor) / (long double)pairs) / LevelDivisor);
    // Compared in long double so that an absurd factor cannot overflow an int.
    const long double y = std::max((long double)(graphBottom - 1) - level, (long double)MinPointY);
    return int32_t(y);
}

bool IsDescription(long double sumLeft, long double sumRight) {
    return sumRight > DescriptionRatio * sumLeft;
}

}  // namespace monodar
