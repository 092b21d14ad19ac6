#pragma once
// The channel analysis of a 16-bit WAV file's raw words, step by step: the raw block source and
// the analysis steps behind one object, for callers and tests that drive the steps one at a
// time. AnalyseFile runs them all. Single-threaded; one object analyses one file at a time.

#include "analysis/AnalysisRecord.h"
#include "analysis/AnalysisSteps.h"
#include "analysis/InputFile.h"
#include "analysis/PointRule.h"
#include "analysis/RawWordSource.h"

#include <cstdint>
#include <functional>
#include <string>

namespace monodar {

class ChannelAnalysis {
public:
    explicit ChannelAnalysis(AnalysisRecord& record) : record_(record) {}
    ~ChannelAnalysis() { Close(); }
    ChannelAnalysis(const ChannelAnalysis&) = delete;
    ChannelAnalysis& operator=(const ChannelAnalysis&) = delete;

    // Refuses a count above MaxSamplesPerPoint with CountTooLargeError before touching the file.
    static void CheckSamplesPerPoint(uint32_t samplesPerPoint) {
        monodar::CheckSamplesPerPoint(samplesPerPoint);
    }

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
    void PointMeasures(uint32_t samplesPerPoint, double normFactor) {
        MeasurePoints(source_, samplesPerPoint, normFactor, record_);
    }
    void StereoFlags() { SetStereoFlags(record_); }  // PointStereo
    void Widening() { Widen(record_); }              // PointStereoNear, points 4..556
    void Close() { source_.Close(); }

    uint64_t WordCount() const { return source_.WordCount(); }
    uint32_t BlockWords() const { return source_.BlockWords(); }
    uint16_t ChannelField() const { return source_.ChannelField(); }
    int64_t DataStartWord() const { return source_.DataStartWord(); }
    uint64_t BlockStart(int point) const { return source_.BlockStart(point); }
    uint32_t Peak() const { return peak_; }  // up to 32768
    double NormFactor() const { return normFactor_; }

private:
    AnalysisRecord& record_;
    RawWordSource source_;
    uint32_t peak_ = 0;
    double normFactor_ = 0;
};

// Runs every step in order on `record` and closes the file, also when a step throws. The count
// is checked before the file is opened (CountTooLargeError). Sets record.FileIsMono once the
// header has been read (left unchanged for a file that is too big); never touches AnalysisDone.
// Throws as the steps do.
AnalysisOutcome AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                            const std::function<void(int)>& progress = {});

// The same, filling `outcome` as the steps go, so that a caller catching an error still knows
// how far the analysis got (Result once the file was checked, Peak and NormFactor once the peak
// scan finished).
void AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress = {});
void AnalyseFile(const InputFile& file, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress = {});

}  // namespace monodar
