// The PCM WAV frame reader: every sample coding it takes reads back on the 16-bit scale, the
// front pair of a many-channel file, one-channel files on both sides, chunks before the data,
// data sizes that lie, reads at the end, refused formats, and the byte count.

#include "SignalKit.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/PcmWavFrameReader.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

// Left a sweep over the whole 16-bit range, right a tone with fractions of a step, so that a
// reader mixing up channels, bytes or scale is caught.
Scene CodingScene() {
    const double rate = 48000;
    return Scene(rate, {{0.05, Chirp(20, 20000, 0.05, 32767, rate), Tone(997, 1234.567, rate)}});
}

struct CodingCase {
    const char* Name;
    WavLayout Layout;
    uint16_t Bits;
    WavSampleFormat Format;
    double Step;  // resolution of the coding on the 16-bit scale
};
void PrintTo(const CodingCase& c, std::ostream* os) {
    *os << c.Name;
}

const CodingCase kCodings[] = {
    {"int16", {SampleCoding::Int16, 2, false}, 16, WavSampleFormat::Int, 1.0},
    {"int8", {SampleCoding::Int8, 2, false}, 8, WavSampleFormat::Int, 256.0},
    {"int24", {SampleCoding::Int24, 2, false}, 24, WavSampleFormat::Int, 1.0 / 256},
    {"int32", {SampleCoding::Int32, 2, false}, 32, WavSampleFormat::Int, 1.0 / 65536},
    {"float32", {SampleCoding::Float32, 2, false}, 32, WavSampleFormat::Float, 0.01},
    {"float64", {SampleCoding::Float64, 2, false}, 64, WavSampleFormat::Float, 1e-9},
    {"int16_extensible", {SampleCoding::Int16, 2, true}, 16, WavSampleFormat::Int, 1.0},
    {"int24_extensible", {SampleCoding::Int24, 2, true}, 24, WavSampleFormat::Int, 1.0 / 256},
    {"float32_extensible", {SampleCoding::Float32, 2, true}, 32, WavSampleFormat::Float, 0.01},
    {"int16_6channels", {SampleCoding::Int16, 6, true}, 16, WavSampleFormat::Int, 1.0},
    {"int24_4channels", {SampleCoding::Int24, 4, false}, 24, WavSampleFormat::Int, 1.0 / 256},
};

class CodingTest : public testing::TestWithParam<CodingCase> {};

TEST_P(CodingTest, ReadsTheFrontPairOnThe16BitScale) {
    const CodingCase& c = GetParam();
    TempDir dir;
    const Scene scene = CodingScene();
    const uint64_t dataStart = WriteSceneWav(dir / "f.wav", scene, c.Layout);
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    PcmWavFrameReader reader(file);
    EXPECT_EQ(reader.Frames(), scene.Frames());
    EXPECT_EQ(reader.SampleRate(), 48000u);
    EXPECT_EQ(reader.Channels(), c.Layout.Channels);
    EXPECT_EQ(reader.BitsPerSample(), c.Bits);
    EXPECT_EQ(reader.Format(), c.Format);
    EXPECT_EQ(reader.DataOffset(), dataStart);
    EXPECT_FALSE(reader.Lossy());

    const size_t n = size_t(scene.Frames());
    std::vector<double> wantL(n), wantR(n), left(n), right(n);
    scene.Render(0, n, wantL.data(), wantR.data());
    ASSERT_EQ(reader.Read(0, n, left.data(), right.data()), n);
    double worst = 0;
    for (size_t i = 0; i < n; ++i) {
        worst = std::max({worst, std::abs(left[i] - wantL[i]), std::abs(right[i] - wantR[i])});
        if (c.Bits == 16 && c.Format == WavSampleFormat::Int) {
            // An int16 sample v reads as exactly v.
            ASSERT_EQ(left[i], Quantise16(wantL[i])) << i;
            ASSERT_EQ(right[i], Quantise16(wantR[i])) << i;
        }
    }
    // Rounding to the coding's step, and float32's 24-bit mantissa at full scale.
    EXPECT_LE(worst, c.Step) << "largest difference";
}

INSTANTIATE_TEST_SUITE_P(Table, CodingTest, testing::ValuesIn(kCodings),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(PcmWavFrameReader, OneChannelReadsOnBothSides) {
    TempDir dir;
    const Scene scene(44100, {{0.02, Noise(3000, 5), Silence()}});
    WriteSceneWav(dir / "mono.wav", scene, {SampleCoding::Int16, 1, false});
    const InputFile file = InputFile::Open((dir / "mono.wav").string());
    PcmWavFrameReader reader(file);
    const size_t n = size_t(reader.Frames());
    ASSERT_EQ(n, scene.Frames());
    std::vector<double> wantL(n), wantR(n), left(n), right(n);
    scene.Render(0, n, wantL.data(), wantR.data());
    ASSERT_EQ(reader.Read(0, n, left.data(), right.data()), n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(left[i], Quantise16(wantL[i]));
        ASSERT_EQ(right[i], left[i]);
    }
}

// The common writer's layouts: 44-byte header, an 18-byte fmt chunk, a LIST chunk of odd length
// before the data. Frame f holds (f, -f - 1) so every value says where it came from.
TEST(PcmWavFrameReader, FindsTheDataBehindEveryHeaderLayout) {
    for (const HeaderKind kind : {HeaderKind::Canonical44, HeaderKind::Extended46, HeaderKind::WithList}) {
        SCOPED_TRACE(int(kind));
        TempDir dir;
        const uint64_t start = WriteWav(dir / "f.wav", {.Header = kind}, 1000, [](uint64_t f) {
            return std::pair<int16_t, int16_t>(int16_t(f), int16_t(-int64_t(f) - 1));
        });
        const InputFile file = InputFile::Open((dir / "f.wav").string());
        PcmWavFrameReader reader(file);
        EXPECT_EQ(reader.DataOffset(), start);
        ASSERT_EQ(reader.Frames(), 1000u);
        double l[7], r[7];
        ASSERT_EQ(reader.Read(500, 7, l, r), 7u);
        for (int k = 0; k < 7; ++k) {
            EXPECT_EQ(l[k], 500.0 + k);
            EXPECT_EQ(r[k], -501.0 - k);
        }
    }
}

// The data chunk's size field: what the file holds wins over what the header claims.
struct SizeCase {
    const char* Name;
    uint32_t Claimed;     // written into the data chunk header
    uint64_t HeldFrames;  // frames actually in the file
    uint64_t Frames;      // what the reader must count
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.Name;
}
const SizeCase kSizes[] = {
    {"exact", 400, 100, 100},
    {"claims_more_than_held", 4'000'000, 100, 100},
    {"streamed_zero", 0, 100, 100},
    {"streamed_all_ones", 0xFFFFFFFFu, 100, 100},
    {"claims_less", 200, 100, 50},
    {"partial_frame_at_end", 402, 100, 100},  // 2 bytes of a frame that is not there
};

class DataSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(DataSizeTest, FramesAreWhatTheFileHolds) {
    const SizeCase& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> bytes = WavHeader({}, c.Claimed);
    for (uint64_t f = 0; f < c.HeldFrames; ++f)
        for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(f + uint64_t(k)));
    WriteBytes(dir / "f.wav", bytes);
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    PcmWavFrameReader reader(file);
    EXPECT_EQ(reader.Frames(), c.Frames);
    std::vector<double> l(c.HeldFrames + 10), r(c.HeldFrames + 10);
    EXPECT_EQ(reader.Read(0, l.size(), l.data(), r.data()), c.Frames);
}

INSTANTIATE_TEST_SUITE_P(Table, DataSizeTest, testing::ValuesIn(kSizes),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(PcmWavFrameReader, ReadsStopAtTheEndAndCountTheirBytes) {
    TempDir dir;
    WriteWav(dir / "f.wav", {}, 1000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f), int16_t(f)); });
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    PcmWavFrameReader reader(file);
    const uint64_t header = reader.BytesRead();
    EXPECT_GT(header, 0u);
    EXPECT_LE(header, 44u);  // RIFF head, two chunk headers and the fmt body: nothing more

    std::vector<double> l(600), r(600);
    EXPECT_EQ(reader.Read(0, 600, l.data(), r.data()), 600u);
    EXPECT_EQ(reader.BytesRead(), header + 600 * 4);
    EXPECT_EQ(reader.Read(700, 600, l.data(), r.data()), 300u);
    EXPECT_EQ(l[299], 999.0);
    EXPECT_EQ(reader.BytesRead(), header + 900 * 4);
    EXPECT_EQ(reader.Read(1000, 10, l.data(), r.data()), 0u);
    EXPECT_EQ(reader.Read(5000, 10, l.data(), r.data()), 0u);
    EXPECT_EQ(reader.BytesRead(), header + 900 * 4);
}

// Announced ranges are only a hint: whether the reader asks the system for them (the middle one
// past the end) or finds the file cached first (the middle one inside: the file was just
// written), nothing is counted as read, nothing is thrown for ranges past the end or of any
// length, and later reads are as without it. The reader says which of the two it did.
TEST(PcmWavFrameReader, AnnouncingRangesReadsAndCountsNothing) {
    TempDir dir;
    WriteWav(dir / "f.wav", {}, 1000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f), int16_t(-int64_t(f))); });
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    const std::vector<FrameRange> middlePastTheEnd{
        {0, 600}, {700, 600}, {1000, 10}, {5000, 10}, {0, 0}, {990, std::numeric_limits<uint64_t>::max()}};
    const std::vector<FrameRange> middleInside{{0, 600}, {5000, 10}, {400, 300}, {1000, 10}};
    for (const auto* ranges : {&middlePastTheEnd, &middleInside}) {
        PcmWavFrameReader reader(file);
        const uint64_t header = reader.BytesRead();
        EXPECT_EQ(reader.WillRead(*ranges), ranges == &middleInside);
        EXPECT_EQ(reader.BytesRead(), header);
        std::vector<double> l(600), r(600);
        ASSERT_EQ(reader.Read(700, 600, l.data(), r.data()), 300u);
        for (size_t f = 0; f < 300; ++f) {
            ASSERT_EQ(l[f], double(700 + f)) << f;
            ASSERT_EQ(r[f], -double(700 + f)) << f;
        }
        EXPECT_EQ(reader.BytesRead(), header + 300 * 4);
    }
}

// 16-bit stereo, the verdict's common case, goes eight frames at a time where the processor has
// AVX2 and frame by frame for the rest: every 16-bit value on both sides, through reads of every
// length from 0 to 20 frames at starts that leave any remainder, reads exactly as the words are.
TEST(PcmWavFrameReader, Stereo16ReadsEveryWordAtEveryLength) {
    TempDir dir;
    const uint64_t frames = 65536 + 100;
    const auto words = [](uint64_t f) {
        return std::pair<int16_t, int16_t>(int16_t(uint16_t(f)), int16_t(uint16_t(~f * 7)));
    };
    WriteWav(dir / "f.wav", {}, frames, words);
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    PcmWavFrameReader reader(file);
    std::vector<double> l(frames), r(frames);
    ASSERT_EQ(reader.Read(0, frames, l.data(), r.data()), frames);
    for (uint64_t f = 0; f < frames; ++f) {
        ASSERT_EQ(l[f], double(words(f).first)) << f;
        ASSERT_EQ(r[f], double(words(f).second)) << f;
    }
    for (const uint64_t start : {uint64_t(0), uint64_t(1), uint64_t(5), uint64_t(32763), frames - 20})
        for (size_t count = 0; count <= 20; ++count) {
            std::fill(l.begin(), l.end(), 0.5);
            ASSERT_EQ(reader.Read(start, count, l.data(), r.data()), count);
            for (size_t k = 0; k < count; ++k) {
                ASSERT_EQ(l[k], double(words(start + k).first)) << start << "+" << k;
                ASSERT_EQ(r[k], double(words(start + k).second)) << start << "+" << k;
            }
            EXPECT_EQ(l[count], 0.5) << "written past the " << count << " frames read";
        }
}

// A read larger than the reader's buffer is fetched in pieces and still lands in order.
TEST(PcmWavFrameReader, LongReadsArriveWhole) {
    TempDir dir;
    const uint64_t frames = 300'000;  // 1.2 MB: several buffer fills
    WriteWav(dir / "f.wav", {}, frames, [](uint64_t f) {
        return std::pair<int16_t, int16_t>(int16_t(f % 30011), int16_t(-(int64_t(f) % 29989)));
    });
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    PcmWavFrameReader reader(file);
    std::vector<double> l(frames), r(frames);
    ASSERT_EQ(reader.Read(0, frames, l.data(), r.data()), frames);
    for (uint64_t f = 0; f < frames; f += 997) {
        ASSERT_EQ(l[f], double(f % 30011)) << f;
        ASSERT_EQ(r[f], -double(f % 29989)) << f;
    }
}

TEST(PcmWavFrameReader, NonFiniteFloatsReadAsZero) {
    TempDir dir;
    std::vector<uint8_t> bytes = WavHeader({}, 0);
    // Patch the 44-byte header into 32-bit float: format 3, block align 8, 32 bits, 4 frames.
    bytes[20] = 3;
    bytes[32] = 8;
    bytes[34] = 32;
    const float values[8] = {std::numeric_limits<float>::quiet_NaN(),
                             0.5f,
                             std::numeric_limits<float>::infinity(),
                             -0.25f,
                             -std::numeric_limits<float>::infinity(),
                             1.0f,
                             0.0f,
                             -1.0f};
    for (const float v : values) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    }
    WriteBytes(dir / "f.wav", bytes);
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    PcmWavFrameReader reader(file);
    double l[4], r[4];
    ASSERT_EQ(reader.Read(0, 4, l, r), 4u);
    EXPECT_EQ(l[0], 0.0);
    EXPECT_EQ(r[0], 16384.0);
    EXPECT_EQ(l[1], 0.0);
    EXPECT_EQ(r[1], -8192.0);
    EXPECT_EQ(l[2], 0.0);
    EXPECT_EQ(r[2], 32768.0);
    EXPECT_EQ(l[3], 0.0);
    EXPECT_EQ(r[3], -32768.0);
}

// Files the reader refuses, each built from a good 44-byte header with one thing changed.
struct RefusedCase {
    const char* Name;
    size_t Offset;               // byte to change in the header
    std::vector<uint8_t> Bytes;  // written there
    size_t Truncate;             // keep this many bytes (0: all)
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.Name;
}
const RefusedCase kRefused[] = {
    {"not_riff", 0, {'R', 'I', 'F', 'X'}, 0},
    {"not_wave", 8, {'A', 'V', 'I', ' '}, 0},
    {"adpcm", 20, {2, 0}, 0},
    {"twelve_bits", 34, {12, 0}, 0},
    {"float16", 20, {3, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0}, 0},
    {"zero_channels", 22, {0, 0}, 0},
    {"zero_rate", 24, {0, 0, 0, 0}, 0},
    {"block_align_too_small", 32, {2, 0}, 0},
    {"no_data_chunk", 36, {'j', 'u', 'n', 'k'}, 0},
    {"no_fmt_chunk", 12, {'j', 'u', 'n', 'k'}, 0},
    {"too_short", 0, {}, 10},
};

class RefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, UnsupportedFormat) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> bytes = WavHeader({}, 400);
    bytes.resize(bytes.size() + 400, 1);
    std::copy(c.Bytes.begin(), c.Bytes.end(), bytes.begin() + ptrdiff_t(c.Offset));
    if (c.Truncate) bytes.resize(c.Truncate);
    WriteBytes(dir / "f.wav", bytes);
    const InputFile file = InputFile::Open((dir / "f.wav").string());
    EXPECT_THROW(PcmWavFrameReader reader(file), UnsupportedFormatError);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedTest, testing::ValuesIn(kRefused),
                         [](const auto& row) { return std::string(row.param.Name); });

}  // namespace
