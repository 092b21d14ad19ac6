#pragma once
// Where the analysis gets its blocks from. A block source knows the file: how to open it, its
// size and header, where point i's block lies and how to read it, and which I/O errors that
// raises. The steps (analysis/AnalysisSteps.h) know the arithmetic and the order. One thread;
// one source reads one file.

#include "analysis/PointMath.h"

#include <cstdint>
#include <optional>

namespace monodar {

enum class CheckResult { TooBig, Mono, Ready };

class BlockSource {
public:
    virtual ~BlockSource() = default;

    // Reads the header. TooBig: the header was not read. Mono: one channel. Ready: the blocks
    // can be read. Throws InOutError.
    virtual CheckResult Check() = 0;

    // Point i's block of `pairs` sample pairs (at most MaxSamplesPerPoint), reduced by the pure
    // functions of analysis/PointMath.h. Throw InOutError when the block cannot be read.
    virtual long double BlockPeakAt(int point, uint32_t pairs) = 0;
    virtual PairSums BlockSumsAt(int point, uint32_t pairs) = 0;

    // Called once before the first block is read, with the count the blocks will have: a source
    // may hand the disk every block range at once. Never throws.
    virtual void Prefetch(uint32_t /*pairs*/) {}

    // Points 1..559 whose blocks were read in full, for a source that can miss some (a damaged
    // stretch of a decoded stream); valid once the measures ran. Empty for a source that reads
    // every block or fails.
    virtual std::optional<int> PointsRead() const { return std::nullopt; }

    // Releases the file; reads fail afterwards.
    virtual void Close() = 0;
};

}  // namespace monodar
