#pragma once
// The state one analysis leaves behind: fixed graph geometry, one row of values per analysis
// point (indexed 1..PointCount, element 0 unused) and two flags. The window owns exactly one.

#include <array>
#include <cstdint>

namespace monodar {

inline constexpr int PointCount = 559;

struct AnalysisRecord {
    // Geometry in window client pixels, y growing downward.
    int32_t GraphLeft = 15;
    int32_t GraphRight = 575;
    int32_t GraphTop = 102;
    int32_t GraphBottom = 255;
    int32_t StereoLevelY = 220;

    std::array<int32_t, PointCount + 1> PointY{};
    std::array<bool, PointCount + 1> PointStereo{};
    std::array<bool, PointCount + 1> PointStereoNear{};  // meaningful for 4..556 only
    std::array<bool, PointCount + 1> PointDescription{};

    bool FileIsMono = false;
    bool AnalysisDone = false;
};

}  // namespace monodar
