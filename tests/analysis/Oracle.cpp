/*
 * Works out the expected analysis of a WAV file held in memory, stopping early with an end code
 * when a check fails. Two passes share the same sampling windows: the first finds the peak, and
 * the second scales each row's left-right difference by it. Stereo flags are spread to
 * neighbouring rows last, so an early return leaves them all false.
 */
#include "Oracle.h"

#include "common/WavWriter.h"

#include <cmath>
#include <cstring>
#include <string>

namespace monodar::test {
namespace {

// Little-endian and unchecked, so the caller keeps 2n + 1 inside the file; bytes FF FF give -1.
int16_t WordAt(const std::vector<uint8_t>& file, uint64_t n) {
    return int16_t(uint16_t(file[2 * n] + 256 * file[2 * n + 1]));
}

uint32_t U32At(const std::vector<uint8_t>& file, uint64_t byte) {
    return uint32_t(file[byte]) + (uint32_t(file[byte + 1]) << 8) + (uint32_t(file[byte + 2]) << 16) +
           (uint32_t(file[byte + 3]) << 24);
}

bool TagAt(const std::vector<uint8_t>& file, uint64_t byte, const char* tag) {
    return byte + 4 <= file.size() &&
           std::string(file.begin() + long(byte), file.begin() + long(byte) + 4) == tag;
}

// Word where the samples of the "data" chunk begin, or -1.
int64_t DataStart(const std::vector<uint8_t>& file) {
    if (!TagAt(file, 0, "RIFF") || !TagAt(file, 8, "WAVE")) return -1;
    uint64_t chunk = 12;
    int seen = 0;
    while (seen < 64 && chunk + 8 <= file.size()) {
        if (TagAt(file, chunk, "data")) return (chunk + 8) % 2 == 0 ? int64_t((chunk + 8) / 2) : -1;
        uint64_t size = U32At(file, chunk + 4);
        // Chunks are padded to even length: a 7-byte chunk at 12 puts the next at 12 + 8 + 8 = 28.
        // The 64-bit size keeps the sum from wrapping.
        if (size % 2 == 1) size += 1;
        chunk += 8 + size;
        ++seen;
    }
    return -1;
}

// Half to even, done by hand on the fraction.
long double RoundHalfEven(long double x) {
    const long double down = std::floor(x);
    const long double fraction = x - down;
    if (fraction > 0.5L) return down + 1;
    if (fraction < 0.5L) return down;
    // Exact ties only: 2.5 gives 2, 3.5 gives 4.
    return std::fmod(down, 2.0L) == 0 ? down : down + 1;
}

}  // namespace

OracleResult OracleAnalyse(const std::vector<uint8_t>& file, uint32_t samplesPerPoint) {
    OracleResult r;
    const uint64_t words = file.size() / 2;
    if (words > 1'050'000'000ull) {
        r.End = OracleEnd::TooBig;
        return r;
    }
    // Must precede the read of word 11 below.
    if (words < 50) {
        r.End = OracleEnd::ReadPastEnd;
        return r;
    }
    if (WordAt(file, 11) == 1) {
        r.End = OracleEnd::Mono;
        return r;
    }
    r.BlockWords = words / 560;
    r.DataStartWord = DataStart(file);

    auto start = [&](int point) {
        uint64_t s = r.BlockWords * uint64_t(point);
        // An odd distance from the data start would swap left and right, so step back one word:
        // with data at 22, 25 becomes 24.
        if (r.DataStartWord >= 0 && s > uint64_t(r.DataStartWord) && (s - uint64_t(r.DataStartWord)) % 2 == 1)
            --s;
        return s;
    };
    auto fits = [&](int point) { return start(point) + 2ull * samplesPerPoint <= words; };

    for (int i = 4; i <= 556; ++i) {
        if (!fits(i)) {
            r.End = OracleEnd::ReadPastEnd;
            return r;
        }
        for (uint64_t n = start(i); n < start(i) + 2ull * samplesPerPoint; ++n) {
            const int32_t v = WordAt(file, n);
            // Widened to 32 bits first, so -32768 gives 32768.
            const uint32_t magnitude = uint32_t(v < 0 ? -v : v);
            if (magnitude > r.Peak) r.Peak = magnitude;
        }
    }
    if (r.Peak == 0) {
        r.End = OracleEnd::ZeroDivide;
        return r;
    }
    r.NormFactor = double(32767.0L / r.Peak);

    for (int i = 1; i <= 559; ++i) {
        // Rows 557 to 559 lie beyond the peak scan, so this can still fail here; earlier rows stay
        // filled.
        if (!fits(i)) {
            r.End = OracleEnd::ReadPastEnd;
            return r;
        }
        int64_t diff = 0, left = 0, right = 0;
        for (uint32_t p = 0; p < samplesPerPoint; ++p) {
            const int64_t l = WordAt(file, start(i) + 2 * p);
            const int64_t rr = WordAt(file, start(i) + 2 * p + 1);
            diff += std::llabs(rr - l);
            left += std::llabs(l);
            right += std::llabs(rr);
        }
        const long double level =
            RoundHalfEven((long double)diff * (long double)r.NormFactor / samplesPerPoint / 90);
        // Level 50 gives 204; from 151 up the row is held at 103.
        r.PointY[size_t(i)] = level >= 254 - 103 ? 103 : int32_t(254 - level);
        // Right exceeds 1.5 times left, without fractions: 150 against 100 is false, 151 is true.
        r.Description[size_t(i)] = 2 * right > 3 * left;
        r.Stereo[size_t(i)] = r.PointY[size_t(i)] < 220;
    }
    // These bounds keep j within 1 to 559, the rows computed above.
    for (int i = 4; i <= 556; ++i)
        for (int j = i - 3; j <= i + 3; ++j)
            if (r.Stereo[size_t(j)]) r.StereoNear[size_t(i)] = true;
    r.End = OracleEnd::Done;
    return r;
}

OracleResult OracleAnalyse(const std::filesystem::path& path, uint32_t samplesPerPoint) {
    return OracleAnalyse(ReadAll(path), samplesPerPoint);
}

}  // namespace monodar::test
