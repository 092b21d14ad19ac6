#pragma once
// What monodar-cli learns about one input: the outcome of the channel analysis, as far as it got,
// plus the recording length and the colour strip derived from the record. Plain data; one report
// is filled by one worker thread and then handed to the printing thread.

#include "analysis/AnalysisRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monodar::cli {

enum class ReportResult { Analysed, Mono, TooBig, Error };

struct FileReport {
    std::string File;  // the path as given or as found by the folder walk
    ReportResult Result = ReportResult::Error;
    std::string Error;  // message when Result is Error
    uint32_t SamplesPerPoint = 0;
    bool PeakReached = false;  // the peak scan finished: Peak is valid (0 for a silent scan)
    uint32_t Peak = 0;
    bool FactorReached = false;  // NormFactor and NormFactorText are valid (Peak > 0)
    double NormFactor = 0;
    std::string NormFactorText;
    std::optional<int64_t>
        LengthMs;           // as the playback reports it; nullopt when libsndfile cannot open the file
    AnalysisRecord Record;  // rows valid when Result is Analysed
};

// Runs the whole channel analysis on `path` and measures its length. Never throws for anything
// the file or the analysis does; every failure becomes Result Error with its message.
FileReport AnalyseForReport(const std::string& path, uint32_t samplesPerPoint);

// A report for an input that could not even be listed (an unreadable folder).
FileReport ErrorReport(const std::string& path, uint32_t samplesPerPoint, std::string message);

// The colour of a strip column; red (description) beats yellow (stereo nearby) beats blue (mono).
enum class StripState { Stereo, Mono, Description };
inline constexpr int FirstStripPoint = 4;
inline constexpr int LastStripPoint = PointCount - 3;  // 556

StripState StripStateOf(const AnalysisRecord& record, int point);
const char* StripStateName(StripState state);  // "stereo", "mono", "description"

struct StripCounts {
    int Stereo = 0, Mono = 0, Description = 0;
};
StripCounts CountStrip(const AnalysisRecord& record);

// Time of point i in a recording of `lengthMs`: i × lengthMs / (PointCount + 1), rounded to the
// nearest millisecond with halves to even (exact integer arithmetic).
int64_t PointTimeMs(int point, int64_t lengthMs);

// A run of equal strip colour over points First..Last; it covers [StartMs, EndMs) with
// StartMs = PointTimeMs(First) and EndMs = PointTimeMs(Last + 1), so runs meet without gaps.
struct StripSegment {
    StripState State = StripState::Mono;
    int First = 0, Last = 0;
    int64_t StartMs = 0, EndMs = 0;
};
std::vector<StripSegment> StripSegments(const AnalysisRecord& record, int64_t lengthMs);

}  // namespace monodar::cli
