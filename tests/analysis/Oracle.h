#pragma once
// A second, deliberately plain computation of a whole analysis: the file is read into memory in
// one go and every row is worked out straight from the bytes, with integer comparisons where
// the library uses extended precision. The library must agree with it row for row.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace monodar::test {

enum class OracleEnd { TooBig, Mono, Done, ReadPastEnd, ZeroDivide };

struct OracleResult {
    OracleEnd End = OracleEnd::Done;
    int64_t DataStartWord = -1;
    uint64_t BlockWords = 0;
    uint32_t Peak = 0;
    double NormFactor = 0;
    std::array<int32_t, 560> PointY{};
    std::array<bool, 560> Stereo{};
    std::array<bool, 560> StereoNear{};
    std::array<bool, 560> Description{};
};

OracleResult OracleAnalyse(const std::vector<uint8_t>& file, uint32_t samplesPerPoint);
OracleResult OracleAnalyse(const std::filesystem::path& path, uint32_t samplesPerPoint);

}  // namespace monodar::test
