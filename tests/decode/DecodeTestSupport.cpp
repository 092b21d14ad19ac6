/*
 * Makes repeatable test recordings and measures how well decoded blocks match them. A source is
 * computed in memory, written as WAV and handed to ffmpeg in a child process; the caller then
 * opens the result and decodes it. Lossless output is compared sample by sample with Mismatch.
 * Lossy output is first aligned with FindLag, and that lag is then passed to the correlation
 * functions.
 */
#include "DecodeTestSupport.h"

#include "common/WavWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <numbers>

#ifndef MONODAR_FFMPEG
// A bare name, which execvp looks up in PATH, when the build defines no other.
#define MONODAR_FFMPEG "ffmpeg"
#endif

namespace monodar::test {

Source MakeSource(int rate, int64_t frames, int variant) {
    // Frequencies in Hz, all below 3.4 kHz so that every lossy codec keeps them well.
    static constexpr std::array<std::array<double, 8>, 4> Tones = {{
        {97, 211, 433, 787, 1291, 1877, 2503, 3301},
        {131, 257, 359, 617, 1049, 1609, 2203, 2909},
        {113, 277, 509, 701, 1163, 1433, 2011, 2693},
        {151, 307, 467, 883, 997, 1553, 2357, 3089},
    }};
    Source s;
    s.Rate = rate;
    s.Left.resize(size_t(frames));
    s.Right.resize(size_t(frames));
    const auto& left = Tones[size_t(variant % 4)];
    // Wraps round: variant 3 takes set 3 on the left and set 0 on the right. The variant must not
    // be negative.
    const auto& right = Tones[size_t((variant + 1) % 4)];
    for (int64_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        double l = 0, r = 0;
        for (size_t i = 0; i < 8; ++i) {
            l += 2600 * std::sin(2 * std::numbers::pi * left[i] * t + 0.7 * double(i));
            r += 2600 * std::sin(2 * std::numbers::pi * right[i] * t + 1.3 * double(i));
        }
        // Eight tones of 2600 peak at 20800 at most and the pattern adds -8 to 8, so the sum fits
        // 16 bits without clipping. The right channel's pattern runs from 6 down to -6 with period
        // 13.
        s.Left[size_t(f)] = int16_t(std::lround(l) + f % 17 - 8);
        s.Right[size_t(f)] = int16_t(std::lround(r) - f % 13 + 6);
    }
    return s;
}

void WriteSourceWav(const std::filesystem::path& path, const Source& source) {
    WavSpec layout;
    layout.SampleRate = uint32_t(source.Rate);
    WriteWav(path, layout, uint64_t(source.Frames()),
             [&](uint64_t f) { return std::pair<int16_t, int16_t>(source.Left[f], source.Right[f]); });
}

void RunFfmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {MONODAR_FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must stay unchanged until the child has
    // called execvp.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit leaves without running the test program's exit
        // handlers or flushing its copied buffers a second time; the parent sees 127 as a failure.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string line;
    for (const std::string& a : all) line += a + " ";
    // The number printed is the raw wait status: exit code 1 shows as 256.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line << "failed (status " << status << ")";
}

std::filesystem::path Convert(const TempDir& dir, const Source& source, const std::string& outName,
                              const std::vector<std::string>& args, const std::vector<Source>& companions) {
    std::vector<std::string> all;
    for (size_t i = 0; i <= companions.size(); ++i) {
        // The names are fixed, so a second call with the same folder overwrites the earlier source
        // files.
        const std::filesystem::path wav = dir / ("source" + std::to_string(i) + ".wav");
        WriteSourceWav(wav, i == 0 ? source : companions[i - 1]);
        all.insert(all.end(), {"-i", wav.string()});
    }
    all.insert(all.end(), args.begin(), args.end());
    const std::filesystem::path out = dir / outName;
    all.push_back(out.string());
    // A fatal failure in there returns only from RunFfmpeg, and the path is still returned;
    // callers check HasFatalFailure before using it.
    RunFfmpeg(all);
    return out;
}

ReadOnlyFd::ReadOnlyFd(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // ASSERT returns from its function and cannot be used in a constructor, so the object lives on
    // with -1 and the destructor skips the close.
    EXPECT_GE(fd_, 0) << "cannot open " << path;
}

ReadOnlyFd::~ReadOnlyFd() {
    if (fd_ >= 0) close(fd_);
}

void CopyWithout(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t cutFrom,
                 uint64_t cutTo) {
    std::vector<uint8_t> bytes = ReadAll(from);
    // Checks the end of the cut only; cutFrom must not lie beyond cutTo.
    ASSERT_LE(cutTo, bytes.size());
    bytes.erase(bytes.begin() + std::ptrdiff_t(cutFrom), bytes.begin() + std::ptrdiff_t(cutTo));
    WriteBytes(to, bytes);
}

std::string Mismatch(const std::vector<double>& got, const std::vector<int16_t>& want, int64_t start,
                     int64_t count) {
    int64_t bad = 0, first = -1;
    for (int64_t i = 0; i < count; ++i) {
        // Exact comparison works because a double holds any 16-bit value exactly; `got` must be in
        // 16-bit units, not scaled to 1. The caller keeps start + count within the source.
        if (got[size_t(i)] != double(want[size_t(start + i)])) {
            if (first < 0) first = i;
            ++bad;
        }
    }
    if (!bad) return {};
    return std::to_string(bad) + " frames differ, first at frame " + std::to_string(start + first) +
           ": got " + std::to_string(got[size_t(first)]) + ", want " +
           std::to_string(want[size_t(start + first)]);
}

void CorrelationSums::Add(const std::vector<double>& decoded, const std::vector<int16_t>& source,
                          int64_t start, int64_t lag, size_t count) {
    const size_t n = std::min(count, decoded.size());
    for (size_t i = 0; i < n; ++i) {
        // A positive lag means the decoded sound comes late: with start 1000 and lag 100,
        // decoded[0] is compared with source[900].
        const int64_t j = start + int64_t(i) - lag;
        if (j < 0 || j >= int64_t(source.size())) continue;
        const double d = decoded[i], s = source[size_t(j)];
        // The sums carry over from earlier calls, so several blocks give one figure in which
        // louder and longer blocks weigh more.
        DD += d * d;
        SS += s * s;
        DS += d * s;
    }
}

double CorrelationSums::Value() const {
    // Dividing by both energies makes the result independent of gain: 1 for the same shape, -1 for
    // an inverted one. The test for zero avoids dividing by it on silence.
    return DD > 0 && SS > 0 ? DS / std::sqrt(DD * SS) : 0.0;
}

double Correlation(const std::vector<double>& decoded, const std::vector<int16_t>& source, int64_t start,
                   int64_t lag) {
    CorrelationSums sums;
    sums.Add(decoded, source, start, lag);
    return sums.Value();
}

LagPeak FindLag(const std::vector<double>& decoded, const std::vector<int16_t>& source, int64_t start,
                int64_t maxLag) {
    // -2 lies below any correlation, so the first lag that qualifies replaces it; if none does,
    // the result is lag 0 with peak -2.
    LagPeak best{0, -2};
    const auto n = int64_t(decoded.size());
    for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
        // Only lags where most of the block has source to compare with: a few frames of overlap
        // correlate perfectly by chance.
        const int64_t from = std::max<int64_t>(start - lag, 0);
        const int64_t to = std::min<int64_t>(start - lag + n, int64_t(source.size()));
        // For a block of 2000 at start 0, lag 500 leaves 1500 frames and is kept, while 501 leaves
        // 1499 and is skipped. An empty or negative overlap is skipped too.
        if (4 * (to - from) < 3 * n) continue;
        const double c = Correlation(decoded, source, start, lag);
        // Strictly greater, so of equal peaks the lowest lag wins.
        if (c > best.Peak) best = {lag, c};
    }
    return best;
}

}  // namespace monodar::test
