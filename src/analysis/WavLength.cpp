#include "analysis/WavLength.h"

#include "analysis/RiffWave.h"

#include <algorithm>
#include <vector>

namespace monodar {
namespace {

constexpr size_t FirstRead = 4096;
constexpr uint16_t MaxChannels = 1024;
constexpr size_t LongestHeader = 1 << 20;

// The length from the header bytes `h` (the file's first bytes) of a file of `fileSize` bytes;
// `complete` is false when `h` ends before the data chunk's header was found. The last sane fmt
// chunk before the data chunk counts; a broken one ends the search.
std::optional<int64_t> Parse(const std::vector<uint8_t>& h, uint64_t fileSize, bool& complete) {
    complete = true;
    if (!IsRiffWave(h)) return std::nullopt;
    std::optional<WaveFormat> fmt;
    std::optional<int64_t> length;
    const WalkEnd end = WalkRiffChunks(h, fileSize, [&](const RiffChunk& chunk) {
        if (chunk.Is("fmt ")) {
            if (chunk.Body() + 16 > h.size()) {
                complete = false;
                return ChunkStep::Stop;
            }
            fmt = ParseWaveFormat(std::span<const uint8_t>(h).subspan(size_t(chunk.Body()), 16));
            // More channels than libsndfile opens (1024) have no length, as in the player.
            if (chunk.Size < 16 || fmt->Tag != WaveFormatPcm || fmt->Bits != 16 || fmt->Channels == 0 ||
                fmt->Channels > MaxChannels || fmt->SampleRate == 0)
                fmt.reset();
            return fmt ? ChunkStep::Next : ChunkStep::Stop;
        }
        if (!chunk.Is("data")) return ChunkStep::Next;
        if (fmt) {
            const uint64_t start = chunk.Body();
            const uint64_t bytes = std::min<uint64_t>(chunk.Size, fileSize > start ? fileSize - start : 0);
            const uint32_t blockAlign = uint32_t(fmt->Channels) * 2;
            length = LengthMsFromFrames(int64_t(bytes / blockAlign), int(fmt->SampleRate));
        }
        return ChunkStep::Stop;
    });
    if (end == WalkEnd::Unfetched) complete = false;
    return length;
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
