#include "analysis/BlockCoherence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace monodar {
namespace {

constexpr double FullScale = 32768.0;
constexpr double DbLimit = 120.0;
constexpr int MaxSupportedLag = BlockSums::MaxLags;
constexpr double LagAdvantage = 0.8;  // -1 dB
constexpr size_t MaxSlice = 1024;     // 23 ms at 44.1 kHz: bins of 43 Hz
constexpr size_t MinSlice = 64;
constexpr size_t BandBins = 4;
// Independent values in one tile's cross sum: four Hann-windowed bins overlap their neighbours,
// so they count as two.
constexpr double TileDegrees = 2.0;
// Coherent tiles agree on the gain when their own is within this share of k.
constexpr double GainAgreementTolerance = 0.1;
// One band's shortfall counts at most this many standard errors towards the sum over bands, so
// that a single band of left-only content (infinitely many) does not decide alone.
constexpr double MaxBandZ = 6.0;
// Fewer coherent tiles than this are taken for chance: k then comes from the whole block.
constexpr int MinCoherentTiles = 8;
// Energy of one tile (both channels) when each sample carries 1 LSB^2 of noise (16-bit
// quantisation with dither), per frame of the slice: bins x Hann power sum (3/8 per frame) x 2.
constexpr double NoiseTilePerFrame = double(BandBins) * 3.0 / 8.0 * 2.0;

// A coherent tile: the right is a positive real multiple of the left to within `ratio` of the
// tile's energy.
bool IsCoherent(const TileAnalyser::Tile& t, double ratio) {
    return t.A > 0 && t.Cr > 0 && std::max(t.B - t.Cr * t.Cr / t.A, 0.0) <= ratio * (t.A + t.B);
}

// Sum of a[i] b[i] in four interleaved partial sums: four independent chains of additions
// instead of one, which is most of the verdict's time on a long recording.
double Dot(const double* a, const double* b, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

double RatioDb(double numerator, double denominator) {
    if (numerator <= 0 && denominator <= 0) return 0;
    if (numerator <= 0) return -DbLimit;
    if (denominator <= 0) return DbLimit;
    return std::clamp(10.0 * std::log10(numerator / denominator), -DbLimit, DbLimit);
}

double DbToRatio(double db) {
    return std::pow(10.0, db / 10.0);
}

double LevelDbfs(double energy, size_t frames) {
    if (frames == 0) return -DbLimit;
    return RatioDb(energy / double(frames), FullScale * FullScale);
}

int MeasureBlockLags(size_t frames, int maxLag) {
    maxLag = std::clamp(maxLag, 0, MaxSupportedLag);
    return frames <= size_t(2 * maxLag) ? 0 : maxLag;
}

namespace {

// The block's sums in one pass each, Dot's way: four partial sums (frames i = 4q + w in sum w),
// the frames past the last four in sum 0, then (s0 + s1) + (s2 + s3). Each lane of a vector of
// four doubles is one partial sum and adds the same products in the same order, without fused
// multiply-adds, so every sum is Dot's to the last bit whatever the samples; the pass over the
// compared frames loads each right sample once for its square and the seven cross sums.
#if defined(__x86_64__) && defined(__GNUC__)
#define MONODAR_WIDE_MEASURE 1

[[gnu::target("avx2")]] inline double Finish(__m256d lanes, const double* a, const double* b, size_t from,
                                             size_t n) {
    alignas(32) double s[4];
    _mm256_store_pd(s, lanes);
    for (size_t i = from; i < n; ++i) s[0] += a[i] * b[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Identical pairs and both energies over the whole block.
[[gnu::target("avx2")]] void WholeBlockSumsAvx2(const double* l, const double* r, size_t n, BlockSums& sums) {
    __m256d ll = _mm256_setzero_pd(), rr = _mm256_setzero_pd();
    __m256i same = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d a = _mm256_loadu_pd(l + i), b = _mm256_loadu_pd(r + i);
        ll = _mm256_add_pd(ll, _mm256_mul_pd(a, a));
        rr = _mm256_add_pd(rr, _mm256_mul_pd(b, b));
        // All ones (-1) where equal.
        same = _mm256_sub_epi64(same, _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_EQ_OQ)));
    }
    alignas(32) int64_t counts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), same);
    size_t identical = size_t((counts[0] + counts[1]) + (counts[2] + counts[3]));
    for (size_t k = i; k < n; ++k) identical += l[k] == r[k] ? 1u : 0u;
    sums.Identical = identical;
    sums.EnergyLeft = Finish(ll, l, l, i, n);
    sums.EnergyRight = Finish(rr, r, r, i, n);
}

// RightCompared and the cross sums over the compared frames Lags .. n - Lags - 1, Lags 1..3. The
// partial sums are named one by one so that they stay in registers.
template <int Lags>
[[gnu::target("avx2")]] void ComparedSumsAvx2(const double* l, const double* r, size_t n, BlockSums& sums) {
    static_assert(Lags >= 1 && Lags <= 3);
    const size_t compared = n - 2 * size_t(Lags);
    const double* rc = r + Lags;
    // Lag `lag` pairs R[i] with L[i - lag]: cross sum k = lag + Lags reads from l + 2 Lags - k.
    __m256d rr = _mm256_setzero_pd(), c0 = rr, c1 = rr, c2 = rr, c3 = rr, c4 = rr, c5 = rr, c6 = rr;
    size_t j = 0;
    for (; j + 4 <= compared; j += 4) {
        const __m256d b = _mm256_loadu_pd(rc + j);
        const double* lj = l + j;
        rr = _mm256_add_pd(rr, _mm256_mul_pd(b, b));
        c0 = _mm256_add_pd(c0, _mm256_mul_pd(b, _mm256_loadu_pd(lj + 2 * Lags)));
        c1 = _mm256_add_pd(c1, _mm256_mul_pd(b, _mm256_loadu_pd(lj + 2 * Lags - 1)));
        c2 = _mm256_add_pd(c2, _mm256_mul_pd(b, _mm256_loadu_pd(lj + 2 * Lags - 2)));
        if constexpr (Lags >= 2) {
            c3 = _mm256_add_pd(c3, _mm256_mul_pd(b, _mm256_loadu_pd(lj + 2 * Lags - 3)));
            c4 = _mm256_add_pd(c4, _mm256_mul_pd(b, _mm256_loadu_pd(lj + 2 * Lags - 4)));
        }
        if constexpr (Lags >= 3) {
            c5 = _mm256_add_pd(c5, _mm256_mul_pd(b, _mm256_loadu_pd(lj + 1)));
            c6 = _mm256_add_pd(c6, _mm256_mul_pd(b, _mm256_loadu_pd(lj)));
        }
    }
    sums.RightCompared = Finish(rr, rc, rc, j, compared);
    const __m256d cross[] = {c0, c1, c2, c3, c4, c5, c6};
    for (int k = 0; k <= 2 * Lags; ++k) sums.Cross[k] = Finish(cross[k], rc, l + (2 * Lags - k), j, compared);
}

using ComparedSums = void (*)(const double*, const double*, size_t, BlockSums&);

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

ComparedSums ComparedSumsFor(int lags) {
    switch (lags) {
        case 1:
            return ComparedSumsAvx2<1>;
        case 2:
            return ComparedSumsAvx2<2>;
        case 3:
            return ComparedSumsAvx2<3>;
        default:
            return nullptr;  // Dot per sum
    }
}

// 16-bit stereo frames into doubles eight at a time: a frame's little-endian L and R read as one
// 32-bit word, L its low half and R its high half, each sign-extended by an arithmetic shift (the
// conversions are exact). Returns the frames done; the rest are left to the plain loop.
[[gnu::target("avx2")]] size_t DecodeStereo16Avx2(const uint8_t* frames, size_t n, double* left, double* right) {
    size_t f = 0;
    for (; f + 8 <= n; f += 8) {
        const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + 4 * f));
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(words, 16), 16);
        const __m256i r = _mm256_srai_epi32(words, 16);
        _mm256_storeu_pd(left + f, _mm256_cvtepi32_pd(_mm256_castsi256_si128(l)));
        _mm256_storeu_pd(left + f + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(l, 1)));
        _mm256_storeu_pd(right + f, _mm256_cvtepi32_pd(_mm256_castsi256_si128(r)));
        _mm256_storeu_pd(right + f + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(r, 1)));
    }
    _mm256_zeroupper();
    return f;
}
#endif

}  // namespace

namespace {

int16_t Le16Sample(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | p[1] << 8));
}

#ifdef MONODAR_WIDE_MEASURE
// A vector of 32-bit partial sums split as hi * 65536 + lo (lo the low 16 bits, unsigned; hi the
// rest, signed), each half summed in 32 bits: 2^15 additions fit either.
[[gnu::target("avx2")]] inline int64_t SplitTotal(__m256i lo, __m256i hi) {
    alignas(32) int32_t a[8], b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), hi);
    int64_t total = 0;
    for (int q = 0; q < 8; ++q) total += int64_t(a[q]) + int64_t(b[q]) * 65536;
    return total;
}

[[gnu::target("avx2,popcnt")]] bool SumsStereo16Avx2(const uint8_t* frames, size_t n, int lags, BlockSums& sums,
                                                     int16_t* l, int16_t* r) {
    // Apart into left and right, sixteen frames at a time; any -32768 ends it.
    const __m256i apart = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9,
                                           12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i lowest = _mm256_set1_epi16(int16_t(-32768));
    __m256i met = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + 4 * i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + 4 * i + 32));
        met = _mm256_or_si256(met, _mm256_or_si256(_mm256_cmpeq_epi16(a, lowest), _mm256_cmpeq_epi16(b, lowest)));
        // Per 128-bit lane four lefts then four rights; then the lefts of both halves together.
        a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, apart), 0xD8);
        b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, apart), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + i), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), _mm256_permute2x128_si256(a, b, 0x31));
    }
    if (!_mm256_testz_si256(met, met)) return false;
    for (; i < n; ++i) {
        l[i] = Le16Sample(frames + 4 * i);
        r[i] = Le16Sample(frames + 4 * i + 2);
        if (l[i] == -32768 || r[i] == -32768) return false;
    }

    // The whole block: identical pairs and both energies. Without -32768 a pair of squares stays
    // below 2^31, so each 32-bit half of a 64-bit lane is a non-negative sum of its own.
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    __m256i ll = _mm256_setzero_si256(), rr = ll;
    size_t same = 0, j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + j));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + j));
        const __m256i aa = _mm256_madd_epi16(a, a), bb = _mm256_madd_epi16(b, b);
        ll = _mm256_add_epi64(ll, _mm256_add_epi64(_mm256_and_si256(aa, low32), _mm256_srli_epi64(aa, 32)));
        rr = _mm256_add_epi64(rr, _mm256_add_epi64(_mm256_and_si256(bb, low32), _mm256_srli_epi64(bb, 32)));
        // Two mask bits per equal pair.
        same += size_t(__builtin_popcount(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(a, b)))));
    }
    alignas(32) int64_t lanesL[4], lanesR[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanesL), ll);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanesR), rr);
    int64_t energyL = lanesL[0] + lanesL[1] + lanesL[2] + lanesL[3];
    int64_t energyR = lanesR[0] + lanesR[1] + lanesR[2] + lanesR[3];
    size_t identical = same / 2;
    for (; j < n; ++j) {
        energyL += int64_t(l[j]) * l[j];
        energyR += int64_t(r[j]) * r[j];
        identical += l[j] == r[j] ? 1u : 0u;
    }
    sums.Frames = n;
    sums.Lags = lags;
    sums.Identical = identical;
    sums.EnergyLeft = double(energyL);
    sums.EnergyRight = double(energyR);
    const size_t compared = n - 2 * size_t(lags);
    for (int lag = -lags; lag <= lags; ++lag) {
        const size_t first = size_t(lags - lag);
        int64_t edge = 0;
        for (size_t k = 0; k < first; ++k) edge += int64_t(l[k]) * l[k];
        for (size_t k = first + compared; k < n; ++k) edge += int64_t(l[k]) * l[k];
        sums.LeftAt[lag + lags] = double(energyL - edge);
    }
    if (identical == n) return true;  // MeasureFromSums takes no cross sums then

    // The compared frames: R[lags + j] squared and against L[j + 2 lags - k] for k = 0 .. 2 lags,
    // sixteen pairs per multiply-add into 32-bit lanes (a pair of products stays within 2^31
    // without -32768), each lane split into its 16-bit halves to be summed.
    const int16_t* rc = r + lags;
    const int crossCount = 2 * lags + 1;
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    __m256i lo[8], hi[8];
    for (int k = 0; k < 8; ++k) lo[k] = hi[k] = _mm256_setzero_si256();
    j = 0;
    for (; j + 16 <= compared; j += 16) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rc + j));
        const __m256i bb = _mm256_madd_epi16(b, b);
        lo[7] = _mm256_add_epi32(lo[7], _mm256_and_si256(bb, low16));
        hi[7] = _mm256_add_epi32(hi[7], _mm256_srai_epi32(bb, 16));
        for (int k = 0; k < crossCount; ++k) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + j + size_t(2 * lags - k)));
            const __m256i v = _mm256_madd_epi16(b, a);
            lo[k] = _mm256_add_epi32(lo[k], _mm256_and_si256(v, low16));
            hi[k] = _mm256_add_epi32(hi[k], _mm256_srai_epi32(v, 16));
        }
    }
    int64_t rightCompared = SplitTotal(lo[7], hi[7]);
    int64_t cross[7];
    for (int k = 0; k < crossCount; ++k) cross[k] = SplitTotal(lo[k], hi[k]);
    for (; j < compared; ++j) {
        rightCompared += int64_t(rc[j]) * rc[j];
        for (int k = 0; k < crossCount; ++k) cross[k] += int64_t(rc[j]) * l[j + size_t(2 * lags - k)];
    }
    sums.RightCompared = double(rightCompared);
    for (int k = 0; k < crossCount; ++k) sums.Cross[k] = double(cross[k]);
    return true;
}
#endif

}  // namespace

void DecodeStereo16(const uint8_t* frames, size_t n, double* left, double* right) {
    size_t f = 0;
#ifdef MONODAR_WIDE_MEASURE
    if (HaveAvx2()) f = DecodeStereo16Avx2(frames, n, left, right);
#endif
    for (; f < n; ++f) {
        left[f] = double(Le16Sample(frames + 4 * f));
        right[f] = double(Le16Sample(frames + 4 * f + 2));
    }
}

bool SumsStereo16(const uint8_t* frames, size_t n, int maxLag, BlockSums& sums, int16_t* left, int16_t* right) {
#ifdef MONODAR_WIDE_MEASURE
    const int lags = MeasureBlockLags(n, maxLag);
    // 2^18 frames: 2^14 steps of sixteen, within what the split 32-bit sums hold.
    if (!HaveAvx2() || lags > 3 || n > (size_t(1) << 18)) return false;
    return SumsStereo16Avx2(frames, n, lags, sums, left, right);
#else
    (void)frames, (void)n, (void)maxLag, (void)sums, (void)left, (void)right;
    return false;
#endif
}

BlockMeasure MeasureBlock(std::span<const double> left, std::span<const double> right, int maxLag,
                          bool wideVectors) {
    BlockSums sums;
    const size_t n = std::min(left.size(), right.size());
    sums.Frames = n;
#ifdef MONODAR_WIDE_MEASURE
    const bool wide = wideVectors && HaveAvx2();
#else
    const bool wide = false;
    (void)wideVectors;
#endif
    if (wide) {
#ifdef MONODAR_WIDE_MEASURE
        WholeBlockSumsAvx2(left.data(), right.data(), n, sums);
#endif
    } else {
        for (size_t i = 0; i < n; ++i) sums.Identical += left[i] == right[i] ? 1u : 0u;
        sums.EnergyLeft = Dot(left.data(), left.data(), n);
        sums.EnergyRight = Dot(right.data(), right.data(), n);
    }

    const int lags = MeasureBlockLags(n, maxLag);
    sums.Lags = lags;
    const size_t lagSpan = size_t(lags);
    const size_t compared = n - 2 * lagSpan;  // frames lagSpan .. n - lagSpan - 1
    // Sum of L^2 over the frames i - lag for each lag: the block's sum without its edges.
    for (int lag = -lags; lag <= lags; ++lag) {
        const size_t first = size_t(int(lagSpan) - lag);  // first index used
        double edge = 0;
        for (size_t i = 0; i < first; ++i) edge += left[i] * left[i];
        for (size_t i = first + compared; i < n; ++i) edge += left[i] * left[i];
        sums.LeftAt[lag + lags] = sums.EnergyLeft - edge;
    }
    // Bit-identical channels need no cross sums: nothing is left over at lag 0 with gain 1.
    if (sums.Identical == n) return MeasureFromSums(sums);

#ifdef MONODAR_WIDE_MEASURE
    if (const ComparedSums compare = wide ? ComparedSumsFor(lags) : nullptr) {
        compare(left.data(), right.data(), n, sums);
        return MeasureFromSums(sums);
    }
#endif
    sums.RightCompared = Dot(right.data() + lagSpan, right.data() + lagSpan, compared);
    for (int lag = -lags; lag <= lags; ++lag)
        sums.Cross[lag + lags] =
            Dot(right.data() + lagSpan, left.data() + ptrdiff_t(lagSpan) - lag, compared);
    return MeasureFromSums(sums);
}

BlockMeasure MeasureFromSums(const BlockSums& sums) {
    BlockMeasure m;
    const size_t n = sums.Frames;
    const int lags = sums.Lags;
    m.Frames = n;
    m.EnergyLeft = sums.EnergyLeft;
    m.EnergyRight = sums.EnergyRight;
    m.IdenticalShare = n ? double(sums.Identical) / double(n) : 0.0;
    if (sums.Identical == n) {
        // Bit-identical channels: nothing is left over at lag 0 with gain 1.
        m.Gain = n ? 1.0 : 0.0;
        m.Total = 2.0 * sums.LeftAt[lags];
        return m;
    }

    const double rr = sums.RightCompared;
    double bestRatio = 2.0;  // above any real ratio (the residual never exceeds the total)
    const int order[] = {0,  -1, 1,   -2, 2,   -3, 3,   -4, 4,   -5, 5,   -6, 6,   -7, 7,   -8, 8,
                         -9, 9,  -10, 10, -11, 11, -12, 12, -13, 13, -14, 14, -15, 15, -16, 16};
    for (const int lag : order) {
        if (std::abs(lag) > lags) continue;
        const double ll = sums.LeftAt[lag + lags];
        // R[i] against L[i - lag] over the compared frames.
        const double rl = sums.Cross[lag + lags];
        const double gain = ll > 0 ? rl / ll : 0.0;
        const double residual = std::max(rr - gain * rl, 0.0);
        const double total = ll + rr;
        const double ratio = total > 0 ? residual / total : 0.0;
        // Lag 0 first; another lag must leave clearly less (LagAdvantage): a delayed copy leaves
        // orders of magnitude less at its own lag, while two different signals leave about the
        // same at every lag, and chance should not pick one for them.
        if (lag == 0 ? ratio < bestRatio : ratio < bestRatio * LagAdvantage) {
            bestRatio = ratio;
            m.Lag = lag;
            m.Gain = gain;
            m.Residual = residual;
            m.Total = total;
            m.ResidualLeft = rr > 0 ? std::max(ll - rl * rl / rr, 0.0) : ll;
        }
    }
    return m;
}

namespace {

// Frames the pass sums in doubles before it adds them to its 64-bit totals: each product is at
// most 2^30, so a sum over this many stays an exact integer below 2^53.
constexpr size_t MaxSpanFrames = size_t(1) << 22;
// The frames before a piece that the lagged products reach back to.
constexpr size_t History = size_t(BlockTotals::MaxLags);

// Whether every value is a whole number within -32768..32768 (NaN is not), without a branch
// per value: anything out of range is tested as 0.5.
bool AllWholeSixteenBit(const double* v, size_t n) {
    unsigned bad = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = v[i];
        const double inRange = x >= -32768.0 && x <= 32768.0 ? x : 0.5;
        bad |= double(int32_t(inRange)) != inRange ? 1u : 0u;
    }
    return bad == 0;
}

// Adds the sums over frames [a, b) of `l` and `r` to `t`: every value a whole number within
// -32768..32768, the three frames before `a` readable, b - a at most MaxSpanFrames. `Width`
// frames at a time in a vector of doubles, which are exact here (every product and every partial
// sum an integer below 2^53), so the order of the additions does not matter.
template <size_t Width>
struct LaneTypes;
template <>
struct LaneTypes<2> {
    typedef double Lanes __attribute__((vector_size(16)));
    typedef int64_t Counts __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<4> {
    typedef double Lanes __attribute__((vector_size(32)));
    typedef int64_t Counts __attribute__((vector_size(32)));
};

template <size_t Width>
[[gnu::always_inline]] inline void AddSpanIn(const double* l, const double* r, size_t a, size_t b,
                                             BlockTotals::Totals& t) {
    static_assert(BlockTotals::MaxLags == 3, "the pass sums three lags each way");
    using Lanes = typename LaneTypes<Width>::Lanes;
    using Counts = typename LaneTypes<Width>::Counts;
    static_assert(sizeof(Lanes) == Width * sizeof(double));
    Lanes ll{}, rr{}, p0{}, p1{}, p2{}, p3{}, f1{}, f2{}, f3{};
    Counts same{};
    size_t k = a;
    for (; k + Width <= b; k += Width) {
        Lanes lk, rk, l1, l2, l3, r1, r2, r3;  // frames k.., and the same 1, 2 and 3 frames earlier
        std::memcpy(&lk, l + k, sizeof lk);
        std::memcpy(&rk, r + k, sizeof rk);
        std::memcpy(&l1, l + k - 1, sizeof l1);
        std::memcpy(&l2, l + k - 2, sizeof l2);
        std::memcpy(&l3, l + k - 3, sizeof l3);
        std::memcpy(&r1, r + k - 1, sizeof r1);
        std::memcpy(&r2, r + k - 2, sizeof r2);
        std::memcpy(&r3, r + k - 3, sizeof r3);
        same -= lk == rk;  // -1 where equal
        ll += lk * lk;
        rr += rk * rk;
        p0 += rk * lk;
        p1 += rk * l1;
        p2 += rk * l2;
        p3 += rk * l3;
        f1 += lk * r1;
        f2 += lk * r2;
        f3 += lk * r3;
    }
    int64_t identical = 0;
    double sll = 0, srr = 0, s0 = 0, s1 = 0, s2 = 0, s3 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (size_t w = 0; w < Width; ++w) {
        identical += same[w];
        sll += ll[w];
        srr += rr[w];
        s0 += p0[w];
        s1 += p1[w];
        s2 += p2[w];
        s3 += p3[w];
        t1 += f1[w];
        t2 += f2[w];
        t3 += f3[w];
    }
    for (; k < b; ++k) {
        identical += l[k] == r[k] ? 1 : 0;
        sll += l[k] * l[k];
        srr += r[k] * r[k];
        s0 += r[k] * l[k];
        s1 += r[k] * l[k - 1];
        s2 += r[k] * l[k - 2];
        s3 += r[k] * l[k - 3];
        t1 += l[k] * r[k - 1];
        t2 += l[k] * r[k - 2];
        t3 += l[k] * r[k - 3];
    }
    t.Identical += identical;
    t.LeftEnergy += int64_t(sll);
    t.RightEnergy += int64_t(srr);
    t.Past[0] += int64_t(s0);
    t.Past[1] += int64_t(s1);
    t.Past[2] += int64_t(s2);
    t.Past[3] += int64_t(s3);
    t.Future[1] += int64_t(t1);
    t.Future[2] += int64_t(t2);
    t.Future[3] += int64_t(t3);
}

using SpanAdder = void (*)(const double*, const double*, size_t, size_t, BlockTotals::Totals&);

// Two frames at a time: one SSE2 register of doubles, which every x86-64 processor has.
void AddSpan(const double* l, const double* r, size_t a, size_t b, BlockTotals::Totals& t) {
    AddSpanIn<2>(l, r, a, b, t);
}

#if defined(__x86_64__) && !defined(__AVX2__) && defined(__GNUC__)
// Four frames at a time in one AVX2 register, on a processor that has AVX2.
[[gnu::target("avx2")]] void AddSpanAvx2(const double* l, const double* r, size_t a, size_t b,
                                         BlockTotals::Totals& t) {
    AddSpanIn<4>(l, r, a, b, t);
}
SpanAdder WidestSpanAdder() {
    return __builtin_cpu_supports("avx2") ? AddSpanAvx2 : AddSpan;
}
#else
void AddSpanWide(const double* l, const double* r, size_t a, size_t b, BlockTotals::Totals& t) {
    AddSpanIn<4>(l, r, a, b, t);
}
SpanAdder WidestSpanAdder() {
    return AddSpanWide;
}
#endif

}  // namespace

bool BlockTotals::Build(FrameReader& reader, std::span<const uint64_t> starts, uint64_t blockFrames, int lags,
                        size_t pieceFrames, bool wideVectors) {
    ready_ = false;
    n_ = blockFrames;
    lags_ = lags;
    if (lags < 0 || lags > MaxLags || blockFrames <= uint64_t(4 * lags) || pieceFrames == 0) return false;
    // Two places per block: lo and hi. Both lists ascend as the starts do; merged, they ascend
    // (places that coincide are noted once).
    const uint64_t g = uint64_t(lags);
    starts_.clear();
    blockOf_.resize(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
        if (k > 0 && starts[k] < starts[k - 1]) return false;  // the starts must ascend
        if (k == 0 || starts[k] != starts[k - 1]) starts_.push_back(starts[k]);
        blockOf_[k] = uint32_t(starts_.size() - 1);
    }
    std::vector<uint64_t> lists[2];
    for (int list = 0; list < 2; ++list) {
        lists[list].reserve(starts_.size());
        const uint64_t offset = list == 0 ? g : n_ - g;  // lo = start + lags, hi = start + blockFrames - lags
        for (const uint64_t s : starts_) lists[list].push_back(s + offset);
    }
    places_.resize(2 * starts_.size());
    std::merge(lists[0].begin(), lists[0].end(), lists[1].begin(), lists[1].end(), places_.begin());
    places_.erase(std::unique(places_.begin(), places_.end()), places_.end());
    notes_ = std::make_unique_for_overwrite<Note[]>(places_.size());
    // Each block's two notes; both lists ascend, so one cursor per list.
    notesOf_.resize(starts_.size());
    for (int list = 0; list < 2; ++list)
        for (size_t k = 0, at = 0; k < starts_.size(); ++k) {
            while (places_[at] < lists[list][k]) ++at;
            notesOf_[k][size_t(list)] = uint32_t(at);
        }

    const uint64_t frames = reader.Frames();
    const bool checked = reader.WholeSixteenBit();
    const SpanAdder addSpan = wideVectors ? WidestSpanAdder() : AddSpan;
    // Each piece behind the last three frames of the one before (0 before the first frame).
    left_.assign(History + pieceFrames, 0.0);
    right_.assign(History + pieceFrames, 0.0);
    double* const left = left_.data();
    double* const right = right_.data();
    // Notes whose frames after their place lie (partly) in pieces not yet read.
    std::vector<size_t> waiting;
    // Frames p + j (j = 0 .. MaxLags - 1) in the piece [first, end) for the note at place p.
    const auto takeFrames = [&](size_t index, uint64_t first, uint64_t end) {
        Note& note = notes_[index];
        for (int j = 0; j < MaxLags; ++j) {
            const uint64_t frame = places_[index] + uint64_t(int64_t(j));
            if (frame < first || frame >= end) continue;
            const size_t at = History + size_t(frame - first);
            note.Left[j + MaxLags] = int32_t(left[at]);
            note.Right[j + MaxLags] = int32_t(right[at]);
        }
    };
    Totals t{};
    size_t next = 0;
    for (uint64_t first = 0; first < frames;) {
        const size_t want = size_t(std::min<uint64_t>(pieceFrames, frames - first));
        const size_t got = reader.Read(first, want, left + History, right + History);
        if (got == 0) return false;
        if (!checked &&
            !(AllWholeSixteenBit(left + History, got) && AllWholeSixteenBit(right + History, got)))
            return false;  // no whole 16-bit number (NaN too)
        const uint64_t end = first + got;
        std::erase_if(waiting, [&](size_t index) {
            takeFrames(index, first, end);
            return places_[index] + uint64_t(MaxLags) <= end;
        });
        // From place to place; a place at the piece's end is noted before the next piece moves
        // the frames before it to the front.
        for (uint64_t i = first;;) {
            for (; next < places_.size() && places_[next] == i; ++next) {
                Note& note = notes_[next];
                note.Sums = t;
                std::fill(std::begin(note.Left), std::end(note.Left), 0);  // 0 past the last frame
                std::fill(std::begin(note.Right), std::end(note.Right), 0);
                for (size_t m = 0; m < History; ++m) {  // frame i - MaxLags + m
                    note.Left[m] = int32_t(left[size_t(i - first) + m]);
                    note.Right[m] = int32_t(right[size_t(i - first) + m]);
                }
                takeFrames(next, first, end);
                if (i + uint64_t(MaxLags) > end && end < frames) waiting.push_back(next);
            }
            if (i == end) break;
            uint64_t stop = next < places_.size() ? std::min(places_[next], end) : end;
            stop = std::min<uint64_t>(stop, i + MaxSpanFrames);
            addSpan(left, right, History + size_t(i - first), History + size_t(stop - first), t);
            i = stop;
        }
        std::memmove(left, left + got, History * sizeof(double));
        std::memmove(right, right + got, History * sizeof(double));
        first = end;
    }
    ready_ = next == places_.size();
    return ready_;
}

BlockSums BlockTotals::SumsAt(size_t block) const {
    BlockSums sums;
    const int g = lags_;
    sums.Frames = size_t(n_);
    sums.Lags = g;
    // Where the compared frames begin (lo) and end (hi): the totals there, and frames p + j for
    // j = -lags .. lags - 1 around each, at j + MaxLags.
    struct Place {
        const Totals* Sums;
        int64_t L[2 * MaxLags], R[2 * MaxLags];
    };
    const std::array<uint32_t, 2>& at = notesOf_[blockOf_[block]];
    const auto place = [&](const Note& note) {
        Place p;
        p.Sums = &note.Sums;
        for (int j = MaxLags - g; j < MaxLags + g; ++j) {
            p.L[j] = note.Left[j];
            p.R[j] = note.Right[j];
        }
        return p;
    };
    const Place lo = place(notes_[at[0]]), hi = place(notes_[at[1]]);

    // The whole block [lo - lags, hi + lags).
    int64_t identical = hi.Sums->Identical - lo.Sums->Identical;
    int64_t energyLeft = hi.Sums->LeftEnergy - lo.Sums->LeftEnergy;
    int64_t energyRight = hi.Sums->RightEnergy - lo.Sums->RightEnergy;
    for (int j = MaxLags - g; j < MaxLags; ++j) {
        identical += (lo.L[j] == lo.R[j] ? 1 : 0) + (hi.L[j + g] == hi.R[j + g] ? 1 : 0);
        energyLeft += lo.L[j] * lo.L[j] + hi.L[j + g] * hi.L[j + g];
        energyRight += lo.R[j] * lo.R[j] + hi.R[j + g] * hi.R[j + g];
    }
    sums.Identical = size_t(identical);
    sums.EnergyLeft = double(energyLeft);
    sums.EnergyRight = double(energyRight);
    sums.RightCompared = double(hi.Sums->RightEnergy - lo.Sums->RightEnergy);
    // Sum of L^2 over [0, p - lag) and, for d >= 1, of L[i] R[i - d] over [0, p + d).
    const auto leftEnergyBefore = [](const Place& p, int lag) {
        int64_t e = p.Sums->LeftEnergy;
        for (int j = -lag; j < 0; ++j) e -= p.L[j + MaxLags] * p.L[j + MaxLags];
        for (int j = 0; j < -lag; ++j) e += p.L[j + MaxLags] * p.L[j + MaxLags];
        return e;
    };
    const auto futureBefore = [](const Place& p, int d) {
        int64_t f = p.Sums->Future[d];
        for (int j = 0; j < d; ++j) f += p.L[j + MaxLags] * p.R[j - d + MaxLags];
        return f;
    };
    for (int lag = -g; lag <= g; ++lag) {
        sums.LeftAt[lag + g] = double(leftEnergyBefore(hi, lag) - leftEnergyBefore(lo, lag));
        // R[i] L[i - lag] over [lo, hi); for lag = -d the same as L[j] R[j - d] over [lo + d, hi + d).
        sums.Cross[lag + g] = lag >= 0 ? double(hi.Sums->Past[lag] - lo.Sums->Past[lag])
                                       : double(futureBefore(hi, -lag) - futureBefore(lo, -lag));
    }
    return sums;
}

namespace {

// A slice's windowed samples as the FFT takes them: float(w[i] x[i]).
void WindowPlain(const double* w, const double* l, const double* r, float* outLeft, float* outRight,
                 size_t n) {
    for (size_t i = 0; i < n; ++i) {
        outLeft[i] = float(w[i] * l[i]);
        outRight[i] = float(w[i] * r[i]);
    }
}

// A slice's tiles from its two spectra (bin k's real and imaginary parts at 2k and 2k + 1):
// per band |X|^2, |Y|^2 and Re(conj(X) Y) in doubles, bin after bin.
void SliceTilesPlain(const float* x, const float* y, size_t bands, TileAnalyser::Tile* out) {
    for (size_t band = 0; band < bands; ++band) {
        double a = 0, b = 0, cr = 0;
        for (size_t k = 1 + band * BandBins; k < 1 + (band + 1) * BandBins; ++k) {
            const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
            a += xr * xr + xi * xi;
            b += yr * yr + yi * yi;
            cr += xr * yr + xi * yi;
        }
        out[band] = {a, b, cr};
    }
}

using Windower = void (*)(const double*, const double*, const double*, float*, float*, size_t);
using SliceTiler = void (*)(const float*, const float*, size_t, TileAnalyser::Tile*);

#ifdef MONODAR_WIDE_MEASURE
// The same four frames at a time (each product and rounding as the plain loop makes it).
[[gnu::target("avx2")]] void WindowAvx2(const double* w, const double* l, const double* r, float* outLeft,
                                        float* outRight, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d wi = _mm256_loadu_pd(w + i);
        _mm_storeu_ps(outLeft + i, _mm256_cvtpd_ps(_mm256_mul_pd(wi, _mm256_loadu_pd(l + i))));
        _mm_storeu_ps(outRight + i, _mm256_cvtpd_ps(_mm256_mul_pd(wi, _mm256_loadu_pd(r + i))));
    }
    _mm256_zeroupper();
    WindowPlain(w + i, l + i, r + i, outLeft + i, outRight + i, n - i);
}

// Rows r[0..3] become columns: r[i][j] moves to r[j][i].
[[gnu::target("avx2")]] inline void Transpose4(__m256d* r) {
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The same tiles four bands at a time: each bin's three products as the plain loop forms them
// (no fused multiply-add), then the bands' bins summed in the plain order from +0, a band per
// lane: the plain sums to the last bit.
[[gnu::target("avx2")]] void SliceTilesAvx2(const float* x, const float* y, size_t bands,
                                            TileAnalyser::Tile* out) {
    static_assert(BandBins == 4, "a band's bins fill one vector");
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);  // real parts, then imaginary
    size_t band = 0;
    for (; band + 4 <= bands; band += 4) {
        __m256d a[4], b[4], c[4];  // per band, its four bins
        for (size_t j = 0; j < 4; ++j) {
            const size_t k = 1 + (band + j) * BandBins;
            const __m256 xs = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 2 * k), split);
            const __m256 ys = _mm256_permutevar8x32_ps(_mm256_loadu_ps(y + 2 * k), split);
            const __m256d xr = _mm256_cvtps_pd(_mm256_castps256_ps128(xs));
            const __m256d xi = _mm256_cvtps_pd(_mm256_extractf128_ps(xs, 1));
            const __m256d yr = _mm256_cvtps_pd(_mm256_castps256_ps128(ys));
            const __m256d yi = _mm256_cvtps_pd(_mm256_extractf128_ps(ys, 1));
            a[j] = _mm256_add_pd(_mm256_mul_pd(xr, xr), _mm256_mul_pd(xi, xi));
            b[j] = _mm256_add_pd(_mm256_mul_pd(yr, yr), _mm256_mul_pd(yi, yi));
            c[j] = _mm256_add_pd(_mm256_mul_pd(xr, yr), _mm256_mul_pd(xi, yi));
        }
        Transpose4(a);
        Transpose4(b);
        Transpose4(c);
        __m256d sa = _mm256_setzero_pd(), sb = sa, sc = sa;
        for (size_t i = 0; i < 4; ++i) {
            sa = _mm256_add_pd(sa, a[i]);
            sb = _mm256_add_pd(sb, b[i]);
            sc = _mm256_add_pd(sc, c[i]);
        }
        alignas(32) double ta[4], tb[4], tc[4];
        _mm256_store_pd(ta, sa);
        _mm256_store_pd(tb, sb);
        _mm256_store_pd(tc, sc);
        for (size_t j = 0; j < 4; ++j) out[band + j] = {ta[j], tb[j], tc[j]};
    }
    _mm256_zeroupper();
    // The last bands one at a time.
    for (; band < bands; ++band)
        SliceTilesPlain(x + 2 * BandBins * band, y + 2 * BandBins * band, 1, out + band);
}
#endif

}  // namespace

TileAnalyser::TileAnalyser(bool wideVectors) : wide_(wideVectors) {}

void TileAnalyser::Compute(std::span<const double> left, std::span<const double> right, int lag) {
    tiles_.clear();
    bands_ = 0;
    const size_t n = std::min(left.size(), right.size());
    const size_t shift = size_t(std::abs(lag));
    if (n <= shift) return;
    const size_t aligned = n - shift;  // pairs (L[i - lag], R[i]) inside the block
    size_t slice = MaxSlice;
    while (slice > aligned) slice /= 2;
    if (slice < MinSlice) return;
    if (slice != slice_) {
        slice_ = slice;
        fftLeft_.Resize(slice);
        fftRight_.Resize(slice);
        window_.resize(slice);
        for (size_t i = 0; i < slice; ++i)
            window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(slice));
    }
    bands_ = (slice / 2 - 1) / BandBins;
    const double* l = left.data() + (lag < 0 ? shift : 0);
    const double* r = right.data() + (lag > 0 ? shift : 0);
    float* inLeft = fftLeft_.Input();
    float* inRight = fftRight_.Input();
    Windower window = WindowPlain;
    SliceTiler tiler = SliceTilesPlain;
#ifdef MONODAR_WIDE_MEASURE
    if (wide_ && HaveAvx2()) {
        window = WindowAvx2;
        tiler = SliceTilesAvx2;
    }
#endif
    tiles_.resize(aligned / slice * bands_);
    Tile* tile = tiles_.data();
    for (size_t start = 0; start + slice <= aligned; start += slice, tile += bands_) {
        window(window_.data(), l + start, r + start, inLeft, inRight, slice);
        tiler(reinterpret_cast<const float*>(fftLeft_.Forward()),
              reinterpret_cast<const float*>(fftRight_.Forward()), bands_, tile);
    }
}

TileAnalyser::Tile TileAnalyser::BandSum(size_t band) const {
    Tile sum{0, 0, 0};
    for (size_t q = 0; q < Slices(); ++q) {
        const Tile& t = tiles_[q * bands_ + band];
        sum.A += t.A;
        sum.B += t.B;
        sum.Cr += t.Cr;
    }
    return sum;
}

double TileAnalyser::DominantDifferenceShare(double gain, double dominantDb) const {
    const size_t slices = Slices();
    if (slices == 0) return 0;
    const double dominant = std::pow(10.0, dominantDb / 10.0);
    const double floor = 10.0 * NoiseTilePerFrame * double(slice_ * slices);
    double total = 0, difference = 0;
    for (size_t band = 0; band < bands_; ++band) {
        const auto [a, b, cr] = BandSum(band);
        total += a + b;
        const double leftover = std::max(b - 2.0 * gain * cr + gain * gain * a, 0.0);
        if (a + b >= floor && leftover > dominant * (a + b)) difference += leftover;
    }
    return total > 0 ? difference / total : 0.0;
}

RightExtraMeasure TileAnalyser::RightExtra(double blockGain, const RightExtraOptions& options) const {
    RightExtraMeasure result;
    const size_t slices = Slices();
    if (slices == 0) return result;
    const std::vector<Tile>& tiles = tiles_;
    const size_t bands = bands_;
    const double informativeTile =
        NoiseTilePerFrame * double(slice_) * std::pow(10.0, -options.CoherentTileDb / 10.0);
    const double coherentRatio = std::pow(10.0, options.CoherentTileDb / 10.0);

    double informativeA = 0, coherentA = 0, coherentCr = 0;
    for (const Tile& t : tiles) {
        if (t.A + t.B < informativeTile) continue;
        ++result.InformativeTiles;
        informativeA += t.A;
        if (IsCoherent(t, coherentRatio)) {
            ++result.CoherentTiles;
            coherentA += t.A;
            coherentCr += t.Cr;
        }
    }
    if (informativeA <= 0) return result;
    result.CoherentShare = double(result.CoherentTiles) / double(result.InformativeTiles);
    // k from the coherent tiles when there are enough of them to be more than chance; else the
    // block's own gain stands in, and the coherent tiles say nothing.
    if (result.CoherentTiles < MinCoherentTiles) coherentA = coherentCr = 0;
    const double k = coherentA > 0 ? coherentCr / coherentA : blockGain;
    result.Gain = k;
    if (k <= 0) {
        result.Contradicted = true;
        return result;
    }

    double agreeingA = 0, restA = 0, restCr = 0, restVariance = 0, leftOwnA = 0;
    for (const Tile& t : tiles) {
        if (t.A + t.B < informativeTile) continue;
        if (coherentA > 0 && IsCoherent(t, coherentRatio)) {
            if (std::abs(t.Cr / t.A / k - 1.0) <= GainAgreementTolerance) agreeingA += t.A;
            continue;
        }
        restA += t.A;
        restCr += t.Cr;
        // If the right is k L plus an independent extra D, the cross sum is k A plus a chance
        // term with variance A |D|^2 / (2 x independent values), |D|^2 estimated with k.
        const double extra = std::max(t.B - 2.0 * k * t.Cr + k * k * t.A, 0.0);
        restVariance += t.A * extra / (2.0 * TileDegrees);
    }
    // Left-own content, band by band over all slices (more independent values than one tile
    // holds): the band's own gain against k, in standard errors of the chance term with |D|^2
    // estimated with the band's own gain. Content only the left carries pulls the own gain
    // below k by many standard errors (a band of left-only content has gain 0 and nothing left
    // over); an extra in the right scatters it both ways by a few.
    double zSum = 0, zSquares = 0;
    int zBands = 0;
    const double bandDegrees = TileDegrees * double(slices);
    for (size_t band = 0; band < bands; ++band) {
        const auto [a, b, cr] = BandSum(band);
        if (a + b < informativeTile * double(slices) || a <= 0) continue;
        const double ownGain = cr / a;
        const double leftover = std::max(b - cr * ownGain, 0.0);
        const double deficit = (k - ownGain) * a;  // how much more cross sum k would need
        // Chance term, plus the precision to which k and the codec let a gain be known at all
        // (without it, bands where the right is exactly k L would weigh k's last digit).
        const double precision = options.GainPrecision * k * a;
        const double sigma = std::sqrt(a * leftover / (2.0 * bandDegrees) + precision * precision);
        const double z = deficit > sigma * MaxBandZ    ? MaxBandZ
                         : deficit < -sigma * MaxBandZ ? -MaxBandZ
                                                       : deficit / sigma;
        zSum += z;
        zSquares += z * z;
        ++zBands;
        if (z >= options.LeftOwnSigmas) leftOwnA += a;
    }
    result.LeftOwnZ = zBands ? zSum / std::sqrt(double(zBands)) : 0.0;
    result.GainSpread = zBands ? zSquares / double(zBands) : 0.0;
    result.GainAgreement = coherentA > 0 ? agreeingA / coherentA : 0.0;
    result.RestGain = restA > 0 ? restCr / restA : k;
    result.RestGainError = restA > 0 ? std::sqrt(restVariance) / restA : 0.0;
    result.LeftOwnShare = leftOwnA / informativeA;

    const double tolerance =
        std::max(options.RestSigmas * result.RestGainError, options.MinRestTolerance * k);
    result.Contradicted =
        std::abs(result.RestGain - k) > tolerance || result.LeftOwnShare > options.MaxLeftOwnShare ||
        result.LeftOwnZ > options.MaxLeftOwnZ || result.GainSpread > options.MaxGainSpread ||
        (coherentA > 0 && result.GainAgreement < options.MinGainAgreement);
    return result;
}

}  // namespace monodar
