#include "analysis/CrossSpectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace monodar {
namespace {

// Critical band edges (Hz) from 100 Hz up: the ear's frequency resolution, where a masked
// difference stays masked.
constexpr double BandEdges[] = {100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480,  1720, 2000,
                                2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 16000};

void Hann(std::vector<float>& w, size_t n) {
    w.resize(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(i) + 0.5) / double(n)));
}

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
    for (size_t k = 0; k < LL.size(); ++k) {
        LL[k] += o.LL[k];
        RR[k] += o.RR[k];
        LRre[k] += o.LRre[k];
        LRim[k] += o.LRim[k];
    }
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

SpectrumAnalyser::SpectrumAnalyser(uint32_t sampleRate)
    : rate_(std::max<uint32_t>(sampleRate, 1)) {
    Hann(window_, FrameSize);
    const double binHz = double(rate_) / double(FrameSize);
    for (size_t b = 0; b + 1 < std::size(BandEdges); ++b) {
        if (BandEdges[b] >= rate_ / 2.0) break;
        const size_t first = size_t(std::lround(BandEdges[b] / binHz));
        const size_t end = std::min(size_t(std::lround(BandEdges[b + 1] / binHz)), FrameSize / 2);
        if (end > first) bands_.push_back({first, end});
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
    for (size_t i = 0; i < n; ++i) {
        inLeft[i] = w[i] * float(left[i]);
        inRight[i] = w[i] * float(right[i]);
    }
    std::fill(inLeft + n, inLeft + FrameSize, 0.0f);
    std::fill(inRight + n, inRight + FrameSize, 0.0f);
    const std::complex<float>* x = fftLeft_.Forward();
    const std::complex<float>* y = fftRight_.Forward();
    for (size_t k = 0; k < Bins(); ++k) {
        const float xr = x[k].real(), xi = x[k].imag(), yr = y[k].real(), yi = y[k].imag();
        into.LL[k] += double(xr * xr + xi * xi);
        into.RR[k] += double(yr * yr + yi * yi);
        // conj(x) y
        into.LRre[k] += double(xr * yr + xi * yi);
        into.LRim[k] += double(xr * yi - xi * yr);
    }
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
                                    std::vector<std::complex<double>>& out) const {
    out.assign(bands_.size(), 0.0);
    const double w = 2.0 * std::numbers::pi * delay / double(FrameSize);  // per bin
    const std::complex<double> step = std::polar(1.0, w);
    for (size_t b = 0; b < bands_.size(); ++b) {
        const auto [first, end] = bands_[b];
        std::complex<double> turn = std::polar(1.0, w * double(first)), sum = 0;
        for (size_t k = first; k < end; ++k) {
            sum += std::complex<double>(s.LRre[k], s.LRim[k]) * turn;
            turn *= step;
        }
        out[b] = sum;
    }
}

TransferFit SpectrumAnalyser::Fit(const CrossSpectrum& s, double maxDelay) const {
    TransferFit fit;
    if (s.Empty() || s.LL.size() != Bins()) return fit;
    std::vector<double> left(bands_.size(), 0.0);
    for (size_t b = 0; b < bands_.size(); ++b)
        left[b] = BandEnergies(s, b).first;
    std::vector<std::complex<double>> cross;
    // The right energy the fit explains: sum over bands of |cross|^2 / left.
    const auto explained = [&](double delay) {
        AlignedCross(s, delay, cross);
        double sum = 0;
        for (size_t b = 0; b < bands_.size(); ++b)
            if (left[b] > 0) sum += std::norm(cross[b]) / left[b];
        return sum;
    };
    // The delay from the cross spectrum's phase slope: for R = L delayed by d, conj(L) R turns by
    // 2 pi d / FrameSize from one bin to the next. Summed over the bands' bins, weighted by
    // magnitude; then the best of no delay, that delay and 1/16 sample to either side.
    std::complex<double> turn = 0;
    for (const auto& [first, end] : bands_)
        for (size_t k = first; k + 1 < end; ++k)
            turn += std::complex<double>(s.LRre[k], s.LRim[k]) * std::complex<double>(s.LRre[k + 1], -s.LRim[k + 1]);
    const double slope = std::abs(turn) > 0 ? std::arg(turn) * double(FrameSize) / (2.0 * std::numbers::pi) : 0.0;
    const double estimate = std::clamp(slope, -maxDelay, maxDelay);
    double best = 0, bestValue = explained(0);
    for (const double d : {estimate - 1.0 / 16, estimate, estimate + 1.0 / 16}) {
        if (std::abs(d) > maxDelay) continue;
        const double v = explained(d);
        if (v > bestValue) {
            bestValue = v;
            best = d;
        }
    }
    fit.Delay = best;
    AlignedCross(s, best, cross);
    fit.Gain.resize(bands_.size());
    for (size_t b = 0; b < bands_.size(); ++b) fit.Gain[b] = left[b] > 0 ? cross[b] / left[b] : 0.0;
    return fit;
}

std::pair<double, double> SpectrumAnalyser::BandEnergies(const CrossSpectrum& s, size_t band) const {
    double left = 0, right = 0;
    for (size_t k = bands_[band].first; k < bands_[band].second; ++k) {
        left += s.LL[k];
        right += s.RR[k];
    }
    return {left, right};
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
    for (size_t b = 0; b < bands_.size(); ++b) {
        const auto [left, right] = BandEnergies(s, b);
        // |R - g e^(-i w delay) L|^2 summed over the band's bins and frames.
        const std::complex<double> g = fit.Gain[b];
        f.Energy[b] = left + right;
        f.Bins[b] = bands_[b].second - bands_[b].first;
        f.Right[b] = right;
        f.Leftover[b] = std::max(0.0, right - 2.0 * (std::conj(g) * cross[b]).real() + std::norm(g) * left);
    }
    return f;
}

std::vector<double> SpectrumAnalyser::BandGains(const CrossSpectrum& s, const TransferFit& fit, bool reverse) const {
    std::vector<double> gains(bands_.size(), 0.0);
    if (s.Empty() || s.LL.size() != Bins() || fit.Gain.size() != bands_.size()) return gains;
    std::vector<std::complex<double>> cross;
    AlignedCross(s, fit.Delay, cross);
    for (size_t b = 0; b < bands_.size(); ++b) {
        const auto [left, right] = BandEnergies(s, b);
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
