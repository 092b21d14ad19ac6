// The stretch test's sums: with wide vectors (bands side by side in vector lanes, samples and
// bins taken several at a time) the spectra and every figure are the plain loops' to the last bit, over
// real-ish pairs of channels at several rates: music and speech, a copy with a gain, a delay of whole and of
// fractions of a sample, a filtered copy, an own signal in the right, independent channels.

#include "SignalKit.h"
#include "analysis/CrossSpectrum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

struct PairOfChannels {
    const char* Name;
    SignalPtr (*Right)(SignalPtr left, double rate);
};

SignalPtr Programme(double rate) {
    return Sum({Music(3000, 5, rate), SpeechLike(1500, 0.8, 6, rate)});
}

const PairOfChannels kPairs[] = {
    {"copy_minus_3dB", [](SignalPtr l, double) { return Scaled(l, 0.708); }},
    {"late_2", [](SignalPtr l, double) { return Delayed(l, 2); }},
    // Half a sample late, roughly: the mean of the copy and the copy one sample late.
    {"late_half",
     [](SignalPtr l, double) {
         return Sum({Scaled(l, 0.5), Scaled(Delayed(l, 1), 0.5)});
     }},
    {"filtered",
     [](SignalPtr l, double) {
         return Sum({Scaled(l, 0.6), Scaled(Delayed(l, 3), 0.3)});
     }},
    {"own_extra",
     [](SignalPtr l, double rate) {
         return Sum({Scaled(l, 0.9), SpeechLike(2000, 1.0, 9, rate)});
     }},
    {"independent", [](SignalPtr, double rate) { return Music(2500, 17, rate); }},
};

bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void ExpectSameBits(const std::vector<double>& wide, const std::vector<double>& plain, const char* what) {
    ASSERT_EQ(wide.size(), plain.size()) << what;
    for (size_t b = 0; b < wide.size(); ++b)
        EXPECT_TRUE(SameBits(wide[b], plain[b]))
            << what << " band " << b << ": " << wide[b] << " against " << plain[b];
}

TEST(SpectrumAnalyser, WideSumsAreThePlainSumsToTheLastBit) {
    for (const double rate : {8000.0, 44100.0, 48000.0}) {
        SpectrumAnalyser wide(uint32_t(rate), true), plain(uint32_t(rate), false);
        const SignalPtr left = Programme(rate);
        for (const PairOfChannels& pair : kPairs) {
            SCOPED_TRACE(std::string(pair.Name) + " at " + std::to_string(int(rate)) + " Hz");
            const Scene scene(rate, {Section{1.5, left, pair.Right(left, rate)}});
            std::vector<double> l(scene.Frames()), r(scene.Frames());
            scene.Render(0, l.size(), l.data(), r.data());
            for (size_t i = 0; i < l.size(); ++i) {
                l[i] = Quantise16(l[i]);
                r[i] = Quantise16(r[i]);
            }
            // Whole frames, and one stretch shorter than a frame (its own window, zeros after).
            CrossSpectrum s, sp;
            wide.Accumulate(l, r, s);
            plain.Accumulate(l, r, sp);
            const std::span<const double> lf(l), rf(r);
            wide.Accumulate(lf.subspan(1000, 1234), rf.subspan(1000, 1234), s);
            plain.Accumulate(lf.subspan(1000, 1234), rf.subspan(1000, 1234), sp);
            ASSERT_FALSE(s.Empty());
            EXPECT_EQ(s.Frames, sp.Frames);
            ExpectSameBits(s.LL, sp.LL, "LL");
            ExpectSameBits(s.RR, sp.RR, "RR");
            ExpectSameBits(s.LRre, sp.LRre, "LRre");
            ExpectSameBits(s.LRim, sp.LRim, "LRim");
            for (const double maxDelay : {0.0, 4.0}) {
                const TransferFit fw = wide.Fit(s, maxDelay), fp = plain.Fit(s, maxDelay);
                EXPECT_TRUE(SameBits(fw.Delay, fp.Delay)) << fw.Delay << " against " << fp.Delay;
                ASSERT_EQ(fw.Gain.size(), fp.Gain.size());
                ASSERT_FALSE(fp.Gain.empty());
                for (size_t b = 0; b < fw.Gain.size(); ++b) {
                    EXPECT_TRUE(SameBits(fw.Gain[b].real(), fp.Gain[b].real())) << "band " << b;
                    EXPECT_TRUE(SameBits(fw.Gain[b].imag(), fp.Gain[b].imag())) << "band " << b;
                }
                const BandFigures bw = wide.Bands(s, fp), bp = plain.Bands(s, fp);
                ExpectSameBits(bw.Energy, bp.Energy, "energy");
                ExpectSameBits(bw.Right, bp.Right, "right");
                ExpectSameBits(bw.Leftover, bp.Leftover, "leftover");
                for (const bool reverse : {false, true})
                    ExpectSameBits(wide.BandGains(s, fp, reverse), plain.BandGains(s, fp, reverse), "gains");
            }
        }
    }
}

// Spectra summed with Add are the sums bin by bin, whatever the count of bins (the bins past
// the last four too).
TEST(CrossSpectrum, AddSumsEveryBin) {
    for (const size_t bins : {size_t(1), size_t(5), size_t(1025)}) {
        CrossSpectrum a, b;
        for (std::vector<double>* v : {&a.LL, &a.RR, &a.LRre, &a.LRim, &b.LL, &b.RR, &b.LRre, &b.LRim}) {
            v->resize(bins);
            for (size_t k = 0; k < bins; ++k) (*v)[k] = 0.1 * double(k + 1) * double(v - &a.LL + 3);
        }
        a.Frames = 2;
        b.Frames = 3;
        CrossSpectrum sum = a;
        sum.Add(b);
        EXPECT_EQ(sum.Frames, 5u);
        for (size_t k = 0; k < bins; ++k) {
            EXPECT_EQ(sum.LL[k], a.LL[k] + b.LL[k]) << k;
            EXPECT_EQ(sum.RR[k], a.RR[k] + b.RR[k]) << k;
            EXPECT_EQ(sum.LRre[k], a.LRre[k] + b.LRre[k]) << k;
            EXPECT_EQ(sum.LRim[k], a.LRim[k] + b.LRim[k]) << k;
        }
        // Into an empty one: a copy.
        CrossSpectrum empty;
        empty.Add(b);
        EXPECT_EQ(empty.LL, b.LL);
        EXPECT_EQ(empty.LRim, b.LRim);
    }
}

}  // namespace
