#include "cli/FileReport.h"

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/Text.h"
#include "platform/RecordingLength.h"

#include <exception>

namespace monodar::cli {

FileReport AnalyseForReport(const std::string& path, uint32_t samplesPerPoint) {
    FileReport report;
    report.File = path;
    report.SamplesPerPoint = samplesPerPoint;
    // The outcome fills in as the steps go, so a failure late in the run still reports the peak
    // and factor it reached.
    AnalysisOutcome outcome;
    try {
        AnalyseFile(path, samplesPerPoint, report.Record, outcome);
        switch (outcome.Result) {
            case CheckResult::TooBig:
                report.Result = ReportResult::TooBig;
                break;
            case CheckResult::Mono:
                report.Result = ReportResult::Mono;
                break;
            case CheckResult::Ready:
                report.Result = ReportResult::Analysed;
                report.Record.AnalysisDone = true;
                break;
        }
    } catch (const std::exception& e) {
        report.Result = ReportResult::Error;
        report.Error = e.what();
    }
    report.PeakReached = outcome.PeakScanned;
    report.Peak = outcome.Peak;
    if (outcome.PeakScanned && outcome.Peak > 0) {
        report.FactorReached = true;
        report.NormFactor = outcome.NormFactor;
        report.NormFactorText = FactorText(outcome.NormFactor);
    }
    report.LengthMs = RecordingLengthMs(path);
    return report;
}

FileReport ErrorReport(const std::string& path, uint32_t samplesPerPoint, std::string message) {
    FileReport report;
    report.File = path;
    report.SamplesPerPoint = samplesPerPoint;
    report.Result = ReportResult::Error;
    report.Error = std::move(message);
    return report;
}

StripState StripStateOf(const AnalysisRecord& record, int point) {
    if (record.PointDescription[point]) return StripState::Description;
    if (record.PointStereoNear[point]) return StripState::Stereo;
    return StripState::Mono;
}

const char* StripStateName(StripState state) {
    switch (state) {
        case StripState::Stereo:
            return "stereo";
        case StripState::Mono:
            return "mono";
        case StripState::Description:
            return "description";
    }
    return "";
}

StripCounts CountStrip(const AnalysisRecord& record) {
    StripCounts counts;
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        switch (StripStateOf(record, i)) {
            case StripState::Stereo:
                ++counts.Stereo;
                break;
            case StripState::Mono:
                ++counts.Mono;
                break;
            case StripState::Description:
                ++counts.Description;
                break;
        }
    }
    return counts;
}

int64_t PointTimeMs(int point, int64_t lengthMs) {
    constexpr __int128 Divisor = PointCount + 1;
    // 128 bits: a header may claim any length, and the product must stay exact.
    const __int128 product = __int128{point} * lengthMs;
    __int128 q = product / Divisor;
    const __int128 twiceRest = 2 * (product % Divisor);
    if (twiceRest > Divisor || (twiceRest == Divisor && q % 2 != 0)) ++q;
    return int64_t(q);
}

std::vector<StripSegment> StripSegments(const AnalysisRecord& record, int64_t lengthMs) {
    std::vector<StripSegment> segments;
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        const StripState state = StripStateOf(record, i);
        if (segments.empty() || segments.back().State != state)
            segments.push_back({state, i, i, 0, 0});
        else
            segments.back().Last = i;
    }
    for (StripSegment& s : segments) {
        s.StartMs = PointTimeMs(s.First, lengthMs);
        s.EndMs = PointTimeMs(s.Last + 1, lengthMs);
    }
    return segments;
}

}  // namespace monodar::cli
