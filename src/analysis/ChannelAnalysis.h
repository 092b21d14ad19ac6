#pragma once
// The channel analysis: opens a recording, samples it at PointCount evenly spaced blocks and
// fills the rows of an AnalysisRecord. The file is seen as 16-bit little-endian words counted
// from byte 0, header included. Only small blocks are read; one fixed buffer, no allocation
// per point. Single-threaded; one object analyses one file at a time.

#include "analysis/AnalysisRecord.h"
#include "analysis/InputFile.h"
#include "analysis/PointRule.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace monodar {

enum class CheckResult { TooBig, Mono, Ready };

inline constexpr uint32_t MaxSamplesPerPoint = 2000;     // pairs the read buffer holds
inline constexpr uint64_t MaxWordCount = 1'050'000'000;  // larger files are "too big"

class ChannelAnalysis {
public:
    explicit ChannelAnalysis(AnalysisRecord& record);
    ~ChannelAnalysis();  // closes the file
    ChannelAnalysis(const ChannelAnalysis&) = delete;
    ChannelAnalysis& operator=(const ChannelAnalysis&) = delete;

    // Refuses a count above MaxSamplesPerPoint with CountTooLargeError before touching the file.
    static void CheckSamplesPerPoint(uint32_t samplesPerPoint);

    // Opens the file read-only and reads its header. TooBig: the header was not read. Mono: the
    // channel field is 1. Ready: BlockWords() is known. Throws InOutError.
    CheckResult OpenAndCheck(const std::string& path);
    // The same on a file the caller has opened and keeps open (monodar-cli goes on to ask it
    // for the length); `file` must outlive the analysis' reads.
    CheckResult OpenAndCheck(const InputFile& file);

    // Points 4..556: progress(i) is called before point i's block is read. Sets Peak() and
    // NormFactor(); throws ZeroDivideError when Peak stays 0, InOutError on a short read.
    void PeakScan(uint32_t samplesPerPoint, const std::function<void(int)>& progress);

    // Points 1..559: PointY and PointDescription.
    void PointMeasures(uint32_t samplesPerPoint, double normFactor);
    void StereoFlags();  // PointStereo
    void Widening();     // PointStereoNear, points 4..556
    void Close();

    uint64_t WordCount() const { return wordCount_; }
    uint32_t BlockWords() const { return blockWords_; }
    uint16_t ChannelField() const { return channelField_; }
    // Word index where the WAV data chunk starts, or -1 when none was found (or it starts at an
    // odd byte): then blocks are not shifted.
    int64_t DataStartWord() const { return dataStartWord_; }
    // First word of point i's block, after frame alignment.
    uint64_t BlockStart(int point) const;
    uint32_t Peak() const { return peak_; }  // up to 32768
    double NormFactor() const { return normFactor_; }

private:
    void ReadWords(uint64_t word, uint32_t count);  // into readBuffer_, exact or InOutError 100
    void FindDataChunk(uint64_t byteLength);

    AnalysisRecord& record_;
    InputFile owned_;                  // the file opened by path, if so
    const InputFile* file_ = nullptr;  // the file read: owned_ or the caller's
    uint64_t wordCount_ = 0;
    uint32_t blockWords_ = 0;
    uint16_t channelField_ = 0;
    int64_t dataStartWord_ = -1;
    uint32_t peak_ = 0;
    double normFactor_ = 0;
    std::array<int16_t, 2 * MaxSamplesPerPoint> readBuffer_{};
};

// Result of a whole analysis run without any window work (used by monodar-cli and tests).
struct AnalysisOutcome {
    CheckResult Result = CheckResult::TooBig;
    bool PeakScanned = false;  // the peak scan ran to its end (Peak may still be 0)
    uint32_t Peak = 0;         // valid once PeakScanned
    double NormFactor = 0;     // valid once PeakScanned and Peak > 0
};

// Runs every step in order on `record` and closes the file, also when a step throws. The count
// is checked before the file is opened (CountTooLargeError). Sets record.FileIsMono once the
// header has been read (left unchanged for a file that is too big); never touches AnalysisDone.
// Throws as the steps do.
void AnalyseFile(const InputFile& file, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress = {});

AnalysisOutcome AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                            const std::function<void(int)>& progress = {});

// The same, filling `outcome` as the steps go, so that a caller catching an error still knows
// how far the analysis got (Result once the file was checked, Peak and NormFactor once the peak
// scan finished).
void AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress = {});

}  // namespace monodar
