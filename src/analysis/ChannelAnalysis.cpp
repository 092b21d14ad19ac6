#include "analysis/ChannelAnalysis.h"

#include "analysis/Errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace monodar {
namespace {

constexpr uint32_t HeaderWords = 50;
constexpr int ChannelFieldWord = 11;  // bytes 22..23: channel count of the canonical WAV header
constexpr uint32_t BlockDivisor = PointCount + 1;
constexpr int MaxChunksWalked = 64;

// True when the folder that would hold `path` exists. Decides between "file not found" and
// "a folder on the path is missing" after open() said ENOENT.
bool ParentFolderExists(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    std::string parent;
    if (slash == std::string::npos)
        parent = ".";
    else if (slash == 0)
        parent = "/";
    else
        parent = p.substr(0, slash);
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The run-time's I/O error number for an operating-system error of open() or read().
int IoCodeForErrno(int err, const std::string& path) {
    switch (err) {
        case ENOENT:
            return ParentFolderExists(path) ? IoFileNotFound : IoPathNotFound;
        case ENOTDIR:
            return IoPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return IoAccessDenied;
        case EMFILE:
        case ENFILE:
            return IoTooManyOpenFiles;
        default:
            return err;
    }
}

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
    wordCount_ = 0;
    blockWords_ = 0;
    channelField_ = 0;
    dataStartWord_ = -1;
    peak_ = 0;
    normFactor_ = 0;

    if (path.empty()) throw InOutError(IoFileNotFound);
    // Read-only, so a write-protected file is analysed and nothing can ever be written.
    // O_NONBLOCK keeps open() from waiting for a writer when the path names a FIFO; O_NOCTTY
    // keeps a terminal device from becoming ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // Something that exists but is no regular file (a socket, a device without a driver)
        // is refused like the folders and FIFOs that do open.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && err != EACCES && err != EPERM)
            throw InOutError(IoAccessDenied);
        throw InOutError(IoCodeForErrno(err, path));
    }
    fd_ = fd;

    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        Close();
        throw InOutError(IoCodeForErrno(err, path));
    }
    if (!S_ISREG(st.st_mode)) {  // folder, FIFO, device, socket
        Close();
        throw InOutError(IoAccessDenied);
    }

    const uint64_t byteLength = uint64_t(st.st_size);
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
// no extra read at all); later ones are read here. A file that is cut short or malformed simply
// leaves the blocks unshifted; the walk never raises.
void ChannelAnalysis::FindDataChunk(uint64_t byteLength) {
    dataStartWord_ = -1;
    uint8_t head[2 * HeaderWords];
    for (uint32_t k = 0; k < HeaderWords; ++k) {
        head[2 * k] = uint8_t(uint16_t(readBuffer_[k]) & 0xff);
        head[2 * k + 1] = uint8_t(uint16_t(readBuffer_[k]) >> 8);
    }
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return;

    uint64_t pos = 12;
    for (int chunk = 0; chunk < MaxChunksWalked && pos + 8 <= byteLength; ++chunk) {
        uint8_t ch[8];
        if (pos + 8 <= sizeof head) {
            std::memcpy(ch, head + pos, 8);
        } else {
            ssize_t got;
            do got = ::pread(fd_, ch, sizeof ch, off_t(pos));
            while (got < 0 && errno == EINTR);
            if (got != ssize_t(sizeof ch)) return;
        }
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
    if (fd_ < 0) throw InOutError(IoReadPastEnd);
    auto* bytes = reinterpret_cast<uint8_t*>(readBuffer_.data());
    const size_t want = size_t(count) * 2;
    size_t have = 0;
    while (have < want) {
        const ssize_t got = ::pread(fd_, bytes + have, want - have, off_t(word * 2 + have));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw InOutError(IoCodeForErrno(errno, {}));
        }
        if (got == 0) throw InOutError(IoReadPastEnd);
        have += size_t(got);
    }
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
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress) {
    outcome = AnalysisOutcome{};
    ChannelAnalysis::CheckSamplesPerPoint(samplesPerPoint);
    ChannelAnalysis analysis(record);  // its destructor closes the file when a step throws
    outcome.Result = analysis.OpenAndCheck(path);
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

AnalysisOutcome AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                            const std::function<void(int)>& progress) {
    AnalysisOutcome outcome;
    AnalyseFile(path, samplesPerPoint, record, outcome, progress);
    return outcome;
}

}  // namespace monodar
