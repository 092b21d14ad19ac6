#pragma once
// Synthetic recordings for the verdict tests: signals that can be rendered at any frame (so a
// two-hour recording can be read at its 559 points without ever existing as a file), scenes of
// sections with a known state each, a FrameReader over a scene, and a WAV writer for the sample
// formats the PCM reader takes. Values are on the 16-bit scale (full scale 32768).

#include "analysis/FrameReader.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace monodar::test {

class Signal {
public:
    virtual ~Signal() = default;
    // out[i] = the signal at frame start + i; frames before 0 are rendered like any other.
    virtual void Render(int64_t start, size_t count, double* out) const = 0;
};
using SignalPtr = std::shared_ptr<const Signal>;

SignalPtr Silence();
SignalPtr Noise(double rms, uint64_t seed);  // white, Gaussian
// TPDF dither of +-1 LSB (RMS 0.82 LSB, about -92 dBFS), rounded later like any sample.
SignalPtr Dither(uint64_t seed);
SignalPtr Tone(double hz, double amplitude, double rate);
// A sine sweep from f0 to f1 over `seconds`, repeated.
SignalPtr Chirp(double f0, double f1, double seconds, double amplitude, double rate);
// Chords changing every 0.5 s (three notes with five harmonics each), a bass line an octave or
// two below and a hi-hat of high-passed noise every 0.25 s; RMS about `rms`.
SignalPtr Music(double rms, uint64_t seed, double rate);
// Noise in the speech band (300..3400 Hz, 24 dB per octave outside) with a syllable envelope
// at about 4 Hz; `depth` 1 closes the envelope between syllables, less keeps it open. RMS about
// `rms` averaged over the envelope.
SignalPtr SpeechLike(double rms, double depth, uint64_t seed, double rate);
SignalPtr Scaled(SignalPtr signal, double gain);
SignalPtr Delayed(SignalPtr signal, int64_t frames);  // out[f] = in[f - frames]
SignalPtr Sum(std::vector<SignalPtr> signals);
// Only from `fromSecond` to `toSecond` (hard edges), silence elsewhere.
SignalPtr Gated(SignalPtr signal, double fromSecond, double toSecond, double rate);

// A recording made of sections played one after the other. Each section renders its signals at
// the recording's own frame numbers, so a programme shared by neighbouring sections runs on
// without a jump.
struct Section {
    double Seconds;
    SignalPtr Left, Right;
};

class Scene {
public:
    Scene(double rate, std::vector<Section> sections);
    uint32_t Rate() const { return rate_; }
    uint64_t Frames() const { return ends_.empty() ? 0 : ends_.back(); }
    // Frames where one section ends and the next begins.
    std::vector<uint64_t> Boundaries() const;
    void Render(uint64_t start, size_t count, double* left, double* right) const;

private:
    uint32_t rate_;
    std::vector<Section> sections_;
    std::vector<uint64_t> ends_;
};

// Round to the 16-bit integers, clipped.
double Quantise16(double v);

// A scene read as a 16-bit stereo recording would be (rounded when `round16`), counting 4 bytes
// per frame read; Lossy() says what it is told.
class SceneFrameReader : public FrameReader {
public:
    SceneFrameReader(const Scene& scene, bool lossy = false, bool round16 = true)
        : scene_(scene), lossy_(lossy), round16_(round16) {}
    uint64_t Frames() const override { return scene_.Frames(); }
    uint32_t SampleRate() const override { return scene_.Rate(); }
    bool Lossy() const override { return lossy_; }
    size_t Read(uint64_t startFrame, size_t count, double* left, double* right) override;
    uint64_t BytesRead() const override { return bytes_; }
    bool ReadsInAnyOrder() const override { return true; }  // each read rendered on its own

private:
    const Scene& scene_;
    bool lossy_, round16_;
    uint64_t bytes_ = 0;
};

// Any reader, told to say it is lossy (for decoded files written back to PCM).
class LossyView : public FrameReader {
public:
    explicit LossyView(FrameReader& inner) : inner_(inner) {}
    uint64_t Frames() const override { return inner_.Frames(); }
    uint32_t SampleRate() const override { return inner_.SampleRate(); }
    bool Lossy() const override { return true; }
    size_t Read(uint64_t s, size_t n, double* l, double* r) override { return inner_.Read(s, n, l, r); }
    uint64_t BytesRead() const override { return inner_.BytesRead(); }

private:
    FrameReader& inner_;
};

enum class SampleCoding { Int8, Int16, Int24, Int32, Float32, Float64 };

struct WavLayout {
    SampleCoding Coding = SampleCoding::Int16;
    uint16_t Channels = 2;  // a third and further channel carry a tone of their own
    bool Extensible = false;
};

// Writes the scene as a RIFF/WAVE file. Integer codings round the 16-bit scale values to their
// own resolution (24-bit: 1/256 of a 16-bit step). Returns the byte where the samples start.
uint64_t WriteSceneWav(const std::filesystem::path& path, const Scene& scene, const WavLayout& layout = {});

}  // namespace monodar::test
