#include "analysis/ChannelAnalysis.h"

#include "analysis/Errors.h"
#include "analysis/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace monodar {
namespace {

constexpr uint32_t HeaderWords = 50;
constexpr int ChannelFieldWord = 11;  // bytes 22..23: channel count of the canonical WAV header
constexpr uint32_t BlockDivisor = PointCount + 1;
constexpr uint64_t ChunkWalkBytes = 1 << 20;  // chunk headers are looked for in the first MiB

uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

ChannelAnalysis::ChannelAnalysis(AnalysisRecord& record) : record_(record) {}

ChannelAnalysis::~ChannelAnalysis() {
    Close();
}

void ChannelAnalysis::CheckSamplesPerPoint(uint32_t samplesPerPoint) {
    if (samplesPerPoint > MaxSamplesPerPoint) throw CountTooLargeError();
}

CheckResult ChannelAnalysis::OpenAndCheck(const std::string& path) {
    Close();
    owned_ = InputFile::Open(path);
    return OpenAndCheck(owned_);
}

CheckResult ChannelAnalysis::OpenAndCheck(const InputFile& file) {
    if (&file != &owned_) Close();
    wordCount_ = 0;
    blockWords_ = 0;
    channelField_ = 0;
    dataStartWord_ = -1;
    peak_ = 0;
    normFactor_ = 0;
    file_ = &file;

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
void ChannelAnalysis::FindDataChunk(uint64_t byteLength) {
    dataStartWord_ = -1;
    uint8_t head[2 * HeaderWords];
    for (uint32_t k = 0; k < HeaderWords; ++k) {
        head[2 * k] = uint8_t(uint16_t(readBuffer_[k]) & 0xff);
        head[2 * k + 1] = uint8_t(uint16_t(readBuffer_[k]) >> 8);
    }
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return;

    const uint8_t* bytes = head;
    uint64_t have = sizeof head;
    std::vector<uint8_t> more;  // the first MiB, read only when the header does not reach "data"
    uint64_t pos = 12;
    while (pos + 8 <= byteLength && pos + 8 <= ChunkWalkBytes) {
        if (pos + 8 > have) {
            if (!more.empty()) return;  // the MiB is walked
            try {
                more.resize(size_t(std::min<uint64_t>(byteLength, ChunkWalkBytes)));
                have = file_->ReadUpTo(0, more.data(), more.size());
            } catch (const InOutError&) {
                return;
            }
            bytes = more.data();
            if (pos + 8 > have) return;
        }
        const uint8_t* ch = bytes + pos;
        const uint64_t dataStart = pos + 8;
        if (std::memcmp(ch, "data", 4) == 0) {
            if (dataStart % 2 == 0) dataStartWord_ = int64_t(dataStart / 2);
            return;
        }
        const uint64_t size = Le32(ch + 4);
        pos = dataStart + size + (size & 1);
    }
}

uint64_t ChannelAnalysis::BlockStart(int point) const {
    const uint64_t start = uint64_t(blockWords_) * uint64_t(point);
    // A block starting on the right sample of a frame would pair each right sample with the
    // next left one; start it one word earlier, on the frame's left sample.
    if (dataStartWord_ >= 0 && start > uint64_t(dataStartWord_) &&
        (start - uint64_t(dataStartWord_)) % 2 == 1)
        return start - 1;
    return start;
}

void ChannelAnalysis::ReadWords(uint64_t word, uint32_t count) {
    if (!file_) throw InOutError(IoReadPastEnd);
    auto* bytes = reinterpret_cast<uint8_t*>(readBuffer_.data());
    file_->ReadExact(word * 2, bytes, size_t(count) * 2);
    // Little-endian words, whatever the byte order of the machine; in place, word k only
    // depends on bytes 2k and 2k+1.
    for (uint32_t k = 0; k < count; ++k)
        readBuffer_[k] = int16_t(uint16_t(bytes[2 * k] | uint16_t(bytes[2 * k + 1]) << 8));
}

void ChannelAnalysis::PeakScan(uint32_t samplesPerPoint, const std::function<void(int)>& progress) {
    CheckSamplesPerPoint(samplesPerPoint);
    peak_ = 0;
    normFactor_ = 0;
    const uint32_t words = 2 * samplesPerPoint;
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        if (progress) progress(i);
        ReadWords(BlockStart(i), words);
        for (uint32_t k = 0; k < words; ++k) {
            const uint32_t magnitude = uint32_t(std::abs(int32_t(readBuffer_[k])));  // -32768 -> 32768
            if (magnitude > peak_) peak_ = magnitude;
        }
    }
    if (peak_ == 0) throw ZeroDivideError();
    normFactor_ = double(32767.0L / (long double)peak_);
}

void ChannelAnalysis::PointMeasures(uint32_t samplesPerPoint, double normFactor) {
    CheckSamplesPerPoint(samplesPerPoint);
    if (samplesPerPoint == 0) throw ZeroDivideError();
    const uint32_t words = 2 * samplesPerPoint;
    const long double bottom = (long double)(record_.GraphBottom - 1);
    for (int i = 1; i <= PointCount; ++i) {
        ReadWords(BlockStart(i), words);
        int32_t sumDiff = 0, sumLeft = 0, sumRight = 0;  // at most 2000 * 65535: no overflow
        for (uint32_t k = 0; k < words; k += 2) {
            const int32_t left = readBuffer_[k];
            const int32_t right = readBuffer_[k + 1];
            sumDiff += std::abs(right - left);
            sumLeft += std::abs(left);
            sumRight += std::abs(right);
        }
        const long double level = std::nearbyint(
            (((long double)sumDiff * (long double)normFactor) / (long double)samplesPerPoint) / LevelDivisor);
        // Compared in long double so that an absurd factor cannot overflow an int.
        const long double y = std::max(bottom - level, (long double)MinPointY);
        record_.PointY[i] = int32_t(y);
        record_.PointDescription[i] = (long double)sumRight > DescriptionRatio * (long double)sumLeft;
    }
}

void ChannelAnalysis::StereoFlags() {
    for (int i = 1; i <= PointCount; ++i) record_.PointStereo[i] = record_.PointY[i] < record_.StereoLevelY;
}

void ChannelAnalysis::Widening() {
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        bool near = false;
        for (int j = i - WideningRadius; j <= i + WideningRadius; ++j) near = near || record_.PointStereo[j];
        record_.PointStereoNear[i] = near;
    }
}

void ChannelAnalysis::Close() {
    file_ = nullptr;
    owned_.Close();
}

namespace {

// Every step after the file is open and checked.
void RunSteps(ChannelAnalysis& analysis, CheckResult result, uint32_t samplesPerPoint, AnalysisRecord& record,
              AnalysisOutcome& outcome, const std::function<void(int)>& progress) {
    outcome.Result = result;
    if (outcome.Result == CheckResult::TooBig) return;
    record.FileIsMono = outcome.Result == CheckResult::Mono;
    if (outcome.Result == CheckResult::Mono) return;

    try {
        analysis.PeakScan(samplesPerPoint, progress);
    } catch (const ZeroDivideError&) {
        outcome.PeakScanned = true;  // the scan ran through and found only zeros
        throw;
    }
    outcome.PeakScanned = true;
    outcome.Peak = analysis.Peak();
    outcome.NormFactor = analysis.NormFactor();
    analysis.PointMeasures(samplesPerPoint, analysis.NormFactor());
    analysis.StereoFlags();
    analysis.Widening();
    analysis.Close();
}

}  // namespace

void AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress) {
    outcome = AnalysisOutcome{};
    ChannelAnalysis::CheckSamplesPerPoint(samplesPerPoint);
    ChannelAnalysis analysis(record);  // its destructor closes the file when a step throws
    const CheckResult result = analysis.OpenAndCheck(path);
    RunSteps(analysis, result, samplesPerPoint, record, outcome, progress);
}

void AnalyseFile(const InputFile& file, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress) {
    outcome = AnalysisOutcome{};
    ChannelAnalysis::CheckSamplesPerPoint(samplesPerPoint);
    ChannelAnalysis analysis(record);
    const CheckResult result = analysis.OpenAndCheck(file);
    RunSteps(analysis, result, samplesPerPoint, record, outcome, progress);
}

AnalysisOutcome AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                            const std::function<void(int)>& progress) {
    AnalysisOutcome outcome;
    AnalyseFile(path, samplesPerPoint, record, outcome, progress);
    return outcome;
}

}  // namespace monodar
