// The decoder on one generated source converted into each format it is meant to read: stream
// information, frame-exact blocks for lossless formats (including the last frames and reads past
// the end), aligned blocks for lossy ones, and whole passes of 559 ascending reads as the
// analysis makes them. Then files with two streams, a pipe, and files that are no recording.

#include "DecodeTestSupport.h"
#include "decode/Decoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace monodar::test {
namespace {

using decode::DecodeError;
using decode::Decoder;
using decode::ReadResult;
using decode::ReadStatus;
using decode::StreamInfo;

struct Row {
    const char* Name;
    const char* File;  // the output's name: its extension picks the container
    std::vector<std::string> Args;
    int Rate;
    const char* Codec;
    int Channels;
    bool Lossless;              // decoded samples must equal the source's exactly
    bool ExactDuration;         // the decoder says the duration is counted, not estimated
    int64_t DurationTolerance;  // frames the duration may differ from the source's length by
    int64_t MaxLag;             // lossy: frames the decoded content may lag the source by
    int Companions = 0;         // further stereo sources given to ffmpeg as inputs 1, 2...
    int ContainerIndex = 0;     // the audio stream's number among all streams of the file
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.Name;
}

// Six channels: the source as front left/right, two other sources in the other four.
const std::vector<std::string> SurroundArgs = {
    "-filter_complex", "[0:a][1:a][2:a]amerge=inputs=3,pan=5.1|c0=c0|c1=c1|c2=c2|c3=c3|c4=c4|c5=c5", "-c:a",
    "pcm_s16le"};

// A broadcast: the sound after a video stream (2 Mbit/s MPEG-2 of a test picture).
const std::vector<std::string> VideoTsArgs = {
    "-f",        "lavfi", "-i",         "testsrc=size=160x120:rate=25",
    "-map",      "1:v",   "-map",       "0:a",
    "-shortest", "-c:v",  "mpeg2video", "-b:v",
    "2M",        "-c:a",  "mp2",        "-b:a",
    "192k"};

// MaxLag: 2 where FFmpeg knows the encoder delay and removes it (the argmax of the correlation
// may move by a frame with coding noise); otherwise the codec frame size. Duration tolerances:
// none where the length is counted or follows from the data size; a millisecond for Matroska,
// which stores milliseconds; one codec frame for lossy codecs, except raw ADTS: its length is
// estimated from the first packets' sizes, and it keeps the encoder's priming and padding. W64 holds float
// samples: the FFmpeg muxer pads the data chunk to 8 bytes and counts the padding, which for 6-byte frames
// would read as one more frame.
const Row Rows[] = {
    {"WavS16", "out.wav", {"-c:a", "pcm_s16le"}, 48000, "pcm_s16le", 2, true, true, 0, 0},
    {"WavS24", "out.wav", {"-c:a", "pcm_s24le"}, 48000, "pcm_s24le", 2, true, true, 0, 0},
    {"WavFloat", "out.wav", {"-c:a", "pcm_f32le"}, 44100, "pcm_f32le", 2, true, true, 0, 0},
    {"Rf64", "out.wav", {"-c:a", "pcm_s16le", "-rf64", "always"}, 48000, "pcm_s16le", 2, true, true, 0, 0},
    {"W64", "out.w64", {"-c:a", "pcm_f32le"}, 48000, "pcm_f32le", 2, true, true, 0, 0},
    {"Aiff", "out.aiff", {"-c:a", "pcm_s16be"}, 44100, "pcm_s16be", 2, true, true, 0, 0},
    {"Flac", "out.flac", {"-c:a", "flac"}, 48000, "flac", 2, true, true, 0, 0},
    {"FlacMono", "out.flac", {"-af", "pan=mono|c0=c0", "-c:a", "flac"}, 48000, "flac", 1, true, true, 0, 0},
    {"Wav51", "out.wav", SurroundArgs, 48000, "pcm_s16le", 6, true, true, 0, 0, 2},
    {"MatroskaFlac", "out.mkv", {"-c:a", "flac"}, 44100, "flac", 2, true, false, 45, 0},
    {"Mp4Alac", "out.mp4", {"-c:a", "alac"}, 44100, "alac", 2, true, true, 0, 0},
    // 24-bit: planar 32-bit samples (the 16-bit ones are planar 16-bit), each converted on its own.
    {"Mp4Alac24", "out.mp4", {"-c:a", "alac", "-sample_fmt", "s32p"}, 44100, "alac", 2, true, true, 0, 0},
    {"Mp3", "out.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 48000, "mp3", 2, false, false, 1152, 2},
    {"Mp2", "out.mp2", {"-c:a", "mp2", "-b:a", "192k"}, 48000, "mp2", 2, false, false, 1152, 1152},
    {"AacM4a", "out.m4a", {"-c:a", "aac", "-b:a", "192k"}, 48000, "aac", 2, false, false, 1024, 2},
    {"AacAdts", "out.aac", {"-c:a", "aac", "-b:a", "192k"}, 48000, "aac", 2, false, false, 3 * 1024, 1024},
    {"Ac3", "out.ac3", {"-c:a", "ac3", "-b:a", "192k"}, 48000, "ac3", 2, false, false, 1536, 1536},
    {"Eac3", "out.eac3", {"-c:a", "eac3", "-b:a", "192k"}, 48000, "eac3", 2, false, false, 1536, 1536},
    {"Opus", "out.opus", {"-c:a", "libopus", "-b:a", "160k"}, 48000, "opus", 2, false, false, 960, 2},
    {"Vorbis", "out.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, 48000, "vorbis", 2, false, false, 2048, 2},
    {"MpegTsMp2", "out.ts", {"-c:a", "mp2", "-b:a", "192k"}, 48000, "mp2", 2, false, false, 1152, 1152},
    {"MpegTsWithVideo", "out.ts", VideoTsArgs, 48000, "mp2", 2, false, false, 1152, 1152, 0, 1},
    {"Apm", "out.apm", {"-c:a", "adpcm_ima_apm"}, 48000, "adpcm_ima_apm", 2, false, false, 1152, 2},
    {"Spdif", "out.spdif", {"-c:a", "ac3", "-f", "spdif"}, 48000, "ac3", 2, false, false, 1536, 1536},
    {"AsfWma", "out.wma", {"-c:a", "wmav2", "-b:a", "192k"}, 48000, "wmav2", 2, false, false, 4096, 2048},
    {"MatroskaOpus", "out.mkv", {"-c:a", "libopus", "-b:a", "160k"}, 48000, "opus", 2, false, false, 960, 2},
    {"Mp4Aac", "out.mp4", {"-c:a", "aac", "-b:a", "192k"}, 44100, "aac", 2, false, false, 1024, 2},
};

// The channel the decoder should deliver as left and as right.
const std::vector<int16_t>& WantLeft(const Source& s) {
    return s.Left;
}
const std::vector<int16_t>& WantRight(const Row& row, const Source& s) {
    return row.Channels == 1 ? s.Left : s.Right;
}

class FormatTest : public ::testing::TestWithParam<Row> {};

TEST_P(FormatTest, ReadsWhatTheSourceHolds) {
    const Row& row = GetParam();
    TempDir dir;
    const int64_t n = SourceFrames(row.Rate);
    const Source src = MakeSource(row.Rate, n);
    std::vector<Source> companions;
    for (int i = 0; i < row.Companions; ++i) companions.push_back(MakeSource(row.Rate, n, 2 + i));
    const auto path = Convert(dir, src, row.File, row.Args, companions);
    ASSERT_FALSE(HasFatalFailure());

    ReadOnlyFd fd(path);
    Decoder d = Decoder::Open(fd.Get());
    ASSERT_EQ(d.Streams().size(), 1u);
    const StreamInfo& s = d.Streams()[0];
    EXPECT_EQ(s.AudioIndex, 0);
    EXPECT_EQ(s.ContainerIndex, row.ContainerIndex);
    EXPECT_EQ(s.Codec, row.Codec);
    EXPECT_EQ(s.SampleRate, row.Rate);
    EXPECT_EQ(s.Channels, row.Channels);
    EXPECT_EQ(s.Mono, row.Channels == 1);
    EXPECT_EQ(s.LeftChannel, 0);
    EXPECT_EQ(s.RightChannel, row.Channels == 1 ? 0 : 1);
    EXPECT_TRUE(s.IsDefault);
    EXPECT_TRUE(s.Seekable);
    EXPECT_FALSE(s.Format.empty());
    EXPECT_EQ(s.Language, "");  // none was named (MP4 says "und")
    if (row.Lossless) {
        EXPECT_GT(s.BitsPerSample, 0);
    }
    EXPECT_EQ(s.DurationExact, row.ExactDuration);
    EXPECT_NEAR(double(s.DurationFrames), double(n), double(row.DurationTolerance));

    const auto& wantL = WantLeft(src);
    const auto& wantR = WantRight(row, src);
    std::vector<double> left, right;
    auto read = [&](int64_t start, int64_t count) {
        left.assign(size_t(count), -99999.0);
        right.assign(size_t(count), -99999.0);
        return d.ReadFrames(0, start, count, left.data(), right.data());
    };

    if (row.Lossless) {
        // Start, codec frame edges (FLAC frames hold 4608 frames here), middle, the last frames,
        // then back to the start as a second pass would.
        const std::pair<int64_t, int64_t> blocks[] = {
            {0, 2000},        {1, 50},      {4607, 2},  {4608, 2000}, {n / 3, 2000},    {n / 2 + 1, 50},
            {n - 2000, 2000}, {n - 50, 50}, {n - 1, 1}, {1000, 2000}, {n - 4609, 4609}, {0, 50}};
        for (auto [start, count] : blocks) {
            const ReadResult r = read(start, count);
            ASSERT_EQ(r.Status, ReadStatus::Ok) << "at " << start << ": " << r.Message;
            ASSERT_EQ(r.Frames, count) << "at " << start;
            EXPECT_EQ(Mismatch(left, wantL, start, count), "") << "left at " << start;
            EXPECT_EQ(Mismatch(right, wantR, start, count), "") << "right at " << start;
        }
        // Past the end: what is left, then nothing.
        ReadResult r = read(n - 10, 50);
        EXPECT_EQ(r.Status, ReadStatus::PastEnd);
        ASSERT_EQ(r.Frames, 10);
        EXPECT_EQ(Mismatch(left, wantL, n - 10, 10), "");
        EXPECT_EQ(Mismatch(right, wantR, n - 10, 10), "");
        for (int64_t start : {n, n + 100000}) {
            r = read(start, 50);
            EXPECT_EQ(r.Status, ReadStatus::PastEnd) << start;
            EXPECT_EQ(r.Frames, 0) << start;
        }
    } else {
        // Each block, wherever it lies and from whichever direction the read comes, lines up
        // with the source at the same lag, within one codec frame; left is not right.
        std::optional<int64_t> lag;
        // The last block ends where the decoded stream may end: the source's end moved by the lag.
        for (int64_t start : {int64_t(0), int64_t(4800), n / 3, n / 2 + 777, n - 4096 - row.MaxLag, n / 4}) {
            const ReadResult r = read(start, 4096);
            ASSERT_EQ(r.Status, ReadStatus::Ok) << "at " << start << ": " << r.Message;
            ASSERT_EQ(r.Frames, 4096);
            const LagPeak l = FindLag(left, wantL, start, row.MaxLag + 64);
            const LagPeak rr = FindLag(right, wantR, start, row.MaxLag + 64);
            EXPECT_LE(std::abs(l.Lag), row.MaxLag) << "at " << start;
            EXPECT_GT(l.Peak, 0.9) << "at " << start;
            EXPECT_GT(rr.Peak, 0.9) << "at " << start;
            EXPECT_NEAR(double(l.Lag), double(rr.Lag), 2) << "at " << start;
            EXPECT_LT(std::abs(Correlation(left, wantR, start, l.Lag)), 0.3) << "at " << start;
            EXPECT_LT(std::abs(Correlation(right, wantL, start, l.Lag)), 0.3) << "at " << start;
            if (!lag) lag = l.Lag;
            EXPECT_NEAR(double(l.Lag), double(*lag), 2) << "at " << start << ": the alignment moved";
        }
    }

    // Whole passes as the analysis makes them: 559 points, ascending, blocks of 50 and 2000.
    const std::optional<int64_t> passLag =
        row.Lossless ? std::optional<int64_t>(0)
                     : std::optional<int64_t>(FindLag(left, wantL, n / 4, row.MaxLag + 64).Lag);
    // A lossy stream may end up to the lag earlier than the source.
    const int64_t passEnd = row.Lossless ? n : n - row.MaxLag;
    for (int64_t count : {50, 2000}) {
        int bad = 0;
        std::string firstBad;
        CorrelationSums sumL, sumR;
        for (int i = 0; i < PassPoints; ++i) {
            const int64_t start = i * (passEnd - count) / (PassPoints - 1);
            const ReadResult r = read(start, count);
            std::string problem;
            if (r.Status != ReadStatus::Ok || r.Frames != count) {
                problem = "status " + std::to_string(int(r.Status)) + ", " + std::to_string(r.Frames) +
                          " frames " + r.Message;
            } else if (row.Lossless) {
                problem = Mismatch(left, wantL, start, count) + Mismatch(right, wantR, start, count);
            } else {
                sumL.Add(left, wantL, start, *passLag);
                sumR.Add(right, wantR, start, *passLag);
            }
            if (!problem.empty() && bad++ == 0) firstBad = "point " + std::to_string(i) + ": " + problem;
        }
        EXPECT_EQ(bad, 0) << "blocks of " << count << ", " << firstBad;
        if (!row.Lossless) {
            EXPECT_GT(sumL.Value(), 0.9) << "blocks of " << count;
            EXPECT_GT(sumR.Value(), 0.9) << "blocks of " << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.Name); });

// Two MP2 streams in one transport stream, as a broadcast carries them: languages, which one is
// the default (FFmpeg prefers the higher bit rate when nothing else tells them apart), and reads
// that alternate between the streams each get their own stream's content.
TEST(DecoderTest, TwoStreamsOfATransportStream) {
    TempDir dir;
    const int64_t n = SourceFrames(48000);
    const Source first = MakeSource(48000, n, 0), second = MakeSource(48000, n, 2);
    const auto path = Convert(dir, first, "two.ts",
                              {"-map", "0:a", "-map", "1:a", "-c:a", "mp2", "-b:a:0", "128k", "-b:a:1",
                               "256k", "-metadata:s:a:0", "language=deu", "-metadata:s:a:1", "language=eng"},
                              {second});
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    Decoder d = Decoder::Open(fd.Get());
    ASSERT_EQ(d.Streams().size(), 2u);
    const char* languages[] = {"deu", "eng"};
    for (int i = 0; i < 2; ++i) {
        const StreamInfo& s = d.Streams()[size_t(i)];
        EXPECT_EQ(s.AudioIndex, i);
        EXPECT_EQ(s.Language, languages[i]);
        EXPECT_EQ(s.Format, "mpegts");
        EXPECT_EQ(s.Codec, "mp2");
        EXPECT_EQ(s.IsDefault, i == 1);
        EXPECT_NEAR(double(s.DurationFrames), double(n), 1152);
    }
    EXPECT_NE(d.Streams()[0].ContainerIndex, d.Streams()[1].ContainerIndex);

    std::vector<double> left(4096), right(4096);
    for (int64_t start : {n / 5, n / 4, n / 2, n / 2 + 5000, 3 * n / 4, n / 10}) {
        for (int stream : {0, 1}) {
            const Source& want = stream == 0 ? first : second;
            const Source& other = stream == 0 ? second : first;
            const ReadResult r = d.ReadFrames(stream, start, 4096, left.data(), right.data());
            ASSERT_EQ(r.Status, ReadStatus::Ok) << r.Message;
            ASSERT_EQ(r.Frames, 4096);
            const LagPeak l = FindLag(left, want.Left, start, 1200);
            EXPECT_GT(l.Peak, 0.9) << "stream " << stream << " at " << start;
            EXPECT_GT(Correlation(right, want.Right, start, l.Lag), 0.9)
                << "stream " << stream << " at " << start;
            EXPECT_LT(std::abs(Correlation(left, other.Left, start, l.Lag)), 0.3) << "stream " << stream;
        }
    }
}

// A FLAC recording arriving through a pipe: no seeking, yet a whole ascending pass reads exactly;
// going back is refused with a reason, and playing needs a second reading, which a pipe lacks.
TEST(DecoderTest, PipeIsReadForwardOnly) {
    signal(SIGPIPE, SIG_IGN);  // the writer below may outlive the reading end
    TempDir dir;
    const int64_t n = SourceFrames(48000);
    const Source src = MakeSource(48000, n);
    const auto path = Convert(dir, src, "pipe.flac", {"-c:a", "flac"});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> bytes = ReadAll(path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Feeds the pipe from a thread; whatever way the test leaves, the reading end closes (so the
    // writer stops) and the thread is joined.
    struct Feeder {
        int ReadEnd;
        std::thread Thread;
        ~Feeder() {
            close(ReadEnd);
            Thread.join();
        }
    } feeder{fds[0], std::thread([&bytes, fd = fds[1]] {
                 for (size_t done = 0; done < bytes.size();) {
                     const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
                     if (w <= 0) break;
                     done += size_t(w);
                 }
                 close(fd);
             })};
    Decoder d = Decoder::Open(fds[0]);
    ASSERT_EQ(d.Streams().size(), 1u);
    EXPECT_FALSE(d.Streams()[0].Seekable);
    EXPECT_EQ(d.Streams()[0].DurationFrames, n);
    std::vector<double> left(50), right(50);
    int bad = 0;
    for (int i = 0; i < PassPoints; ++i) {
        const int64_t start = i * (n - 50) / (PassPoints - 1);
        const ReadResult r = d.ReadFrames(0, start, 50, left.data(), right.data());
        if (r.Status != ReadStatus::Ok || r.Frames != 50 || !Mismatch(left, src.Left, start, 50).empty() ||
            !Mismatch(right, src.Right, start, 50).empty())
            ++bad;
    }
    EXPECT_EQ(bad, 0);
    const ReadResult back = d.ReadFrames(0, 1000, 50, left.data(), right.data());
    EXPECT_EQ(back.Status, ReadStatus::Error);
    EXPECT_NE(back.Message.find("cannot go back"), std::string::npos) << back.Message;
    try {
        d.OpenPlayback(0);
        ADD_FAILURE() << "playing from a pipe was accepted";
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("pipe"), std::string::npos) << e.what();
    }
}

// Files that are no recording, or none with sound: Open says so in words.
struct BadFile {
    const char* Name;
    std::vector<std::string> FfmpegArgs;  // empty: the file is `Text`
    const char* Text;
    const char* Expected;  // part of the message
};

TEST(DecoderTest, RefusesFilesWithoutAudio) {
    std::string prose;
    for (int i = 0; i < 200; ++i)
        prose += "This line is plain text and no recording at all, line " + std::to_string(i) + ".\n";
    const BadFile files[] = {
        {"text.wav", {}, prose.c_str(), "not a recording FFmpeg can read"},
        {"empty.mp3", {}, "", "not a recording FFmpeg can read"},
        {"video.mkv",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "mjpeg"},
         nullptr,
         "holds no audio stream (1 video stream)"},
    };
    TempDir dir;
    for (const BadFile& f : files) {
        const auto path = dir / f.Name;
        if (f.FfmpegArgs.empty()) {
            WriteBytes(path, std::vector<uint8_t>(f.Text, f.Text + std::strlen(f.Text)));
        } else {
            std::vector<std::string> args = f.FfmpegArgs;
            args.push_back(path.string());
            RunFfmpeg(args);
            ASSERT_FALSE(HasFatalFailure());
        }
        ReadOnlyFd fd(path);
        try {
            Decoder::Open(fd.Get());
            ADD_FAILURE() << f.Name << " was accepted";
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(f.Expected), std::string::npos)
                << f.Name << ": " << e.what();
        }
    }
    try {
        Decoder::Open(-1);
        ADD_FAILURE() << "a closed descriptor was accepted";
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("descriptor"), std::string::npos) << e.what();
    }
}

// Reads the decoder must refuse rather than guess at; a read of nothing is fine.
TEST(DecoderTest, RefusesInvalidReads) {
    TempDir dir;
    const Source src = MakeSource(48000, 48000);
    const auto path = Convert(dir, src, "short.flac", {"-c:a", "flac"});
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    Decoder d = Decoder::Open(fd.Get());
    std::vector<double> left(50), right(50);
    struct Case {
        int Stream;
        int64_t Start, Count;
        double* Left;
        const char* Expected;
    };
    const Case cases[] = {
        {1, 0, 50, left.data(), "no such stream"}, {-1, 0, 50, left.data(), "no such stream"},
        {0, -1, 50, left.data(), "invalid read"},  {0, 0, -5, left.data(), "invalid read"},
        {0, 0, 50, nullptr, "invalid read"},
    };
    for (const Case& c : cases) {
        const ReadResult r = d.ReadFrames(c.Stream, c.Start, c.Count, c.Left, right.data());
        EXPECT_EQ(r.Status, ReadStatus::Error) << c.Expected;
        EXPECT_EQ(r.Frames, 0);
        EXPECT_NE(r.Message.find(c.Expected), std::string::npos) << r.Message;
    }
    const ReadResult none = d.ReadFrames(0, 100, 0, nullptr, nullptr);
    EXPECT_EQ(none.Status, ReadStatus::Ok);
    EXPECT_EQ(none.Frames, 0);
    // The decoder still reads after refusing.
    const ReadResult r = d.ReadFrames(0, 100, 50, left.data(), right.data());
    ASSERT_EQ(r.Status, ReadStatus::Ok) << r.Message;
    EXPECT_EQ(Mismatch(left, src.Left, 100, 50), "");
    EXPECT_THROW(d.OpenPlayback(3), DecodeError);
}

}  // namespace
}  // namespace monodar::test
