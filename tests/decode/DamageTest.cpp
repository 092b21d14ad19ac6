// Damaged recordings: cut short, with a stretch cut out, with a stretch overwritten. A whole pass
// of reads must finish; blocks near the damage report it (Damaged, or fewer frames), blocks away
// from it read as they would from the intact file, and positions after the damage still line up
// with the source (FLAC frames and MPEG-TS packets carry their own positions).

#include "DecodeTestSupport.h"
#include "decode/Decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace monodar::test {
namespace {

using decode::Decoder;
using decode::ReadResult;
using decode::ReadStatus;

// Flip: one bit of one byte flipped, which a FLAC frame's data decodes from all the same, into
// other samples: only the frame's CRC-16 tells.
enum class Damage { Truncate, CutOut, Overwrite, Flip };

struct DamageCase {
    const char* Name;
    const char* File;
    std::vector<std::string> Args;
    bool Lossless;
    Damage Kind;
    double From, To;  // the damaged bytes, as fractions of the file (To unused for Truncate and Flip)
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.Name;
}

const DamageCase Cases[] = {
    {"FlacTruncated", "in.flac", {"-c:a", "flac"}, true, Damage::Truncate, 0.6, 1.0},
    {"FlacOverwritten", "in.flac", {"-c:a", "flac"}, true, Damage::Overwrite, 0.4, 0.42},
    {"FlacCutOut", "in.flac", {"-c:a", "flac"}, true, Damage::CutOut, 0.4, 0.45},
    {"FlacBitFlipped", "in.flac", {"-c:a", "flac"}, true, Damage::Flip, 0.4, 0.4},
    {"MpegTsCutOut", "in.ts", {"-c:a", "mp2", "-b:a", "192k"}, false, Damage::CutOut, 0.4, 0.45},
    {"MpegTsOverwritten", "in.ts", {"-c:a", "mp2", "-b:a", "192k"}, false, Damage::Overwrite, 0.4, 0.42},
    {"MpegTsTruncated", "in.ts", {"-c:a", "mp2", "-b:a", "192k"}, false, Damage::Truncate, 0.6, 1.0},
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, ReportsTheDamageAndReadsAroundIt) {
    const DamageCase& c = GetParam();
    TempDir dir;
    const int64_t n = SourceFrames(48000);
    const Source src = MakeSource(48000, n);
    const auto intact = Convert(dir, src, c.File, c.Args);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> bytes = ReadAll(intact);
    // Odd offsets, so that the damage does not start on a packet or frame boundary.
    const auto from = uint64_t(double(bytes.size()) * c.From) | 1;
    const auto to = c.Kind == Damage::Truncate ? bytes.size() : uint64_t(double(bytes.size()) * c.To) | 1;
    const auto damaged = dir / ("damaged-" + std::string(c.File));
    std::vector<uint8_t> out = bytes;
    if (c.Kind == Damage::Overwrite) {
        std::mt19937 random(7);
        for (uint64_t i = from; i < to; ++i) out[i] = uint8_t(random());
    } else if (c.Kind == Damage::Flip) {
        out[from] ^= 0x10;
    } else {
        out.erase(out.begin() + std::ptrdiff_t(from), out.begin() + std::ptrdiff_t(to));
    }
    WriteBytes(damaged, out);

    // Frames the damage may reach: its share of the file, widened by a margin for the uneven
    // spread of bytes over time (and, for a cut-out, the frames whose data is gone).
    const int64_t margin = n / 20;
    const auto damageFrom = int64_t(c.From * double(n)) - margin;
    const auto damageTo = c.Kind == Damage::Truncate ? INT64_MAX : int64_t(c.To * double(n)) + margin;

    ReadOnlyFd fd(damaged);
    Decoder d = Decoder::Open(fd.Get());
    ASSERT_EQ(d.Streams().size(), 1u);

    std::vector<double> left(2000), right(2000);
    std::optional<int64_t> lag;
    if (!c.Lossless) {
        const ReadResult r = d.ReadFrames(0, n / 8, 2000, left.data(), right.data());
        ASSERT_EQ(r.Status, ReadStatus::Ok) << r.Message;
        lag = FindLag(left, src.Left, n / 8, 1200).Lag;
    }

    constexpr int64_t Count = 2000;
    int notOk = 0, okAway = 0;
    CorrelationSums before, after;
    for (int i = 0; i < PassPoints; ++i) {
        const int64_t start = i * (n - Count) / (PassPoints - 1);
        const ReadResult r = d.ReadFrames(0, start, Count, left.data(), right.data());
        const bool away = start + Count <= damageFrom || start >= damageTo;
        const std::string where = "at " + std::to_string(start) + ": " + r.Message;
        ASSERT_NE(r.Status, ReadStatus::Error) << where;
        if (c.Lossless || c.Kind != Damage::Truncate) {
            EXPECT_NE(r.Status, ReadStatus::PastEnd) << where;
        }
        if (r.Status != ReadStatus::Ok) {
            ++notOk;
            EXPECT_LT(r.Frames, Count) << where;
            EXPECT_FALSE(away) << "damage reported away from the damaged bytes " << where;
        } else {
            EXPECT_EQ(r.Frames, Count) << where;
        }
        if (c.Lossless) {
            EXPECT_EQ(Mismatch(left, src.Left, start, r.Frames), "") << where;
            EXPECT_EQ(Mismatch(right, src.Right, start, r.Frames), "") << where;
        } else if (away && r.Status == ReadStatus::Ok) {
            ++okAway;
            (start < damageFrom ? before : after).Add(left, src.Left, start, *lag);
        }
    }
    EXPECT_GT(notOk, 0) << "no read reported the damage";
    if (!c.Lossless) {
        EXPECT_GT(okAway, PassPoints / 2);
        EXPECT_GT(before.Value(), 0.9);
        if (c.Kind != Damage::Truncate) {
            EXPECT_GT(after.Value(), 0.9) << "positions after the damage moved";
        }
    }

    // Read by seeking every time, from the end towards the start and then back and forth
    // (the verdict's order: every read lands after a seek, or a little ahead of the last): the
    // same holds, and a lossless read that delivers gives the source's samples.
    {
        Decoder seeking = Decoder::Open(fd.Get());
        seeking.KeepDecoded(false);
        std::vector<int64_t> starts;
        for (int i = PassPoints - 1; i >= 0; i -= 7) starts.push_back(i * (n - Count) / (PassPoints - 1));
        for (int64_t lo = 0, hi = n - Count, step = 0; hi - lo > 600; ++step) {
            const int64_t mid = lo + (hi - lo) / 2;
            starts.push_back(mid);
            (step % 3 == 1 ? hi : lo) = mid;
        }
        int seekNotOk = 0;
        for (const int64_t start : starts) {
            const ReadResult s = seeking.ReadFrames(0, start, Count, left.data(), right.data());
            const bool away = start + Count <= damageFrom || start >= damageTo;
            const std::string where = "seeking, at " + std::to_string(start) + ": " + s.Message;
            ASSERT_NE(s.Status, ReadStatus::Error) << where;
            if (s.Status != ReadStatus::Ok) {
                ++seekNotOk;
                EXPECT_FALSE(away) << "damage reported away from the damaged bytes " << where;
            }
            if (c.Lossless) {
                EXPECT_EQ(Mismatch(left, src.Left, start, s.Frames), "") << where;
                EXPECT_EQ(Mismatch(right, src.Right, start, s.Frames), "") << where;
            }
        }
        EXPECT_GT(seekNotOk, 0) << "no read by seeking reported the damage";
    }

    // A second pass starts again at the front and reads as before.
    const ReadResult r = d.ReadFrames(0, n / 10, Count, left.data(), right.data());
    ASSERT_EQ(r.Status, ReadStatus::Ok) << r.Message;
    if (c.Lossless) {
        EXPECT_EQ(Mismatch(left, src.Left, n / 10, Count), "");
    } else {
        EXPECT_GT(Correlation(left, src.Left, n / 10, *lag), 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Damaged, DamageTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<DamageCase>& p) {
                             return std::string(p.param.Name);
                         });

}  // namespace
}  // namespace monodar::test
