/*
 * Walks RIFF chunk headers and decodes the fmt body. One loop does the walking, and the two other
 * overloads only supply its header bytes, from memory or from a file. Visitors see headers alone
 * and must fetch a chunk's body themselves.
 */
#include "analysis/RiffWave.h"

namespace monodar {
namespace {

// The rest of KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT after the format number.
constexpr uint8_t SubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool IsRiffWave(std::span<const uint8_t> head) {
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WAVE", 4) == 0;
}

WalkEnd WalkRiffChunks(uint64_t end, ChunkHeaderFetch fetch, ChunkVisit visit, uint64_t maxChunks) {
    uint64_t pos = 12;
    // Next() moves at least 8 bytes on, so even chunks of size 0 cannot stall the walk.
    for (uint64_t visited = 0; pos + 8 <= end; ++visited) {
        // Tested only when another header would fit: a file with exactly `maxChunks` chunks
        // returns End, and a limit of 0 fetches nothing.
        if (visited == maxChunks) return WalkEnd::ChunkLimit;
        uint8_t header[8];
        if (!fetch(pos, header)) return WalkEnd::Unfetched;
        RiffChunk chunk;
        std::memcpy(chunk.Id, header, 4);
        chunk.Size = Le32(header + 4);
        chunk.Offset = pos;
        if (visit(chunk) == ChunkStep::Stop) return WalkEnd::Stopped;
        // Positions are 64-bit, so a size of 0xFFFFFFFF moves past 4 GiB instead of wrapping. A
        // 16-byte chunk at 12 leads to 36.
        pos = chunk.Next();
    }
    return WalkEnd::End;
}

WalkEnd WalkRiffChunks(std::span<const uint8_t> bytes, uint64_t end, ChunkVisit visit) {
    return WalkRiffChunks(
        end,
        [bytes](uint64_t offset, uint8_t* header) {
            // With 100 bytes held and a larger `end`, a header at 96 would need byte 103, so the
            // walk returns Unfetched.
            if (offset + 8 > bytes.size()) return false;
            std::memcpy(header, bytes.data() + offset, 8);
            return true;
        },
        visit);
}

// A failed read leaves by exception, so this overload never returns Unfetched.
WalkEnd WalkRiffChunks(const InputFile& file, uint64_t end, ChunkVisit visit, uint64_t maxChunks) {
    return WalkRiffChunks(
        end,
        [&file](uint64_t offset, uint8_t* header) {
            file.ReadExact(offset, header, 8);
            return true;
        },
        visit, maxChunks);
}

std::optional<WaveFormat> ParseWaveFormat(std::span<const uint8_t> body) {
    if (body.size() < 16) return std::nullopt;
    const uint8_t* f = body.data();
    WaveFormat format;
    format.Tag = Le16(f);
    format.Channels = Le16(f + 2);
    format.SampleRate = Le32(f + 4);
    format.BlockAlign = Le16(f + 12);
    format.Bits = Le16(f + 14);
    // The sub-format starts at byte 24: two bytes for SubTag make 26, and the 14-byte tail makes
    // 40. A shorter body leaves SubTag empty or StandardSubFormat false.
    if (format.Tag == WaveFormatExtensible && body.size() >= 26) {
        format.SubTag = Le16(f + 24);
        format.StandardSubFormat =
            body.size() >= 40 && std::memcmp(f + 26, SubFormatTail, sizeof SubFormatTail) == 0;
    }
    return format;
}

}  // namespace monodar
