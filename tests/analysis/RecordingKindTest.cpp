// Which path a file takes, from its first bytes: the raw 16-bit words for 16-bit PCM WAV and for
// broken or missing headers, decoding for every header that names another format or layout.

#include "analysis/RecordingKind.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace monodar;
using namespace monodar::test;
using namespace std::literals;

namespace {

// A canonical WAV header with the fmt fields changed.
std::vector<uint8_t> Wave(uint16_t formatTag, uint16_t channels, uint16_t bits, uint32_t rate = 44100) {
    // The fields are patched in place, low byte first: tag at 20, channels at 22, rate at 24,
    // sample width at 34. The other header bytes keep the default spec's values, so a row varies
    // only what it names.
    std::vector<uint8_t> h = WavHeader(WavSpec{}, 4000);
    h[20] = uint8_t(formatTag), h[21] = uint8_t(formatTag >> 8);
    h[22] = uint8_t(channels), h[23] = uint8_t(channels >> 8);
    for (int k = 0; k < 4; ++k) h[size_t(24 + k)] = uint8_t(rate >> (8 * k));
    h[34] = uint8_t(bits), h[35] = uint8_t(bits >> 8);
    // The body filler is not zero, and the size matches the default of the other two helpers.
    h.resize(512, 0x11);
    return h;
}

// `prefix` must not be longer than `size`; nothing checks it. The list holds ints so that
// character and hex constants can be mixed in one call.
std::vector<uint8_t> Bytes(std::initializer_list<int> prefix, size_t size = 512) {
    std::vector<uint8_t> b(size, 0x5A);
    size_t k = 0;
    for (const int v : prefix) b[k++] = uint8_t(v);
    return b;
}

// `prefix` may hold NUL bytes: pass it as a string_view literal ("..."sv).
std::vector<uint8_t> Text(std::string_view prefix, size_t size = 512) {
    std::vector<uint8_t> b(size, 0x20);
    // The same precondition as for Bytes: the copy is not bounded by `size`.
    std::memcpy(b.data(), prefix.data(), prefix.size());
    return b;
}

}  // namespace

TEST(RecordingKind, HeaderDecidesThePath) {
    std::vector<uint8_t> ts(600, 0xFF), m2ts(600, 0xFF), tsOnePacket = Bytes({0x47}, 150);
    // Sync bytes one 188-byte packet apart, three of them within the 600 bytes.
    ts[0] = ts[188] = ts[376] = 0x47;
    // Here each packet has four bytes in front and takes 192: 4, then 4 + 192 = 196. The 150 bytes
    // of tsOnePacket have no room for a second sync, so that row expects None.
    m2ts[4] = m2ts[196] = 0x47;
    std::vector<uint8_t> listFirst = WavHeader({HeaderKind::WithList, 2, 48000, 27}, 4000);
    std::vector<uint8_t> fmtCutOff = Wave(1, 2, 24);
    // Thirty bytes stop before the width at offset 34. The width was 24, which would mean
    // decoding, so the RawWords this row expects shows that a missing field is not taken from
    // elsewhere.
    fmtCutOff.resize(30);  // the fmt chunk ends before its width
    std::vector<uint8_t> w64 =
        Bytes({'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00});
    struct Row {
        const char* Name;
        std::vector<uint8_t> Head;
        HeaderFamily Family;
        const char* Kind;
    };
    // A WAVE header with zero or missing fields stays with the raw words, while unknown content
    // gets None. The mp4 literal is split after \x20 because the f of "ftyp" would otherwise be
    // read as another hex digit. The bad-bitrate row differs from mp3Frame only in its third byte,
    // whose upper four bits are all ones.
    const Row rows[] = {
        {"pcm16Stereo", Wave(1, 2, 16), HeaderFamily::RawWords, "wav"},
        {"pcm16Mono", Wave(1, 1, 16), HeaderFamily::RawWords, "wav"},
        {"pcm16ListChunk", listFirst, HeaderFamily::RawWords, "wav"},
        {"channelsZero", Wave(1, 0, 16), HeaderFamily::RawWords, "wav"},
        {"widthZero", Wave(1, 2, 0), HeaderFamily::RawWords, "wav"},
        {"fmtCutOff", fmtCutOff, HeaderFamily::RawWords, "wav"},
        {"pcm24", Wave(1, 2, 24), HeaderFamily::Decoded, "wav"},
        {"pcm8", Wave(1, 2, 8), HeaderFamily::Decoded, "wav"},
        {"float32", Wave(3, 2, 32), HeaderFamily::Decoded, "wav"},
        {"extensible", Wave(0xFFFE, 2, 16), HeaderFamily::Decoded, "wav"},
        {"sixChannels", Wave(1, 6, 16), HeaderFamily::Decoded, "wav"},
        {"rf64", Text("RF64\xff\xff\xff\xffWAVEds64"sv), HeaderFamily::Decoded, "rf64"},
        {"w64", w64, HeaderFamily::Decoded, "w64"},
        {"aiff", Text("FORM\0\0\0\0AIFF"sv), HeaderFamily::Decoded, "aiff"},
        {"flac", Text("fLaC"sv), HeaderFamily::Decoded, "flac"},
        {"ogg", Text("OggS"sv), HeaderFamily::Decoded, "ogg"},
        {"id3", Text("ID3\x04"sv), HeaderFamily::Decoded, "mp3"},
        {"mp4",
         Text("\0\0\0\x20"
              "ftypM4A "sv),
         HeaderFamily::Decoded, "mp4"},
        {"matroska", Bytes({0x1A, 0x45, 0xDF, 0xA3}), HeaderFamily::Decoded, "matroska"},
        {"mpegts", ts, HeaderFamily::Decoded, "mpegts"},
        {"m2ts", m2ts, HeaderFamily::Decoded, "mpegts"},
        {"ac3", Bytes({0x0B, 0x77, 0x12, 0x34}), HeaderFamily::Decoded, "ac3"},
        {"mp3Frame", Bytes({0xFF, 0xFB, 0x90, 0x64}), HeaderFamily::Decoded, "mpeg-audio"},
        {"mp2Frame", Bytes({0xFF, 0xFD, 0xA4, 0x04}), HeaderFamily::Decoded, "mpeg-audio"},
        {"adts", Bytes({0xFF, 0xF1, 0x50, 0x80}), HeaderFamily::Decoded, "mpeg-audio"},
        {"syncWithBadBitrate", Bytes({0xFF, 0xFB, 0xF0, 0x64}), HeaderFamily::None, "none"},
        {"text", Text("hello world, this is no recording\n"sv), HeaderFamily::None, "none"},
        {"lone0x47", tsOnePacket, HeaderFamily::None, "none"},
        {"riffNotWave", Text("RIFF\0\0\0\0AVI LIST"sv), HeaderFamily::None, "none"},
        {"empty", {}, HeaderFamily::None, "none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const RecordingHeader kind = ClassifyHeader(row.Head);
        EXPECT_EQ(kind.Family, row.Family);
        EXPECT_EQ(kind.Name, row.Kind);
    }
}

TEST(RecordingKind, ExtensionsAndDialogFilter) {
    // Case is ignored, a dot in the directory does not count, and a name that is nothing but the
    // extension passes.
    for (const char* name : {"a.wav", "A.WAV", "dir.x/b.Wav", ".wav", "tv.ts", "x.FLAC", "a.m4a", "b.mka"})
        EXPECT_TRUE(HasRecordingExtension(name)) << name;
    // "a.wave" and "a.tsx" begin with a known extension, so a prefix match would wrongly accept
    // them.
    for (const char* name : {"a.wave", "wav", "a.wav.txt", "a_wav", "", "notes.txt", "a.tsx"})
        EXPECT_FALSE(HasRecordingExtension(name)) << name;
    const std::string filter = OpenDialogFilter();
    EXPECT_EQ(filter.substr(0, filter.find(";;")), "stereo WAV (*.wav)");
    // The 34 characters end with the space after "*.wav", so this also pins .wav as the first
    // pattern of the second entry.
    EXPECT_EQ(filter.substr(filter.find(";;") + 2, 34), "audio and video recordings (*.wav ");
    // The spaces on both sides keep a longer extension from matching.
    EXPECT_NE(filter.find(" *.ts "), std::string::npos);
    EXPECT_EQ(filter.back(), ')');
}
