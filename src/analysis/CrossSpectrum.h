#pragma once
// "One signal" over seconds: the two channels' cross spectrum, summed over many short frames,
// and how much of the programme lies in critical bands where the right is not a linear filter of
// the left. One signal stays one signal through any short linear filter between the channels (a
// gain, a delay of a fraction of a sample, different roll-offs), through independent stationary
// noise under the programme (hiss, dither) and through coding noise a codec keeps under the
// programme: in the bands that carry the programme the coherence stays near 1. A stereo mix has a
// difference that follows the programme and can be heard: whole bands with a coherence clearly
// under 1. Method and numbers: docs/verdict-method.md.

#include "analysis/Fft.h"

#include <cstdint>
#include <span>
#include <vector>

namespace monodar {

// The transfer function a stretch fits from left to right: one delay (samples, a fraction
// allowed) and one complex gain per critical band. A short linear filter between the channels is
// that (a roll-off or a phase shift moves little within one band); sources panned apart are not:
// within one band their partials interleave, each with its own gain.
struct TransferFit {
    double Delay = 0;
    std::vector<std::complex<double>> Gain;  // per band
};

struct BandFigures {
    std::vector<double> Energy, Right, Leftover;
    std::vector<size_t> Bins;  // per band
    uint32_t Frames = 0;
};

// The share of the programme, bands weighted by their loudness, in bands where the leftover
// exceeds `leftoverShare` of the right (with the stretch's own fit, 0.01: a coherence under 0.99).
double IncoherentShare(const BandFigures& f, double leftoverShare);

// Per bin k, summed over frames: LL = |L|^2, RR = |R|^2, LR = conj(L) R. H(k) = LR / LL takes
// the left to the right.
struct CrossSpectrum {
    std::vector<double> LL, RR, LRre, LRim;
    uint32_t Frames = 0;

    bool Empty() const { return Frames == 0; }
    void Clear();
    void Add(const CrossSpectrum& other);
    // Kept small: the first `bins` bins of each sum as floats, appended to `out` (4 x bins).
    void Pack(size_t bins, std::vector<float>& out) const;
    // Adds what Pack kept (sized to `size` bins on first use).
    void AddPacked(const float* packed, size_t bins, uint32_t frames, size_t size);
};

class SpectrumAnalyser {
public:
    static constexpr size_t LaneWidth = 4;  // bands side by side in the wide cross sums
    struct LaneGroup {
        size_t Offset, Longest;
    };

    // Frames of FrameSize with a Hann window, half a frame apart.
    static constexpr size_t FrameSize = 2048;

    // With `wideVectors` the delay-aligned cross sums run four bands side by side in vector
    // lanes, and a frame's windowing and bin sums take four values at a time on a processor
    // with AVX2 (the same sums to the last bit; false only to compare the two).
    explicit SpectrumAnalyser(uint32_t sampleRate, bool wideVectors = true);
    uint32_t SampleRate() const { return rate_; }
    size_t Bins() const { return FrameSize / 2 + 1; }
    // Bins below the last band's end: all the measures look at.
    size_t UsedBins() const { return bands_.empty() ? 0 : bands_.back().second; }

    // Adds the frames of one stretch of samples to `into` (sized on first use). A stretch
    // shorter than a frame is one frame, windowed over its own length and padded with zeros.
    void Accumulate(std::span<const double> left, std::span<const double> right, CrossSpectrum& into);

    // The delay (within +-maxDelay samples) and band gains that explain most of the right.
    TransferFit Fit(const CrossSpectrum& s, double maxDelay) const;
    // Per critical band (100 Hz to 16 kHz): the energy of both channels, of the right, and what
    // `fit` leaves of the right.
    BandFigures Bands(const CrossSpectrum& s, const TransferFit& fit) const;
    // Per band, the real gain g that takes `fit`'s transfer function of the left closest to the
    // right, R = g x H L + something else; or with `reverse`, a with L = a x H^-1 R + something.
    std::vector<double> BandGains(const CrossSpectrum& s, const TransferFit& fit, bool reverse = false) const;

private:
    // Per band, |L|^2 and |R|^2 summed over its bins.
    void BandEnergies(const CrossSpectrum& s, std::vector<double>& left, std::vector<double>& right) const;
    // Per band, sum over its bins of LR e^(i w delay): the cross sum with the delay taken out.
    // `laid`: LayOut(s) was the last layout made.
    void AlignedCross(const CrossSpectrum& s, double delay, std::vector<std::complex<double>>& out,
                      bool laid = false) const;
    // With wide vectors, the cross sum's bins laid out four bands side by side for AlignedCross.
    void LayOut(const CrossSpectrum& s) const;
    void AddFrame(const double* left, const double* right, size_t n, CrossSpectrum& into);

    uint32_t rate_;
    bool wide_;
    RealFft fftLeft_, fftRight_;
    std::vector<float> window_;       // Hann over a full frame
    std::vector<float> shortWindow_;  // Hann over the last short stretch's length
    // AlignedCross's layout: per group of LaneWidth bands, from Offset in lanes_, per bin i of
    // the bands the lanes' real parts then their imaginary parts; Longest bins.
    std::vector<LaneGroup> groups_;
    size_t lanesSize_ = 0;
    mutable std::vector<double> lanes_;
    // Bin ranges [first, end) of the critical bands between 100 Hz and 16 kHz at this rate.
    std::vector<std::pair<size_t, size_t>> bands_;
};

}  // namespace monodar
