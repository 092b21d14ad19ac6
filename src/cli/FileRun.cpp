#include "cli/FileRun.h"

#include "cli/Names.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace monodar::cli {
namespace {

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

RunSummary RunFiles(const std::vector<Input>& inputs, const RunSettings& settings,
                    const ReportFormatter& formatter, const std::function<void(const FileReport&)>& seen) {
    ReportQueue queue(inputs.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < inputs.size();)
            queue.Put(i, Analyse(inputs[i], settings.SamplesPerPoint));
    };
    const size_t workerCount = std::min<size_t>(settings.Jobs, inputs.size());
    std::vector<std::thread> workers;
    // One job: analyse in this thread, between the prints, without a pool.
    if (workerCount > 1)
        for (size_t w = 0; w < workerCount; ++w) workers.emplace_back(work);

    RunSummary summary;
    // The first write error: a line longer than stdout's buffer is written at once, so the final
    // flush alone would not see that it was lost.
    auto noteError = [&] {
        if (!summary.OutputError) summary.OutputError = errno ? errno : EIO;
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        const FileReport report =
            workers.empty() ? Analyse(inputs[i], settings.SamplesPerPoint) : queue.Take(i);
        summary.AnyFailed |= report.Result == ReportResult::Error;
        const std::string line = formatter.Format(report);
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) noteError();
        if (settings.Progress) {
            if (std::fflush(stdout) != 0) noteError();
            std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", i + 1, inputs.size(),
                         PrintableName(report.File).c_str());
            std::fflush(stderr);
        }
        if (seen) seen(report);
    }
    for (std::thread& t : workers) t.join();
    if (settings.Progress) std::fputs("\r\033[K", stderr);
    if (std::fflush(stdout) != 0) noteError();
    return summary;
}

}  // namespace monodar::cli
