#include "cli/FileRun.h"

#include "analysis/WorkThreads.h"
#include "cli/Interrupt.h"
#include "cli/Names.h"
#include "cli/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace monodar::cli {
namespace {

// The reports in flight between the workers and the printer. Workers claim inputs in order but
// finish in any order; the printer takes the reports strictly in input order. A worker may not
// claim an input `capacity` or more places ahead of the next one to print: it waits until the
// printer has caught up. So at most `capacity` finished reports wait here, however many inputs
// there are, and a ring of `capacity` slots holds them (input i in slot i % capacity).
class ReportWindow {
public:
    ReportWindow(size_t count, size_t capacity) : count_(count), slots_(capacity) {}

    // The next input for a worker, after waiting for room; nullopt when none is left or the run
    // was cancelled.
    std::optional<size_t> Claim() {
        std::unique_lock lock(mutex_);
        ++workersWaiting_;
        room_.wait(lock, [&] { return cancelled_ || next_ >= count_ || next_ < printed_ + slots_.size(); });
        --workersWaiting_;
        if (cancelled_ || next_ >= count_) return std::nullopt;
        return next_++;
    }

    void Put(size_t index, std::vector<FileReport> report) {
        std::unique_lock lock(mutex_);
        slots_[index % slots_.size()].Report = std::move(report);
        Filled(index, lock);
    }
    // What went wrong in a worker outside the analysis itself (out of memory); Take rethrows it.
    void Fail(size_t index, std::exception_ptr error) {
        std::unique_lock lock(mutex_);
        slots_[index % slots_.size()].Error = std::move(error);
        Filled(index, lock);
    }

    // The report of input `index`, which must be the next one in order; nullopt once the run is
    // stopped (Stop).
    std::optional<std::vector<FileReport>> Take(size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % slots_.size()];
        printerWaitsFor_ = index;
        ready_.wait(lock, [&] { return stopped_ || slot.Report.has_value() || slot.Error; });
        printerWaitsFor_ = NoIndex;
        if (stopped_) return std::nullopt;
        if (slot.Error) std::rethrow_exception(std::exchange(slot.Error, nullptr));
        std::vector<FileReport> report = std::move(*slot.Report);
        slot.Report.reset();
        printed_ = index + 1;
        const bool wake = workersWaiting_ > 0;
        lock.unlock();
        if (wake) room_.notify_all();
        return report;
    }

    // An interruption: no worker claims another input, and Take gives up. What the workers
    // finish later is not printed.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = stopped_ = true;
        }
        room_.notify_all();
        ready_.notify_all();
    }

    // After Stop: the reports that are finished and not yet taken, in input order, those of inputs
    // still in work left out.
    std::vector<std::vector<FileReport>> TakeFinished() {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<FileReport>> finished;
        for (size_t i = printed_; i < next_; ++i)
            if (auto& report = slots_[i % slots_.size()].Report) finished.push_back(std::move(*report));
        return finished;
    }

    // Sends every waiting worker home; they finish the file they are on and claim no more.
    void Cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        room_.notify_all();
    }

private:
    static constexpr size_t NoIndex = SIZE_MAX;

    // Wakes the printer only when it waits for this very report: with short files the workers
    // would otherwise wake it for nothing once per file.
    void Filled(size_t index, std::unique_lock<std::mutex>& lock) {
        const bool wake = printerWaitsFor_ == index;
        lock.unlock();
        if (wake) ready_.notify_one();
    }

    struct Slot {
        std::optional<std::vector<FileReport>> Report;  // one per analysed stream
        std::exception_ptr Error;
    };
    std::mutex mutex_;
    std::condition_variable ready_;  // a slot was filled
    std::condition_variable room_;   // the printer moved on, or the run was cancelled
    const size_t count_;
    std::vector<Slot> slots_;
    size_t next_ = 0;     // the next input to claim
    size_t printed_ = 0;  // inputs taken by the printer
    size_t printerWaitsFor_ = NoIndex;
    size_t workersWaiting_ = 0;
    bool cancelled_ = false;
    bool stopped_ = false;
};

// Runs in a worker thread (or the main thread with one job).
std::vector<FileReport> Analyse(const Input& input, size_t index, const RunSettings& settings,
                                const std::optional<MonoWriteSettings>& writeMono) {
    // However the analysis ends: later inputs that may share a copy's name wait for it.
    struct Finisher {
        CopyNameOrder* Order;
        size_t Index;
        ~Finisher() {
            if (Order) Order->Finish(Index);
        }
    } finisher{writeMono ? writeMono->Order : nullptr, index};
    // Before the file is opened: a change while it is analysed leaves an older stamp, so a later
    // --skip-done analyses it again rather than keep a report of a version that no longer exists.
    const std::optional<FileStamp> stamp = input.Stamp ? input.Stamp : StampOf(input.Path);
    std::vector<FileReport> reports;
    AfterAnalysis then;
    if (writeMono)
        then = [&](const InputFile& file, std::vector<FileReport>& done) {
            WriteMonoCopies(file, input, index, done, *writeMono);
        };
    if (input.ListError) {
        reports.push_back(ErrorReport(input.Path, settings.SamplesPerPoint, InOutError(*input.ListError)));
        if (then) then(InputFile(), reports);
    } else {
        reports = AnalyseInput(input.Path, settings.SamplesPerPoint, settings.Stream, settings.Verdict, then);
    }
    for (FileReport& report : reports) report.Stamp = stamp;
    if (settings.RegionsOut) WriteRegionFiles(input, reports, *settings.RegionsOut);
    return reports;
}

// Starts up to `wanted` workers. When the system refuses a thread (out of threads, or of memory
// for its stack or its state) the run goes on with those already started, or in the calling
// thread alone.
std::vector<std::thread> StartWorkers(size_t wanted, const std::function<void()>& work) {
    std::vector<std::thread> workers;
    workers.reserve(wanted);  // no reallocation below: a started thread is never lost
    try {
        while (workers.size() < wanted) workers.emplace_back(work);
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc
        std::fprintf(stderr, "monodar-cli: started %zu of %zu worker threads (%s); going on with %s\n",
                     workers.size(), wanted, e.what(), workers.empty() ? "the main thread" : "those");
    }
    return workers;
}

}  // namespace

RunSummary RunFiles(const std::vector<Input>& inputs, const RunSettings& settings,
                    const ReportFormatter& formatter, const std::function<void(const FileReport&)>& seen) {
    // One job, or one input: analyse in this thread, between the prints, without a pool. A lone
    // worker would only add its start, a malloc arena of its own and two hand-overs between
    // threads (each a wake-up the scheduler may delay on a busy machine) to a single file's run.
    const size_t wanted =
        settings.Jobs > 1 && inputs.size() > 1 ? std::min<size_t>(settings.Jobs, inputs.size()) : 0;
    // Workers share the processors, a file each: a verdict reads its points on no more threads
    // than leave every worker its share.
    RunSettings perFile = settings;
    if (wanted > 0) {
        const unsigned share = std::max(1u, WorkThreads::Processors() / unsigned(wanted));
        perFile.Verdict.Threads = std::min(settings.Verdict.Threads, share);
        perFile.Verdict.BisectionThreads = std::min(settings.Verdict.BisectionThreads, share);
    }
    // Twice the workers: each can have one report waiting and one in hand while the printer
    // writes, without a worker idling for room.
    ReportWindow window(inputs.size(), 2 * std::max<size_t>(wanted, 1));
    std::optional<CopyNameOrder> order;
    std::optional<MonoWriteSettings> writeMono = settings.WriteMono;
    if (writeMono) writeMono->Order = &order.emplace(inputs);
    auto work = [&] {
        while (const std::optional<size_t> i = window.Claim()) {
            try {
                window.Put(*i, Analyse(inputs[*i], *i, perFile, writeMono));
            } catch (...) {
                window.Fail(*i, std::current_exception());
            }
        }
    };
    std::vector<std::thread> workers = StartWorkers(wanted, work);
    // However this function is left, the workers are stopped and joined first.
    struct Joiner {
        ReportWindow& Window;
        std::vector<std::thread>& Workers;
        ~Joiner() {
            Window.Cancel();
            for (std::thread& t : Workers) t.join();
        }
    } joiner{window, workers};

    ProgressBar bar(inputs.size(), ProgressBar::Clock::now());
    RunSummary summary;
    // The printing thread holds it while it takes a report and prints it, an interruption while it
    // prints what is left: every finished report goes out once, whole.
    std::mutex printing;
    // The first write error: a line longer than stdout's buffer is written at once, so the final
    // flush alone would not see that it was lost. A reader that has gone (EPIPE) stops the run
    // once the printing lock is given back: nothing more can be told, and copies written on would
    // be copies nobody hears of.
    bool readerGone = false;
    auto noteError = [&] {
        const int err = errno ? errno : EIO;
        readerGone |= err == EPIPE;
        if (!summary.OutputError) summary.OutputError = err;
    };
    auto print = [&](const FileReport& report) {
        summary.AnyFailed |= report.Result == ReportResult::Error;
        summary.WriteFailed |= report.MonoFile && report.MonoFile->Failed;
        summary.WriteFailed |= report.RegionFiles && report.RegionFiles->Failed;
        const std::string line = formatter.Format(report);
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) noteError();
        if (const std::string err = formatter.ErrorLine(report); !err.empty()) {
            // stdout first, so that a terminal shows the message after the file's line.
            if (std::fflush(stdout) != 0) noteError();
            if (settings.Progress) std::fputs("\r\033[K", stderr);
            std::fputs(err.c_str(), stderr);
        }
    };
    // The page's closing part (--format html), once, after the header and the last line, whether
    // the run ends or is stopped; the caller holds the printing lock.
    bool headerWritten = false, footerWritten = false;
    auto writeFooter = [&] {
        if (!headerWritten || std::exchange(footerWritten, true)) return;
        const std::string footer = formatter.Footer();
        if (!footer.empty() && std::fwrite(footer.data(), 1, footer.size(), stdout) != footer.size())
            noteError();
    };
    // An interruption prints what the workers finished and the printer has not yet taken (not
    // an input whose copy or region files the interruption cut short); the process then exits in the
    // interrupting thread, which keeps the printing lock to the end: nothing is printed after.
    SetInterruptHandler([&] {
        window.Stop();
        printing.lock();
        for (const std::vector<FileReport>& reports : window.TakeFinished()) {
            const bool cut = std::any_of(reports.begin(), reports.end(), [](const FileReport& r) {
                return (r.MonoFile && r.MonoFile->Interrupted) ||
                       (r.RegionFiles && r.RegionFiles->Interrupted);
            });
            if (!cut)
                for (const FileReport& report : reports) print(report);
        }
        writeFooter();
        if (settings.Progress) std::fputs("\r\033[K", stderr);
    });
    struct Unset {
        ~Unset() { SetInterruptHandler({}); }
    } unset;

    {
        std::lock_guard lock(printing);
        const std::string header = formatter.Header();
        if (!header.empty() && std::fwrite(header.data(), 1, header.size(), stdout) != header.size())
            noteError();
        headerWritten = true;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<FileReport> reports;
        std::unique_lock lock(printing, std::defer_lock);
        if (workers.empty()) {
            reports = Analyse(inputs[i], i, settings, writeMono);
            lock.lock();
        } else {
            lock.lock();
            std::optional<std::vector<FileReport>> taken = window.Take(i);
            if (!taken) {
                // Interrupted: the interrupting thread prints the rest and ends the process.
                lock.unlock();
                for (;;) ::pause();
            }
            reports = std::move(*taken);
        }
        for (const FileReport& report : reports) {
            print(report);
            if (report.Verdict && std::find(settings.FailOn.begin(), settings.FailOn.end(),
                                            report.Verdict->Verdict) != settings.FailOn.end())
                summary.FailOnHit = true;
            if (seen) seen(report);
        }
        if (settings.Progress) {
            const std::string line = bar.Update(i + 1, inputs[i].Path, ProgressBar::Clock::now());
            if (!line.empty()) {
                if (std::fflush(stdout) != 0) noteError();
                std::fputs(line.c_str(), stderr);
                std::fflush(stderr);
            }
        }
        // A copy's line goes out as soon as the copy is complete: a run killed outright (SIGKILL)
        // then leaves as few copies as possible that its output does not tell of.
        errno = 0;
        if (settings.WriteMono && !settings.WriteMono->DryRun && std::fflush(stdout) != 0) noteError();
        lock.unlock();
        if (readerGone) StopRun(SIGPIPE, false);
    }
    if (settings.Progress) std::fputs("\r\033[K", stderr);
    errno = 0;
    {
        std::lock_guard lock(printing);
        writeFooter();
    }
    if (std::fflush(stdout) != 0) noteError();
    if (readerGone) StopRun(SIGPIPE, false);
    return summary;
}

}  // namespace monodar::cli
