// The pass that decodes a short FLAC or MP2 stream whole, in stretches on threads of their own
// (Decoder::SetPassThreads), against the same pass in one thread: every read of the analysis'
// pattern gives the same samples, frame count, status and message. On intact files the pass is
// held in the stretches asked for; on damaged ones (the damage in the first stretch, in a later
// one, the file cut short) it is made again in one piece, and every read is what one thread gives;
// so it is on a file with another recording joined on, which seeks misplace. MP2, raw and in
// MPEG-TS, is passed in stretches as FLAC is.

#include "DecodeTestSupport.h"
#include "decode/Decoder.h"
#include "decode/SpanCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monodar::test {
namespace {

using decode::Decoder;
using decode::ReadResult;
using decode::ReadStatus;
using decode::SpanCache;

// Joined: another recording's FLAC file appended, whose frames number from 0 again: a seek by
// bytes finds the frame numbers it looks for in that one too.
enum class Damage { None, Overwrite, Truncate, Joined };

struct PassCase {
    const char* Name;
    std::vector<std::string> Args;
    int Rate;
    Damage Kind;
    double From, To;  // the damaged bytes, as fractions of the file
    const char* File = "out.flac";
    // The pass is made in the stretches asked for (an MP2 stream's, of an estimated length, up
    // to where the decoder ends it).
    bool InParts = true;
};

void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.Name;
}

const PassCase Cases[] = {
    {"Stereo16", {"-c:a", "flac"}, 48000, Damage::None, 0, 0},
    {"Stereo24", {"-c:a", "flac", "-sample_fmt", "s32"}, 44100, Damage::None, 0, 0},
    {"Mono", {"-af", "pan=mono|c0=c0", "-c:a", "flac"}, 44100, Damage::None, 0, 0},
    {"SmallBlocks", {"-c:a", "flac", "-frame_size", "1152"}, 48000, Damage::None, 0, 0},
    {"OverwrittenEarly", {"-c:a", "flac"}, 48000, Damage::Overwrite, 0.2, 0.22},
    {"OverwrittenLate", {"-c:a", "flac"}, 48000, Damage::Overwrite, 0.8, 0.82},
    {"Truncated", {"-c:a", "flac"}, 48000, Damage::Truncate, 0.9, 1.0},
    {"Joined", {"-c:a", "flac"}, 48000, Damage::Joined, 0, 0},
    {"Mp2", {"-c:a", "mp2", "-b:a", "192k"}, 48000, Damage::None, 0, 0, "out.mp2"},
    {"Mp2InMpegTs", {"-c:a", "mp2", "-b:a", "192k"}, 44100, Damage::None, 0, 0, "out.ts"},
    {"Mp2OverwrittenLate", {"-c:a", "mp2", "-b:a", "192k"}, 48000, Damage::Overwrite, 0.8, 0.82, "out.mp2"},
    {"Mp2InMpegTsOverwrittenEarly", {"-c:a", "mp2"}, 44100, Damage::Overwrite, 0.2, 0.22, "out.ts"},
};

struct Read {
    int64_t Start, Count;
};

// The first block of the window analysis (which makes the pass), its other blocks, the
// verdict's longer blocks around them, and reads at and across the end.
std::vector<Read> Reads(int64_t frames) {
    std::vector<Read> reads;
    for (int i = 1; i <= PassPoints; ++i) reads.push_back({i * frames / (PassPoints + 1), 50});
    for (int i = 1; i <= PassPoints; ++i) reads.push_back({i * frames / (PassPoints + 1) + 700, 4096});
    for (const int64_t back : {int64_t(4096), int64_t(100), int64_t(0)})
        reads.push_back({frames - back, 4096});
    return reads;
}

// The case's file of `frames` frames in `dir`, damaged as the case says.
std::filesystem::path MakeFile(const TempDir& dir, const PassCase& c, int64_t frames) {
    const Source source = MakeSource(c.Rate, frames);
    auto path = Convert(dir, source, c.File, c.Args);
    if (c.Kind == Damage::Joined) {
        TempDir other;
        const auto second = Convert(other, MakeSource(c.Rate, int64_t(c.Rate) * 30, 2), "other.flac", c.Args);
        std::vector<uint8_t> bytes = ReadAll(path);
        const std::vector<uint8_t> more = ReadAll(second);
        bytes.insert(bytes.end(), more.begin(), more.end());
        path = dir / "joined.flac";
        WriteBytes(path, bytes);
    } else if (c.Kind != Damage::None) {
        std::vector<uint8_t> bytes = ReadAll(path);
        // Odd offsets, so that the damage does not start on a frame boundary.
        const auto from = uint64_t(double(bytes.size()) * c.From) | 1;
        const auto to = uint64_t(double(bytes.size()) * c.To) | 1;
        if (c.Kind == Damage::Truncate) {
            bytes.resize(from);
        } else {
            std::mt19937 random(11);
            for (uint64_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = uint8_t(random());
        }
        path = dir / "damaged.flac";
        WriteBytes(path, bytes);
    }
    return path;
}

// Whether two reads gave the same frames, count, status and message; else what `b` gave. With
// `damageText` false, the messages of damaged reads are not compared: they name the frame where
// decoding failed, which depends on where the decoder sought from, and are never shown.
bool SameRead(const ReadResult& a, const std::vector<double>& aL, const std::vector<double>& aR,
              const ReadResult& b, const std::vector<double>& bL, const std::vector<double>& bR,
              const Read& read, std::string& first, bool damageText = true) {
    bool same = a.Status == b.Status && a.Frames == b.Frames &&
                (a.Message == b.Message || (!damageText && a.Status == ReadStatus::Damaged));
    for (int64_t k = 0; same && k < a.Frames; ++k)
        same = aL[size_t(k)] == bL[size_t(k)] && aR[size_t(k)] == bR[size_t(k)];
    if (!same && first.empty())
        first = std::to_string(read.Count) + " at " + std::to_string(read.Start) + ": status " +
                std::to_string(int(b.Status)) + " with " + std::to_string(b.Frames) + " frames (" +
                b.Message + "), against " + std::to_string(int(a.Status)) + " with " +
                std::to_string(a.Frames) + " (" + a.Message + ")";
    return same;
}

class PassThreadsTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassThreadsTest, StretchesReadAsOnePass) {
    const PassCase& c = GetParam();
    TempDir dir;
    // 12 s: three stretches of at least two pieces of the pass each at 44.1 kHz.
    const auto path = MakeFile(dir, c, int64_t(c.Rate) * 12 + 11);
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Decoder one = Decoder::Open(fd.Get());
        one.SetPassThreads(1);
        Decoder many = Decoder::Open(fd.Get());
        many.SetPassThreads(threads);
        const int64_t frames = many.Streams().at(0).DurationFrames;
        ASSERT_GT(frames, int64_t(1) << 19);
        std::vector<double> oneL(4096), oneR(4096), manyL(4096), manyR(4096);
        int differ = 0;
        std::string first;
        for (const Read& read : Reads(frames)) {
            std::fill(manyL.begin(), manyL.end(), -1e9);
            std::fill(manyR.begin(), manyR.end(), -1e9);
            const ReadResult a = one.ReadFrames(0, read.Start, read.Count, oneL.data(), oneR.data());
            const ReadResult b = many.ReadFrames(0, read.Start, read.Count, manyL.data(), manyR.data());
            if (!SameRead(a, oneL, oneR, b, manyL, manyR, read, first)) ++differ;
        }
        EXPECT_EQ(differ, 0) << first;
        // Damaged: no pass holds the stream. Joined: the pass in one piece holds it.
        const bool intact = c.Kind == Damage::None || c.Kind == Damage::Joined;
        EXPECT_EQ(one.PassStretches(0), intact ? 1 : 0);
        EXPECT_EQ(many.PassStretches(0), c.Kind == Damage::None && c.InParts ? threads : intact ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PassThreadsTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<PassCase>& p) {
                             return std::string(p.param.Name);
                         });

// A stream too long to be decoded whole, its points' reads announced (Decoder::ReadAhead): the
// later half read ahead by a second decoder on a thread of its own, against a decoder that reads
// every one itself. Every read of the analysis' pattern gives the same samples, frame count and
// status (and the same message where it is an error), damaged or joined; the second decoder, handed on by
// OpenAnother, holds what it read (the verdict's later windows around those points) and reads as a fresh one.
TEST_P(PassThreadsTest, ReadAheadReadsAsOneDecoder) {
    const PassCase& c = GetParam();
    if (std::string_view(c.File) != "out.flac") GTEST_SKIP() << "only a FLAC stream is read ahead";
    TempDir dir;
    // Past SpanCache's whole stream (2^22 frames) at 44.1 kHz too.
    const auto path = MakeFile(dir, c, int64_t(c.Rate) * 100 + 11);
    ASSERT_FALSE(HasFatalFailure());
    ReadOnlyFd fd(path);
    Decoder one = Decoder::Open(fd.Get());
    one.SetPassThreads(1);
    Decoder ahead = Decoder::Open(fd.Get());
    ahead.SetPassThreads(2);
    const int64_t frames = ahead.Streams().at(0).DurationFrames;
    ASSERT_GT(frames, SpanCache::DefaultLimits(ahead.Streams().at(0)).WholeFrames);
    std::vector<std::pair<int64_t, int64_t>> points;
    for (int i = 1; i <= PassPoints; ++i) points.push_back({i * frames / (PassPoints + 1), 50});
    ahead.ReadAhead(0, points);
    one.ReadAhead(0, points);  // one thread: nothing read ahead
    std::vector<double> oneL(4096), oneR(4096), aheadL(4096), aheadR(4096);
    int differ = 0;
    std::string first;
    const auto compare = [&](Decoder& a, Decoder& b, const std::vector<Read>& reads) {
        for (const Read& read : reads) {
            std::fill(aheadL.begin(), aheadL.end(), -1e9);
            std::fill(aheadR.begin(), aheadR.end(), -1e9);
            const ReadResult ra = a.ReadFrames(0, read.Start, read.Count, oneL.data(), oneR.data());
            const ReadResult rb = b.ReadFrames(0, read.Start, read.Count, aheadL.data(), aheadR.data());
            if (!SameRead(ra, oneL, oneR, rb, aheadL, aheadR, read, first, false)) ++differ;
        }
    };
    compare(one, ahead, Reads(frames));
    EXPECT_EQ(differ, 0) << first;
    EXPECT_TRUE(ahead.TookReadAhead());
    EXPECT_FALSE(one.TookReadAhead());

    // The verdict's windows around the later points through the second decoders.
    Decoder fresh = one.OpenAnother(), handed = ahead.OpenAnother();
    EXPECT_EQ(fresh.FramesHeld(0), 0);
    // An intact file's later points were read ahead in full: at least their 50 frames each.
    if (c.Kind == Damage::None) {
        EXPECT_GE(handed.FramesHeld(0), int64_t(PassPoints / 2) * 50);
    }
    std::vector<Read> later;
    for (int i = PassPoints / 2; i <= PassPoints; ++i)
        for (const int64_t off : {int64_t(-1024), int64_t(-30), int64_t(900)})
            later.push_back({i * frames / (PassPoints + 1) + off, 2048});
    differ = 0;
    first.clear();
    compare(fresh, handed, later);
    EXPECT_EQ(differ, 0) << first;
}

// The pages of a stream decoded whole faulted in ahead of the pass on a thread of their own
// (SpanCache::Limits::FaultAheadFrames): every frame as the pass without it gives, lossy or not.
TEST(PassFaultAhead, LeavesTheFramesAsDecoded) {
    for (const auto& [file, args] :
         {std::pair<std::string, std::vector<std::string>>{"out.mp2", {"-c:a", "mp2"}},
          {"out.flac", {"-c:a", "flac"}}}) {
        SCOPED_TRACE(file);
        TempDir dir;
        const auto path = Convert(dir, MakeSource(48000, 48000 * 12 + 11), file, args);
        ASSERT_FALSE(HasFatalFailure());
        ReadOnlyFd fd(path);
        std::vector<std::vector<double>> got;
        for (const int64_t ahead : {int64_t(0), int64_t(1)}) {
            Decoder d = Decoder::Open(fd.Get());
            d.KeepDecoded(false);
            const decode::StreamInfo info = d.Streams().at(0);
            SpanCache::Limits limits = SpanCache::DefaultLimits(info);
            limits.FaultAheadFrames = ahead;
            SpanCache cache(info, limits);
            const SpanCache::Fill fill = [&](int64_t start, int64_t n, double* l, double* r) {
                return d.ReadFrames(0, start, n, l, r);
            };
            std::vector<double> l(size_t(info.DurationFrames)), r(l.size());
            const ReadResult all = cache.Read(0, info.DurationFrames, l.data(), r.data(), fill);
            EXPECT_TRUE(cache.HoldsWhole());
            EXPECT_GT(all.Frames, info.DurationFrames / 2);
            l.resize(size_t(std::max<int64_t>(all.Frames, 0)));
            r.resize(l.size());
            l.insert(l.end(), r.begin(), r.end());
            got.push_back(std::move(l));
        }
        EXPECT_TRUE(got[0] == got[1]);
    }
}

// The pass in stretches over made-up decoders: the second stretch's decoder gives frame k as the
// first does, or one frame of its own 1 off (a seek that rebuilt its state otherwise than
// decoding in order). A length counted or estimated (MP2's: the decoder ends the stream 1000
// frames past it). The seam finds the frame that is off and the pass is made again in one
// piece; either way every frame read is the first decoder's, and past the end there is none.
struct SeamCase {
    const char* Name;
    bool Counted;
    bool OneOff;
};

void PrintTo(const SeamCase& c, std::ostream* os) {
    *os << c.Name;
}

class PassSeamTest : public ::testing::TestWithParam<SeamCase> {};

TEST_P(PassSeamTest, AFrameOffAtTheSeamPassesInOnePiece) {
    const SeamCase& c = GetParam();
    decode::StreamInfo info;
    info.SampleRate = 48000;
    info.Channels = 2;
    info.DurationFrames = 600000;
    info.DurationExact = c.Counted;
    info.Seekable = true;
    const int64_t end = c.Counted ? info.DurationFrames : info.DurationFrames + 1000;
    const auto value = [](int64_t k) { return double(k % 20011) - 10000; };
    const auto decoder = [&](int64_t offFrame) {
        return [=](int64_t start, int64_t n, double* l, double* r) {
            const int64_t got = std::clamp<int64_t>(end - start, 0, n);
            for (int64_t k = 0; k < got; ++k) {
                l[k] = value(start + k) + (start + k == offFrame ? 1 : 0);
                r[k] = -value(start + k);
            }
            return ReadResult{got, got == n ? decode::ReadStatus::Ok : decode::ReadStatus::PastEnd, {}};
        };
    };
    // Frame 300010 lies in the second stretch's first frames, which the first reads on into.
    const SpanCache::Fill first = decoder(-1), second = decoder(c.OneOff ? 300010 : -1);
    SpanCache cache(info, SpanCache::DefaultLimits(info));
    int secondReads = 0;
    cache.TryWholeInParts(first, {[&](int64_t start, int64_t n, double* l, double* r) {
                              ++secondReads;
                              return second(start, n, l, r);
                          }});
    EXPECT_GT(secondReads, 0);
    EXPECT_TRUE(cache.HoldsWhole());
    EXPECT_EQ(cache.PassStretches(), c.OneOff ? 1 : 2);
    std::vector<double> l(size_t(end) + 10), r(l.size());
    const ReadResult all = cache.Read(0, end + 10, l.data(), r.data(), first);
    EXPECT_EQ(all.Frames, end);
    EXPECT_EQ(all.Status, decode::ReadStatus::PastEnd);
    int64_t differ = 0;
    for (int64_t k = 0; k < end; ++k) differ += l[size_t(k)] != value(k) || r[size_t(k)] != -value(k);
    EXPECT_EQ(differ, 0);
}

const SeamCase SeamCases[] = {
    {"Counted", true, false},
    {"CountedOneOff", true, true},
    {"Estimated", false, false},
    {"EstimatedOneOff", false, true},
};

INSTANTIATE_TEST_SUITE_P(Lengths, PassSeamTest, ::testing::ValuesIn(SeamCases),
                         [](const ::testing::TestParamInfo<SeamCase>& p) {
                             return std::string(p.param.Name);
                         });

}  // namespace
}  // namespace monodar::test
