/*
 * Drives the raw-word analysis in two ways. The member functions run single steps on the object's
 * own source and share the peak and factor between calls. The free functions build a source per
 * call and hand the whole sequence to RunAnalysis.
 */
#include "analysis/ChannelAnalysis.h"

#include "analysis/Errors.h"

namespace monodar {

CheckResult ChannelAnalysis::OpenAndCheck(const std::string& path) {
    // Cleared before opening, so a failed open cannot leave the previous file's figures readable.
    peak_ = 0;
    normFactor_ = 0;
    source_.Open(path);
    return source_.Check();
}

CheckResult ChannelAnalysis::OpenAndCheck(const InputFile& file) {
    peak_ = 0;
    normFactor_ = 0;
    source_.Attach(file);
    return source_.Check();
}

void ChannelAnalysis::PeakScan(uint32_t samplesPerPoint, const std::function<void(int)>& progress) {
    // Zeroed first: if ScanPeak throws, both figures read 0 instead of the last scan's.
    peak_ = 0;
    normFactor_ = 0;
    peak_ = uint32_t(ScanPeak(source_, samplesPerPoint, progress));
    // Takes the stored whole number, so the factor always matches what Peak() reports.
    normFactor_ = NormFactorFor(peak_);
}

void AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress) {
    // Reset ahead of the count check, so a refused count still leaves a fresh outcome.
    outcome = AnalysisOutcome{};
    CheckSamplesPerPoint(samplesPerPoint);
    RawWordSource source(path);  // closes the file also when a step throws
    AnalysisHooks hooks;
    hooks.Progress = progress;
    RunAnalysis(source, samplesPerPoint, record, outcome, hooks);
}

void AnalyseFile(const InputFile& file, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const std::function<void(int)>& progress) {
    outcome = AnalysisOutcome{};
    CheckSamplesPerPoint(samplesPerPoint);
    RawWordSource source(file);
    AnalysisHooks hooks;
    hooks.Progress = progress;
    RunAnalysis(source, samplesPerPoint, record, outcome, hooks);
}

AnalysisOutcome AnalyseFile(const std::string& path, uint32_t samplesPerPoint, AnalysisRecord& record,
                            const std::function<void(int)>& progress) {
    AnalysisOutcome outcome;
    // A throw here loses the local outcome, while `record` keeps what the steps wrote.
    AnalyseFile(path, samplesPerPoint, record, outcome, progress);
    return outcome;
}

}  // namespace monodar
