#include "analysis/CrossSpectrum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace monodar {
namespace {

// Critical band edges (Hz) from 100 Hz up: the ear's frequency resolution, where a masked
// difference stays masked.
constexpr double BandEdges[] = {100,  200,  300,  400,  510,   630,   770,  920,  1080,
                                1270, 1480, 1720, 2000, 2320,  2700,  3150, 3700, 4400,
                                5300, 6400, 7700, 9500, 12000, 15500, 16000};

void Hann(std::vector<float>& w, size_t n) {
    w.resize(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(i) + 0.5) / double(n)));
}

using Band = std::pair<size_t, size_t>;  // bins [first, end)
constexpr size_t LaneWidth = SpectrumAnalyser::LaneWidth;

// The band sums one band at a time: each a chain of additions, bin after bin.
void AlignedCrossPlain(const double* re, const double* im, const Band* bands, size_t count, double w,
                       std::complex<double>* out) {
    const std::complex<double> step = std::polar(1.0, w);
    for (size_t b = 0; b < count; ++b) {
        const auto [first, end] = bands[b];
        std::complex<double> turn = std::polar(1.0, w * double(first)), sum = 0;
        for (size_t k = first; k < end; ++k) {
            sum += std::complex<double>(re[k], im[k]) * turn;
            turn *= step;
        }
        out[b] = sum;
    }
}

void BandEnergiesPlain(const double* ll, const double* rr, const Band* bands, size_t count, double* left,
                       double* right) {
    for (size_t b = 0; b < count; ++b) {
        double l = 0, r = 0;
        for (size_t k = bands[b].first; k < bands[b].second; ++k) {
            l += ll[k];
            r += rr[k];
        }
        left[b] = l;
        right[b] = r;
    }
}

// The same sums with four bands side by side, one per lane of a vector of four doubles: each
// lane takes its band's bins in the plain loop's order with the same products (a complex
// product as (ac - bd, ad + bc), no fused multiply-add), so every sum is the plain one to the
// last bit, while four chains of multiplications (the turn) run at once instead of one after
// another. The bins are laid out lane by lane first (LayLanes), once for all the delays a
// spectrum is tried at; past its band's end a lane holds zeros, which leave a sum as it is (no
// sum here is ever -0: each starts at +0 and adds finite values).
typedef double Lanes __attribute__((vector_size(32)));

void LayLanes(const double* re, const double* im, const Band* bands, size_t count,
              const SpectrumAnalyser::LaneGroup* groups, double* lanes) {
    for (size_t b = 0; b < count; ++b) {
        double* at = lanes + groups[b / LaneWidth].Offset + b % LaneWidth;
        for (size_t k = bands[b].first; k < bands[b].second; ++k, at += 2 * LaneWidth) {
            at[0] = re[k];
            at[LaneWidth] = im[k];
        }
    }
}

[[gnu::always_inline]] inline void AlignedCrossIn(const double* lanes, const Band* bands, size_t count,
                                                  const SpectrumAnalyser::LaneGroup* groups, double w,
                                                  std::complex<double>* out) {
    const std::complex<double> step = std::polar(1.0, w);
    const Lanes sr = Lanes{} + step.real(), si = Lanes{} + step.imag();
    for (size_t b0 = 0, g = 0; b0 < count; b0 += LaneWidth, ++g) {
        const size_t used = std::min(LaneWidth, count - b0);
        double turnRe[LaneWidth] = {}, turnIm[LaneWidth] = {};
        for (size_t j = 0; j < used; ++j) {
            const std::complex<double> turn = std::polar(1.0, w * double(bands[b0 + j].first));
            turnRe[j] = turn.real();
            turnIm[j] = turn.imag();
        }
        Lanes tr, ti, sumr{}, sumi{};
        std::memcpy(&tr, turnRe, sizeof tr);
        std::memcpy(&ti, turnIm, sizeof ti);
        const double* x = lanes + groups[g].Offset;
        for (size_t i = 0; i < groups[g].Longest; ++i, x += 2 * LaneWidth) {
            Lanes xr, xi;
            std::memcpy(&xr, x, sizeof xr);
            std::memcpy(&xi, x + LaneWidth, sizeof xi);
            sumr += xr * tr - xi * ti;
            sumi += xr * ti + xi * tr;
            const Lanes nr = tr * sr - ti * si;
            ti = tr * si + ti * sr;
            tr = nr;
        }
        double sumRe[LaneWidth], sumIm[LaneWidth];
        std::memcpy(sumRe, &sumr, sizeof sumr);
        std::memcpy(sumIm, &sumi, sizeof sumi);
        for (size_t j = 0; j < used; ++j) out[b0 + j] = {sumRe[j], sumIm[j]};
    }
}

using LaidCross = void (*)(const double*, const Band*, size_t, const SpectrumAnalyser::LaneGroup*, double,
                           std::complex<double>*);

// In two SSE2 registers per vector, which every x86-64 processor has.
void AlignedCrossWide(const double* lanes, const Band* bands, size_t count,
                      const SpectrumAnalyser::LaneGroup* groups, double w, std::complex<double>* out) {
    AlignedCrossIn(lanes, bands, count, groups, w, out);
}

#if defined(__x86_64__) && !defined(__AVX2__) && defined(__GNUC__)
// In one AVX2 register per vector, on a processor that has AVX2.
[[gnu::target("avx2")]] void AlignedCrossAvx2(const double* lanes, const Band* bands, size_t count,
                                              const SpectrumAnalyser::LaneGroup* groups, double w,
                                              std::complex<double>* out) {
    AlignedCrossIn(lanes, bands, count, groups, w, out);
}
LaidCross WidestCross() {
    static const LaidCross cross = __builtin_cpu_supports("avx2") ? AlignedCrossAvx2 : AlignedCrossWide;
    return cross;
}
#else
LaidCross WidestCross() {
    return AlignedCrossWide;
}
#endif

// One frame's windowing, float(x[i]) times w[i] in floats, and its bins' sums, each bin's
// products formed in floats and added to the sums in doubles.
void WindowFramePlain(const float* w, const double* left, const double* right, float* inLeft, float* inRight,
                      size_t n) {
    for (size_t i = 0; i < n; ++i) {
        inLeft[i] = w[i] * float(left[i]);
        inRight[i] = w[i] * float(right[i]);
    }
}

void AddBinsPlain(const std::complex<float>* x, const std::complex<float>* y, size_t bins, double* ll,
                  double* rr, double* lrRe, double* lrIm) {
    for (size_t k = 0; k < bins; ++k) {
        const float xr = x[k].real(), xi = x[k].imag(), yr = y[k].real(), yi = y[k].imag();
        ll[k] += double(xr * xr + xi * xi);
        rr[k] += double(yr * yr + yi * yi);
        // conj(x) y
        lrRe[k] += double(xr * yr + xi * yi);
        lrIm[k] += double(xr * yi - xi * yr);
    }
}

using FrameWindower = void (*)(const float*, const double*, const double*, float*, float*, size_t);
using BinAdder = void (*)(const std::complex<float>*, const std::complex<float>*, size_t, double*, double*,
                          double*, double*);

#if defined(__x86_64__) && !defined(__AVX2__) && defined(__GNUC__)
#define MONODAR_WIDE_FRAMES 1
// The same four values at a time (every value on its own, each product and rounding as the
// plain loop makes it, no fused multiply-add).
[[gnu::target("avx2")]] void WindowFrameAvx2(const float* w, const double* left, const double* right,
                                             float* inLeft, float* inRight, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 wi = _mm_loadu_ps(w + i);
        _mm_storeu_ps(inLeft + i, _mm_mul_ps(wi, _mm256_cvtpd_ps(_mm256_loadu_pd(left + i))));
        _mm_storeu_ps(inRight + i, _mm_mul_ps(wi, _mm256_cvtpd_ps(_mm256_loadu_pd(right + i))));
    }
    _mm256_zeroupper();
    WindowFramePlain(w + i, left + i, right + i, inLeft + i, inRight + i, n - i);
}

// sums[0..3] += the four floats, each in doubles.
[[gnu::target("avx2")]] inline void AddFour(double* sums, __m128 v) {
    _mm256_storeu_pd(sums, _mm256_add_pd(_mm256_loadu_pd(sums), _mm256_cvtps_pd(v)));
}

[[gnu::target("avx2")]] void AddBinsAvx2(const std::complex<float>* x, const std::complex<float>* y,
                                         size_t bins, double* ll, double* rr, double* lrRe, double* lrIm) {
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);  // real parts, then imaginary
    size_t k = 0;
    for (; k + 4 <= bins; k += 4) {
        const __m256 xs =
            _mm256_permutevar8x32_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(x + k)), split);
        const __m256 ys =
            _mm256_permutevar8x32_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(y + k)), split);
        const __m128 xr = _mm256_castps256_ps128(xs), xi = _mm256_extractf128_ps(xs, 1);
        const __m128 yr = _mm256_castps256_ps128(ys), yi = _mm256_extractf128_ps(ys, 1);
        AddFour(ll + k, _mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)));
        AddFour(rr + k, _mm_add_ps(_mm_mul_ps(yr, yr), _mm_mul_ps(yi, yi)));
        AddFour(lrRe + k, _mm_add_ps(_mm_mul_ps(xr, yr), _mm_mul_ps(xi, yi)));
        AddFour(lrIm + k, _mm_sub_ps(_mm_mul_ps(xr, yi), _mm_mul_ps(xi, yr)));
    }
    _mm256_zeroupper();
    AddBinsPlain(x + k, y + k, bins - k, ll + k, rr + k, lrRe + k, lrIm + k);
}
#endif

// a[k] += b[k]: each element on its own, so several at a time give the same sums.
template <size_t Width>
[[gnu::always_inline]] inline void AddIntoIn(double* a, const double* b, size_t n) {
    typedef double V __attribute__((vector_size(8 * Width)));
    size_t k = 0;
    for (; k + 2 * Width <= n; k += 2 * Width) {
        V x0, x1, y0, y1;
        std::memcpy(&x0, a + k, sizeof x0);
        std::memcpy(&x1, a + k + Width, sizeof x1);
        std::memcpy(&y0, b + k, sizeof y0);
        std::memcpy(&y1, b + k + Width, sizeof y1);
        x0 += y0;
        x1 += y1;
        std::memcpy(a + k, &x0, sizeof x0);
        std::memcpy(a + k + Width, &x1, sizeof x1);
    }
    for (; k < n; ++k) a[k] += b[k];
}

using Adder = void (*)(double*, const double*, size_t);

void AddInto(double* a, const double* b, size_t n) {
    AddIntoIn<2>(a, b, n);
}

#ifdef MONODAR_WIDE_FRAMES
[[gnu::target("avx2")]] void AddIntoAvx2(double* a, const double* b, size_t n) {
    AddIntoIn<4>(a, b, n);
}
Adder WidestAdder() {
    static const Adder add = __builtin_cpu_supports("avx2") ? AddIntoAvx2 : AddInto;
    return add;
}
#else
Adder WidestAdder() {
    return AddInto;
}
#endif

}  // namespace

void CrossSpectrum::Clear() {
    std::fill(LL.begin(), LL.end(), 0.0);
    std::fill(RR.begin(), RR.end(), 0.0);
    std::fill(LRre.begin(), LRre.end(), 0.0);
    std::fill(LRim.begin(), LRim.end(), 0.0);
    Frames = 0;
}

void CrossSpectrum::Add(const CrossSpectrum& o) {
    if (o.Empty()) return;
    if (LL.size() != o.LL.size()) {
        LL.assign(o.LL.size(), 0.0);
        RR.assign(o.LL.size(), 0.0);
        LRre.assign(o.LL.size(), 0.0);
        LRim.assign(o.LL.size(), 0.0);
    }
    const Adder add = WidestAdder();
    add(LL.data(), o.LL.data(), LL.size());
    add(RR.data(), o.RR.data(), RR.size());
    add(LRre.data(), o.LRre.data(), LRre.size());
    add(LRim.data(), o.LRim.data(), LRim.size());
    Frames += o.Frames;
}

void CrossSpectrum::Pack(size_t bins, std::vector<float>& out) const {
    size_t at = out.size();
    out.resize(at + 4 * bins, 0.0f);
    for (const std::vector<double>* sums : {&LL, &RR, &LRre, &LRim}) {
        const size_t n = std::min(bins, sums->size());
        for (size_t k = 0; k < n; ++k) out[at + k] = float((*sums)[k]);
        at += bins;
    }
}

void CrossSpectrum::AddPacked(const float* packed, size_t bins, uint32_t frames, size_t size) {
    if (frames == 0) return;
    if (LL.size() != size) {
        LL.assign(size, 0.0);
        RR.assign(size, 0.0);
        LRre.assign(size, 0.0);
        LRim.assign(size, 0.0);
    }
    bins = std::min(bins, size);
    for (std::vector<double>* sums : {&LL, &RR, &LRre, &LRim}) {
        for (size_t k = 0; k < bins; ++k) (*sums)[k] += double(packed[k]);
        packed += bins;
    }
    Frames += frames;
}

SpectrumAnalyser::SpectrumAnalyser(uint32_t sampleRate, bool wideVectors)
    : rate_(std::max<uint32_t>(sampleRate, 1)), wide_(wideVectors) {
    Hann(window_, FrameSize);
    const double binHz = double(rate_) / double(FrameSize);
    for (size_t b = 0; b + 1 < std::size(BandEdges); ++b) {
        if (BandEdges[b] >= rate_ / 2.0) break;
        const size_t first = size_t(std::lround(BandEdges[b] / binHz));
        const size_t end = std::min(size_t(std::lround(BandEdges[b + 1] / binHz)), FrameSize / 2);
        if (end > first) bands_.push_back({first, end});
    }
    for (size_t b0 = 0; b0 < bands_.size(); b0 += LaneWidth) {
        size_t longest = 0;
        for (size_t b = b0; b < std::min(b0 + LaneWidth, bands_.size()); ++b)
            longest = std::max(longest, bands_[b].second - bands_[b].first);
        groups_.push_back({lanesSize_, longest});
        lanesSize_ += 2 * LaneWidth * longest;
    }
}

void SpectrumAnalyser::AddFrame(const double* left, const double* right, size_t n, CrossSpectrum& into) {
    const std::vector<float>& w = n == FrameSize ? window_ : shortWindow_;
    // Planned at the first spectrum: most recordings need none.
    if (fftLeft_.Size() != FrameSize) {
        fftLeft_.Resize(FrameSize);
        fftRight_.Resize(FrameSize);
    }
    float* inLeft = fftLeft_.Input();
    float* inRight = fftRight_.Input();
    FrameWindower window = WindowFramePlain;
    BinAdder addBins = AddBinsPlain;
#ifdef MONODAR_WIDE_FRAMES
    if (wide_ && __builtin_cpu_supports("avx2")) {
        window = WindowFrameAvx2;
        addBins = AddBinsAvx2;
    }
#endif
    window(w.data(), left, right, inLeft, inRight, n);
    std::fill(inLeft + n, inLeft + FrameSize, 0.0f);
    std::fill(inRight + n, inRight + FrameSize, 0.0f);
    const std::complex<float>* x = fftLeft_.Forward();
    const std::complex<float>* y = fftRight_.Forward();
    addBins(x, y, Bins(), into.LL.data(), into.RR.data(), into.LRre.data(), into.LRim.data());
    ++into.Frames;
}

void SpectrumAnalyser::Accumulate(std::span<const double> left, std::span<const double> right,
                                  CrossSpectrum& into) {
    const size_t n = std::min(left.size(), right.size());
    if (n < 2) return;
    if (into.LL.size() != Bins()) {
        into.LL.assign(Bins(), 0.0);
        into.RR.assign(Bins(), 0.0);
        into.LRre.assign(Bins(), 0.0);
        into.LRim.assign(Bins(), 0.0);
    }
    if (n < FrameSize) {
        if (shortWindow_.size() != n) Hann(shortWindow_, n);
        AddFrame(left.data(), right.data(), n, into);
        return;
    }
    // Frames half a frame apart, the last one flush with the end.
    const size_t hop = FrameSize / 2;
    const size_t count = (n - FrameSize + hop - 1) / hop + 1;
    for (size_t f = 0; f < count; ++f) {
        const size_t start = std::min(f * hop, n - FrameSize);
        AddFrame(left.data() + start, right.data() + start, FrameSize, into);
    }
}

void SpectrumAnalyser::AlignedCross(const CrossSpectrum& s, double delay,
                                    std::vector<std::complex<double>>& out, bool laid) const {
    out.assign(bands_.size(), 0.0);
    const double w = 2.0 * std::numbers::pi * delay / double(FrameSize);  // per bin
    if (!wide_) {
        AlignedCrossPlain(s.LRre.data(), s.LRim.data(), bands_.data(), bands_.size(), w, out.data());
        return;
    }
    if (!laid) LayOut(s);
    WidestCross()(lanes_.data(), bands_.data(), bands_.size(), groups_.data(), w, out.data());
}

void SpectrumAnalyser::LayOut(const CrossSpectrum& s) const {
    if (!wide_) return;
    // The padding stays zero: only the bands' own places are written.
    if (lanes_.empty()) lanes_.assign(lanesSize_, 0.0);
    LayLanes(s.LRre.data(), s.LRim.data(), bands_.data(), bands_.size(), groups_.data(), lanes_.data());
}

TransferFit SpectrumAnalyser::Fit(const CrossSpectrum& s, double maxDelay) const {
    TransferFit fit;
    if (s.Empty() || s.LL.size() != Bins()) return fit;
    std::vector<double> left, right;
    BandEnergies(s, left, right);
    std::vector<std::complex<double>> cross;
    LayOut(s);
    // The right energy the fit explains: sum over bands of |cross|^2 / left.
    const auto explained = [&](double delay) {
        AlignedCross(s, delay, cross, true);
        double sum = 0;
        for (size_t b = 0; b < bands_.size(); ++b)
            if (left[b] > 0) sum += std::norm(cross[b]) / left[b];
        return sum;
    };
    // The delay from the cross spectrum's phase slope: for R = L delayed by d, conj(L) R turns by
    // 2 pi d / FrameSize from one bin to the next. Summed over the bands' bins, weighted by
    // magnitude; then the best of no delay, that delay and 1/16 sample to either side.
    std::complex<double> turn = 0;
    if (wide_) {
        // LR[k] conj(LR[k + 1]) as the complex product forms it, (ac - bd, ad + bc) with d = -Im,
        // without its test for NaN after every product (none of these values is NaN).
        double turnRe = 0, turnIm = 0;
        for (const auto& [first, end] : bands_)
            for (size_t k = first; k + 1 < end; ++k) {
                const double a = s.LRre[k], b = s.LRim[k], c = s.LRre[k + 1], d = -s.LRim[k + 1];
                turnRe += a * c - b * d;
                turnIm += a * d + b * c;
            }
        turn = {turnRe, turnIm};
    } else {
        for (const auto& [first, end] : bands_)
            for (size_t k = first; k + 1 < end; ++k)
                turn += std::complex<double>(s.LRre[k], s.LRim[k]) *
                        std::complex<double>(s.LRre[k + 1], -s.LRim[k + 1]);
    }
    const double slope =
        std::abs(turn) > 0 ? std::arg(turn) * double(FrameSize) / (2.0 * std::numbers::pi) : 0.0;
    const double estimate = std::clamp(slope, -maxDelay, maxDelay);
    double best = 0, bestValue = explained(0);
    // The best delay's cross sums are kept, not made again.
    std::vector<std::complex<double>> bestCross;
    std::swap(cross, bestCross);
    for (const double d : {estimate - 1.0 / 16, estimate, estimate + 1.0 / 16}) {
        if (std::abs(d) > maxDelay) continue;
        const double v = explained(d);
        if (v > bestValue) {
            bestValue = v;
            best = d;
            std::swap(cross, bestCross);
        }
    }
    fit.Delay = best;
    fit.Gain.resize(bands_.size());
    for (size_t b = 0; b < bands_.size(); ++b) fit.Gain[b] = left[b] > 0 ? bestCross[b] / left[b] : 0.0;
    return fit;
}

void SpectrumAnalyser::BandEnergies(const CrossSpectrum& s, std::vector<double>& left,
                                    std::vector<double>& right) const {
    left.assign(bands_.size(), 0.0);
    right.assign(bands_.size(), 0.0);
    BandEnergiesPlain(s.LL.data(), s.RR.data(), bands_.data(), bands_.size(), left.data(), right.data());
}

BandFigures SpectrumAnalyser::Bands(const CrossSpectrum& s, const TransferFit& fit) const {
    BandFigures f;
    if (s.Empty() || s.LL.size() != Bins() || fit.Gain.size() != bands_.size()) return f;
    std::vector<std::complex<double>> cross;
    AlignedCross(s, fit.Delay, cross);
    f.Frames = s.Frames;
    f.Energy.resize(bands_.size());
    f.Right.resize(bands_.size());
    f.Leftover.resize(bands_.size());
    f.Bins.resize(bands_.size());
    std::vector<double> lefts, rights;
    BandEnergies(s, lefts, rights);
    for (size_t b = 0; b < bands_.size(); ++b) {
        const double left = lefts[b], right = rights[b];
        // |R - g e^(-i w delay) L|^2 summed over the band's bins and frames.
        const std::complex<double> g = fit.Gain[b];
        f.Energy[b] = left + right;
        f.Bins[b] = bands_[b].second - bands_[b].first;
        f.Right[b] = right;
        f.Leftover[b] = std::max(0.0, right - 2.0 * (std::conj(g) * cross[b]).real() + std::norm(g) * left);
    }
    return f;
}

std::vector<double> SpectrumAnalyser::BandGains(const CrossSpectrum& s, const TransferFit& fit,
                                                bool reverse) const {
    std::vector<double> gains(bands_.size(), 0.0);
    if (s.Empty() || s.LL.size() != Bins() || fit.Gain.size() != bands_.size()) return gains;
    std::vector<std::complex<double>> cross;
    AlignedCross(s, fit.Delay, cross);
    std::vector<double> lefts, rights;
    BandEnergies(s, lefts, rights);
    for (size_t b = 0; b < bands_.size(); ++b) {
        const double left = lefts[b], right = rights[b];
        // With H = h e^(-i w delay): <H L, R> / <H L, H L> = Re(conj(h) cross) / (|h|^2 left),
        // and the other way round <H^-1 R, L> / <H^-1 R, H^-1 R> = Re(conj(h) cross) / right.
        const std::complex<double> h = fit.Gain[b];
        const double norm = reverse ? right : std::norm(h) * left;
        if (norm > 0) gains[b] = (std::conj(h) * cross[b]).real() / norm;
    }
    return gains;
}

double IncoherentShare(const BandFigures& f, double leftoverShare) {
    // Each band counts by its loudness (energy to the power 0.3), not its energy: a mono bass
    // 15 dB over the rest must not outweigh a difference heard in every band above it.
    double total = 0, incoherent = 0;
    for (size_t b = 0; b < f.Energy.size(); ++b) {
        if (f.Energy[b] <= 0) continue;
        const double w = std::pow(f.Energy[b], 0.3);
        total += w;
        if (f.Right[b] > 0 && f.Leftover[b] > leftoverShare * f.Right[b]) incoherent += w;
    }
    return total > 0 ? incoherent / total : 0;
}

}  // namespace monodar
