#include "analysis/WavLength.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace monodar {
namespace {

uint16_t Le16(const uint8_t* b) {
    return uint16_t(b[0] | b[1] << 8);
}
uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

constexpr size_t FirstRead = 4096;
constexpr size_t LongestHeader = 1 << 20;

// The length from the header bytes `h` (the file's first bytes) of a file of `fileSize` bytes;
// `complete` is false when `h` ends before the data chunk's header was found.
std::optional<int64_t> Parse(const std::vector<uint8_t>& h, uint64_t fileSize, bool& complete) {
    complete = true;
    if (h.size() < 12 || std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(h.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    uint32_t rate = 0;
    uint16_t channels = 0, blockAlign = 0;
    bool fmt = false;
    uint64_t pos = 12;
    while (pos + 8 <= fileSize) {
        if (pos + 8 > h.size()) {
            complete = false;
            return std::nullopt;
        }
        const uint8_t* chunk = h.data() + pos;
        const uint32_t size = Le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (pos + 8 + 16 > h.size()) {
                complete = false;
                return std::nullopt;
            }
            const uint8_t* f = chunk + 8;
            if (size < 16 || Le16(f) != 1 || Le16(f + 14) != 16) return std::nullopt;
            channels = Le16(f + 2);
            rate = Le32(f + 4);
            blockAlign = uint16_t(channels * 2);
            if (channels == 0 || rate == 0) return std::nullopt;
            fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!fmt) return std::nullopt;
            const uint64_t start = pos + 8;
            const uint64_t bytes = std::min<uint64_t>(size, fileSize > start ? fileSize - start : 0);
            return LengthMsFromFrames(int64_t(bytes / blockAlign), int(rate));
        }
        pos += 8 + uint64_t(size) + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

int64_t LengthMsFromFrames(int64_t frames, int sampleRate) {
    if (frames <= 0 || sampleRate <= 0) return 0;
    // frames * 1000 can exceed 64 bits only for absurd headers; split to stay exact.
    return (frames / sampleRate) * 1000 + (frames % sampleRate) * 1000 / sampleRate;
}

std::optional<int64_t> RawWavLengthMs(const InputFile& file) {
    try {
        std::vector<uint8_t> head(size_t(std::min<uint64_t>(file.Size(), FirstRead)));
        head.resize(file.ReadUpTo(0, head.data(), head.size()));
        bool complete = true;
        std::optional<int64_t> length = Parse(head, file.Size(), complete);
        if (complete || file.Size() <= head.size()) return length;
        head.resize(size_t(std::min<uint64_t>(file.Size(), LongestHeader)));
        head.resize(file.ReadUpTo(0, head.data(), head.size()));
        return Parse(head, file.Size(), complete);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace monodar
