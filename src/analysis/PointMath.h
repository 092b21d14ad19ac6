#pragma once
// The arithmetic of the analysis as pure functions over blocks of samples: no file, no state.
// Blocks are interleaved pairs, left sample first. The raw path hands 16-bit words; a decoded
// source hands samples already scaled to the 16-bit full scale as doubles. Real arithmetic is
// carried out in long double (80-bit on x86-64) and rounded half to even, as the window shows it.

#include <cstdint>
#include <span>

namespace monodar {

// Largest absolute sample value in a block, both channels alike; |-32768| is 32768.
uint32_t BlockPeak(std::span<const int16_t> words);
long double BlockPeak(std::span<const double> samples);

// A point's sums over its pairs (L, R): |R - L|, |L| and |R|.
struct PairSums {
    long double SumDiff = 0, SumLeft = 0, SumRight = 0;
};
PairSums SumPairs(std::span<const int16_t> words);
PairSums SumPairs(std::span<const double> samples);

// 32767 / peak, in long double, stored as double. Throws ZeroDivideError for a peak of 0.
double NormFactorFor(long double peak);

// The top of point's bar: GraphBottom - 1 - level, no higher than MinPointY, where level is the
// mean channel difference after scaling, in pixels (LevelDivisor units each), rounded half to
// even. `pairs` must not be 0.
int32_t PointYFor(long double sumDiff, double normFactor, uint32_t pairs, int32_t graphBottom);

// The right channel carries much more than the left: a description track.
bool IsDescription(long double sumLeft, long double sumRight);

}  // namespace monodar
