#pragma once
// The per-point rule in one place: its constants, a point's strip state, and what the strip
// says as counts and timed runs. Every user (the painter, the window's legend, monodar-cli's
// text, JSON and PNG) asks here instead of repeating the rule.

#include "analysis/AnalysisRecord.h"

#include <cstdint>
#include <vector>

namespace monodar {

// One pixel of bar height stands for this much mean channel difference after the recording has
// been scaled to full range.
inline constexpr long double LevelDivisor = 90.0L;
// A point is "description" when the right channel's summed magnitude exceeds the left's by more
// than this factor.
inline constexpr long double DescriptionRatio = 1.5L;
// A strip column is stereo when any point within this many points on either side is stereo.
inline constexpr int WideningRadius = 3;
// Highest bar top: one pixel below the frame's top edge (GraphTop + 1 with the fixed geometry).
inline constexpr int32_t MinPointY = 103;
// The peak scan and the strip cover the points that have a full neighbourhood: 4..556.
inline constexpr int FirstStripPoint = 1 + WideningRadius;
inline constexpr int LastStripPoint = PointCount - WideningRadius;
inline constexpr int StripColumns = LastStripPoint - FirstStripPoint + 1;  // 553

// The colour of a strip column; description beats stereo-nearby beats mono.
enum class StripState { Stereo, Mono, Description };

StripState StripStateOf(const AnalysisRecord& record, int point);
// The state a bar shows: stereo when its top is above the threshold line, mono otherwise.
StripState BarStateOf(const AnalysisRecord& record, int point);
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

}  // namespace monodar
