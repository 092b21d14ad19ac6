#pragma once
// The raw path: a file seen as 16-bit little-endian words counted from byte 0, header included.
// Only the channel field of the header (bytes 22..23) is read as such; point i's block starts at
// word BlockWords × i, moved back one word when it would start on a frame's right sample of the
// WAV data chunk. One fixed read buffer, no allocation per block; a block the peak scan read is
// not read again for the measures.

#include "analysis/AnalysisRecord.h"
#include "analysis/BlockSource.h"
#include "analysis/InputFile.h"
#include "analysis/PointMath.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace monodar {

inline constexpr uint32_t MaxSamplesPerPoint = 2000;     // pairs the read buffer holds
inline constexpr uint64_t MaxWordCount = 1'050'000'000;  // larger files are "too big"

class RawWordSource : public BlockSource {
public:
    // Reads `file`, which the caller keeps open for as long as this source reads.
    explicit RawWordSource(const InputFile& file) : file_(&file) {}
    // Opens `path` itself (InputFile::Open; throws InOutError) and closes it with Close().
    explicit RawWordSource(const std::string& path);
    RawWordSource() = default;  // reads nothing until Attach or Open
    void Attach(const InputFile& file);
    void Open(const std::string& path);  // as the constructor from a path

    CheckResult Check() override;
    long double BlockPeakAt(int point, uint32_t pairs) override;
    PairSums BlockSumsAt(int point, uint32_t pairs) override;
    // Asks the kernel for all 559 block ranges at once (posix_fadvise WILLNEED), so a file that
    // is not in the page cache is read as one queue of requests instead of one seek after
    // another. A warm file pays one non-blocking probe read of the middle block and no more.
    void Prefetch(uint32_t pairs) override;
    void Close() override;

    uint64_t WordCount() const { return wordCount_; }
    uint32_t BlockWords() const { return blockWords_; }
    uint16_t ChannelField() const { return channelField_; }
    // Word index where the WAV data chunk starts, or -1 when none was found (or it starts at an
    // odd byte): then blocks are not shifted.
    int64_t DataStartWord() const { return dataStartWord_; }
    // First word of point i's block, after frame alignment.
    uint64_t BlockStart(int point) const;

private:
    std::span<const int16_t> ReadBlock(int point, uint32_t pairs);
    void ReadWords(uint64_t word, uint32_t count);  // into readBuffer_, exact or InOutError 100
    void FindDataChunk(uint64_t byteLength);

    // The sums of the blocks the peak scan read, for the measures that follow (the same blocks
    // again): every block is then read from the file once. Point i's are in keptSums_[i] when
    // kept_[i], for keptPairs_ pairs; a fixed array, as the read buffer, so the analysis
    // allocates nothing.
    std::array<PairSums, PointCount + 1> keptSums_{};
    std::array<bool, PointCount + 1> kept_{};
    uint32_t keptPairs_ = 0;

    InputFile owned_;                  // the file opened by path, if so
    const InputFile* file_ = nullptr;  // the file read: owned_ or the caller's
    uint64_t wordCount_ = 0;
    uint32_t blockWords_ = 0;
    uint16_t channelField_ = 0;
    int64_t dataStartWord_ = -1;
    std::array<int16_t, 2 * MaxSamplesPerPoint> readBuffer_{};
};

}  // namespace monodar
