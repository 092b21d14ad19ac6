/*
 * Composes one redraw of the bar as a string for the caller to print, and remembers when it last
 * did so.
 */
#include "cli/Progress.h"

#include "cli/Formatter.h"
#include "cli/Names.h"

#include <cmath>
#include <cstdio>

namespace monodar::cli {

std::string ProgressBar::Update(size_t done, const std::string& name, Clock::time_point now) {
    // A skipped call leaves lastDraw_ alone, so the interval runs from the last drawn line.
    if (drawn_ && done < total_ && now - lastDraw_ < MinInterval) return {};
    drawn_ = true;
    lastDraw_ = now;

    // Rounds down: 7 of 30 gives 140 / 30 = 4 cells. `done` must not exceed total_, or the
    // unsigned subtractions below wrap.
    const size_t filled = total_ ? done * BarCells / total_ : BarCells;
    std::string line = "\r\033[K|" + std::string(filled, '#') + std::string(BarCells - filled, '.') + "| ";
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char buf[96];
    if (seconds > 0 && done > 0) {
        const double rate = double(done) / seconds;
        // 10 of 40 files in 4 s: 2.5 files/s, 12000 ms left. Part seconds round up below, 1200 ms
        // to 2000.
        const double leftMs = double(total_ - done) / rate * 1000;
        std::snprintf(buf, sizeof buf, "%.1f files/s, %s left ", rate,
                      LengthText(int64_t(std::ceil(leftMs / 1000)) * 1000).c_str());
        line += buf;
    }
    std::snprintf(buf, sizeof buf, "[%zu/%zu] ", done, total_);
    // The name stays out of `buf`, whose size would cut it.
    return line + buf + PrintableName(name);
}

}  // namespace monodar::cli
