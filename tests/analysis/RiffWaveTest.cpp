// The one RIFF/WAVE chunk walker and fmt parser that every reader of WAV headers relies on: where
// each chunk header is found, where the walk ends, and which fmt fields a body of a given length
// yields.

#include "analysis/RiffWave.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// One chunk: its header saying `size`, then `bodyBytes` bytes of body, then a pad byte when
// `pad` (a file written right pads an odd body).
std::vector<uint8_t> Chunk(const char* id, uint32_t size, size_t bodyBytes, bool pad = false) {
    std::vector<uint8_t> c(id, id + 4);
    Put32(c, size);
    c.resize(c.size() + bodyBytes + (pad ? 1 : 0), 0x33);
    return c;
}
std::vector<uint8_t> Chunk(const char* id, uint32_t size) {
    return Chunk(id, size, size, size % 2 == 1);
}

std::vector<uint8_t> Riff(std::initializer_list<std::vector<uint8_t>> chunks) {
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    for (const std::vector<uint8_t>& c : chunks) body.insert(body.end(), c.begin(), c.end());
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F'};
    Put32(f, uint32_t(body.size()));  // the walk never reads it
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct Visit {
    std::string Id;
    uint64_t Offset;
    uint32_t Size;
    bool operator==(const Visit&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Visit& v) {
    return os << v.Id << "@" << v.Offset << "+" << v.Size;
}

struct WalkCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    uint64_t End;  // the walk's end; past Bytes.size(): only the file's first bytes are at hand
    std::vector<Visit> Visits;
    WalkEnd Ends;
    const char* StopAt = nullptr;  // the visitor stops at the first chunk of this id
    uint64_t MaxChunks = NoChunkLimit;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.Name;
}

const std::vector<WalkCase>& WalkCases() {
    static const std::vector<WalkCase> cases = [] {
        std::vector<WalkCase> c;
        auto add = [&c](const char* name, std::vector<uint8_t> bytes, std::vector<Visit> visits,
                        WalkEnd ends) {
            const uint64_t end = bytes.size();
            c.push_back({name, std::move(bytes), end, std::move(visits), ends});
        };
        add("PadByteAfterOddChunk", Riff({Chunk("LIST", 7), Chunk("fmt ", 16), Chunk("data", 8)}),
            {{"LIST", 12, 7}, {"fmt ", 28, 16}, {"data", 52, 8}}, WalkEnd::End);
        add("ChunkBeforeFmt", Riff({Chunk("JUNK", 28), Chunk("fmt ", 16), Chunk("data", 4)}),
            {{"JUNK", 12, 28}, {"fmt ", 48, 16}, {"data", 72, 4}}, WalkEnd::End);
        // The size as written reaches the visitor; the next header would lie past the end.
        add("DataSizePastEnd", Riff({Chunk("fmt ", 16), Chunk("data", 1000, 8)}),
            {{"fmt ", 12, 16}, {"data", 36, 1000}}, WalkEnd::End);
        add("SizeAllOnes", Riff({Chunk("JUNK", 0xFFFFFFFF, 0), Chunk("data", 8)}), {{"JUNK", 12, 0xFFFFFFFF}},
            WalkEnd::End);
        add("NoDataChunk", Riff({Chunk("fmt ", 16)}), {{"fmt ", 12, 16}}, WalkEnd::End);
        // Five bytes of a header after fmt: the whole file ends there, so no header is there.
        add("TruncatedHeaderAtFileEnd",
            Riff({Chunk("fmt ", 16), std::vector<uint8_t>{'d', 'a', 't', 'a', 8}}), {{"fmt ", 12, 16}},
            WalkEnd::End);
        // The same bytes as the first ones of a longer file: the header is not at hand.
        c.push_back({"TruncatedHeaderInLongerFile",
                     Riff({Chunk("fmt ", 16), std::vector<uint8_t>{'d', 'a', 't', 'a', 8}}),
                     1000,
                     {{"fmt ", 12, 16}},
                     WalkEnd::Unfetched});
        c.push_back({"StopAtData",
                     Riff({Chunk("fmt ", 16), Chunk("data", 4), Chunk("LIST", 4)}),
                     60,
                     {{"fmt ", 12, 16}, {"data", 36, 4}},
                     WalkEnd::Stopped,
                     "data"});
        c.push_back({"ChunkLimit",
                     Riff({Chunk("JUNK", 0), Chunk("JUNK", 0), Chunk("data", 4)}),
                     40,
                     {{"JUNK", 12, 0}, {"JUNK", 20, 0}},
                     WalkEnd::ChunkLimit,
                     nullptr,
                     2});
        return c;
    }();
    return cases;
}

class RiffWalkTest : public testing::TestWithParam<WalkCase> {};

// In memory (the classification and the length) and through the file (the frame reader and the
// mono copy): the same chunks, the same end.
TEST_P(RiffWalkTest, VisitsEachChunkHeaderOnce) {
    const WalkCase& c = GetParam();
    std::vector<Visit> seen;
    const auto visit = [&](const RiffChunk& chunk) {
        seen.push_back({std::string(chunk.Id, 4), chunk.Offset, chunk.Size});
        return c.StopAt && chunk.Is(c.StopAt) ? ChunkStep::Stop : ChunkStep::Next;
    };
    if (c.MaxChunks == NoChunkLimit) {
        EXPECT_EQ(WalkRiffChunks(c.Bytes, c.End, visit), c.Ends);
        EXPECT_EQ(seen, c.Visits);
    }
    if (c.End == c.Bytes.size()) {
        TempDir dir;
        WriteBytes(dir / "a.wav", c.Bytes);
        const InputFile file = InputFile::Open((dir / "a.wav").string());
        seen.clear();
        EXPECT_EQ(WalkRiffChunks(file, c.End, visit, c.MaxChunks), c.Ends);
        EXPECT_EQ(seen, c.Visits);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RiffWalkTest, testing::ValuesIn(WalkCases()),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(RiffWave, IsRiffWaveNeedsBothTagsInTwelveBytes) {
    const std::vector<uint8_t> wave = Riff({});
    EXPECT_TRUE(IsRiffWave(wave));
    EXPECT_FALSE(IsRiffWave(std::span<const uint8_t>(wave).first(11)));
    std::vector<uint8_t> rifx = wave;
    rifx[3] = 'X';
    EXPECT_FALSE(IsRiffWave(rifx));
    std::vector<uint8_t> avi = wave;
    std::memcpy(avi.data() + 8, "AVI ", 4);
    EXPECT_FALSE(IsRiffWave(avi));
}

// An extensible fmt body of `bytes` bytes holding sub-format `sub`, with the standard GUID tail
// or not.
std::vector<uint8_t> Extensible(size_t bytes, uint16_t sub, bool standardTail) {
    std::vector<uint8_t> b = {0xFE, 0xFF, 2,    0,    0x44, 0xAC, 0,    0,    0x10, 0xB1,
                              2,    0,    4,    0,    16,   0,    22,   0,    16,   0,
                              3,    0,    0,    0,    0,    0,    0x00, 0x00, 0x00, 0x00,
                              0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b[24] = uint8_t(sub), b[25] = uint8_t(sub >> 8);
    if (!standardTail) b[30] = 0x11;
    b.resize(bytes);
    return b;
}

struct FmtCase {
    const char* Name;
    std::vector<uint8_t> Body;
    bool Parsed;
    uint16_t Tag;
    std::optional<uint16_t> SubTag;
    bool StandardSubFormat;
};

TEST(RiffWave, FmtFieldsDependOnTheBodyLength) {
    const std::vector<uint8_t> pcm = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    const std::vector<FmtCase> cases = {
        {"Pcm", pcm, true, 1, std::nullopt, false},
        {"FifteenBytes", std::vector<uint8_t>(pcm.begin(), pcm.end() - 1), false, 0, std::nullopt, false},
        {"ExtensibleWithoutSubFormat", Extensible(25, 3, true), true, 0xFFFE, std::nullopt, false},
        {"ExtensibleSubFormatTagOnly", Extensible(26, 3, true), true, 0xFFFE, 3, false},
        {"ExtensibleStandard", Extensible(40, 3, true), true, 0xFFFE, 3, true},
        {"ExtensibleOtherGuid", Extensible(40, 1, false), true, 0xFFFE, 1, false},
        // A plain tag is read as it is, whatever follows it.
        {"PcmWithTail",
         [&] {
             std::vector<uint8_t> b = Extensible(40, 3, true);
             b[0] = 1, b[1] = 0;
             return b;
         }(),
         true, 1, std::nullopt, false},
    };
    for (const FmtCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<WaveFormat> fmt = ParseWaveFormat(c.Body);
        ASSERT_EQ(fmt.has_value(), c.Parsed);
        if (!fmt) continue;
        EXPECT_EQ(fmt->Tag, c.Tag);
        EXPECT_EQ(fmt->Channels, 2);
        EXPECT_EQ(fmt->SampleRate, 44100u);
        EXPECT_EQ(fmt->BlockAlign, 4);
        EXPECT_EQ(fmt->Bits, 16);
        EXPECT_EQ(fmt->SubTag, c.SubTag);
        EXPECT_EQ(fmt->StandardSubFormat, c.StandardSubFormat);
    }
}

}  // namespace
