/*
 * Builds repeatable synthetic audio for tests and serves it as stereo frames or as a WAV file. A
 * signal computes its samples from the absolute frame number and keeps no position between calls,
 * so a range can be rendered in any order or in pieces. Factories hand the signals out, and
 * wrappers scale, delay, gate or add them. A scene lays sections of left and right signals end to
 * end; the frame reader and the WAV writer both pull their samples from it. Samples are doubles on
 * the 16-bit scale, where full scale is 32768, until the writer converts them.
 */
#include "SignalKit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace monodar::test {
namespace {

constexpr double Pi = std::numbers::pi;

// A stateless hash: equal inputs give equal outputs, and the arithmetic wraps modulo 2^64. The
// first addition keeps an input of 0 from hashing to 0.
uint64_t SplitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
// Only the sum 4 * frame + stream enters the hash, so stream 7 of frame 0 is the same value as
// stream 3 of frame 1. Keep that in mind when picking a new stream number.
double Uniform(uint64_t seed, int64_t frame, uint64_t stream) {
    const uint64_t h = SplitMix(seed * 0x100000001b3ull ^ SplitMix(uint64_t(frame) * 4 + stream));
    // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
    // added half step keeps the result above 0.
    return (double(h >> 11) + 0.5) / 9007199254740992.0;  // (0, 1)
}
// A near-Gaussian value of frame `frame` (the sum of four uniform values, unit variance), the
// same whenever it is asked for.
double Gauss(uint64_t seed, int64_t frame) {
    // One hash supplies all four values, 16 bits each. Negative frames wrap to large unsigned
    // numbers and work as well, which the filter warm-up and delays rely on.
    const uint64_t h = SplitMix(seed * 0x100000001b3ull ^ SplitMix(uint64_t(frame)));
    const double sum =
        double(h & 0xffff) + double((h >> 16) & 0xffff) + double((h >> 32) & 0xffff) + double(h >> 48);
    // Four values with mean 32767.5 sum to 2 * 65535 on average, and the divisor, about 37837, is
    // the deviation of that sum. The result therefore never goes beyond about 3.46 either way.
    return (sum - 2 * 65535.0) / (65536.0 * std::sqrt(4.0 / 12.0));
}

class SilenceSignal : public Signal {
public:
    void Render(int64_t, size_t count, double* out) const override { std::fill(out, out + count, 0.0); }
};

// Two of these with the same seed are scaled copies of one noise; independent channels need
// different seeds.
class NoiseSignal : public Signal {
public:
    NoiseSignal(double rms, uint64_t seed) : rms_(rms), seed_(seed) {}
    void Render(int64_t start, size_t count, double* out) const override {
        for (size_t i = 0; i < count; ++i) out[i] = rms_ * Gauss(seed_, start + int64_t(i));
    }

private:
    double rms_;
    uint64_t seed_;
};

// The difference of two independent uniform values has a triangular distribution between -1 and 1,
// which is one 16-bit step either way.
class DitherSignal : public Signal {
public:
    explicit DitherSignal(uint64_t seed) : seed_(seed) {}
    void Render(int64_t start, size_t count, double* out) const override {
        for (size_t i = 0; i < count; ++i) {
            const int64_t f = start + int64_t(i);
            out[i] = Uniform(seed_, f, 2) - Uniform(seed_, f, 3);
        }
    }

private:
    uint64_t seed_;
};

class ToneSignal : public Signal {
public:
    ToneSignal(double hz, double amplitude, double rate) : step_(2 * Pi * hz / rate), amplitude_(amplitude) {}
    void Render(int64_t start, size_t count, double* out) const override {
        // The phase comes from the absolute frame, not from a running sum, so separately rendered
        // blocks join without a jump.
        for (size_t i = 0; i < count; ++i) out[i] = amplitude_ * std::sin(step_ * double(start + int64_t(i)));
    }

private:
    double step_, amplitude_;
};

class ChirpSignal : public Signal {
public:
    ChirpSignal(double f0, double f1, double seconds, double amplitude, double rate)
        : f0_(f0), f1_(f1), seconds_(seconds), amplitude_(amplitude), rate_(rate) {}
    void Render(int64_t start, size_t count, double* out) const override {
        for (size_t i = 0; i < count; ++i) {
            const double t = double(start + int64_t(i)) / rate_;
            // Time within the current sweep, which starts over every `seconds_`: with 2 s sweeps,
            // t = 5 gives 5 - 2 * 2 = 1. Using floor keeps it non-negative for frames before zero
            // too.
            const double local = t - seconds_ * std::floor(t / seconds_);
            // Phase of a linear sweep: 2 pi (f0 t + (f1 - f0) t^2 / (2 T)).
            const double phase = 2 * Pi * (f0_ * local + (f1_ - f0_) * local * local / (2 * seconds_));
            out[i] = amplitude_ * std::sin(phase);
        }
    }

private:
    double f0_, f1_, seconds_, amplitude_, rate_;
};

// Second-order sections (RBJ cookbook, Q = 1/sqrt 2), run from a warm-up before the frames asked
// for so that any frame can be rendered on its own; the start-up transient has died away long
// before the first frame returned.
struct Biquad {
    // The coefficients are already divided by a0. A1 and A2 keep the sign of the denominator, so
    // RunFilters subtracts them.
    double B0, B1, B2, A1, A2;
    static Biquad Make(bool highPass, double hz, double rate) {
        const double w = 2 * Pi * hz / rate, alpha = std::sin(w) / (2 * std::sqrt(0.5)), c = std::cos(w);
        const double a0 = 1 + alpha;
        // The high-pass numerator sums to zero, which blocks a constant input; the low-pass passes
        // a constant at gain 1.
        if (highPass)
            return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
        return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    }
};

// In frames. The slowest filter used here, the 300 Hz high-pass, decays with a time constant of
// about 0.75 ms, or 33 frames at 44100 Hz. A much lower cutoff would need a longer warm-up.
constexpr size_t WarmUp = 8192;

// Filters the block in place, one section after another, each reading what the one before it
// wrote. Histories start at zero on every call, so the caller must supply the warm-up and drop it.
void RunFilters(const std::vector<Biquad>& filters, std::vector<double>& x) {
    for (const Biquad& f : filters) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : x) {
            const double y = f.B0 * v + f.B1 * x1 + f.B2 * x2 - f.A1 * y1 - f.A2 * y2;
            // `v` is both input and output, so the input has to be saved before the result
            // overwrites it.
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
}

// Returns a gain between 1 - depth and 1; a depth of 0 leaves the level constant. It depends only
// on time and seed, so block borders do not show.
double SyllableEnvelope(double t, double depth, uint64_t seed) {
    // Syllables of 200..300 ms: a raised sine per syllable, its length drawn per syllable slot.
    const double slot = 0.25;
    const int64_t k = int64_t(std::floor(t / slot));
    const double stretch = 0.8 + 0.4 * Uniform(seed, k, 7);
    // The clamp holds a short syllable at its end: with a stretch of 0.8 it lasts 200 ms, and the
    // remaining 50 ms of the slot stay at 1 - depth.
    const double phase = std::clamp((t - double(k) * slot) / (slot * stretch), 0.0, 1.0);
    const double shape = std::sin(Pi * phase);
    return 1.0 - depth + depth * shape * shape;
}

// Noise limited to the band from 300 to 3400 Hz, with two sections at each edge for a steeper
// slope, then shaped by the syllable envelope.
class SpeechSignal : public Signal {
public:
    SpeechSignal(double rms, double depth, uint64_t seed, double rate)
        : depth_(depth), seed_(seed), rate_(rate) {
        // The filters must be in place before the probe below, because Render runs them.
        filters_ = {Biquad::Make(true, 300, rate), Biquad::Make(true, 300, rate),
                    Biquad::Make(false, 3400, rate), Biquad::Make(false, 3400, rate)};
        // Scale so that the RMS over a few seconds is `rms`.
        gain_ = 1.0;
        // Measures the signal at gain 1 over its first four seconds, envelope included, then sets
        // the gain that brings this stretch to `rms`. Other stretches can differ slightly. The
        // gain must still be 1 while the probe is rendered.
        std::vector<double> probe(size_t(rate * 4));
        Render(0, probe.size(), probe.data());
        double e = 0;
        for (double v : probe) e += v * v;
        gain_ = rms / std::sqrt(e / double(probe.size()));
    }
    void Render(int64_t start, size_t count, double* out) const override {
        // Every call filters WarmUp extra frames, so many tiny reads cost far more than one large
        // one. For a start of 0 the noise begins at frame -8192.
        std::vector<double> x(count + WarmUp);
        const int64_t first = start - int64_t(WarmUp);
        for (size_t i = 0; i < x.size(); ++i) x[i] = Gauss(seed_, first + int64_t(i));
        RunFilters(filters_, x);
        for (size_t i = 0; i < count; ++i) {
            const double t = double(start + int64_t(i)) / rate_;
            // The envelope is applied after the filters and skips the warm-up part of `x`, so
            // x[WarmUp] belongs to frame `start`.
            out[i] = gain_ * x[WarmUp + i] * SyllableEnvelope(t, depth_, seed_);
        }
    }

private:
    double depth_;
    uint64_t seed_;
    double rate_;
    double gain_ = 1.0;
    std::vector<Biquad> filters_;
};

class MusicSignal : public Signal {
public:
    MusicSignal(double rms, uint64_t seed, double rate) : seed_(seed), rate_(rate) {
        gain_ = 1.0;
        // The same calibration as in SpeechSignal: render four seconds at gain 1, then scale.
        std::vector<double> probe(size_t(rate * 4));
        Render(0, probe.size(), probe.data());
        double e = 0;
        for (double v : probe) e += v * v;
        gain_ = rms / std::sqrt(e / double(probe.size()));
    }
    void Render(int64_t start, size_t count, double* out) const override {
        // Chords as MIDI notes, moved by a transposition of its own for each seed; the bass plays
        // the first note two octaves down. Each seed has its own tempo and beat phase, so two
        // seeds never play the same notes at the same time for long.
        static constexpr std::array<std::array<int, 3>, 6> Chords{
            {{60, 64, 67}, {57, 60, 64}, {65, 69, 72}, {67, 71, 74}, {62, 65, 69}, {64, 67, 71}}};
        // The seed fixes a shift of -3 to 3 semitones, a beat of 0.4 to 0.6 s, a start offset of
        // less than about one beat, and a detuning of up to half a percent.
        const int transpose = int(SplitMix(seed_ * 3 + 1) % 7) - 3;
        const double beatSeconds = 0.4 + 0.2 * Uniform(seed_, 0, 5);
        const double offset = beatSeconds * Uniform(seed_, 0, 6);
        const double detune = 1.0 + 0.01 * (Uniform(seed_, 0, 7) - 0.5);
        const double half = beatSeconds / 2;
        size_t i = 0;
        while (i < count) {
            // One beat at a time: its partials as rotating phasors, its envelopes as running
            // products, so a sample costs a few multiplications.
            const int64_t f0 = start + int64_t(i);
            // Time on the beat clock, which runs `offset` ahead of the signal's own; `beatEnd` is
            // converted back to the signal's time.
            const double t0 = double(f0) / rate_ + offset;
            const int64_t beat = int64_t(std::floor(t0 / beatSeconds));
            const double beatEnd = double(beat + 1) * beatSeconds - offset;  // seconds
            // Frames left in this beat, capped by the request. A beat ending at 0.5 s, at 48000 Hz
            // and with f0 = 23990, leaves 24000 - 23990 = 10. The minimum of 1 keeps the loop
            // moving when rounding puts the beat's end at or before f0.
            const size_t run =
                std::min(count - i, size_t(std::max<double>(std::ceil(beatEnd * rate_ - double(f0)), 1.0)));
            // Hashing the beat number gives the chord without knowing the beats before it.
            const auto& chord = Chords[size_t(SplitMix(seed_ ^ uint64_t(beat)) % Chords.size())];
            // Sixteen slots are exactly enough: three notes with five harmonics each, plus the
            // bass. Another partial needs larger arrays, as `add` checks nothing.
            std::array<std::complex<double>, 16> phasor{}, step{};
            std::array<double, 16> weight{};
            size_t partials = 0;
            const double since0 = t0 - double(beat) * beatSeconds;
            const auto add = [&](double hz, double w) {
                // Starts the phasor where it would be had the beat been rendered from its
                // beginning, so a request that starts in mid-beat gives the same sound up to
                // rounding.
                phasor[partials] = std::polar(1.0, 2 * Pi * hz * since0);
                step[partials] = std::polar(1.0, 2 * Pi * hz / rate_);
                weight[partials++] = w;
            };
            for (const int note : chord) {
                // Equal temperament with note 69 at 440 Hz: note 60, untransposed and not detuned,
                // gives about 261.6 Hz.
                const double hz = detune * 440.0 * std::pow(2.0, (note + transpose - 69) / 12.0);
                for (int h = 1; h <= 5; ++h) add(hz * h, 1.0 / h);
            }
            add(detune * 440.0 * std::pow(2.0, (chord[0] + transpose - 24 - 69) / 12.0), 2.0);
            // The chord fades as exp(-3t), to about 0.22 after half a second.
            double decay = std::exp(-since0 * 3.0);
            const double decayStep = std::exp(-3.0 / rate_);
            double hatSince = t0 - half * std::floor(t0 / half);
            double hatDecay = std::exp(-hatSince / 0.03);
            const double hatStep = std::exp(-1.0 / (0.03 * rate_));
            // Fetches the two noise values before this run, so the differencing carries on across
            // beats and calls instead of starting from zero.
            double n1 = Gauss(seed_ + 1, f0 - 1), n2 = Gauss(seed_ + 1, f0 - 2);
            for (size_t k = 0; k < run; ++k, ++i) {
                const double since = since0 + double(k) / rate_;
                // A 5 ms ramp from zero softens the onset, where the new chord's partials replace
                // the old ones.
                const double env = std::min(since / 0.005, 1.0) * decay;
                double v = 0;
                for (size_t p = 0; p < partials; ++p) {
                    // The imaginary part is the sine. The value is taken before the phasor turns,
                    // so k = 0 gives frame f0 itself.
                    v += weight[p] * phasor[p].imag();
                    phasor[p] *= step[p];
                }
                // Hi-hat: noise differenced twice (a high-pass) with a 30 ms decay, twice a beat.
                const double n0 = Gauss(seed_ + 1, f0 + int64_t(k));
                const double hat = n0 - 2 * n1 + n2;
                n2 = n1;
                n1 = n0;
                // `hatSince` refers to the start of the run, so the elapsed time is added here.
                // When a half beat has passed, the decay restarts from the small excess rather
                // than from exactly 1, since the strike falls between two frames.
                if (hatSince + double(k) / rate_ >= half) {
                    hatSince -= half;
                    hatDecay = std::exp(-(hatSince + double(k) / rate_) / 0.03);
                }
                out[i] = gain_ * (env * v + 0.15 * hatDecay * hat);
                decay *= decayStep;
                hatDecay *= hatStep;
            }
        }
    }

private:
    uint64_t seed_;
    double rate_;
    double gain_ = 1.0;
};

// Renders the source straight into `out` and scales it there, so no second buffer is needed.
class ScaledSignal : public Signal {
public:
    ScaledSignal(SignalPtr s, double g) : s_(std::move(s)), g_(g) {}
    void Render(int64_t start, size_t count, double* out) const override {
        s_->Render(start, count, out);
        for (size_t i = 0; i < count; ++i) out[i] *= g_;
    }

private:
    SignalPtr s_;
    double g_;
};

class DelayedSignal : public Signal {
public:
    DelayedSignal(SignalPtr s, int64_t d) : s_(std::move(s)), d_(d) {}
    void Render(int64_t start, size_t count, double* out) const override {
        // Frame d_ of the result is frame 0 of the source. Earlier frames ask the source for
        // negative positions, so they are not silent by themselves.
        s_->Render(start - d_, count, out);
    }

private:
    SignalPtr s_;
    int64_t d_;
};

class SumSignal : public Signal {
public:
    explicit SumSignal(std::vector<SignalPtr> s) : s_(std::move(s)) {}
    void Render(int64_t start, size_t count, double* out) const override {
        // The output is cleared first because the parts are added to it; an empty list gives
        // silence.
        std::fill(out, out + count, 0.0);
        std::vector<double> part(count);
        for (const SignalPtr& s : s_) {
            s->Render(start, count, part.data());
            for (size_t i = 0; i < count; ++i) out[i] += part[i];
        }
    }

private:
    std::vector<SignalPtr> s_;
};

// Passes the source from `from` up to but not including `to`, both in seconds rounded to whole
// frames. The source keeps its own timing, and the edges are hard cuts without a fade.
class GatedSignal : public Signal {
public:
    GatedSignal(SignalPtr s, double from, double to, double rate)
        : s_(std::move(s)),
          from_(int64_t(std::llround(from * rate))),
          to_(int64_t(std::llround(to * rate))) {}
    void Render(int64_t start, size_t count, double* out) const override {
        s_->Render(start, count, out);
        for (size_t i = 0; i < count; ++i) {
            const int64_t f = start + int64_t(i);
            if (f < from_ || f >= to_) out[i] = 0;
        }
    }

private:
    SignalPtr s_;
    int64_t from_, to_;
};

}  // namespace

SignalPtr Silence() {
    return std::make_shared<SilenceSignal>();
}
SignalPtr Noise(double rms, uint64_t seed) {
    return std::make_shared<NoiseSignal>(rms, seed);
}
SignalPtr Dither(uint64_t seed) {
    return std::make_shared<DitherSignal>(seed);
}
SignalPtr Tone(double hz, double amplitude, double rate) {
    return std::make_shared<ToneSignal>(hz, amplitude, rate);
}
SignalPtr Chirp(double f0, double f1, double seconds, double amplitude, double rate) {
    return std::make_shared<ChirpSignal>(f0, f1, seconds, amplitude, rate);
}
SignalPtr Music(double rms, uint64_t seed, double rate) {
    return std::make_shared<MusicSignal>(rms, seed, rate);
}
SignalPtr SpeechLike(double rms, double depth, uint64_t seed, double rate) {
    return std::make_shared<SpeechSignal>(rms, depth, seed, rate);
}
SignalPtr Scaled(SignalPtr signal, double gain) {
    return std::make_shared<ScaledSignal>(std::move(signal), gain);
}
SignalPtr Delayed(SignalPtr signal, int64_t frames) {
    return std::make_shared<DelayedSignal>(std::move(signal), frames);
}
SignalPtr Sum(std::vector<SignalPtr> signals) {
    return std::make_shared<SumSignal>(std::move(signals));
}
SignalPtr Gated(SignalPtr signal, double fromSecond, double toSecond, double rate) {
    return std::make_shared<GatedSignal>(std::move(signal), fromSecond, toSecond, rate);
}

// `ends_` holds each section's end as a running frame count, each length rounded on its own:
// sections of 1.5 s and 2 s at 44100 Hz give 66150 and 154350.
Scene::Scene(double rate, std::vector<Section> sections)
    : rate_(uint32_t(rate)), sections_(std::move(sections)) {
    uint64_t end = 0;
    for (const Section& s : sections_) {
        end += uint64_t(std::llround(s.Seconds * rate));
        ends_.push_back(end);
    }
}

// Only the joins between sections: the scene's final end is left out, so one section gives an
// empty list. The check for empty avoids stepping back from the end of an empty vector.
std::vector<uint64_t> Scene::Boundaries() const {
    return {ends_.begin(), ends_.empty() ? ends_.begin() : ends_.end() - 1};
}

void Scene::Render(uint64_t start, size_t count, double* left, double* right) const {
    size_t done = 0;
    while (done < count) {
        const uint64_t f = start + done;
        // Finds the first end beyond `f`, so a frame equal to an end belongs to the next section,
        // and a section of zero length is skipped.
        const size_t k = size_t(std::upper_bound(ends_.begin(), ends_.end(), f) - ends_.begin());
        // Past the last section the rest of the request is filled with zeros.
        if (k >= sections_.size()) {
            std::fill(left + done, left + count, 0.0);
            std::fill(right + done, right + count, 0.0);
            return;
        }
        // At least 1, because ends_[k] is greater than `f`; the loop therefore always advances.
        const size_t n = size_t(std::min<uint64_t>(count - done, ends_[k] - f));
        // Signals get the frame number of the scene, not of the section, so one signal used in two
        // adjoining sections runs on without a break.
        sections_[k].Left->Render(int64_t(f), n, left + done);
        sections_[k].Right->Render(int64_t(f), n, right + done);
        done += n;
    }
}

// Rounds before clamping, so 32767.6 becomes 32768 and then 32767, which still fits 16 bits.
double Quantise16(double v) {
    return std::clamp(std::nearbyint(v), -32768.0, 32767.0);
}

size_t SceneFrameReader::Read(uint64_t startFrame, size_t count, double* left, double* right) {
    if (startFrame >= Frames()) return 0;
    // Shortens a read that crosses the end. The check above keeps this subtraction from wrapping.
    count = size_t(std::min<uint64_t>(count, Frames() - startFrame));
    scene_.Render(startFrame, count, left, right);
    if (round16_)
        for (size_t i = 0; i < count; ++i) {
            left[i] = Quantise16(left[i]);
            right[i] = Quantise16(right[i]);
        }
    // Counts two 16-bit samples per frame delivered, whether or not the values were rounded.
    bytes_ += 4 * count;
    return count;
}

namespace {

// Appends the low `bytes` bytes, lowest first, whatever the byte order of the machine. Negative
// values cast to unsigned come out in two's complement: -2 in three bytes is FE FF FF.
void Put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutId(std::vector<uint8_t>& b, const char* id) {
    b.insert(b.end(), id, id + 4);
}

int BytesOf(SampleCoding c) {
    switch (c) {
        case SampleCoding::Int8:
            return 1;
        case SampleCoding::Int16:
            return 2;
        case SampleCoding::Int24:
            return 3;
        case SampleCoding::Int32:
        case SampleCoding::Float32:
            return 4;
        case SampleCoding::Float64:
            return 8;
    }
    // Reached only by a value outside the listed codings.
    return 2;
}

// `v` is on the 16-bit scale. Integer codings rescale, round and clamp it; the float codings map
// 32768 to 1.0 and do not clamp, so 40000 is stored as about 1.22.
void PutSample(std::vector<uint8_t>& b, SampleCoding c, double v) {
    switch (c) {
        case SampleCoding::Int8:
            // 8-bit WAV samples are unsigned, so silence is stored as 128 and -32768 as 0.
            b.push_back(uint8_t(std::clamp(std::nearbyint(v / 256.0), -128.0, 127.0) + 128.0));
            break;
        case SampleCoding::Int16:
            // The step through int64_t matters: converting a negative double directly to an
            // unsigned type is undefined.
            Put(b, uint64_t(int64_t(Quantise16(v))), 2);
            break;
        case SampleCoding::Int24:
            Put(b, uint64_t(int64_t(std::clamp(std::nearbyint(v * 256.0), -8388608.0, 8388607.0))), 3);
            break;
        case SampleCoding::Int32:
            Put(b, uint64_t(int64_t(std::clamp(std::nearbyint(v * 65536.0), -2147483648.0, 2147483647.0))),
                4);
            break;
        case SampleCoding::Float32: {
            const float f = float(v / 32768.0);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            Put(b, u, 4);
            break;
        }
        case SampleCoding::Float64: {
            const double d = v / 32768.0;
            uint64_t u;
            std::memcpy(&u, &d, 8);
            Put(b, u, 8);
            break;
        }
    }
}

}  // namespace

// Returns the header's length, which is the file offset of the first sample: 44 bytes, or 68 with
// the extensible fmt chunk.
uint64_t WriteSceneWav(const std::filesystem::path& path, const Scene& scene, const WavLayout& layout) {
    const int sampleBytes = BytesOf(layout.Coding);
    const bool isFloat = layout.Coding == SampleCoding::Float32 || layout.Coding == SampleCoding::Float64;
    const uint32_t frameBytes = uint32_t(layout.Channels) * uint32_t(sampleBytes);
    const uint64_t dataBytes = scene.Frames() * frameBytes;
    const uint16_t tag = layout.Extensible ? 0xFFFE : (isFloat ? 3 : 1);

    std::vector<uint8_t> fmt;
    Put(fmt, tag, 2);
    Put(fmt, layout.Channels, 2);
    Put(fmt, scene.Rate(), 4);
    Put(fmt, uint64_t(scene.Rate()) * frameBytes, 4);
    Put(fmt, frameBytes, 2);
    Put(fmt, uint64_t(sampleBytes) * 8, 2);
    if (layout.Extensible) {
        // The 22 bytes that follow: 2 for valid bits, 4 for the mask and 16 for the GUID, which
        // makes the fmt body 40 bytes.
        Put(fmt, 22, 2);                            // extension size
        Put(fmt, uint64_t(sampleBytes) * 8, 2);     // valid bits
        Put(fmt, layout.Channels == 2 ? 3 : 0, 4);  // channel mask: front left, front right
        Put(fmt, isFloat ? 3 : 1, 2);               // sub-format GUID, then its fixed tail
        const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), tail, tail + 14);
    }
    std::vector<uint8_t> head;
    PutId(head, "RIFF");
    // Counts everything after this field: 4 for WAVE, two chunk headers of 8, the fmt body and the
    // data. A plain header with 4000 data bytes gives 4036. Both size fields hold 32 bits, which
    // limits the length of a scene.
    Put(head, uint32_t(4 + 8 + fmt.size() + 8 + dataBytes), 4);
    PutId(head, "WAVE");
    PutId(head, "fmt ");
    Put(head, fmt.size(), 4);
    head.insert(head.end(), fmt.begin(), fmt.end());
    PutId(head, "data");
    Put(head, uint32_t(dataBytes), 4);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    constexpr size_t Piece = 65536;
    std::vector<double> l(Piece), r(Piece), extra(Piece);
    std::vector<uint8_t> bytes;
    // Rendering in pieces keeps memory bounded for long scenes; `f` stays an absolute frame, so
    // the pieces join.
    for (uint64_t f = 0; f < scene.Frames(); f += Piece) {
        const size_t n = size_t(std::min<uint64_t>(Piece, scene.Frames() - f));
        scene.Render(f, n, l.data(), r.data());
        bytes.clear();
        for (size_t i = 0; i < n; ++i) {
            PutSample(bytes, layout.Coding, l[i]);
            // A mono file takes the left channel only, although both are rendered.
            if (layout.Channels > 1) PutSample(bytes, layout.Coding, r[i]);
            // Each further channel gets a sine of its own frequency, unrelated to left and right,
            // so a mix-up of channels shows.
            for (uint16_t c = 2; c < layout.Channels; ++c)
                PutSample(bytes, layout.Coding, 8000.0 * std::sin(0.01 * double(c) * double(f + i)));
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A failed open or write leaves the stream in a failed state, so one check here covers the
    // steps above.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return head.size();
}

}  // namespace monodar::test
