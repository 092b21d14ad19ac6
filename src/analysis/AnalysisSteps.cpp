/*
 * Fills the graph's rows in two passes over one block source: the first finds the peak across the
 * strip points, the second measures each point with the factor derived from that peak. The stereo
 * flags then come from the measured heights, and the widened flags from the stereo flags, so the
 * order is fixed. No row is written before the factor is known, so a run that ends earlier leaves
 * the record's previous rows in place.
 */
#include "analysis/AnalysisSteps.h"

#include "analysis/Errors.h"
#include "analysis/PointRule.h"
#include "analysis/RawWordSource.h"

#include <algorithm>

namespace monodar {

void CheckSamplesPerPoint(uint32_t samplesPerPoint) {
    if (samplesPerPoint > MaxSamplesPerPoint) throw CountTooLargeError();
}

long double ScanPeak(BlockSource& source, uint32_t samplesPerPoint,
                     const std::function<void(int)>& progress) {
    CheckSamplesPerPoint(samplesPerPoint);
    long double peak = 0;
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        if (progress) progress(i);
        peak = std::max(peak, source.BlockPeakAt(i, samplesPerPoint));
    }
    return peak;
}

void MeasurePoints(BlockSource& source, uint32_t samplesPerPoint, double normFactor, AnalysisRecord& record) {
    CheckSamplesPerPoint(samplesPerPoint);
    // Zero passes the upper-limit check, so it is refused here before any row changes.
    if (samplesPerPoint == 0) throw ZeroDivideError();
    for (int i = 1; i <= PointCount; ++i) {
        const PairSums sums = source.BlockSumsAt(i, samplesPerPoint);
        record.PointY[i] = PointYFor(sums.SumDiff, normFactor, samplesPerPoint, record.GraphBottom);
        record.PointDescription[i] = IsDescription(sums.SumLeft, sums.SumRight);
    }
}

// Y grows downward, so a smaller value is higher on the graph: with the level at 220, 219 counts
// as stereo and 220 does not.
void SetStereoFlags(AnalysisRecord& record) {
    for (int i = 1; i <= PointCount; ++i) record.PointStereo[i] = record.PointY[i] < record.StereoLevelY;
}

// Results go to a second row, so a mark just set cannot spread to the next point.
void Widen(AnalysisRecord& record) {
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        bool near = false;
        for (int j = i - WideningRadius; j <= i + WideningRadius; ++j) near = near || record.PointStereo[j];
        record.PointStereoNear[i] = near;
    }
}

void RunAnalysis(BlockSource& source, uint32_t samplesPerPoint, AnalysisRecord& record,
                 AnalysisOutcome& outcome, const AnalysisHooks& hooks) {
    outcome = AnalysisOutcome{};
    CheckSamplesPerPoint(samplesPerPoint);
    outcome.Result = source.Check();
    if (outcome.Result != CheckResult::TooBig) record.FileIsMono = outcome.Result == CheckResult::Mono;
    if (hooks.Checked) hooks.Checked(outcome.Result);
    if (outcome.Result != CheckResult::Ready) return;

    source.Prefetch(samplesPerPoint);
    long double peak = 0;
    try {
        peak = ScanPeak(source, samplesPerPoint, hooks.Progress);
    } catch (...) {
        if (hooks.PeakScanEnded) hooks.PeakScanEnded();
        throw;
    }
    if (hooks.PeakScanEnded) hooks.PeakScanEnded();
    outcome.PeakScanned = true;
    // Only the reported peak is cut to a whole number and capped, 1200.7 becoming 1200; the factor
    // uses the unrounded one.
    outcome.Peak = uint32_t(std::min<long double>(peak, 32768));
    const double normFactor = NormFactorFor(peak);  // ZeroDivideError for a silent scan
    outcome.NormFactor = normFactor;
    if (hooks.FactorKnown) hooks.FactorKnown(normFactor);

    MeasurePoints(source, samplesPerPoint, normFactor, record);
    SetStereoFlags(record);
    Widen(record);
    if (hooks.PointsDone) hooks.PointsDone();
    source.Close();
}

}  // namespace monodar
