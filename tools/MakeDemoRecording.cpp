// Writes the built-in demo recording: 60 s of 44.1 kHz 16-bit stereo in a canonical 44-byte WAV
// header, in three stretches of 20 s that show the three verdicts with the default count of 50
// pairs per point:
//
//   0-20 s  truly stereo: an A-major organ pad, its odd partials on the left and its even
//           partials on the right.
//  20-40 s  mono: a bell melody over a soft drone, the same samples in both channels.
//  40-60 s  description: the melody goes on in both channels, unchanged, and a murmuring
//           "voice" is added on the right only, as a narration for blind viewers is, in
//           phrases of 4.5 s with pauses of 2.5 s in which the programme is heard alone.
//
// The stereo pad is built so that no point of it reads as "right much louder": every left partial
// is an odd multiple of 441 Hz, so the left signal repeats with opposite sign every 50 frames;
// every right partial is a multiple of 882 Hz, so the right signal repeats every 50 frames. Any
// 50 consecutive frames of either channel therefore hold the same summed magnitude, wherever a
// block starts, and both channels are scaled to the same mean magnitude.
//
// Usage: monodar_make_demo OUT.wav

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr int StretchSeconds = 20;
constexpr uint64_t StretchFrames = uint64_t{Rate} * StretchSeconds;
constexpr uint64_t Frames = 3 * StretchFrames;
constexpr double TwoPi = 2 * std::numbers::pi;
constexpr double FadeSeconds = 0.1;  // crossfade between stretches

double Seconds(uint64_t frame) {
    return double(frame) / Rate;
}

// sin at m × 441 Hz; period 100/m frames, computed from the exact phase so it never drifts.
double GridSine(uint64_t frame, int m) {
    return std::sin(TwoPi * double((frame * uint64_t(m)) % 100) / 100.0);
}

// A smooth step from 0 to 1 over [a, b] seconds.
double Ramp(double t, double a, double b) {
    if (t <= a) return 0;
    if (t >= b) return 1;
    return 0.5 - 0.5 * std::cos(std::numbers::pi * (t - a) / (b - a));
}

// ---- stretch 1: the stereo pad ----------------------------------------------------------------

struct Chord {
    std::array<int, 3> Left;   // odd multiples of 441 Hz (0 = unused)
    std::array<int, 3> Right;  // even multiples of 441 Hz (0 = unused)
};
// A4/E6/C#7 against A5/A6/E7 and their neighbours: one A-major sound split by partials.
constexpr std::array<Chord, 8> Chords{{
    {{1, 3, 0}, {2, 6, 0}},
    {{1, 5, 0}, {2, 4, 0}},
    {{1, 3, 5}, {2, 4, 6}},
    {{3, 5, 0}, {4, 6, 0}},
    {{1, 3, 0}, {2, 6, 0}},
    {{1, 5, 7}, {2, 4, 10}},
    {{1, 3, 5}, {2, 4, 6}},
    {{1, 3, 0}, {2, 6, 0}},
}};
constexpr double ChordSeconds = double(StretchSeconds) / Chords.size();

// One channel of a chord: partial k at weight 1/(k+1), scaled to a mean magnitude of 1.
class Voicing {
public:
    explicit Voicing(const std::array<int, 3>& partials) : partials_(partials) {
        double sum = 0;
        for (uint64_t f = 0; f < 100; ++f) sum += std::abs(Raw(f));
        scale_ = 100 / sum;
    }
    double operator()(uint64_t frame) const { return scale_ * Raw(frame); }

private:
    double Raw(uint64_t frame) const {
        double v = 0;
        for (size_t k = 0; k < partials_.size(); ++k)
            if (partials_[k]) v += GridSine(frame, partials_[k]) / double(k + 1);
        return v;
    }
    std::array<int, 3> partials_;
    double scale_ = 1;
};

struct StereoPad {
    std::vector<Voicing> Left, Right;
    StereoPad() {
        for (const Chord& c : Chords) {
            Left.emplace_back(c.Left);
            Right.emplace_back(c.Right);
        }
    }
    // (left, right) for a frame of the stretch; both channels share the chord's swell.
    std::pair<double, double> operator()(uint64_t frame) const {
        const double t = Seconds(frame);
        const size_t k = std::min<size_t>(size_t(t / ChordSeconds), Chords.size() - 1);
        const double intoChord = t - double(k) * ChordSeconds;
        // Crossfade from the previous chord over the first 0.15 s.
        const double w = k == 0 ? 1.0 : Ramp(intoChord, 0, 0.15);
        double l = w * Left[k](frame), r = w * Right[k](frame);
        if (w < 1) {
            l += (1 - w) * Left[k - 1](frame);
            r += (1 - w) * Right[k - 1](frame);
        }
        const double swell = 0.75 + 0.25 * std::exp(-intoChord / 0.6);
        return {swell * l, swell * r};
    }
};

// ---- stretch 2: the mono melody --------------------------------------------------------------

// A-major pentatonic, in Hz.
constexpr std::array<double, 6> Scale{440.00, 493.88, 554.37, 659.26, 739.99, 880.00};
constexpr std::array<int, 16> Melody{0, 2, 3, 5, 4, 3, 2, 1, 0, 2, 4, 3, 2, 1, 2, 0};
constexpr double NoteSeconds = 0.4;

double Bell(double t, double hz) {
    const double env = Ramp(t, 0, 0.005) * std::exp(-t / 0.35);
    return env * (std::sin(TwoPi * hz * t) + 0.3 * std::sin(2 * TwoPi * hz * t));
}

double MonoMelody(uint64_t frame) {
    const double t = Seconds(frame);
    const int n = int(t / NoteSeconds);
    double v = 0;
    // The current note and the tail of the one before.
    for (int k = std::max(0, n - 1); k <= n; ++k)
        v += Bell(t - k * NoteSeconds, Scale[size_t(Melody[size_t(k) % Melody.size()])]);
    const double drone = 0.25 * std::sin(TwoPi * 110.0 * t) + 0.15 * std::sin(TwoPi * 165.0 * t);
    return 0.55 * v + drone;
}

// ---- stretch 3: the description voice --------------------------------------------------------

// A warm tone whose pitch and loudness move in syllables of a quarter second; never silent.
double Voice(uint64_t frame) {
    const double t = Seconds(frame);
    const double syllable = t / 0.25;
    // Pitch 200 Hz + 30 Hz sin(2 pi t / 1.7 s) + 15 Hz sin(2 pi t / 0.5 s); the phase is its integral.
    const double phase = TwoPi * (200.0 * t - 30.0 * 1.7 / TwoPi * std::cos(TwoPi * t / 1.7) -
                                  15.0 * 0.5 / TwoPi * std::cos(TwoPi * t / 0.5));
    const double tone =
        std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase) + 0.12 * std::sin(4 * phase);
    const double loud =
        0.55 + 0.45 * std::pow(std::sin(std::numbers::pi * (syllable - std::floor(syllable))), 2);
    return loud * tone / 1.4;
}

// A narration speaks in phrases: PhraseSeconds of voice, then a pause of PauseSeconds in which
// the programme is heard alone; the first phrase starts after a pause.
constexpr double PhraseSeconds = 4.5, PauseSeconds = 2.5;
double Phrase(double t) {
    const double cycle = PhraseSeconds + PauseSeconds;
    const double into = std::fmod(t, cycle) - PauseSeconds;
    return Ramp(into, 0, 0.05) * (1 - Ramp(into, PhraseSeconds - 0.05, PhraseSeconds));
}

// ---- the whole recording ---------------------------------------------------------------------

// The narration's level on the right, over the melody's 0.7 in both channels: loud enough that
// the strip shows its phrases as "right channel much louder", as the verdict finds them.
constexpr double VoiceLevel = 1.1;

// (left, right) in -1..1.
std::pair<double, double> Frame(uint64_t frame, const StereoPad& pad) {
    const double t = Seconds(frame);
    const double s1 = double(StretchSeconds), s2 = 2.0 * StretchSeconds;
    // Weights: the pad fades into the melody around 20 s, which then plays to the end; the voice
    // comes in around 40 s.
    const double wB = Ramp(t, s1 - FadeSeconds / 2, s1 + FadeSeconds / 2);
    const double wC = Ramp(t, s2 - FadeSeconds / 2, s2 + FadeSeconds / 2);
    const double wA = 1 - wB;

    double l = 0, r = 0;
    if (wA > 0) {
        auto [pl, pr] = pad(frame);
        l += wA * 0.32 * pl;
        r += wA * 0.32 * pr;
    }
    if (wB > 0) {
        const double m = MonoMelody(frame - std::min(frame, StretchFrames));
        l += wB * 0.7 * m;
        r += wB * 0.7 * m;
    }
    if (wC > 0) {
        const uint64_t into = frame - std::min(frame, 2 * StretchFrames);
        r += wC * VoiceLevel * Phrase(Seconds(into)) * Voice(into);
    }
    // Fade in over 20 ms and out over the last half second, so playback starts and ends softly.
    const double edge = Ramp(t, 0, 0.02) * (1 - Ramp(t, Seconds(Frames) - 0.5, Seconds(Frames)));
    return {edge * l, edge * r};
}

int16_t ToSample(double v) {
    return int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
}

void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void PutTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.wav\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];

    constexpr uint32_t Channels = 2, BytesPerSample = 2;
    constexpr uint32_t DataBytes = uint32_t(Frames * Channels * BytesPerSample);
    std::vector<uint8_t> bytes;
    bytes.reserve(44 + DataBytes);
    PutTag(bytes, "RIFF");
    PutLE(bytes, 36 + DataBytes, 4);
    PutTag(bytes, "WAVE");
    PutTag(bytes, "fmt ");
    PutLE(bytes, 16, 4);        // fmt chunk size
    PutLE(bytes, 1, 2);         // PCM
    PutLE(bytes, Channels, 2);  // bytes 22..23
    PutLE(bytes, Rate, 4);
    PutLE(bytes, Rate * Channels * BytesPerSample, 4);  // byte rate
    PutLE(bytes, Channels * BytesPerSample, 2);         // block align
    PutLE(bytes, 8 * BytesPerSample, 2);                // bits per sample
    PutTag(bytes, "data");
    PutLE(bytes, DataBytes, 4);

    const StereoPad pad;
    for (uint64_t f = 0; f < Frames; ++f) {
        auto [l, r] = Frame(f, pad);
        PutLE(bytes, uint16_t(ToSample(l)), 2);
        PutLE(bytes, uint16_t(ToSample(r)), 2);
    }

    // Write beside the target and rename, so a build never leaves half a file behind.
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    const std::filesystem::path tmp = out.string() + ".part";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        std::fprintf(stderr, "cannot rename %s: %s\n", tmp.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
