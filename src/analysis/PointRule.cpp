/*
 * Classifies single points of an analysis record and folds the strip's points into totals or timed
 * runs. CountStrip and StripSegments both take each point's state from StripStateOf, so they agree
 * on every column; BarStateOf applies a separate test on bar height. Nothing is kept between
 * calls.
 */
#include "analysis/PointRule.h"

namespace monodar {

StripState StripStateOf(const AnalysisRecord& record, int point) {
    if (record.PointDescription[point]) return StripState::Description;
    if (record.PointStereoNear[point]) return StripState::Stereo;
    return StripState::Mono;
}

StripState BarStateOf(const AnalysisRecord& record, int point) {
    // Smaller Y is higher; a top exactly on the line counts as mono.
    return record.PointY[point] < record.StereoLevelY ? StripState::Stereo : StripState::Mono;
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
    // Doubling the remainder finds halves without fractions: with divisor 560, 280 is a tie and
    // stays at 0, while 840 ties at 1 and goes up to 2.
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
    // Times wait until each Last is final. For 56000 ms the runs span 400 to 55700, not the whole
    // recording.
    for (StripSegment& s : segments) {
        s.StartMs = PointTimeMs(s.First, lengthMs);
        s.EndMs = PointTimeMs(s.Last + 1, lengthMs);
    }
    return segments;
}

}  // namespace monodar
