#pragma once
// The progress bar monodar-cli draws on a terminal's stderr: files done of all, files per second
// and the time left, redrawn at most ten times a second. Printing thread only.

#include <chrono>
#include <cstddef>
#include <string>

namespace monodar::cli {

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    ProgressBar(size_t total, Clock::time_point start) : total_(total), start_(start) {}

    // After input `done` (1-based) of the total, named `name`: the line to draw, beginning with
    // "\r\033[K", or "" when the last one was drawn less than MinInterval ago. The first and the
    // last input are always drawn.
    std::string Update(size_t done, const std::string& name, Clock::time_point now);

    static constexpr std::chrono::milliseconds MinInterval{100};
    static constexpr size_t BarCells = 20;

private:
    size_t total_;
    Clock::time_point start_;
    bool drawn_ = false;
    Clock::time_point lastDraw_{};
};

}  // namespace monodar::cli
