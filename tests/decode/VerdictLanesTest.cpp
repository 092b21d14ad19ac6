// The verdict's bisection on two threads over a decoded stream: the second thread reads with a
// decoder of its own (DecodedFrameReader::OpenAnother) and finds and reads what one thread does.

#include "DecodeTestSupport.h"
#include "analysis/Verdict.h"
#include "common/LaneNotingReader.h"
#include "common/SameVerdict.h"
#include "decode/DecodedSource.h"
#include "decode/Decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

namespace monodar::test {
namespace {

using decode::Decoder;

struct LanesCase {
    const char* Name;
    const char* File;
    std::vector<std::string> Args;
    bool TwoLanes;  // the decoder reads it exactly to the frame whatever it read before
};

void PrintTo(const LanesCase& c, std::ostream* os) {
    *os << c.Name;
}

const LanesCase LanesCases[] = {
    {"Flac", "lanes.flac", {"-c:a", "flac"}, true},
    {"WavS24", "lanes.wav", {"-c:a", "pcm_s24le"}, true},
    {"MpegTsMp2", "lanes.ts", {"-c:a", "mp2", "-b:a", "192k"}, true},
    {"Mp2", "lanes.mp2", {"-c:a", "mp2", "-b:a", "192k"}, true},
    {"MpegTsAac", "lanes.ts", {"-c:a", "aac", "-b:a", "192k"}, false},
};

class VerdictLanesTest : public ::testing::TestWithParam<LanesCase> {};

// Four minutes of two channels of their own and one channel copied into both in turn, every
// 20 s: eleven changes, points farther apart than a span. With one thread and with two (each
// verdict on a decoder opened afresh, as a file's verdict is), the same verdict, regions and
// figures to the last bit, the same counts and bytes, and the same reads: the first decoder's
// and the second's together are the one thread's (MP2 too, raw and in MPEG-TS). A
// lossy stream whose frames after a seek depend on what the decoder read before (AAC) is
// searched on one thread. The second decoder keeping what it decodes or not changes nothing but
// the time.
TEST_P(VerdictLanesTest, TwoThreadsReadAndFindWhatOneDoes) {
    const LanesCase& c = GetParam();
    const int rate = 48000;
    Source source = MakeSource(rate, int64_t(rate) * 240);
    const int64_t stretch = int64_t(rate) * 20;
    for (int64_t f = 0; f < source.Frames(); ++f)
        if ((f / stretch) % 2 == 1) source.Right[size_t(f)] = source.Left[size_t(f)];
    TempDir dir;
    const std::filesystem::path path = Convert(dir, source, c.File, c.Args);
    const ReadOnlyFd fd(path);
    const uint64_t bytes = std::filesystem::file_size(path);

    // The second decoder keeping what it decodes, as the first does, and keeping nothing.
    for (const size_t keepFrom : {size_t(0), VerdictOptions{}.KeepDecodedFromChanges}) {
        SCOPED_TRACE(keepFrom == 0 ? "second decoder keeping" : "second decoder keeping nothing");
        Decoder oneDecoder = Decoder::Open(fd.Get()), twoDecoder = Decoder::Open(fd.Get());
        DecodedFrameReader oneStream(oneDecoder, 0, bytes), twoStream(twoDecoder, 0, bytes);
        // The second lane reads once before the first's bisection goes on.
        LaneNotingReader one(oneStream),
            two(twoStream, true, c.TwoLanes ? size_t(PassPoints) : std::numeric_limits<size_t>::max());
        VerdictOptions single, lanes;
        single.BisectionThreads = 1;
        lanes.KeepDecodedFromChanges = keepFrom;
        const VerdictResult a = AnalyseVerdict(one, single), b = AnalyseVerdict(two, lanes);

        EXPECT_EQ(one.Opened, 0);
        ASSERT_EQ(two.Opened, c.TwoLanes ? 1 : 0);
        EXPECT_EQ(a.Verdict, VerdictState::Mixed);
        EXPECT_GE(a.Regions.size(), 12u);
        ExpectSameVerdict(b, a);
        std::vector<FrameRange> reads = two.Reads();
        if (c.TwoLanes) {
            ASSERT_TRUE(two.SecondReads);
            // The second lane searched a change of its own at least (its two ends and more).
            EXPECT_GE(two.SecondReads->size(), 3u);
            EXPECT_GT(reads.size(), size_t(PassPoints) + 8u);  // the first thread searched changes too
            reads.insert(reads.end(), two.SecondReads->begin(), two.SecondReads->end());
        }
        // The lanes take the changes as each is free: the same reads, in another order.
        std::vector<FrameRange> want = one.Reads();
        const auto byStart = [](const FrameRange& x, const FrameRange& y) {
            return x.Start != y.Start ? x.Start < y.Start : x.Count < y.Count;
        };
        std::sort(reads.begin(), reads.end(), byStart);
        std::sort(want.begin(), want.end(), byStart);
        EXPECT_EQ(reads, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VerdictLanesTest, ::testing::ValuesIn(LanesCases),
                         [](const auto& row) { return std::string(row.param.Name); });

}  // namespace
}  // namespace monodar::test
