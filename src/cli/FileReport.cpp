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

}  // namespace monodar::cli
