// The player's reader: 16-bit stereo from a seek position to the end. Exact for lossless formats
// of any sample width (mono goes to both sides at full level), within a codec frame for MP2 in
// MPEG-TS, and more channels mixed down with left staying left.

#include "DecodeTestSupport.h"
#include "decode/Decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monodar::test {
namespace {

using decode::Decoder;
using decode::PlaybackReader;
using decode::ReadResult;
using decode::ReadStatus;

struct ExactCase {
    const char* Name;
    const char* File;
    std::vector<std::string> Args;
    bool Mono;  // the file holds the source's left channel only
};

void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.Name;
}

const ExactCase ExactCases[] = {
    {"Flac", "p.flac", {"-c:a", "flac"}, false},
    {"FlacMono", "p.flac", {"-af", "pan=mono|c0=c0", "-c:a", "flac"}, true},
    {"WavS24", "p.wav", {"-c:a", "pcm_s24le"}, false},
    {"WavFloat", "p.wav", {"-c:a", "pcm_f32le"}, false},
};

class PlaybackExactTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(PlaybackExactTest, PlaysExactlyFromTheSeekPositionToTheEnd) {
    const ExactCase& c = GetParam();
    TempDir dir;
    const int64_t n = SourceFrames(48000);
    const Source src = MakeSource(48000, n);
    const auto path = Convert(dir, src, c.File, c.Args);
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    const Decoder d = Decoder::Open(fd.Get());
    PlaybackReader player = d.OpenPlayback(0);
    EXPECT_EQ(player.SampleRate(), 48000);
    const auto& wantRight = c.Mono ? src.Left : src.Right;

    auto check = [&](int64_t from, int64_t frames, int64_t chunk) {
        std::vector<int16_t> buffer(size_t(2 * chunk));
        int64_t pos = from, bad = 0, firstBad = -1;
        ReadResult r;
        while (pos < from + frames) {
            r = player.Read(buffer.data(), std::min(chunk, from + frames - pos));
            for (int64_t i = 0; i < r.Frames; ++i) {
                if (buffer[size_t(2 * i)] != src.Left[size_t(pos + i)] ||
                    buffer[size_t(2 * i + 1)] != wantRight[size_t(pos + i)]) {
                    if (firstBad < 0) firstBad = pos + i;
                    ++bad;
                }
            }
            pos += r.Frames;
            if (r.Status != ReadStatus::Ok) break;
        }
        EXPECT_EQ(bad, 0) << "first wrong frame " << firstBad << " after a seek to " << from;
        return std::pair<int64_t, ReadResult>(pos - from, r);
    };

    const int64_t k = n / 2 + 123;
    ASSERT_EQ(player.Seek(k).Status, ReadStatus::Ok);
    // To the end and one read more: everything after k comes, then the end says so.
    auto [got, last] = check(k, n - k + 1000, 4096);
    EXPECT_EQ(got, n - k);
    EXPECT_EQ(last.Status, ReadStatus::PastEnd);
    std::vector<int16_t> buffer(200);
    const ReadResult after = player.Read(buffer.data(), 100);
    EXPECT_EQ(after.Status, ReadStatus::PastEnd);
    EXPECT_EQ(after.Frames, 0);
    // Back to the start and to a frame inside a codec frame.
    for (int64_t from : {int64_t(0), int64_t(4609), n / 7}) {
        ASSERT_EQ(player.Seek(from).Status, ReadStatus::Ok) << from;
        EXPECT_EQ(check(from, 3000, 1000).first, 3000) << from;
    }
}

INSTANTIATE_TEST_SUITE_P(Lossless, PlaybackExactTest, ::testing::ValuesIn(ExactCases),
                         [](const ::testing::TestParamInfo<ExactCase>& p) {
                             return std::string(p.param.Name);
                         });

// Left channel of interleaved stereo as doubles.
std::vector<double> Channel(const std::vector<int16_t>& interleaved, int which) {
    std::vector<double> out(interleaved.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[2 * i + size_t(which)];
    return out;
}

// MP2 in a transport stream: the player starts where ReadFrames would, within a codec frame of
// the source, and keeps the channels apart.
TEST(PlaybackTest, TransportStreamStartsWithinACodecFrame) {
    TempDir dir;
    const int64_t n = SourceFrames(48000);
    const Source src = MakeSource(48000, n);
    const auto path = Convert(dir, src, "p.ts", {"-c:a", "mp2", "-b:a", "192k"});
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    Decoder d = Decoder::Open(fd.Get());
    PlaybackReader player = d.OpenPlayback(0);
    EXPECT_EQ(player.SampleRate(), 48000);
    for (int64_t k : {n / 3 + 555, int64_t(0), 2 * n / 3}) {
        ASSERT_EQ(player.Seek(k).Status, ReadStatus::Ok);
        std::vector<int16_t> played(2 * 8192);
        const ReadResult r = player.Read(played.data(), 8192);
        ASSERT_EQ(r.Status, ReadStatus::Ok) << r.Message;
        ASSERT_EQ(r.Frames, 8192);
        const std::vector<double> left = Channel(played, 0), right = Channel(played, 1);
        const LagPeak l = FindLag(left, src.Left, k, 1300);
        EXPECT_LE(std::abs(l.Lag), 1152) << "at " << k;
        EXPECT_GT(l.Peak, 0.9) << "at " << k;
        EXPECT_GT(Correlation(right, src.Right, k, l.Lag), 0.9) << "at " << k;
        EXPECT_LT(std::abs(Correlation(left, src.Right, k, l.Lag)), 0.3) << "at " << k;

        std::vector<double> readLeft(8192), readRight(8192);
        ASSERT_EQ(d.ReadFrames(0, k, 8192, readLeft.data(), readRight.data()).Status, ReadStatus::Ok);
        EXPECT_NEAR(double(l.Lag), double(FindLag(readLeft, src.Left, k, 1300).Lag), 2)
            << "the player and ReadFrames disagree at " << k;
    }
}

// Six channels to two: front left leads the left side, front right the right. The other four
// channels carry a quieter source of other tones.
TEST(PlaybackTest, SurroundIsMixedDownKeepingTheSides) {
    TempDir dir;
    const int64_t n = SourceFrames(48000);
    const Source src = MakeSource(48000, n, 0);
    const auto path =
        Convert(dir, src, "p.wav",
                {"-filter_complex",
                 "[0:a][1:a]amerge=inputs=2,pan=5.1|c0=c0|c1=c1|c2=0.25*c2|c3=0.25*c3|c4=0.25*c3|"
                 "c5=0.25*c2",
                 "-c:a", "pcm_s16le"},
                {MakeSource(48000, n, 2)});
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    const Decoder d = Decoder::Open(fd.Get());
    ASSERT_EQ(d.Streams()[0].Channels, 6);
    PlaybackReader player = d.OpenPlayback(0);
    const int64_t k = n / 2;
    ASSERT_EQ(player.Seek(k).Status, ReadStatus::Ok);
    std::vector<int16_t> played(2 * 8192);
    ASSERT_EQ(player.Read(played.data(), 8192).Frames, 8192);
    const std::vector<double> left = Channel(played, 0), right = Channel(played, 1);
    EXPECT_GT(Correlation(left, src.Left, k, 0), 0.9);
    EXPECT_GT(Correlation(right, src.Right, k, 0), 0.9);
    EXPECT_LT(std::abs(Correlation(left, src.Right, k, 0)), 0.2);
    EXPECT_LT(std::abs(Correlation(right, src.Left, k, 0)), 0.2);
}

}  // namespace
}  // namespace monodar::test
