#pragma once
// Recordings for the decoder tests: a generated 16-bit stereo source with different content on
// each channel, written as WAV and converted by the ffmpeg program into other formats; and the
// measures that compare decoded blocks with the source.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/WavWriter.h"

namespace monodar::test {

// Frames of the test sources: 8.5 s and a few frames, so that the end falls inside a codec frame.
inline int64_t SourceFrames(int rate) {
    return int64_t(rate) * 17 / 2 + 11;
}

// Points of an analysis pass.
inline constexpr int PassPoints = 559;

// A stereo source: per channel a sum of eight tones (no two channels share a frequency, so the
// channels are uncorrelated) plus a small counter pattern that makes neighbouring frames differ.
struct Source {
    int Rate = 48000;
    std::vector<int16_t> Left, Right;
    int64_t Frames() const { return int64_t(Left.size()); }
};

// `variant` picks the tone sets: left gets set `variant`, right set `variant + 1` (of four), so
// variants 0 and 2 share no frequency at all.
Source MakeSource(int rate, int64_t frames, int variant = 0);

// The source as a 16-bit stereo WAV.
void WriteSourceWav(const std::filesystem::path& path, const Source& source);

// Runs the ffmpeg program with `args` (without the program name); fails the test with its exit
// status when it does not succeed. Quiet except for errors.
void RunFfmpeg(const std::vector<std::string>& args);

// Writes `source` as WAV into `dir`, and `companions` beside it, and converts them with ffmpeg
// (inputs in that order, then `args`) into `dir / outName`, which it returns.
std::filesystem::path Convert(const TempDir& dir, const Source& source, const std::string& outName,
                              const std::vector<std::string>& args,
                              const std::vector<Source>& companions = {});

// A file opened read-only, as a caller of the decoder opens it; closed when the object goes.
class ReadOnlyFd {
public:
    explicit ReadOnlyFd(const std::filesystem::path& path);
    ~ReadOnlyFd();
    ReadOnlyFd(const ReadOnlyFd&) = delete;
    ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_ = -1;
};

// Copies `from` to `to` without the bytes [cutFrom, cutTo).
void CopyWithout(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t cutFrom,
                 uint64_t cutTo);

// Empty when got[i] == want[start + i] for i in [0, count); otherwise how many differ and the first.
std::string Mismatch(const std::vector<double>& got, const std::vector<int16_t>& want, int64_t start,
                     int64_t count);

// Sums for the normalised correlation of decoded blocks with the source, block after block:
// decoded[i] is compared with source[start + i - lag] wherever that source index exists.
struct CorrelationSums {
    double DD = 0, SS = 0, DS = 0;
    void Add(const std::vector<double>& decoded, const std::vector<int16_t>& source, int64_t start,
             int64_t lag, size_t count = SIZE_MAX);
    double Value() const;  // 0 when there was nothing or no energy
};

// The normalised correlation of one block.
double Correlation(const std::vector<double>& decoded, const std::vector<int16_t>& source, int64_t start,
                   int64_t lag);

// The lag in [-maxLag, maxLag] where Correlation peaks, and that peak; only lags for which at
// least three quarters of the block lie within the source count.
struct LagPeak {
    int64_t Lag = 0;
    double Peak = 0;
};
LagPeak FindLag(const std::vector<double>& decoded, const std::vector<int16_t>& source, int64_t start,
                int64_t maxLag);

}  // namespace monodar::test
