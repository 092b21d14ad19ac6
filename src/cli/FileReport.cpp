#include "cli/FileReport.h"

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/Text.h"
#include "platform/RecordingLength.h"

#include <exception>
#include <new>

namespace monodar::cli {

FileReport AnalyseForReport(const std::string& path, uint32_t samplesPerPoint) {
    FileReport report;
    report.File = path;
    report.SamplesPerPoint = samplesPerPoint;
    // The outcome fills in as the steps go, so a failure late in the run still reports the peak
    // and factor it reached.
    AnalysisOutcome outcome;
    // Opened once: the check that it is a regular file, the analysis and the length all see the
    // same file, so a path swapped for a FIFO meanwhile cannot block, and the length needs no
    // second descriptor (a file that could be analysed always gets it; one that could not be
    // opened is an error).
    InputFile file;
    try {
        file = InputFile::Open(path);
        AnalyseFile(file, samplesPerPoint, report.Record, outcome);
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
    } catch (const std::bad_alloc&) {
        throw;  // not the file's fault: the run cannot go on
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
    if (file.IsOpen()) report.LengthMs = RecordingLengthMs(file.Fd());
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
