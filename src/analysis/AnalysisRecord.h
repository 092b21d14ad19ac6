#pragma once
// The state one analysis leaves behind: fixed graph geometry, one row of values per analysis
// point (indexed 1..PointCount, element 0 unused) and two flags. The window owns exactly one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace monodar {

inline constexpr int PointCount = 559;

// One value per analysis point, indexed 1..PointCount like the window's rows (element 0 unused),
// by any integer type.
template <class T>
struct PointRow : std::array<T, PointCount + 1> {
    template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
    T& operator[](I i) {
        return std::array<T, PointCount + 1>::operator[](static_cast<size_t>(i));
    }
    template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
    const T& operator[](I i) const {
        return std::array<T, PointCount + 1>::operator[](static_cast<size_t>(i));
    }
};

struct AnalysisRecord {
    // Geometry in window client pixels, y growing downward.
    int32_t GraphLeft = 15;
    int32_t GraphRight = 575;
    int32_t GraphTop = 102;
    int32_t GraphBottom = 255;
    int32_t StereoLevelY = 220;

    PointRow<int32_t> PointY{};
    PointRow<bool> PointStereo{};
    PointRow<bool> PointStereoNear{};  // meaningful for 4..556 only
    PointRow<bool> PointDescription{};

    bool FileIsMono = false;
    bool AnalysisDone = false;
};

}  // namespace monodar
