#pragma once
// What monodar-cli learns about one input: the outcome of the channel analysis, as far as it got,
// plus the recording length and the colour strip derived from the record. Plain data; one report
// is filled by one worker thread and then handed to the printing thread.

#include "analysis/AnalysisRecord.h"
#include "analysis/PointRule.h"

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

// Opens `path` once, runs the whole channel analysis on it and measures its length through the
// same descriptor. Never throws for anything the file or the analysis does; every failure becomes
// Result Error with its message. Throws std::bad_alloc when memory runs out.
FileReport AnalyseForReport(const std::string& path, uint32_t samplesPerPoint);

// A report for an input that could not even be listed (an unreadable folder).
FileReport ErrorReport(const std::string& path, uint32_t samplesPerPoint, std::string message);

}  // namespace monodar::cli
