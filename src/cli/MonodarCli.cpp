// monodar-cli: the channel analysis of any number of WAV files, as text or JSON Lines.
// Files are analysed on a pool of worker threads; the main thread prints the reports strictly in
// input order as they become ready. Input files are only ever opened for reading.

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "cli/FileList.h"
#include "cli/FileReport.h"
#include "cli/Formatter.h"
#include "cli/PngPlugin.h"

#include <CLI/CLI.hpp>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef MONODAR_VERSION
#define MONODAR_VERSION "0"
#endif

namespace {

using namespace monodar;
using namespace monodar::cli;

constexpr int ExitUsage = 2;
constexpr unsigned MaxJobs = 256;

const char* const HelpFooter = R"(
Each PATH is a file, or a folder walked recursively for names ending in .wav
(any case), in sorted order. Text mode prints one line per file: the share of
the 553 strip columns that are stereo, mono and description, the
normalisation factor and the length.

JSON Lines (--json): one object per file, in input order, with the fields
  file, result ("analysed", "mono", "too-big" or "error"),
  error (only with "error"), samplesPerPoint,
  peak (once the peak scan has finished), normFactor and normFactorText
    (once the peak is known not to be 0),
  lengthMs (frames * 1000 / rate, rounded down, as the player reports it;
    null when libsndfile cannot open the file),
  and for "analysed": pointY (559 integers, points 1..559), stereo (559),
  stereoNear (553, points 4..556), description (559),
  strip {"stereo","mono","description"}: columns 4..556 by colour, description
    beating stereo (stereoNear) beating mono,
  segments [{"state","startMs","endMs"}]: runs of equal strip colour, only
    when lengthMs is known. Point i lies at i * lengthMs / 560 ms, rounded to
    the nearest ms with halves to even; a run of points a..b spans
    [time(a), time(b + 1)).

--png FILE.png (one input only) writes the graph area of the window as the
analysis leaves it: 592 x 306 pixels with frame, bars, threshold line, time
grid and labels and the colour strip, without controls; the time axis uses
lengthMs (none when it is unknown). Nothing is written for a mono, too big or
failed file. Only this option loads Qt (from monodar_png.so).

Exit status: 0 when every file gave a result (analysed, mono or too big),
1 when any file failed or the PNG could not be written, 2 for usage errors.
)";

// A whole decimal number within [lo, hi], and nothing else (no sign, no hex, no octal). Leading
// zeros are allowed, however many; the value stops growing once it is above hi.
std::optional<unsigned> StrictNumber(const std::string& text, unsigned lo, unsigned hi) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min<uint64_t>(value * 10 + unsigned(c - '0'), uint64_t(hi) + 1);
    }
    if (value < lo || value > hi) return std::nullopt;
    return unsigned(value);
}

// The reports, filled by the workers in any order and taken by the printer in input order.
class ReportQueue {
public:
    explicit ReportQueue(size_t count) : slots_(count) {}

    void Put(size_t index, FileReport report) {
        {
            std::lock_guard lock(mutex_);
            slots_[index] = std::move(report);
        }
        ready_.notify_all();
    }
    FileReport Take(size_t index) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return slots_[index].has_value(); });
        FileReport report = std::move(*slots_[index]);
        slots_[index].reset();
        return report;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<FileReport>> slots_;
};

FileReport Analyse(const Input& input, uint32_t samplesPerPoint) {
    if (input.ListError) return ErrorReport(input.Path, samplesPerPoint, *input.ListError);
    return AnalyseForReport(input.Path, samplesPerPoint);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Tells whether 16-bit stereo WAV recordings really carry two different channels.",
                 "monodar-cli"};
    app.footer(HelpFooter);
    app.set_version_flag("--version", std::string("monodar-cli ") + MONODAR_VERSION);

    std::string samplesText = "50";
    std::string jobsText;
    bool json = false;
    std::string pngPath;
    std::vector<std::string> paths;
    app.add_option("-n,--samples", samplesText, "Sample pairs read per point, 0..2000")
        ->default_str("50")
        ->type_name("N");
    app.add_flag("--json", json, "Write JSON Lines, one object per file");
    app.add_option("-j,--jobs", jobsText, "Files analysed in parallel (default: the number of cores)")
        ->type_name("N");
    app.add_option("--png", pngPath, "Write the graph of the one input as PNG")->type_name("FILE.png");
    app.add_option("PATH", paths, "WAV files or folders")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help, version or the error
        return code == 0 ? 0 : ExitUsage;
    }

    const auto samples = StrictNumber(samplesText, 0, MaxSamplesPerPoint);
    if (!samples) {
        const bool digitsOnly =
            !samplesText.empty() && samplesText.find_first_not_of("0123456789") == std::string::npos;
        if (digitsOnly)
            std::fprintf(stderr, "--samples: %s\n", CountTooLargeError().what());
        else
            std::fprintf(stderr, "--samples: expected a whole number from 0 to %u, got \"%s\"\n",
                         MaxSamplesPerPoint, samplesText.c_str());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return ExitUsage;
    }
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    if (!jobsText.empty()) {
        const auto parsed = StrictNumber(jobsText, 1, MaxJobs);
        if (!parsed) {
            std::fprintf(stderr, "--jobs: expected a whole number from 1 to %u, got \"%s\"\n", MaxJobs,
                         jobsText.c_str());
            std::fprintf(stderr, "Run with --help for more information.\n");
            return ExitUsage;
        }
        jobs = *parsed;
    }

    const std::vector<Input> inputs = ExpandPaths(paths);
    if (!pngPath.empty()) {
        if (inputs.size() != 1) {
            std::fprintf(stderr, "--png: needs exactly one input file, got %zu\n", inputs.size());
            std::fprintf(stderr, "Run with --help for more information.\n");
            return ExitUsage;
        }
        std::error_code ec;
        if (std::filesystem::equivalent(pngPath, inputs[0].Path, ec)) {
            std::fprintf(stderr, "--png: %s is the input file\n", pngPath.c_str());
            return ExitUsage;
        }
    }
    if (inputs.empty()) std::fprintf(stderr, "monodar-cli: no .wav file found\n");
    const auto formatter = MakeFormatter(json);
    const bool progress = inputs.size() > 1 && isatty(STDERR_FILENO);

    ReportQueue queue(inputs.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < inputs.size();) queue.Put(i, Analyse(inputs[i], *samples));
    };
    const size_t workerCount = std::min<size_t>(jobs, inputs.size());
    std::vector<std::thread> workers;
    // One job: analyse in this thread, between the prints, without a pool.
    if (workerCount > 1)
        for (size_t w = 0; w < workerCount; ++w) workers.emplace_back(work);

    bool anyFailed = false;
    // The first write error: a line longer than stdout's buffer is written at once, so the final
    // flush alone would not see that it was lost.
    int outputError = 0;
    FileReport lastReport;
    for (size_t i = 0; i < inputs.size(); ++i) {
        FileReport& report = lastReport;
        report = workers.empty() ? Analyse(inputs[i], *samples) : queue.Take(i);
        anyFailed |= report.Result == ReportResult::Error;
        const std::string line = formatter->Format(report);
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && !outputError)
            outputError = errno ? errno : EIO;
        if (progress) {
            if (std::fflush(stdout) != 0 && !outputError) outputError = errno ? errno : EIO;
            std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", i + 1, inputs.size(), report.File.c_str());
            std::fflush(stderr);
        }
    }
    for (std::thread& t : workers) t.join();

    bool pngFailed = false;
    if (!pngPath.empty()) {
        // One input, analysed in this thread: keep its report for the export.
        std::string error;
        if (lastReport.Result != ReportResult::Analysed) {
            const std::string reason = lastReport.Result == ReportResult::Mono     ? "mono (one channel)"
                                       : lastReport.Result == ReportResult::TooBig ? "too big"
                                                                                   : lastReport.Error;
            std::fprintf(stderr, "monodar-cli: no PNG written: %s: %s\n", lastReport.File.c_str(),
                         reason.c_str());
        } else if (!ExportPng(lastReport.Record, lastReport.LengthMs, pngPath, error)) {
            std::fprintf(stderr, "monodar-cli: %s\n", error.c_str());
            pngFailed = true;
        }
    }
    if (progress) std::fputs("\r\033[K", stderr);
    if (std::fflush(stdout) != 0 && !outputError) outputError = errno ? errno : EIO;
    if (outputError) {
        std::fprintf(stderr, "monodar-cli: writing the output: %s\n", std::strerror(outputError));
        return 1;
    }
    return anyFailed || pngFailed ? 1 : 0;
}
