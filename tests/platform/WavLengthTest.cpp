// monodar-cli takes a 16-bit PCM WAV's length from its header, the player from libsndfile: the two
// must agree, on ordinary files and on the odd headers people's files have.

#include "analysis/InputFile.h"
#include "analysis/WavLength.h"
#include "common/WavWriter.h"
#include "platform/RecordingLength.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first: Put(b, 0x1234, 2) adds 0x34, then 0x12.
// Keep n at 4 or less, since shifting a 32-bit value by 32 is undefined.
void Put(Bytes& b, uint32_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
void Tag(Bytes& b, const char* t) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(t[k]));
}

// A claim replaces only the size field; the bytes written, and the padding, still follow the real
// body.
Bytes Chunk(const char* tag, const Bytes& body, std::optional<uint32_t> claim = {}) {
    Bytes b;
    Tag(b, tag);
    Put(b, claim.value_or(uint32_t(body.size())), 4);
    for (const uint8_t v : body) b.push_back(v);
    // RIFF chunks start on even offsets, and the pad byte is not counted in the size: a 7-byte
    // body claims 7 but takes 8.
    if (body.size() % 2) b.push_back(0);
    return b;
}

// The body is 16 bytes plus extra zeros, so an extra of 2 gives an 18-byte chunk body and 22 gives
// 38.
Bytes Fmt(uint16_t channels = 2, uint32_t rate = 44100, uint16_t bits = 16, size_t extra = 0) {
    Bytes f;
    Put(f, 1, 2);
    Put(f, channels, 2);
    Put(f, rate, 4);
    Put(f, rate * channels * bits / 8, 4);
    // Only the low 16 bits are kept: 32768 channels of 16 bits make 65536, which is stored as 0.
    Put(f, uint32_t(channels * bits / 8), 2);
    Put(f, bits, 2);
    f.resize(f.size() + extra, 0);
    return Chunk("fmt ", f);
}

// Unlike Chunk, this adds no pad byte, so 40001 bytes of samples leave the file at an odd length.
Bytes Data(size_t bytes, std::optional<uint32_t> claim = {}) {
    Bytes d(bytes);
    for (size_t k = 0; k < bytes; ++k) d[k] = uint8_t(k * 7 + 3);
    Bytes b;
    Tag(b, "data");
    Put(b, claim.value_or(uint32_t(bytes)), 4);
    for (const uint8_t v : d) b.push_back(v);
    return b;
}

// The RIFF size counts "WAVE" and the chunks as really built, whatever a data chunk claims: the
// canonical row gets 4 + 24 + 40008 = 40036.
Bytes Riff(const std::vector<Bytes>& chunks) {
    Bytes body;
    Tag(body, "WAVE");
    for (const Bytes& c : chunks)
        for (const uint8_t v : c) body.push_back(v);
    Bytes b;
    Tag(b, "RIFF");
    Put(b, uint32_t(body.size()), 4);
    for (const uint8_t v : body) b.push_back(v);
    return b;
}

}  // namespace

TEST(WavLength, HeaderAgreesWithLibsndfile) {
    const Bytes info = {'I', 'N', 'F', 'O', 'a', 'b', 'c'};
    struct Row {
        const char* Name;
        Bytes File;
    };
    const std::vector<Row> rows = {
        {"canonical", Riff({Fmt(), Data(40000)})},
        {"mono", Riff({Fmt(1), Data(40000)})},
        {"fmtWithCbSize", Riff({Fmt(2, 44100, 16, 2), Data(40000)})},
        {"fmtLonger", Riff({Fmt(2, 44100, 16, 22), Data(40000)})},
        {"junkFirst", Riff({Chunk("JUNK", Bytes(28)), Fmt(), Data(40000)})},
        {"bext", Riff({Chunk("bext", Bytes(602)), Fmt(), Data(40000)})},
        {"bextPastFirstRead", Riff({Chunk("bext", Bytes(6000)), Fmt(), Data(40000)})},
        {"oddInfoList", Riff({Fmt(), Chunk("LIST", info), Data(40000)})},
        {"fact", Riff({Fmt(), Chunk("fact", Bytes(4)), Data(40000)})},
        {"dataClaimsMore", Riff({Fmt(), Data(40000, 80000)})},
        {"dataClaimsAll", Riff({Fmt(), Data(40000, 0xffffffffu)})},
        {"dataClaimsNothing", Riff({Fmt(), Data(40000, 0)})},
        {"oddDataSize", Riff({Fmt(), Data(40001)})},
        {"chunkAfterData",
         [&] {
             // The list is appended after Riff has fixed its size, so these 16 bytes lie beyond
             // the end that the RIFF header states.
             Bytes b = Riff({Fmt(), Data(40000)});
             const Bytes list = Chunk("LIST", info);
             for (const uint8_t v : list) b.push_back(v);
             return b;
         }()},
        {"rate8000", Riff({Fmt(2, 8000), Data(80000)})},
        {"channelsZero", Riff({Fmt(0), Data(40000)})},
        // 65536 bytes a frame, more than a 16-bit block align holds: once a division by 0.
        {"channels32768", Riff({Fmt(32768), Data(140000)})},
        {"rateZero", Riff({Fmt(2, 0), Data(40000)})},
        {"noFmt", Riff({Data(40000)})},
        {"dataBeforeFmt", Riff({Data(40000), Fmt()})},
        {"noHeader", Bytes(40000, 0x11)},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto path = dir / (std::string(row.Name) + ".wav");
        WriteBytes(path, row.File);
        const InputFile file = InputFile::Open(path.string());
        // No expected length is given: a row passes when both sides return equal results, even for
        // a malformed header. EXPECT rather than ASSERT lets the later rows run after a mismatch.
        EXPECT_EQ(RawWavLengthMs(file), RecordingLengthMs(path.string()));
    }
}
