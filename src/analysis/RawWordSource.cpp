#include "analysis/RawWordSource.h"

#include "analysis/AnalysisRecord.h"
#include "analysis/Errors.h"
#include "analysis/RiffWave.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace monodar {
namespace {

constexpr uint32_t HeaderWords = 50;
constexpr int ChannelFieldWord = 11;  // bytes 22..23: channel count of the canonical WAV header
constexpr uint32_t BlockDivisor = PointCount + 1;
constexpr uint64_t ChunkWalkBytes = 1 << 20;  // chunk headers are looked for in the first MiB

}  // namespace

RawWordSource::RawWordSource(const std::string& path) : owned_(InputFile::Open(path)), file_(&owned_) {}

void RawWordSource::Open(const std::string& path) {
    Close();
    owned_ = InputFile::Open(path);
    file_ = &owned_;
}

void RawWordSource::Attach(const InputFile& file) {
    Close();
    file_ = &file;
}

CheckResult RawWordSource::Check() {
    kept_.fill(false);
    wordCount_ = 0;
    blockWords_ = 0;
    channelField_ = 0;
    dataStartWord_ = -1;
    if (!file_) throw InOutError(IoReadPastEnd);

    const uint64_t byteLength = file_->Size();
    wordCount_ = byteLength / 2;
    if (wordCount_ > MaxWordCount) return CheckResult::TooBig;

    ReadWords(0, HeaderWords);
    channelField_ = uint16_t(readBuffer_[ChannelFieldWord]);
    if (channelField_ == 1) return CheckResult::Mono;

    blockWords_ = uint32_t(wordCount_ / BlockDivisor);
    FindDataChunk(byteLength);
    return CheckResult::Ready;
}

// Walks the RIFF chunk list to the "data" chunk so that blocks can be aligned to sample frames.
// Chunk headers inside the first 100 bytes come from the header already read (the usual case:
// no extra read at all). When they do not reach "data", the file's first MiB is read in one
// piece and every chunk header in it is walked: no real file has more header than that, and no
// crafted one costs more than this one read. A file that is cut short or malformed simply leaves
// the blocks unshifted; the walk never raises.
void RawWordSource::FindDataChunk(uint64_t byteLength) {
    dataStartWord_ = -1;
    uint8_t head[2 * HeaderWords];
    for (uint32_t k = 0; k < HeaderWords; ++k) {
        head[2 * k] = uint8_t(uint16_t(readBuffer_[k]) & 0xff);
        head[2 * k + 1] = uint8_t(uint16_t(readBuffer_[k]) >> 8);
    }
    if (!IsRiffWave(head)) return;

    const uint8_t* bytes = head;
    uint64_t have = sizeof head;
    std::vector<uint8_t> more;  // the first MiB, read only when the header does not reach "data"
    const auto fetch = [&](uint64_t pos, uint8_t* header) {
        if (pos + 8 > have) {
            if (!more.empty()) return false;  // the MiB is walked
            try {
                more.resize(size_t(std::min<uint64_t>(byteLength, ChunkWalkBytes)));
                have = file_->ReadUpTo(0, more.data(), more.size());
            } catch (const InOutError&) {
                return false;
            }
            bytes = more.data();
            if (pos + 8 > have) return false;
        }
        std::memcpy(header, bytes + pos, 8);
        return true;
    };
    // Any chunk but "data" is stepped over by its size alone, whatever it is or says.
    const auto visit = [&](const RiffChunk& chunk) {
        if (!chunk.Is("data")) return ChunkStep::Next;
        if (chunk.Body() % 2 == 0) dataStartWord_ = int64_t(chunk.Body() / 2);
        return ChunkStep::Stop;
    };
    WalkRiffChunks(std::min(byteLength, ChunkWalkBytes), fetch, visit);
}

uint64_t RawWordSource::BlockStart(int point) const {
    const uint64_t start = uint64_t(blockWords_) * uint64_t(point);
    // A block starting on the right sample of a frame would pair each right sample with the
    // next left one; start it one word earlier, on the frame's left sample.
    if (dataStartWord_ >= 0 && start > uint64_t(dataStartWord_) &&
        (start - uint64_t(dataStartWord_)) % 2 == 1)
        return start - 1;
    return start;
}

void RawWordSource::ReadWords(uint64_t word, uint32_t count) {
    if (!file_) throw InOutError(IoReadPastEnd);
    auto* bytes = reinterpret_cast<uint8_t*>(readBuffer_.data());
    file_->ReadExact(word * 2, bytes, size_t(count) * 2);
    // Little-endian words, whatever the byte order of the machine (on a little-endian one the
    // bytes read already are the words); in place, word k only depends on bytes 2k and 2k+1.
    if constexpr (std::endian::native != std::endian::little)
        for (uint32_t k = 0; k < count; ++k)
            readBuffer_[k] = int16_t(uint16_t(bytes[2 * k] | uint16_t(bytes[2 * k + 1]) << 8));
}

std::span<const int16_t> RawWordSource::ReadBlock(int point, uint32_t pairs) {
    if (pairs > MaxSamplesPerPoint) throw CountTooLargeError();
    ReadWords(BlockStart(point), 2 * pairs);
    return {readBuffer_.data(), size_t(2) * pairs};
}

long double RawWordSource::BlockPeakAt(int point, uint32_t pairs) {
    const std::span<const int16_t> words = ReadBlock(point, pairs);
    if (point >= 0 && point <= PointCount) {
        if (pairs != keptPairs_) {
            kept_.fill(false);
            keptPairs_ = pairs;
        }
        keptSums_[size_t(point)] = SumPairs(words);
        kept_[size_t(point)] = true;
    }
    return BlockPeak(words);
}

PairSums RawWordSource::BlockSumsAt(int point, uint32_t pairs) {
    if (point >= 0 && point <= PointCount && pairs == keptPairs_ && kept_[size_t(point)])
        return keptSums_[size_t(point)];
    return SumPairs(ReadBlock(point, pairs));
}

void RawWordSource::Prefetch(uint32_t pairs) {
    if (!file_ || !file_->IsOpen() || pairs == 0 || pairs > MaxSamplesPerPoint) return;
    const size_t bytes = size_t(4) * pairs;
    // RWF_NOWAIT reads only what the page cache holds: a full block back means the file is warm.
    iovec probe{readBuffer_.data(), bytes};
    const ssize_t got =
        ::preadv2(file_->Fd(), &probe, 1, off_t(BlockStart((PointCount + 1) / 2) * 2), RWF_NOWAIT);
    if (got == ssize_t(bytes)) return;
    for (int i = 1; i <= PointCount; ++i)
        (void)::posix_fadvise(file_->Fd(), off_t(BlockStart(i) * 2), off_t(bytes), POSIX_FADV_WILLNEED);
}

void RawWordSource::Close() {
    kept_.fill(false);
    file_ = nullptr;
    owned_.Close();
}

}  // namespace monodar
