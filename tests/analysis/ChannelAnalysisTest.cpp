// The channel analysis on generated recordings: hand-computed rows, frame alignment behind the
// common WAV headers, and agreement with an independent computation on random recordings.

#include "Oracle.h"
#include "TestFiles.h"
#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/Text.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

using Pairs = std::vector<std::pair<int16_t, int16_t>>;

// ---------------------------------------------------------------------------------------------
// Rounding, clamping, the description test and widening, each worked out by hand.
// File: 44-byte header, 56,000 words, so BlockWords is 100 (even) and the data starts at word 22:
// blocks start exactly at 100 * i. Two pairs per point. The peak 32767 at point 4 makes
// NormFactor exactly 1, so level = SumDiff / 180.

struct PointCase {
    int Point;
    Pairs Block;
    int32_t PointY;
    bool Description;
};

const PointCase kHandCases[] = {
    {4, {{32767, 32767}, {0, 0}}, 254, false},             // the peak; identical channels: level 0
    {5, {{0, 3105}, {0, 3105}}, 220, true},                // 6210 / 180 = 34.5 -> 34 (even): not stereo
    {6, {{0, 3195}, {0, 3195}}, 218, true},                // 35.5 -> 36
    {7, {{0, 3015}, {0, 3015}}, 220, true},                // 33.5 -> 34
    {8, {{3150, 0}, {3150, 0}}, 219, false},               // exactly 35: the first stereo level
    {9, {{-13590, 0}, {0, -13590}}, 103, false},           // 151 reaches the top row
    {10, {{-32767, 32767}, {32767, -32767}}, 103, false},  // R - L = +-65534, needs 32 bits
    {11, {{2, 3}, {2, 3}}, 254, false},                    // right 6 == 1.5 * left 4: not greater
    {12, {{2, 4}, {2, 3}}, 254, true},                     // 7 > 6
    {13, {{-4, -7}, {0, 0}}, 254, true},                   // magnitudes: 7 > 6
};

TEST(ChannelAnalysisExact, HandComputedRows) {
    TempDir dir;
    WordFile file(56'000, HeaderKind::Canonical44);
    for (const auto& c : kHandCases) file.PutPairs(100ull * uint64_t(c.Point), c.Block);
    file.Write(dir / "cases.wav");

    AnalysisRecord rec;
    ChannelAnalysis a(rec);
    ASSERT_EQ(a.OpenAndCheck((dir / "cases.wav").string()), CheckResult::Ready);
    ASSERT_EQ(a.BlockWords(), 100u);
    ASSERT_EQ(a.DataStartWord(), 22);
    a.PeakScan(2, {});
    EXPECT_EQ(a.Peak(), 32767u);
    EXPECT_EQ(a.NormFactor(), 1.0);
    a.PointMeasures(2, a.NormFactor());
    a.StereoFlags();
    a.Widening();

    std::vector<int32_t> wantY(PointCount + 1, 254);
    std::vector<bool> wantDescription(PointCount + 1, false);
    for (const auto& c : kHandCases) {
        wantY[size_t(c.Point)] = c.PointY;
        wantDescription[size_t(c.Point)] = c.Description;
    }
    for (int i = 1; i <= PointCount; ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        EXPECT_EQ(rec.PointY[size_t(i)], wantY[size_t(i)]);
        EXPECT_EQ(rec.PointDescription[size_t(i)], wantDescription[size_t(i)]);
        EXPECT_EQ(rec.PointStereo[size_t(i)], i == 6 || i == 8 || i == 9 || i == 10);
        // Stereo points 6..10 widen to 3..13; 1..3 and 557..559 stay untouched.
        if (i >= 4 && i <= 556) {
            EXPECT_EQ(rec.PointStereoNear[size_t(i)], i <= 13);
        } else {
            EXPECT_FALSE(rec.PointStereoNear[size_t(i)]);
        }
    }
}

// The level is computed from the factor as stored (a double), not from the exact quotient. With
// one pair per point these levels are exactly halfway for the true 32767 / Peak; the double
// factor lies just below (1085) or just above (1963) it, which decides the rounding.
TEST(ChannelAnalysisExact, LevelUsesTheStoredDoubleFactor) {
    struct Case {
        int16_t Peak;
        int16_t Right;  // SumDiff with a silent left channel
        int32_t PointY;
    };
    const Case cases[] = {
        {1085, 225, 179},  // 225 * 32767 / 1085 / 90 = 75.5; the double gives 75.49999...: 75
        {1963, 585, 145},  // 585 * 32767 / 1963 / 90 = 108.5; the double gives 108.50000...1: 109
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Peak);
        WordFile file(56'000, HeaderKind::Canonical44);
        file.PutPairs(100 * 4, {{c.Peak, c.Peak}});
        file.PutPairs(100 * 5, {{0, c.Right}});
        file.Write(dir / "f.wav");
        AnalysisRecord rec;
        const AnalysisOutcome out = AnalyseFile((dir / "f.wav").string(), 1, rec);
        EXPECT_EQ(out.NormFactor, double(32767.0L / c.Peak));
        EXPECT_EQ(rec.PointY[5], c.PointY);
    }
}

// The peak and the factor: only points 4..556 are scanned; -32768 counts as 32768.
struct PeakCase {
    const char* Name;
    std::vector<std::pair<int, int16_t>> Samples;  // (point, left sample at the block start)
    uint32_t Peak;
    double NormFactor;
    const char* FactorText;
};
void PrintTo(const PeakCase& c, std::ostream* os) {
    *os << c.Name;
}

const PeakCase kPeakCases[] = {
    {"604", {{300, 604}}, 604, 54.25, "54.3"},
    {"minus32768", {{200, -32768}, {201, 32767}}, 32768, 0.999969482421875, "1.0"},
    {"one", {{4, -1}}, 1, 32767.0, "32767.0"},
    {"edgesIgnored", {{3, 30000}, {557, -30000}, {556, 604}, {1, 9999}, {559, 9999}}, 604, 54.25, "54.3"},
};

class PeakTest : public testing::TestWithParam<PeakCase> {};

TEST_P(PeakTest, PeakFactorAndText) {
    const PeakCase& c = GetParam();
    TempDir dir;
    WordFile file(56'000, HeaderKind::Canonical44);
    for (auto [point, sample] : c.Samples) file[100ull * uint64_t(point)] = sample;
    file.Write(dir / "peak.wav");
    AnalysisRecord rec;
    const AnalysisOutcome out = AnalyseFile((dir / "peak.wav").string(), 50, rec);
    EXPECT_EQ(out.Result, CheckResult::Ready);
    EXPECT_TRUE(out.PeakScanned);
    EXPECT_EQ(out.Peak, c.Peak);
    EXPECT_EQ(out.NormFactor, c.NormFactor);
    EXPECT_EQ(FactorText(out.NormFactor), c.FactorText);
}

INSTANTIATE_TEST_SUITE_P(Table, PeakTest, testing::ValuesIn(kPeakCases),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// Frame alignment. Recordings are made of 280 * BlockWords frames, so BlockWords is exactly as
// chosen whatever the header. Behind every header the blocks must pair a left with its right.

struct AlignCase {
    const char* Name;
    HeaderKind Header;
    uint32_t ListPayload;
    uint32_t BlockWords;
    int64_t DataStartWord;
};
void PrintTo(const AlignCase& c, std::ostream* os) {
    *os << c.Name;
}

const AlignCase kAlignCases[] = {
    {"h44_odd", HeaderKind::Canonical44, 27, 101, 22}, {"h44_even", HeaderKind::Canonical44, 27, 100, 22},
    {"h46_odd", HeaderKind::Extended46, 27, 101, 23},  {"h46_even", HeaderKind::Extended46, 27, 100, 23},
    {"list_odd", HeaderKind::WithList, 27, 103, 40},   {"list29_even", HeaderKind::WithList, 29, 102, 41},
};

class AlignmentTest : public testing::TestWithParam<AlignCase> {
protected:
    std::string Make(const FrameFn& frame) {
        WavSpec spec;
        spec.Header = GetParam().Header;
        spec.ListPayload = GetParam().ListPayload;
        const auto path = dir_ / "rec.wav";
        WriteWav(path, spec, 280ull * GetParam().BlockWords, frame);
        return path.string();
    }
    TempDir dir_;
};

TEST_P(AlignmentTest, BlocksStartOnLeftSamples) {
    std::mt19937 rng(7);
    const std::string path = Make([&](uint64_t) { return std::pair<int16_t, int16_t>(int16_t(rng()), 0); });
    AnalysisRecord rec;
    ChannelAnalysis a(rec);
    ASSERT_EQ(a.OpenAndCheck(path), CheckResult::Ready);
    EXPECT_EQ(a.BlockWords(), GetParam().BlockWords);
    EXPECT_EQ(a.DataStartWord(), GetParam().DataStartWord);
    for (int i = 1; i <= PointCount; ++i) {
        const uint64_t plain = uint64_t(GetParam().BlockWords) * uint64_t(i);
        const uint64_t start = a.BlockStart(i);
        EXPECT_TRUE(start == plain || start + 1 == plain) << "point " << i;
        EXPECT_EQ((start - uint64_t(GetParam().DataStartWord)) % 2, 0u) << "point " << i;
    }
}

TEST_P(AlignmentTest, RightLouderIsDescriptionAtEveryPoint) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> quiet(-50, 50), loud(-10000, 10000);
    const std::string path =
        Make([&](uint64_t) { return std::pair<int16_t, int16_t>(int16_t(quiet(rng)), int16_t(loud(rng))); });
    for (uint32_t count : {7u, 50u}) {
        AnalysisRecord rec;
        AnalyseFile(path, count, rec);
        for (int i = 1; i <= PointCount; ++i)
            EXPECT_TRUE(rec.PointDescription[size_t(i)]) << "count " << count << " point " << i;
    }
}

TEST_P(AlignmentTest, DualMonoNoiseIsMonoAtEveryPoint) {
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> noise(-20000, 20000);
    const std::string path = Make([&](uint64_t) {
        const auto v = int16_t(noise(rng));
        return std::pair<int16_t, int16_t>(v, v);
    });
    AnalysisRecord rec;
    AnalyseFile(path, 50, rec);
    for (int i = 1; i <= PointCount; ++i) {
        EXPECT_EQ(rec.PointY[size_t(i)], 254) << "point " << i;
        EXPECT_FALSE(rec.PointStereo[size_t(i)]) << "point " << i;
        EXPECT_FALSE(rec.PointDescription[size_t(i)]) << "point " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, AlignmentTest, testing::ValuesIn(kAlignCases),
                         [](const auto& row) { return std::string(row.param.Name); });

// Without a RIFF/WAVE header nothing is shifted: with BlockWords odd the odd points start on a
// right sample and see the channels swapped.
TEST(Alignment, RawFileKeepsPlainBlockStarts) {
    TempDir dir;
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> quiet(-50, 50), loud(-10000, 10000);
    WavSpec spec;
    spec.Header = HeaderKind::None;
    WriteWav(dir / "raw.bin", spec, 280 * 101, [&](uint64_t f) {
        // Frame 5's right sample is header word 11: keep it away from 1 (mono).
        return std::pair<int16_t, int16_t>(int16_t(quiet(rng)), f == 5 ? int16_t(5000) : int16_t(loud(rng)));
    });
    AnalysisRecord rec;
    ChannelAnalysis a(rec);
    ASSERT_EQ(a.OpenAndCheck((dir / "raw.bin").string()), CheckResult::Ready);
    EXPECT_EQ(a.DataStartWord(), -1);
    a.PeakScan(50, {});
    a.PointMeasures(50, a.NormFactor());
    for (int i = 1; i <= PointCount; ++i) {
        EXPECT_EQ(a.BlockStart(i), 101ull * uint64_t(i));
        EXPECT_EQ(rec.PointDescription[size_t(i)], i % 2 == 0) << "point " << i;
    }
}

// Where the walk over the chunk headers finds the samples, on hand-made headers.
std::vector<uint8_t> Riff(const char* form, const std::vector<std::pair<std::string, uint32_t>>& chunks,
                          size_t padTo) {
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(form[k]));
    for (const auto& [id, size] : chunks) {
        for (char ch : id) b.push_back(uint8_t(ch));
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(size >> (8 * k)));
        if (id != "data" && size < 100000) b.resize(b.size() + size + (size & 1), 0);
    }
    if (b.size() < padTo) b.resize(padTo, 0);
    b[22] = 2;  // channel field: stereo
    b[23] = 0;
    return b;
}

std::vector<std::pair<std::string, uint32_t>> Junk(int n) {
    std::vector<std::pair<std::string, uint32_t>> c(size_t(n), {"JUNK", 0});
    c.push_back({"data", 1000});
    return c;
}

struct ChunkCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    int64_t DataStartWord;
};

TEST(Alignment, ChunkWalk) {
    const ChunkCase cases[] = {
        {"fmt_then_data", Riff("WAVE", {{"fmt ", 16}, {"data", 1000}}, 2000), 22},
        {"odd_chunk_padded", Riff("WAVE", {{"fmt ", 16}, {"odd ", 5}, {"data", 1000}}, 2000), 29},
        {"not_wave", Riff("AVI ", {{"fmt ", 16}, {"data", 1000}}, 2000), -1},
        {"63_chunks_then_data", Riff("WAVE", Junk(63), 2000), (12 + 63 * 8 + 8) / 2},
        {"64_chunks_then_data", Riff("WAVE", Junk(64), 2000), (12 + 64 * 8 + 8) / 2},
        // Every header in the first MiB is walked, whatever their number.
        {"130000_chunks_then_data", Riff("WAVE", Junk(130000), 2000), (12 + 130000 * 8 + 8) / 2},
        {"data_beyond_the_first_MiB", Riff("WAVE", Junk(131100), 2000), -1},
        {"huge_chunk_runs_past_end", Riff("WAVE", {{"fmt ", 16}, {"big ", 0xfffffff0u}, {"data", 8}}, 2000),
         -1},
        {"data_header_cut_off", Riff("WAVE", {{"JUNK", 100}}, 124), -1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> bytes = c.Bytes;
        if (std::string(c.Name) == "data_header_cut_off") {  // "data" tag, then the file ends
            bytes.resize(120);
            bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
        }
        WriteBytes(dir / "h.wav", bytes);
        AnalysisRecord rec;
        ChannelAnalysis a(rec);
        ASSERT_EQ(a.OpenAndCheck((dir / "h.wav").string()), CheckResult::Ready);
        EXPECT_EQ(a.DataStartWord(), c.DataStartWord);
    }
}

// ---------------------------------------------------------------------------------------------
// Agreement with the independent computation on random recordings, for the counts that matter.

struct Recording {
    const char* Name;
    HeaderKind Header;
    uint64_t Frames;
    int Kind;  // 0 independent noise, 1 dual mono, 2 mixed stretches, 3 very quiet, 4 clipped
};
void PrintTo(const Recording& c, std::ostream* os) {
    *os << c.Name;
}

const Recording kRecordings[] = {
    {"noise44_odd", HeaderKind::Canonical44, 280 * 123 + 37, 0},
    {"dualmono46_odd", HeaderKind::Extended46, 280 * 97 + 5, 1},
    {"mixed_list", HeaderKind::WithList, 280 * 211 + 100, 2},
    {"quiet_raw", HeaderKind::None, 280 * 150 + 3, 3},
    {"clipped44_even", HeaderKind::Canonical44, 280 * 120, 4},
    {"mixed46_long", HeaderKind::Extended46, 280 * 4101 + 77, 2},  // long enough for 2000 pairs
};

std::pair<int16_t, int16_t> Frame(int kind, uint64_t f, uint64_t frames, std::mt19937& rng) {
    std::uniform_int_distribution<int> full(-32768, 32767), mid(-3000, 3000), tiny(-3, 3);
    switch (kind) {
        case 0:
            return {int16_t(mid(rng)), int16_t(mid(rng))};
        case 1: {
            // Nearly mono: a mean difference of about 290 against a peak near 3600 puts the levels
            // around the stereo threshold (35).
            std::uniform_int_distribution<int> small(-580, 580);
            const auto v = int16_t(mid(rng));
            return {v, int16_t(v + small(rng))};
        }
        case 2: {
            const uint64_t third = frames / 3;
            const auto v = int16_t(mid(rng));
            if (f < third) return {v, int16_t(mid(rng))};
            if (f < 2 * third) return {v, v};
            return {int16_t(tiny(rng)), int16_t(v)};
        }
        case 3:
            return {int16_t(tiny(rng)), int16_t(tiny(rng))};
        default:
            return {int16_t(full(rng)), int16_t(f % 1000 == 0 ? -32768 : full(rng))};
    }
}

class OracleTest : public testing::TestWithParam<Recording> {};

TEST_P(OracleTest, AgreesForEveryCount) {
    const Recording& r = GetParam();
    TempDir dir;
    std::mt19937 rng(uint32_t(r.Frames));
    WavSpec spec;
    spec.Header = r.Header;
    const auto path = dir / "rec.wav";
    WriteWav(path, spec, r.Frames, [&](uint64_t f) {
        auto fr = Frame(r.Kind, f, r.Frames, rng);
        if (r.Header == HeaderKind::None && f == 5) fr.second = 2;  // header word 11 must not be 1
        return fr;
    });
    const auto bytes = ReadAll(path);

    for (uint32_t count : {0u, 1u, 7u, 50u, 2000u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const OracleResult want = OracleAnalyse(bytes, count);
        AnalysisRecord rec;
        AnalysisOutcome out;
        OracleEnd got = OracleEnd::Done;
        try {
            AnalyseFile(path.string(), count, rec, out);
            if (out.Result == CheckResult::Mono) got = OracleEnd::Mono;
            if (out.Result == CheckResult::TooBig) got = OracleEnd::TooBig;
        } catch (const InOutError& e) {
            EXPECT_EQ(e.Code(), IoReadPastEnd);
            got = OracleEnd::ReadPastEnd;
        } catch (const ZeroDivideError&) {
            got = OracleEnd::ZeroDivide;
        }
        ASSERT_EQ(int(got), int(want.End));
        if (got != OracleEnd::Done) continue;
        EXPECT_EQ(out.Peak, want.Peak);
        EXPECT_EQ(out.NormFactor, want.NormFactor);
        int stereo = 0, description = 0;
        for (size_t i = 1; i <= 559; ++i) {
            ASSERT_EQ(rec.PointY[i], want.PointY[i]) << "point " << i;
            ASSERT_EQ(rec.PointStereo[i], want.Stereo[i]) << "point " << i;
            ASSERT_EQ(rec.PointDescription[i], want.Description[i]) << "point " << i;
            if (i >= 4 && i <= 556) {
                ASSERT_EQ(rec.PointStereoNear[i], want.StereoNear[i]) << "point " << i;
            }
            stereo += rec.PointStereo[i];
            description += rec.PointDescription[i];
        }
        RecordProperty(std::string("stereo_") + std::to_string(count), stereo);
        RecordProperty(std::string("description_") + std::to_string(count), description);
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, OracleTest, testing::ValuesIn(kRecordings),
                         [](const auto& row) { return std::string(row.param.Name); });

// The oracle must itself tell the verdicts apart, or agreeing with it proves little.
TEST(OracleSelfCheck, MixedRecordingShowsAllThreeVerdicts) {
    std::mt19937 rng(5);
    WavSpec spec;
    TempDir dir;
    const uint64_t frames = 280 * 211 + 100;
    WriteWav(dir / "m.wav", spec, frames, [&](uint64_t f) { return Frame(2, f, frames, rng); });
    const OracleResult r = OracleAnalyse(dir / "m.wav", 50);
    ASSERT_EQ(int(r.End), int(OracleEnd::Done));
    int stereo = 0, mono = 0, description = 0;
    for (size_t i = 1; i <= 559; ++i) {
        stereo += r.Stereo[i];
        mono += !r.Stereo[i] && !r.Description[i];
        description += r.Description[i];
    }
    EXPECT_GT(stereo, 150);
    EXPECT_GT(mono, 150);
    EXPECT_GT(description, 150);
}

// ---------------------------------------------------------------------------------------------
// Step order and progress report.

TEST(ChannelAnalysisSteps, ProgressReportsPoints4To556InOrder) {
    TempDir dir;
    WordFile file(56'000, HeaderKind::Canonical44);
    file[100 * 300] = 1000;
    file.Write(dir / "p.wav");
    std::vector<int> seen;
    AnalysisRecord rec;
    AnalyseFile((dir / "p.wav").string(), 50, rec, [&](int i) { seen.push_back(i); });
    ASSERT_EQ(seen.size(), 553u);
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], int(k) + 4);
}

TEST(ChannelAnalysisSteps, HeaderChannelFieldDecidesMono) {
    struct Case {
        uint16_t Channels;
        CheckResult Result;
    };
    const Case cases[] = {{1, CheckResult::Mono},
                          {2, CheckResult::Ready},
                          {0, CheckResult::Ready},
                          {0xffff, CheckResult::Ready}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Channels);
        WavSpec spec;
        spec.Channels = c.Channels;  // the data stay stereo whatever the header says
        std::mt19937 rng(3);
        WriteWav(dir / "c.wav", spec, 280 * 100,
                 [&](uint64_t) { return std::pair<int16_t, int16_t>(int16_t(rng()), int16_t(rng())); });
        AnalysisRecord rec;
        rec.FileIsMono = c.Result != CheckResult::Mono;  // must be overwritten
        std::vector<int> seen;
        const AnalysisOutcome out =
            AnalyseFile((dir / "c.wav").string(), 50, rec, [&](int i) { seen.push_back(i); });
        EXPECT_EQ(out.Result, c.Result);
        EXPECT_EQ(rec.FileIsMono, c.Result == CheckResult::Mono);
        EXPECT_EQ(seen.empty(), c.Result == CheckResult::Mono);
        EXPECT_FALSE(rec.AnalysisDone);
    }
}

}  // namespace
