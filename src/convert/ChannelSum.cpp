/*
 * Hashes one channel block by block: SumChannel reads frames and AddSamples folds each sample,
 * turned into 64 bits by Bits, into the running sum.
 */
#include "convert/ChannelSum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace monodar::convert {
namespace {

constexpr uint64_t FnvPrime = 0x100000001b3ull;
constexpr size_t BlockFrames = 1 << 16;

uint64_t Bits(double v, SampleGrid grid) {
    if (!std::isfinite(v)) v = 0;
    // Times 256 takes the 16-bit scale to 24 bits: 1.5 becomes 384. Negative values wrap to 64-bit
    // two's complement.
    if (grid == SampleGrid::TwentyFourBit)
        return uint64_t(int64_t(std::clamp(std::nearbyint(v * 256.0), -8388608.0, 8388607.0)));
    if (v == 0) v = 0;  // -0.0 and 0.0 are the same sample
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace

void AddSamples(ChannelSum& sum, const double* samples, size_t count, SampleGrid grid) {
    uint64_t hash = sum.Hash;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t bits = Bits(samples[i], grid);
        // Low byte first by shifting, so the hash does not depend on the machine's byte order.
        for (int b = 0; b < 64; b += 8) hash = (hash ^ ((bits >> b) & 0xFF)) * FnvPrime;
    }
    sum.Hash = hash;
    sum.Frames += count;
}

ChannelSum SumChannel(FrameReader& reader, int side, SampleGrid grid, uint64_t limit) {
    ChannelSum sum;
    std::vector<double> left(BlockFrames), right(BlockFrames);
    // sum.Frames doubles as the next read position; a short read ends the loop.
    while (sum.Frames < limit) {
        const size_t want = size_t(std::min<uint64_t>(BlockFrames, limit - sum.Frames));
        const size_t got = reader.Read(sum.Frames, want, left.data(), right.data());
        AddSamples(sum, side == 0 ? left.data() : right.data(), got, grid);
        if (got < want) break;
    }
    return sum;
}

}  // namespace monodar::convert
