#pragma once
// The analysis as one step sequence, run from here by the window and by monodar-cli alike:
// header check, peak scan (points 4..556, a progress report before each), normalisation factor,
// point measures (1..559), stereo flags, widening, close. Callers do their own work at fixed
// moments through hooks: the window sets its warning label, draws progress ticks, shows the
// factor and draws the strip; monodar-cli needs none. Single-threaded; no allocation per point.

#include "analysis/AnalysisRecord.h"
#include "analysis/BlockSource.h"

#include <cstdint>
#include <functional>

namespace monodar {

// How far one run got (used by monodar-cli and tests; the window reads the record).
struct AnalysisOutcome {
    CheckResult Result = CheckResult::TooBig;
    bool PeakScanned = false;  // the peak scan ran to its end (Peak may still be 0)
    uint32_t Peak = 0;         // valid once PeakScanned
    double NormFactor = 0;     // valid once PeakScanned and Peak > 0
};

struct AnalysisHooks {
    // After the header check, with its result; record.FileIsMono is already set unless TooBig.
    std::function<void(CheckResult)> Checked;
    // Before point i's block is read by the peak scan.
    std::function<void(int)> Progress;
    // Called once the peak scan has ended, normally or through an error, before the factor.
    std::function<void()> PeakScanEnded;
    // The normalisation factor, once known.
    std::function<void(double)> FactorKnown;
    // The rows are complete (measures, flags, widening); the file is still open.
    std::function<void()> PointsDone;
};

// Refuses a count above MaxSamplesPerPoint with CountTooLargeError (callers check before they
// open the file).
void CheckSamplesPerPoint(uint32_t samplesPerPoint);

// The steps one by one, for callers that drive them themselves.
long double ScanPeak(BlockSource& source, uint32_t samplesPerPoint, const std::function<void(int)>& progress);
void MeasurePoints(BlockSource& source, uint32_t samplesPerPoint, double normFactor, AnalysisRecord& record);
void SetStereoFlags(AnalysisRecord& record);  // PointStereo, points 1..559
void Widen(AnalysisRecord& record);           // PointStereoNear, points 4..556

// Every step in order on `record`, filling `outcome` as the steps go, so that a caller catching
// an error still knows how far the analysis got. Sets record.FileIsMono once the header has been
// read (unchanged for a file that is too big); never touches AnalysisDone. Closes the source at
// the end; on an error the caller's source is left to its owner. Throws as the steps do.
void RunAnalysis(BlockSource& source, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const AnalysisHooks& hooks = {});

}  // namespace monodar
