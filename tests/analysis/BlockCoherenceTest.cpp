// The block measures the verdict is built from: the FFT against a plain DFT, the gain- and
// lag-compensated incoherent energy on generated pairs of channels, and the two tile measures
// (a difference hiding under the signal, a right channel carrying the left plus its own).

#include "SignalKit.h"
#include "analysis/BlockClassifier.h"
#include "analysis/BlockCoherence.h"
#include "analysis/Verdict.h"
#include "analysis/Fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

TEST(Fft, AgreesWithAPlainDft) {
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss;
    // Powers of two and other sizes, the same object resized between them.
    RealFft fft;
    for (const size_t n : {size_t(2), size_t(8), size_t(64), size_t(1000), size_t(2048), size_t(3)}) {
        SCOPED_TRACE(n);
        fft.Resize(n);
        std::vector<double> x(n);
        for (size_t j = 0; j < n; ++j) x[j] = gauss(rng);
        for (size_t j = 0; j < n; ++j) fft.Input()[j] = float(x[j]);
        const std::complex<float>* fast = fft.Forward();
        double worst = 0;
        for (size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            for (size_t j = 0; j < n; ++j)
                sum += double(float(x[j])) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * j % n) / double(n));
            worst = std::max(worst, std::abs(sum - std::complex<double>(fast[k])));
        }
        EXPECT_LT(worst, 1e-5 * double(n));
        // The input is left as it was.
        for (size_t j = 0; j < n; ++j) ASSERT_EQ(fft.Input()[j], float(x[j]));
    }
}

TEST(Fft, RefusesSizesBelowTwo) {
    for (const size_t n : {size_t(0), size_t(1)}) EXPECT_THROW(RealFft{n}, std::invalid_argument) << n;
}

TEST(BlockMeasure, HandComputedBlock) {
    // At maxLag 0 over all four frames: L = (1, 0, -1, 0) has energy 2, R = (2, 1, -2, 0) energy
    // 9, their cross sum is 4. R on L: gain 4 / 2 = 2, leftover 9 - 2 x 4 = 1. L on R: leftover
    // 2 - 4^2 / 9 = 2/9.
    const std::vector<double> left{1, 0, -1, 0}, right{2, 1, -2, 0};
    const BlockMeasure m = MeasureBlock(left, right, 0);
    EXPECT_EQ(m.Frames, 4u);
    EXPECT_DOUBLE_EQ(m.EnergyLeft, 2);
    EXPECT_DOUBLE_EQ(m.EnergyRight, 9);
    EXPECT_DOUBLE_EQ(m.IdenticalShare, 0.25);  // only the last pair (0, 0)
    EXPECT_EQ(m.Lag, 0);
    EXPECT_DOUBLE_EQ(m.Gain, 2);
    EXPECT_DOUBLE_EQ(m.Residual, 1);  // 9 - 2 x 4
    EXPECT_DOUBLE_EQ(m.Total, 11);
    EXPECT_DOUBLE_EQ(m.ResidualLeft, 2.0 - 16.0 / 9.0);
    EXPECT_DOUBLE_EQ(m.SideEnergy(), 2.0 / 9.0);
}

// Pairs of channels made from one noise (and a second, independent one), rounded to 16 bits.
struct PairCase {
    const char* Name;
    std::function<double(const std::vector<double>& a, const std::vector<double>& b, size_t i)> Right;
    int Lag;       // expected lag
    double Gain;   // expected gain, to within 0.5 % (0.05 for unrelated channels: chance)
    double MaxDb;  // incoherent energy relative to the total at most (dB)
    double MinDb;  // and at least
};
void PrintTo(const PairCase& c, std::ostream* os) {
    *os << c.Name;
}

double At(const std::vector<double>& v, size_t i, int back) {
    return v[size_t(int64_t(i) - back)];
}

const PairCase kPairs[] = {
    {"identical", [](auto& a, auto&, size_t i) { return a[i]; }, 0, 1.0, -120, -200},
    {"minus_6dB", [](auto& a, auto&, size_t i) { return Quantise16(0.5 * a[i]); }, 0, 0.5, -60, -200},
    {"plus_4dB", [](auto& a, auto&, size_t i) { return Quantise16(1.585 * a[i]); }, 0, 1.585, -60, -200},
    {"inverted", [](auto& a, auto&, size_t i) { return -a[i]; }, 0, -1.0, -120, -200},
    {"right_late_1", [](auto& a, auto&, size_t i) { return At(a, i, 1); }, 1, 1.0, -120, -200},
    {"right_late_3", [](auto& a, auto&, size_t i) { return At(a, i, 3); }, 3, 1.0, -120, -200},
    {"left_late_2", [](auto& a, auto&, size_t i) { return At(a, i, -2); }, -2, 1.0, -120, -200},
    {"inverted_late_2", [](auto& a, auto&, size_t i) { return -At(a, i, 2); }, 2, -1.0, -120, -200},
    // Five samples is past the lags tried: white noise five samples apart shares nothing.
    {"right_late_5", [](auto& a, auto&, size_t i) { return At(a, i, 5); }, 0, 0.0, -2, -4},
    {"independent", [](auto&, auto& b, size_t) { return b[0]; }, 0, 0.0, -2, -4},
    {"side_minus_34dB", [](auto& a, auto& b, size_t i) { return Quantise16(a[i] + 0.02 * b[i]); }, 0, 1.0,
     -30, -40},
};

class PairTest : public testing::TestWithParam<PairCase> {};

TEST_P(PairTest, GainLagAndIncoherentEnergy) {
    const PairCase& c = GetParam();
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0, 3000);
    const size_t n = 4096, margin = 8;
    std::vector<double> a(n + 2 * margin), b(n + 2 * margin);
    for (auto& v : a) v = Quantise16(gauss(rng));
    for (auto& v : b) v = Quantise16(gauss(rng));
    std::vector<double> left(n), right(n);
    for (size_t i = 0; i < n; ++i) {
        left[i] = a[i + margin];
        // "independent" reads b where the others read a: b[0] stands for b at the same index.
        right[i] = std::string(c.Name) == "independent" ? b[i + margin] : c.Right(a, b, i + margin);
    }
    const BlockMeasure m = MeasureBlock(left, right, 3);
    EXPECT_EQ(m.Lag, c.Lag);
    EXPECT_NEAR(m.Gain, c.Gain, c.Gain == 0 ? 0.05 : 0.005 * std::abs(c.Gain));
    const double db = RatioDb(m.Residual, m.Total);
    EXPECT_LE(db, c.MaxDb);
    EXPECT_GE(db, c.MinDb);
}

INSTANTIATE_TEST_SUITE_P(Table, PairTest, testing::ValuesIn(kPairs),
                         [](const auto& row) { return std::string(row.param.Name); });

// Taken four frames at a time or by Dot's four partial sums, a block gives the same measure to
// the last bit, whatever its samples (fractions of a step, as a decoded or 24-bit file has), its
// length (the frames past the last four, the compared frames' offset) and lags; and the same
// count of identical pairs.
TEST(BlockMeasure, WideSumsAreThePlainSumsToTheLastBit) {
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 2000.0);
    for (const size_t n : {size_t(0), size_t(1), size_t(3), size_t(6), size_t(7), size_t(8), size_t(9),
                           size_t(10), size_t(13), size_t(1024), size_t(2049), size_t(4095), size_t(4096)})
        for (const int maxLag : {0, 1, 2, 3, 5})
            for (const bool whole : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << n << " frames, lag " << maxLag << (whole ? ", whole" : ""));
                std::vector<double> left(n), right(n);
                for (size_t i = 0; i < n; ++i) {
                    left[i] = gauss(rng) / 3.0;
                    // A third of the pairs identical, the rest a gain and a little of their own.
                    right[i] = i % 3 == 0 ? left[i] : 0.7 * left[i] + gauss(rng) / 50.0;
                    if (whole) {
                        left[i] = std::nearbyint(left[i]);
                        right[i] = i % 3 == 0 ? left[i] : std::nearbyint(right[i]);
                    }
                }
                const BlockMeasure wide = MeasureBlock(left, right, maxLag, true);
                const BlockMeasure plain = MeasureBlock(left, right, maxLag, false);
                EXPECT_EQ(wide.Frames, plain.Frames);
                EXPECT_EQ(wide.Lag, plain.Lag);
                const std::pair<double, double> values[] = {{wide.EnergyLeft, plain.EnergyLeft},
                                                            {wide.EnergyRight, plain.EnergyRight},
                                                            {wide.IdenticalShare, plain.IdenticalShare},
                                                            {wide.Gain, plain.Gain},
                                                            {wide.Residual, plain.Residual},
                                                            {wide.Total, plain.Total},
                                                            {wide.ResidualLeft, plain.ResidualLeft}};
                for (const auto& [a, b] : values)
                    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " against " << b;
            }
}

// 16-bit stereo frames as a WAV stores them: the integer sums give MeasureBlock's measure of the
// decoded doubles to the last bit, and the classifier the same verdict, whether or not a rule
// needed the samples; a block holding -32768 is left to the doubles.
std::vector<uint8_t> StoredFrames(const std::vector<double>& left, const std::vector<double>& right) {
    std::vector<uint8_t> bytes(4 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        const auto l = uint16_t(int16_t(left[i])), r = uint16_t(int16_t(right[i]));
        bytes[4 * i] = uint8_t(l), bytes[4 * i + 1] = uint8_t(l >> 8);
        bytes[4 * i + 2] = uint8_t(r), bytes[4 * i + 3] = uint8_t(r >> 8);
    }
    return bytes;
}

bool SameBits(const BlockMeasure& a, const BlockMeasure& b) {
    const double x[] = {a.EnergyLeft, a.EnergyRight, a.IdenticalShare, a.Gain, a.Residual, a.Total, a.ResidualLeft};
    const double y[] = {b.EnergyLeft, b.EnergyRight, b.IdenticalShare, b.Gain, b.Residual, b.Total, b.ResidualLeft};
    return a.Frames == b.Frames && a.Lag == b.Lag && std::memcmp(x, y, sizeof x) == 0;
}

TEST(BlockMeasure, StoredSixteenBitFramesGiveTheDecodedMeasureToTheLastBit) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: the doubles' sums are taken";
    struct Pattern {
        const char* Name;
        std::function<std::pair<double, double>(size_t, std::mt19937&)> Frame;
        bool Taken;  // false: a -32768 leaves it to the doubles
    };
    const auto clip = [](double v) { return std::clamp(std::nearbyint(v), -32767.0, 32767.0); };
    const Pattern patterns[] = {
        {"copies", [](size_t i, std::mt19937&) { const double v = double(int(i * 7919 % 60001) - 30000); return std::pair{v, v}; }, true},
        {"inverted", [](size_t i, std::mt19937&) { const double v = double(int(i * 7919 % 60001) - 30000); return std::pair{v, -v}; }, true},
        {"full scale", [](size_t i, std::mt19937&) { return std::pair{i % 2 ? 32767.0 : -32767.0, i % 3 ? -32767.0 : 32767.0}; }, true},
        {"gain and noise", [&](size_t, std::mt19937& rng) {
             std::normal_distribution<double> g(0.0, 9000.0);
             const double l = clip(g(rng));
             return std::pair{l, clip(0.8 * l + g(rng) / 40.0)}; }, true},
        {"two signals", [&](size_t, std::mt19937& rng) {
             std::normal_distribution<double> g(0.0, 12000.0);
             return std::pair{clip(g(rng)), clip(g(rng))}; }, true},
        {"one -32768", [](size_t i, std::mt19937&) { return std::pair{i == 5 ? -32768.0 : 100.0, 50.0}; }, false},
    };
    std::mt19937 rng(5);
    std::vector<int16_t> l16(4096), r16(4096);
    for (const Pattern& p : patterns)
        for (const size_t n : {size_t(0), size_t(1), size_t(6), size_t(7), size_t(15), size_t(16), size_t(17),
                               size_t(33), size_t(1024), size_t(2047), size_t(4096)})
            for (const int maxLag : {0, 1, 3}) {
                SCOPED_TRACE(testing::Message() << p.Name << ", " << n << " frames, lag " << maxLag);
                std::vector<double> left(n), right(n);
                for (size_t i = 0; i < n; ++i) std::tie(left[i], right[i]) = p.Frame(i, rng);
                const std::vector<uint8_t> stored = StoredFrames(left, right);
                std::vector<double> decodedLeft(n, -1.0), decodedRight(n, -1.0);
                DecodeStereo16(stored.data(), n, decodedLeft.data(), decodedRight.data());
                EXPECT_TRUE(decodedLeft == left && decodedRight == right);
                BlockSums sums;
                const bool taken = SumsStereo16(stored.data(), n, maxLag, sums, l16.data(), r16.data());
                EXPECT_EQ(taken, p.Taken || n <= 5);
                if (taken) {
                    EXPECT_TRUE(SameBits(MeasureFromSums(sums), MeasureBlock(left, right, maxLag)));
                }
            }
}

TEST(BlockClassifier, StoredSixteenBitFramesGetTheDecodedVerdict) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: the doubles' sums are taken";
    const VerdictOptions options;
    BlockClassifier plain(options), stored(options);
    std::mt19937 rng(9);
    std::normal_distribution<double> g(0.0, 1.0);
    const auto clip = [](double v) { return std::clamp(std::nearbyint(v), -32767.0, 32767.0); };
    struct Case {
        const char* Name;
        double Side, RightExtra, Gain;
        bool NeedsSamples;  // a rule that looks at the tiles decides
    };
    // Copies and two signals decide from the measure; coding-noise-sized differences and a louder
    // right with something of its own go to the tiles.
    const Case cases[] = {{"copy", 0, 0, 1.0, false},
                          {"stereo", 0.7, 0, 1.0, false},
                          {"coding noise", 0.02, 0, 1.0, true},
                          {"right extra", 0, 0.8, 1.4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t n = 4096;
        std::vector<double> left(n), right(n);
        double phase = 0;
        for (size_t i = 0; i < n; ++i) {
            phase += 0.05 + 0.02 * std::sin(double(i) / 300.0);
            const double programme = 6000.0 * std::sin(phase) + 2000.0 * g(rng);
            left[i] = clip(programme + c.Side * 3000.0 * g(rng));
            right[i] = clip(c.Gain * programme - c.Side * 3000.0 * g(rng) +
                            c.RightExtra * 5000.0 * std::sin(double(i) * 0.31) * std::sin(double(i) / 900.0));
        }
        const std::vector<uint8_t> frames = StoredFrames(left, right);
        std::vector<double> outLeft(n), outRight(n);
        bool decoded = false;
        const BlockVerdict a = plain.Classify(left, right);
        const BlockVerdict b = stored.ClassifyStereo16(frames.data(), n, outLeft.data(), outRight.data(), decoded);
        EXPECT_EQ(a.State, b.State);
        EXPECT_STREQ(a.Rule, b.Rule);
        EXPECT_TRUE(SameBits(a.Measure, b.Measure));
        EXPECT_EQ(std::memcmp(&a.DominantDifferenceShare, &b.DominantDifferenceShare, sizeof(double)), 0);
        EXPECT_EQ(a.Extra.CoherentTiles, b.Extra.CoherentTiles);
        EXPECT_EQ(std::memcmp(&a.Extra.Gain, &b.Extra.Gain, sizeof(double)), 0);
        EXPECT_EQ(decoded, c.NeedsSamples) << a.Rule;
        if (decoded) {
            EXPECT_TRUE(outLeft == left && outRight == right);
        }
    }
}

TEST(BlockMeasure, IdenticalPairsAreCounted) {
    std::vector<double> left(1000), right(1000);
    for (size_t i = 0; i < 1000; ++i) {
        left[i] = double(i % 50) - 25;
        right[i] = i % 4 == 0 ? left[i] + 1 : left[i];  // every fourth pair differs
    }
    EXPECT_DOUBLE_EQ(MeasureBlock(left, right, 3).IdenticalShare, 0.75);
}

TEST(BlockMeasure, ASilentChannelLeavesNoSideEitherWayRound) {
    std::mt19937 rng(2);
    std::normal_distribution<double> gauss(0, 3000);
    std::vector<double> sound(2048), silence(2048, 0.0);
    for (auto& v : sound) v = gauss(rng);
    for (const bool leftSilent : {false, true}) {
        const BlockMeasure m = leftSilent ? MeasureBlock(silence, sound, 3) : MeasureBlock(sound, silence, 3);
        EXPECT_EQ(m.SideEnergy(), 0.0) << leftSilent;
        EXPECT_GT(m.Total, 0.0);
    }
}

TEST(Levels, DecibelFigures) {
    EXPECT_NEAR(LevelDbfs(32768.0 * 32768.0 * 100, 100), 0.0, 1e-12);  // full-scale square wave
    EXPECT_NEAR(LevelDbfs(32.768 * 32.768 * 10, 10), -60.0, 1e-9);
    EXPECT_EQ(LevelDbfs(0, 100), -120.0);
    EXPECT_EQ(LevelDbfs(5, 0), -120.0);
    EXPECT_EQ(RatioDb(0, 0), 0.0);
    EXPECT_EQ(RatioDb(1, 0), 120.0);
    EXPECT_EQ(RatioDb(0, 1), -120.0);
    EXPECT_NEAR(RatioDb(1, 1000), -30.0, 1e-12);
}

// A block of the scene at `second`, 4096 frames, rounded to 16 bits.
void ReadScene(const Scene& scene, double second, std::vector<double>& left, std::vector<double>& right) {
    left.resize(4096);
    right.resize(4096);
    SceneFrameReader reader(scene);
    reader.Read(uint64_t(second * scene.Rate()), 4096, left.data(), right.data());
}

// A difference made of the signal itself, 30 dB down (what a codec's noise looks like: under
// the signal of every band), against a white side 34 dB down beside two tones (it has the bands
// between the tones to itself, so nearly all of it counts).
TEST(TileAnalyser, DifferenceUnderTheSignalAgainstASideOfItsOwn) {
    const double rate = 44100;
    const SignalPtr music = Music(3000, 1, rate);
    const SignalPtr tones = Sum({Tone(440, 3000, rate), Tone(887, 3000, rate)});
    const Scene underSignal(rate, {{3, music, Sum({music, Scaled(Delayed(music, 9), 0.03)})}});
    const Scene ownSide(rate, {{3, tones, Sum({tones, Noise(3000 * 0.02, 4)})}});
    std::vector<double> left, right;
    TileAnalyser tiles;
    for (const double second : {0.5, 1.3, 2.1}) {
        SCOPED_TRACE(second);
        ReadScene(underSignal, second, left, right);
        BlockMeasure m = MeasureBlock(left, right, 3);
        tiles.Compute(left, right, m.Lag);
        EXPECT_EQ(tiles.Slices(), 4u);
        EXPECT_LE(RatioDb(tiles.DominantDifferenceShare(m.Gain, -10), 1), -60.0);
        ReadScene(ownSide, second, left, right);
        m = MeasureBlock(left, right, 3);
        tiles.Compute(left, right, m.Lag);
        // The side: 0.02^2 of one channel, a total of two channels: -37 dB of the block.
        EXPECT_NEAR(RatioDb(tiles.DominantDifferenceShare(m.Gain, -10), 1), -37.0, 1.5);
    }
}

// Windowed and summed several values at a time, a block's tiles are the plain loops' to the
// last bit, and so are both tile tests' figures: music and speech with a copy that carries
// coding-like noise, a narration on the right, an own side, a delayed copy; every lag the
// measure takes, and block lengths that give each slice length down to 64 (with bands past the
// last four).
TEST(TileAnalyser, WideTilesAreThePlainTilesToTheLastBit) {
    const double rate = 48000;
    const SignalPtr music = Music(3000, 2, rate);
    const SignalPtr speech = SpeechLike(2500, 0.9, 3, rate);
    const SignalPtr programme = Sum({music, Scaled(speech, 0.4)});
    const Scene scene(rate,
                      {{1, programme, Sum({Scaled(programme, 0.9), Scaled(Delayed(programme, 7), 0.01)})},
                       {1, music, Sum({Scaled(music, 0.7), speech})},
                       {1, music, Sum({music, Noise(60, 8)})},
                       {1, programme, Delayed(programme, 2)},
                       {1, speech, Scaled(Delayed(speech, -3), -0.5)}});
    SceneFrameReader reader(scene);
    TileAnalyser wide(true), plain(false);
    const RightExtraOptions options;
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    int compared = 0;
    for (const size_t frames : {size_t(4096), size_t(4000), size_t(1500), size_t(700), size_t(130)})
        for (uint64_t start = 1000; start + frames <= scene.Frames(); start += 9001) {
            std::vector<double> left(frames), right(frames);
            reader.Read(start, frames, left.data(), right.data());
            const BlockMeasure m = MeasureBlock(left, right, 3);
            for (const int lag : {m.Lag, -3, -1, 0, 2, 3}) {
                SCOPED_TRACE(testing::Message() << frames << " frames at " << start << ", lag " << lag);
                wide.Compute(left, right, lag);
                plain.Compute(left, right, lag);
                ASSERT_EQ(wide.Slices(), plain.Slices());
                ASSERT_EQ(wide.Bands(), plain.Bands());
                ASSERT_GT(plain.Slices(), 0u);
                ASSERT_EQ(wide.Tiles().size(), plain.Tiles().size());
                for (size_t t = 0; t < plain.Tiles().size(); ++t) {
                    const TileAnalyser::Tile a = wide.Tiles()[t], b = plain.Tiles()[t];
                    ASSERT_TRUE(same(a.A, b.A) && same(a.B, b.B) && same(a.Cr, b.Cr)) << "tile " << t;
                }
                EXPECT_TRUE(same(wide.DominantDifferenceShare(m.Gain, -10),
                                 plain.DominantDifferenceShare(m.Gain, -10)));
                const RightExtraMeasure ew = wide.RightExtra(m.Gain, options),
                                        ep = plain.RightExtra(m.Gain, options);
                EXPECT_EQ(ew.InformativeTiles, ep.InformativeTiles);
                EXPECT_EQ(ew.CoherentTiles, ep.CoherentTiles);
                EXPECT_EQ(ew.Contradicted, ep.Contradicted);
                for (const auto& [a, b] : {std::pair{ew.CoherentShare, ep.CoherentShare},
                                           {ew.Gain, ep.Gain},
                                           {ew.GainAgreement, ep.GainAgreement},
                                           {ew.RestGain, ep.RestGain},
                                           {ew.RestGainError, ep.RestGainError},
                                           {ew.LeftOwnShare, ep.LeftOwnShare},
                                           {ew.LeftOwnZ, ep.LeftOwnZ},
                                           {ew.GainSpread, ep.GainSpread}})
                    EXPECT_TRUE(same(a, b)) << a << " against " << b;
                ++compared;
            }
        }
    EXPECT_GT(compared, 50);
}

// The right-extra test: a narration in the speech band added to a noise programme leaves the
// left inside the right; a left channel with a source of its own (tones only the left carries)
// contradicts it, however loud the right.
TEST(TileAnalyser, RightExtraSeesLeftContentOfItsOwn) {
    const double rate = 44100;
    const SignalPtr programme = Noise(2000, 7);
    const SignalPtr narration = SpeechLike(5000, 0.5, 3, rate);
    const SignalPtr leftTones = Sum({Tone(5200, 1500, rate), Tone(7300, 1500, rate), Tone(9900, 1500, rate)});
    const Scene description(rate, {{3, programme, Sum({programme, narration})}});
    const Scene leftOwn(rate, {{3, Sum({programme, leftTones}), Sum({programme, narration})}});
    std::vector<double> left, right;
    TileAnalyser tiles;
    for (const double second : {0.4, 1.1, 2.2}) {
        SCOPED_TRACE(second);
        ReadScene(description, second, left, right);
        BlockMeasure m = MeasureBlock(left, right, 3);
        tiles.Compute(left, right, m.Lag);
        const RightExtraMeasure d = tiles.RightExtra(m.Gain, {});
        EXPECT_FALSE(d.Contradicted);
        EXPECT_GE(d.CoherentTiles, 8);  // the programme outside the speech band
        EXPECT_NEAR(d.Gain, 1.0, 0.01);

        ReadScene(leftOwn, second, left, right);
        m = MeasureBlock(left, right, 3);
        tiles.Compute(left, right, m.Lag);
        EXPECT_TRUE(tiles.RightExtra(m.Gain, {}).Contradicted);
    }
}

TEST(TileAnalyser, ShortBlocksGiveNoTiles) {
    std::vector<double> left(63, 1.0), right(63, 1.0);
    TileAnalyser tiles;
    tiles.Compute(left, right, 0);
    EXPECT_EQ(tiles.Slices(), 0u);
    EXPECT_EQ(tiles.DominantDifferenceShare(1.0, -10), 0.0);
    EXPECT_FALSE(tiles.RightExtra(1.0, {}).Contradicted);
    left.resize(64, 1.0);
    right.resize(64, 1.0);
    tiles.Compute(left, right, 0);
    EXPECT_EQ(tiles.Slices(), 1u);
}

}  // namespace

// Running totals over a recording of whole 16-bit numbers give each block exactly the measure
// reading the block gives, at every lag: channels one and two samples apart either way, a gain,
// identical stretches, blocks at the recording's edges, and blocks that overlap; whether the
// pass checks the samples or the reader vouches for them, and whatever the pieces it reads (a
// piece shorter than the three frames the lags reach back). A recording with a sample that is no
// whole 16-bit number is refused.
namespace {
class VectorReader final : public monodar::FrameReader {
public:
    std::vector<double> Left, Right;
    bool Whole = false;  // what WholeSixteenBit says
    uint64_t Frames() const override { return Left.size(); }
    uint32_t SampleRate() const override { return 8000; }
    bool Lossy() const override { return false; }
    size_t Read(uint64_t start, size_t count, double* left, double* right) override {
        const size_t n = start >= Left.size() ? 0 : std::min<size_t>(count, Left.size() - size_t(start));
        std::copy_n(Left.begin() + ptrdiff_t(start), n, left);
        std::copy_n(Right.begin() + ptrdiff_t(start), n, right);
        return n;
    }
    uint64_t BytesRead() const override { return 0; }
    bool WholeSixteenBit() const override { return Whole; }
};

// A block's sums as BlockSums defines them, one product at a time.
monodar::BlockSums SumsByDefinition(const VectorReader& reader, uint64_t start, uint64_t frames, int lags) {
    monodar::BlockSums sums;
    sums.Frames = size_t(frames);
    sums.Lags = lags;
    const double* l = reader.Left.data() + start;
    const double* r = reader.Right.data() + start;
    for (size_t i = 0; i < frames; ++i) {
        sums.Identical += l[i] == r[i] ? 1 : 0;
        sums.EnergyLeft += l[i] * l[i];
        sums.EnergyRight += r[i] * r[i];
    }
    for (size_t i = size_t(lags); i + size_t(lags) < frames; ++i) {
        sums.RightCompared += r[i] * r[i];
        for (int lag = -lags; lag <= lags; ++lag) {
            const double lagged = l[ptrdiff_t(i) - lag];
            sums.LeftAt[lag + lags] += lagged * lagged;
            sums.Cross[lag + lags] += r[i] * lagged;
        }
    }
    return sums;
}
}  // namespace

TEST(BlockTotals, GiveEveryBlockTheMeasureItsSamplesGive) {
    VectorReader reader;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3000);
    const size_t frames = 20000;
    for (size_t i = 0; i < frames; ++i)
        reader.Left.push_back(std::clamp(std::round(noise(random)), -32768.0, 32767.0));
    for (size_t i = 0; i < frames; ++i) {
        // Stretches: R = L 2 samples late, 0.5 L one sample early, L exactly, an own signal.
        const size_t part = i * 4 / frames;
        const double v = part == 0   ? (i >= 2 ? reader.Left[i - 2] : 0)
                         : part == 1 ? std::round(0.5 * reader.Left[std::min(i + 1, frames - 1)])
                         : part == 2 ? reader.Left[i]
                                     : std::round(noise(random));
        reader.Right.push_back(v);
    }
    // Full scale at both ends of the range, so that the largest products are summed too.
    for (size_t i = 9000; i < 9100; ++i) {
        reader.Left[i] = i % 2 ? 32768 : -32768;
        reader.Right[i] = -32768;
    }
    struct Pass {
        bool Vouched;  // the reader says its samples are whole 16-bit numbers: no check
        size_t Piece;  // frames read at a time
        bool Wide;     // as many frames at a time as the processor's widest vectors hold, else two
    };
    for (const Pass pass :
         {Pass{false, 1000, true}, Pass{true, 1000, true}, Pass{true, 2, true}, Pass{false, 5, true},
          Pass{true, 65536, true}, Pass{true, 1000, false}, Pass{false, 7, false}}) {
        reader.Whole = pass.Vouched;
        // Blocks at 4096 and 777 frames compared over every lag span up to 3; the whole recording
        // as one block.
        struct Blocks {
            uint64_t Frames;
            int MaxLag;
        };
        for (const Blocks blocks : {Blocks{4096, 3}, Blocks{777, 3}, Blocks{777, 2}, Blocks{4096, 1},
                                    Blocks{777, 0}, Blocks{frames, 3}}) {
            const uint64_t block = blocks.Frames;
            SCOPED_TRACE("block " + std::to_string(block) + ", lags " + std::to_string(blocks.MaxLag) +
                         ", piece " + std::to_string(pass.Piece) +
                         (pass.Vouched ? ", vouched" : ", checked") +
                         (pass.Wide ? ", wide" : ", two at a time"));
            std::vector<uint64_t> starts;
            for (uint64_t s = 0; s + block <= frames; s += block / 3 + 1) starts.push_back(s);
            starts.push_back(frames - block);
            const int lags = monodar::MeasureBlockLags(size_t(block), blocks.MaxLag);
            monodar::BlockTotals totals;
            ASSERT_TRUE(totals.Build(reader, starts, block, lags, pass.Piece, pass.Wide));
            int lagsSeen[7] = {};
            for (size_t b = 0; b < starts.size(); ++b) {
                const uint64_t s = starts[b];
                const std::span<const double> l(reader.Left.data() + s, size_t(block));
                const std::span<const double> r(reader.Right.data() + s, size_t(block));
                const monodar::BlockMeasure want = monodar::MeasureBlock(l, r, blocks.MaxLag);
                const monodar::BlockSums sums = totals.SumsAt(b);
                const monodar::BlockMeasure got = monodar::MeasureFromSums(sums);
                SCOPED_TRACE("start " + std::to_string(s));
                // Every sum, also those of the lags the measure does not pick.
                const monodar::BlockSums defined = SumsByDefinition(reader, s, block, lags);
                EXPECT_EQ(sums.Frames, defined.Frames);
                EXPECT_EQ(sums.Identical, defined.Identical);
                EXPECT_EQ(sums.EnergyLeft, defined.EnergyLeft);
                EXPECT_EQ(sums.EnergyRight, defined.EnergyRight);
                EXPECT_EQ(sums.RightCompared, defined.RightCompared);
                for (int k = 0; k <= 2 * lags; ++k) {
                    EXPECT_EQ(sums.LeftAt[k], defined.LeftAt[k]) << "lag " << k - lags;
                    EXPECT_EQ(sums.Cross[k], defined.Cross[k]) << "lag " << k - lags;
                }
                EXPECT_EQ(got.Frames, want.Frames);
                EXPECT_EQ(got.EnergyLeft, want.EnergyLeft);
                EXPECT_EQ(got.EnergyRight, want.EnergyRight);
                EXPECT_EQ(got.IdenticalShare, want.IdenticalShare);
                EXPECT_EQ(got.Lag, want.Lag);
                EXPECT_EQ(got.Gain, want.Gain);
                EXPECT_EQ(got.Residual, want.Residual);
                EXPECT_EQ(got.Total, want.Total);
                EXPECT_EQ(got.ResidualLeft, want.ResidualLeft);
                ++lagsSeen[want.Lag + 3];
            }
            if (block == 777 &&
                lags == 3) {  // short blocks lie inside the stretches: each stretch's lag is found
                EXPECT_GT(lagsSeen[2 + 3], 0);   // R[i] = L[i - 2]
                EXPECT_GT(lagsSeen[-1 + 3], 0);  // R[i] = L[i + 1] / 2
            }
        }
    }

    reader.Whole = false;
    for (const double bad : {12345.5, 32769.0, -32769.0, std::nan("")}) {
        SCOPED_TRACE(bad);
        VectorReader spoilt = reader;
        spoilt.Right[12345] = bad;
        monodar::BlockTotals totals;
        const std::vector<uint64_t> starts{0};
        EXPECT_FALSE(totals.Build(spoilt, starts, 4096, 3, 1000));
        EXPECT_FALSE(totals.Ready());
    }
}
