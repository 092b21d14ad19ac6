#pragma once
// A checksum of one channel of a recording as a FrameReader hands it, so that a mono copy can be
// compared with the input it came from: the frame count and a 64-bit FNV-1a hash of the samples.
// The copy is read back as any recording is (its own FrameReader), so the same function sums
// both sides, and a later run can check a copy it finds against the input the same way.

#include "analysis/FrameReader.h"

#include <cstddef>
#include <cstdint>

namespace monodar::convert {

// How a sample value (on the 16-bit scale of FrameReader) goes into the hash.
enum class SampleGrid {
    Exact,          // the value as it is: a WAV copy keeps every sample's bytes
    TwentyFourBit,  // rounded to the nearest 24-bit step (half to even) and clamped to 24 bits, as
                    // a FLAC copy stores a decoded sample; exact for 8-, 16- and 24-bit samples
};

struct ChannelSum {
    uint64_t Frames = 0;
    uint64_t Hash = 0xcbf29ce484222325ull;  // FNV-1a's offset basis: no samples yet
    bool operator==(const ChannelSum&) const = default;
};

// Adds `count` samples to `sum`. A value that is not finite hashes as 0.
void AddSamples(ChannelSum& sum, const double* samples, size_t count, SampleGrid grid);

// The frames `reader` hands from frame 0 to its end, or to `limit` frames when that comes first,
// channel `side` (0 left, 1 right). Throws what the reader throws.
ChannelSum SumChannel(FrameReader& reader, int side, SampleGrid grid, uint64_t limit = UINT64_MAX);

}  // namespace monodar::convert
