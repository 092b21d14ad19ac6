// Reads served from kept frames (SpanCache: a stream decoded whole, or spans padded and joined)
// against the decoder's own reads, for each codec family, in the analysis' pattern of reads (559
// short blocks, the verdict's blocks around the same points, bisection windows closing in on a
// place, reads across and past the end).

#include "DecodeTestSupport.h"
#include "decode/Decoder.h"
#include "decode/SpanCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace monodar::test {
namespace {

using decode::Decoder;
using decode::ReadResult;
using decode::SpanCache;

struct Case {
    const char* Name;
    const char* File;
    std::vector<std::string> Args;
    int Rate;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.Name;
}

const Case Cases[] = {
    {"WavS24", "out.wav", {"-c:a", "pcm_s24le"}, 48000},
    {"WavFloat", "out.wav", {"-c:a", "pcm_f32le"}, 44100},
    {"Flac", "out.flac", {"-c:a", "flac"}, 48000},
    {"FlacMono", "out.flac", {"-af", "pan=mono|c0=c0", "-c:a", "flac"}, 44100},
    {"MatroskaFlac", "out.mkv", {"-c:a", "flac"}, 44100},
    {"Mp3", "out.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 48000},
    {"Mp2", "out.mp2", {"-c:a", "mp2", "-b:a", "192k"}, 48000},
    {"MpegTsMp2", "out.ts", {"-c:a", "mp2", "-b:a", "192k"}, 48000},
    {"AacM4a", "out.m4a", {"-c:a", "aac", "-b:a", "192k"}, 48000},
    {"Ac3", "out.ac3", {"-c:a", "ac3", "-b:a", "192k"}, 48000},
    {"Opus", "out.opus", {"-c:a", "libopus", "-b:a", "160k"}, 48000},
    {"Vorbis", "out.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, 48000},
};

struct Read {
    int64_t Start, Count;
};

// The analysis' reads of a stream of `frames` (the container's length): the window analysis'
// 559 blocks of 50 frames, the verdict's 559 blocks of 4096 around the same points, bisection
// windows of 2048 closing in on a place between two points, and reads at and past the end.
std::vector<Read> AnalysisReads(int64_t frames) {
    std::vector<Read> reads;
    for (int i = 1; i <= PassPoints; ++i) reads.push_back({i * frames / (PassPoints + 1), 50});
    for (int i = 1; i <= PassPoints; ++i)
        reads.push_back({std::max<int64_t>(i * frames / (PassPoints + 1) - 2048, 0), 4096});
    for (const int64_t place : {frames / 3 + 1234, 2 * frames / 3 - 777}) {
        int64_t lo = place - frames / 8, hi = place + frames / 8;
        for (int step = 0; hi - lo > 600; ++step) {
            const int64_t mid = lo + (hi - lo) / 2;
            reads.push_back({mid - 1024, 2048});
            (step % 3 == 1 ? hi : lo) = mid;  // towards the place from either side in turn
        }
    }
    for (const int64_t back : {int64_t(4096), int64_t(100), int64_t(0), int64_t(-5000)})
        reads.push_back({frames - back, 4096});
    return reads;
}

class KeptFramesTest : public ::testing::TestWithParam<Case> {};

// The stream decoded from its start in order, as a player or the ffmpeg program decodes it:
// what a read after a seek approximates (a lossy decoder's state after a seek is rebuilt from
// the preroll only, so its first frames, and with MP2's carried rounding many more, may differ by
// a little). Frames [0, end) and the status of the read that reached the end.
struct InOrder {
    std::vector<double> Left, Right;
    int64_t End() const { return int64_t(Left.size()); }
};

InOrder DecodeInOrder(int fd) {
    Decoder d = Decoder::Open(fd);
    d.KeepDecoded(false);
    InOrder all;
    std::vector<double> l(65536), r(65536);
    for (;;) {
        const ReadResult got = d.ReadFrames(0, all.End(), 65536, l.data(), r.data());
        all.Left.insert(all.Left.end(), l.begin(), l.begin() + got.Frames);
        all.Right.insert(all.Right.end(), r.begin(), r.begin() + got.Frames);
        if (got.Status != decode::ReadStatus::Ok) break;
    }
    return all;
}

// Every read compared with the decoder's own read by seeking (status and frame count) and with
// the in-order decoding (samples). Served from the stream decoded whole, a read is exactly the
// in-order decoding. Served from spans (each decoded after a seek, padded), it is exactly what
// seeking reads for a lossless codec, and for a lossy one no further from the in-order decoding
// than seeking is.
TEST_P(KeptFramesTest, ServesWhatTheDecoderReads) {
    const Case& c = GetParam();
    TempDir dir;
    const Source source = MakeSource(c.Rate, SourceFrames(c.Rate));
    const auto path = Convert(dir, source, c.File, c.Args);
    ReadOnlyFd fd(path);
    Decoder seeking = Decoder::Open(fd.Get());
    seeking.KeepDecoded(false);
    const decode::StreamInfo info = seeking.Streams().at(0);
    ASSERT_GT(info.DurationFrames, 0);
    ASSERT_LT(info.DurationFrames, int64_t(1) << 22);  // decoded whole by the Decoder
    const InOrder ref = DecodeInOrder(fd.Get());
    ASSERT_GT(ref.End(), 0);
    const bool lossless = info.BitsPerSample > 0;

    // Whole: the Decoder as the analysis uses it (the stream lies far under the limit). Spans: a
    // cache that never decodes whole, over a decoder of its own that seeks for every read.
    Decoder whole = Decoder::Open(fd.Get());
    Decoder under = Decoder::Open(fd.Get());
    under.KeepDecoded(false);
    SpanCache::Limits spanLimits = SpanCache::DefaultLimits(info);
    spanLimits.WholeFrames = 0;
    SpanCache spans(info, spanLimits);
    const SpanCache::Fill fill = [&](int64_t start, int64_t count, double* l, double* r) {
        return under.ReadFrames(0, start, count, l, r);
    };

    // The largest difference from the in-order decoding over a read's frames.
    const auto offBy = [&](const Read& read, int64_t frames, const std::vector<double>& l,
                           const std::vector<double>& r) {
        double worst = 0;
        for (int64_t k = 0; k < frames && read.Start + k < ref.End(); ++k)
            worst = std::max({worst, std::abs(l[size_t(k)] - ref.Left[size_t(read.Start + k)]),
                              std::abs(r[size_t(k)] - ref.Right[size_t(read.Start + k)])});
        return worst;
    };
    std::vector<double> seekL(4096), seekR(4096), wholeL(4096), wholeR(4096), spanL(4096), spanR(4096);
    double seekingWorst = 0, wholeWorst = 0, spansWorst = 0;
    int countsDiffer = 0, spansDiffer = 0;
    std::string firstCount, firstSpan;
    const std::vector<Read> reads = AnalysisReads(info.DurationFrames);
    for (const Read& read : reads) {
        std::fill(wholeL.begin(), wholeL.end(), -1e9);
        std::fill(spanL.begin(), spanL.end(), -1e9);
        const ReadResult s = seeking.ReadFrames(0, read.Start, read.Count, seekL.data(), seekR.data());
        const ReadResult w = whole.ReadFrames(0, read.Start, read.Count, wholeL.data(), wholeR.data());
        const ReadResult p = spans.Read(read.Start, read.Count, spanL.data(), spanR.data(), fill);
        const std::string at = std::to_string(read.Count) + " at " + std::to_string(read.Start);
        for (const ReadResult* r : {&w, &p})
            if (r->Status != s.Status || r->Frames != s.Frames) {
                if (countsDiffer++ == 0)
                    firstCount = at + ": status " + std::to_string(int(r->Status)) + " with " +
                                 std::to_string(r->Frames) + " frames, seeking " +
                                 std::to_string(int(s.Status)) + " with " + std::to_string(s.Frames);
            }
        seekingWorst = std::max(seekingWorst, offBy(read, s.Frames, seekL, seekR));
        wholeWorst = std::max(wholeWorst, offBy(read, w.Frames, wholeL, wholeR));
        spansWorst = std::max(spansWorst, offBy(read, p.Frames, spanL, spanR));
        if (lossless)
            for (int64_t k = 0; k < std::min(s.Frames, p.Frames); ++k)
                if (spanL[size_t(k)] != seekL[size_t(k)] || spanR[size_t(k)] != seekR[size_t(k)]) {
                    if (spansDiffer++ == 0) firstSpan = at + ": frame " + std::to_string(read.Start + k);
                    break;
                }
    }
    EXPECT_EQ(countsDiffer, 0) << firstCount;
    EXPECT_EQ(wholeWorst, 0.0);
    EXPECT_EQ(spansDiffer, 0) << firstSpan;
    EXPECT_LE(spansWorst, seekingWorst);
    // The spans were kept and served (a read of the bisection lies inside an earlier span).
    EXPECT_GT(spans.FramesHeld(), 4096);
}

// Reads in the verdict's pattern with the module's kept codec frames (and its demuxing past
// packets before a place) against the same reads by seeking every time: windows bisecting
// towards places from either side, reads landing in the codec frames and the preroll of earlier
// ones, jumps ahead by a few codec frames (demuxed past, not decoded), reads across a kept frame
// into frames not yet decoded, and reads at and past the end. Lossless: the same samples. Lossy
// (kept in MPEG-TS only):
// no further from the in-order decoding than seeking is, by more than the decoder's own spread
// after a seek. Status and frame count always as seeking gives them.
TEST_P(KeptFramesTest, KeptCodecFramesServeWhatSeekingReads) {
    const Case& c = GetParam();
    TempDir dir;
    const Source source = MakeSource(c.Rate, SourceFrames(c.Rate));
    const auto path = Convert(dir, source, c.File, c.Args);
    ReadOnlyFd fd(path);
    Decoder seeking = Decoder::Open(fd.Get());
    seeking.KeepDecoded(false);
    Decoder kept = Decoder::Open(fd.Get());
    kept.KeepDecoded(false);
    kept.KeepCodecFrames(true);
    const decode::StreamInfo info = seeking.Streams().at(0);
    ASSERT_GT(info.DurationFrames, 0);
    const int64_t frames = info.DurationFrames;
    const InOrder ref = DecodeInOrder(fd.Get());
    const bool lossless = info.BitsPerSample > 0;

    std::vector<Read> reads;
    for (const int64_t place : {frames / 4 + 321, frames / 2 - 999, 3 * frames / 4 + 17}) {
        int64_t lo = place - c.Rate, hi = place + c.Rate;
        for (int step = 0; hi - lo > 300; ++step) {
            const int64_t mid = lo + (hi - lo) / 2;
            reads.push_back({mid - 1024, 2048});
            (step % 3 == 1 ? hi : lo) = mid;
        }
        reads.push_back({place - 700, 1205});
    }
    for (const int64_t ahead : {int64_t(3000), int64_t(9000), int64_t(20000), int64_t(c.Rate) / 3})
        reads.push_back({reads.back().Start + ahead, 2048});
    reads.push_back({frames / 4 - 4096, 16384});  // from before the first place's frames into them
    for (const int64_t back : {int64_t(4096), int64_t(100), int64_t(0), int64_t(-5000)})
        reads.push_back({frames - back, 4096});

    const auto offBy = [&](const Read& read, int64_t n, const std::vector<double>& l,
                           const std::vector<double>& r) {
        double worst = 0;
        for (int64_t k = 0; k < n && read.Start + k < ref.End(); ++k)
            worst = std::max({worst, std::abs(l[size_t(k)] - ref.Left[size_t(read.Start + k)]),
                              std::abs(r[size_t(k)] - ref.Right[size_t(read.Start + k)])});
        return worst;
    };
    std::vector<double> seekL(16384), seekR(16384), keptL(16384), keptR(16384);
    double seekingWorst = 0, keptWorst = 0;
    int countsDiffer = 0, samplesDiffer = 0;
    std::string firstCount, firstSample;
    for (const Read& read : reads) {
        std::fill(keptL.begin(), keptL.end(), -1e9);
        const ReadResult s = seeking.ReadFrames(0, read.Start, read.Count, seekL.data(), seekR.data());
        const ReadResult k = kept.ReadFrames(0, read.Start, read.Count, keptL.data(), keptR.data());
        const std::string at = std::to_string(read.Count) + " at " + std::to_string(read.Start);
        if (k.Status != s.Status || k.Frames != s.Frames) {
            if (countsDiffer++ == 0)
                firstCount = at + ": status " + std::to_string(int(k.Status)) + " with " +
                             std::to_string(k.Frames) + " frames, seeking " + std::to_string(int(s.Status)) +
                             " with " + std::to_string(s.Frames);
            continue;
        }
        seekingWorst = std::max(seekingWorst, offBy(read, s.Frames, seekL, seekR));
        keptWorst = std::max(keptWorst, offBy(read, k.Frames, keptL, keptR));
        for (int64_t f = 0; lossless && f < s.Frames; ++f)
            if (keptL[size_t(f)] != seekL[size_t(f)] || keptR[size_t(f)] != seekR[size_t(f)]) {
                if (samplesDiffer++ == 0) firstSample = at + ": frame " + std::to_string(read.Start + f);
                break;
            }
    }
    EXPECT_EQ(countsDiffer, 0) << firstCount;
    EXPECT_EQ(samplesDiffer, 0) << firstSample;
    // A lossy decoder restarted at a different packet may round a sample the other way.
    EXPECT_LE(keptWorst, seekingWorst + (lossless ? 0.0 : 2.0));
    // Kept: lossless streams, and lossy ones where the module seeks by bytes (MPEG-TS).
    EXPECT_EQ(kept.CodecFramesKept(0) > 4096, lossless || info.Format == "mpegts");
    EXPECT_EQ(seeking.CodecFramesKept(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, KeptFramesTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace monodar::test
