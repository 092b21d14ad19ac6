#pragma once
// The chunks of a RIFF/WAVE file, walked in one place for every reader of WAV headers: the
// header classification, the length from the header, the frame reader, the raw path's search for
// the data chunk and the mono copy. The walk only finds chunk headers; where the header bytes
// come from (bytes already in memory, positioned reads of the file), how far it goes and what a
// chunk means are the caller's: each reader keeps its own answer to broken headers.

#include "analysis/InputFile.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace monodar {

inline uint16_t Le16(const uint8_t* b) {
    return uint16_t(b[0] | b[1] << 8);
}
inline uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A callable borrowed for the length of one call: neither copied nor allocated, so the raw path
// can walk chunks without touching the heap.
template <typename Signature>
class CallRef;
template <typename R, typename... Args>
class CallRef<R(Args...)> {
public:
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CallRef> && std::is_invocable_r_v<R, F&, Args...>)
        CallRef(F&& f)  // implicit: a lambda is passed as it is
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// "RIFF" at byte 0 and "WAVE" at byte 8 of a file's first bytes (false for fewer than 12).
bool IsRiffWave(std::span<const uint8_t> head);

struct RiffChunk {
    char Id[4] = {};
    uint32_t Size = 0;    // as the header says, whatever the file holds
    uint64_t Offset = 0;  // of the 8-byte chunk header in the file
    bool Is(const char* id) const { return std::memcmp(Id, id, 4) == 0; }
    uint64_t Body() const { return Offset + 8; }
    // Where the next chunk header starts: a chunk of odd size is followed by one pad byte.
    uint64_t Next() const { return Body() + Size + (Size & 1u); }
};

enum class ChunkStep { Next, Stop };
enum class WalkEnd {
    Stopped,     // the visitor returned Stop
    End,         // the next chunk header would end past the walk's end
    Unfetched,   // the header fetch had no bytes for the next chunk header
    ChunkLimit,  // the most chunks the caller allows were visited
};

// Puts the 8 header bytes at `offset` into `header`; false when they are not at hand.
using ChunkHeaderFetch = CallRef<bool(uint64_t offset, uint8_t* header)>;
using ChunkVisit = CallRef<ChunkStep(const RiffChunk& chunk)>;
inline constexpr uint64_t NoChunkLimit = std::numeric_limits<uint64_t>::max();

// Visits the chunks from byte 12 (after "RIFF", its size and "WAVE") in file order, each next one
// at the previous one's Next(), while a whole chunk header ends at or before byte `end`, at most
// `maxChunks` of them. A chunk's size is never checked against `end`: a chunk that runs past it
// is visited, and the walk then ends because the next header would lie past it.
WalkEnd WalkRiffChunks(uint64_t end, ChunkHeaderFetch fetch, ChunkVisit visit,
                       uint64_t maxChunks = NoChunkLimit);
// The headers out of `bytes`, the file's first bytes: Unfetched when a header before `end` lies
// past them.
WalkEnd WalkRiffChunks(std::span<const uint8_t> bytes, uint64_t end, ChunkVisit visit);
// The headers read from `file`, 8 bytes each (ReadExact: InOutError when a read fails).
WalkEnd WalkRiffChunks(const InputFile& file, uint64_t end, ChunkVisit visit,
                       uint64_t maxChunks = NoChunkLimit);

// The bytes of audio a data chunk whose body starts `held` bytes before the file's end holds: a
// recorder that never finished leaves the size unset (0, or 0xFFFFFFFF, as FFmpeg writes a file
// over 4 GiB), and then the data runs to the end of the file; any other size counts, clipped to
// what the file holds. The verdict's frame reader and the mono copy take this reading, so that
// they see the same frames (RawWavLengthMs keeps the player's: a data size of 0 is no audio).
inline uint64_t DataChunkBytes(uint32_t size, uint64_t held) {
    if (size == 0 || size == 0xFFFFFFFFu) return held;
    return size < held ? size : held;
}

inline constexpr uint16_t WaveFormatPcm = 1;
inline constexpr uint16_t WaveFormatFloat = 3;
inline constexpr uint16_t WaveFormatExtensible = 0xFFFE;

// The fields of a fmt chunk's body, as written; what they must say is each reader's business.
struct WaveFormat {
    uint16_t Tag = 0;  // WaveFormatPcm, WaveFormatFloat, WaveFormatExtensible or any other
    uint16_t Channels = 0;
    uint32_t SampleRate = 0;  // frames per second
    uint16_t BlockAlign = 0;  // bytes per frame
    uint16_t Bits = 0;        // container bits of one sample
    // An extensible body of 26 bytes or more: the sub-format GUID's first two bytes, the format
    // it holds.
    std::optional<uint16_t> SubTag;
    // An extensible body of 40 bytes or more whose GUID's other 14 bytes are those of
    // KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, so that SubTag means what a plain tag means.
    bool StandardSubFormat = false;
};
// nullopt for a body shorter than 16 bytes.
std::optional<WaveFormat> ParseWaveFormat(std::span<const uint8_t> body);

}  // namespace monodar
