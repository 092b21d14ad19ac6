#pragma once
// Recordings and output parsing shared by the monodar-cli tests.

#include "CliRunner.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace monodar::test {

using Json = nlohmann::ordered_json;  // keeps the order of the fields

// Deterministic noise in -amp..amp.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    int16_t operator()(int amp) {
        state_ = state_ * 1664525u + 1013904223u;
        return int16_t(int((state_ >> 8) % uint32_t(2 * amp + 1)) - amp);
    }

private:
    uint32_t state_;
};

// A music-like programme at 44,100 Hz (16-bit scale): three tones with a slow swell, plus `hiss`
// of noise (none when 0).
inline double Programme(uint64_t f, Noise& noise, int hiss = 300) {
    const double t = double(f) / 44100;
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
    return swell * (3000 * std::sin(2 * M_PI * 220 * t) + 2000 * std::sin(2 * M_PI * 331 * t) +
                    1500 * std::sin(2 * M_PI * 497 * t)) +
           (hiss > 0 ? noise(hiss) : 0);
}

// A small stereo recording at 44,100 Hz that analyses with every count up to 50. The default
// 20,000 frames last 453 ms.
inline void WriteStereoNoise(const std::filesystem::path& path, uint32_t seed, uint64_t frames = 20000) {
    Noise noise(seed);
    WriteWav(path, {}, frames, [&](uint64_t) {
        return std::pair<int16_t, int16_t>{noise(8000), noise(8000)};
    });
}

// Every line (with or without its "\n") must also be byte for byte what nlohmann writes for the
// object it holds (compact, UTF-8 kept, bad bytes replaced): the same escapes, the same digits of
// each double.
inline Json ParseLine(const std::string& line) {
    try {
        Json j = Json::parse(line);
        const bool ended = !line.empty() && line.back() == '\n';
        EXPECT_EQ(j.dump(-1, ' ', false, Json::error_handler_t::replace), line.substr(0, line.size() - ended));
        return j;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
        return Json::object();
    }
}

inline std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> objects;
    for (const std::string& line : Lines(out)) objects.push_back(ParseLine(line));
    return objects;
}

}  // namespace monodar::test
