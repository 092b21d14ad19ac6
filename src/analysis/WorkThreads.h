#pragma once
// A few threads that run a batch of jobs side by side with the calling thread, for the parts of
// the verdict whose pieces do not depend on each other (the points' blocks). The calling thread
// takes part (worker 0), so a batch never waits for a helper to be scheduled: a helper that comes
// late finds less to do. The helpers are started at the first batch of two jobs or more, stay
// awake for a millisecond after each batch, then sleep until the next; they end with the object.
// Nothing here is the verdict's: any phase with independent pieces can hand them to Run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace monodar {

class WorkThreads {
public:
    // What a batch runs: the job of `index`, on worker `worker` (0 the calling thread, 1 ..
    // Threads() - 1 the helpers), so a job can use the worker's own buffers.
    using Job = std::function<void(unsigned worker, size_t index)>;

    // `threads` in all, the calling one among them (0 counts as 1). Starts nothing yet.
    explicit WorkThreads(unsigned threads);
    ~WorkThreads();
    WorkThreads(const WorkThreads&) = delete;
    WorkThreads& operator=(const WorkThreads&) = delete;

    // The processors the process may run on (its affinity, where the system tells it: one system
    // call; else std::thread::hardware_concurrency), at least 1.
    static unsigned Processors();

    // The workers a batch may use: the calling thread and its helpers.
    unsigned Threads() const { return threads_; }
    // Helpers running (0 until the first batch that needs them, or when the system refused them).
    size_t Helpers() const { return helpers_.size(); }

    // Runs job(worker, index) for every index 0 .. count - 1, each once, and returns when all have
    // ended. The indices are handed out in ascending order to whichever worker is free, so a job
    // must give the same result on any worker and write only what belongs to its index. When
    // jobs throw, no index is handed out any more, the ones running end, and the exception of the
    // lowest index is thrown here: the one a loop over the indices in order would have met first
    // (every lower index has run). A helper the system refuses to start leaves its share to the
    // others. One batch at a time, from one thread.
    void Run(size_t count, const Job& job);

private:
    void Start();
    void Help(unsigned worker);
    // Takes the batch's indices one after another until there are none left (or a job threw).
    void Work(unsigned worker);

    // How long a helper stays awake after a batch before it sleeps until the next.
    static constexpr std::chrono::microseconds LingerAfterBatch{1000};

    unsigned threads_;
    std::vector<std::thread> helpers_;
    bool started_ = false;

    std::mutex lock_;
    std::condition_variable wake_;  // a batch opened, or the end
    std::condition_variable idle_;  // the last helper left a batch
    // The batch, set under lock_ before it opens; unchanged while helpers are in it.
    const Job* job_ = nullptr;
    size_t count_ = 0;
    unsigned long batch_ = 0;  // batches opened
    bool open_ = false;        // helpers may join the batch
    bool quit_ = false;
    unsigned busy_ = 0;  // helpers inside the batch
    std::atomic<size_t> next_{0};
    // batch_ and quit_ as the lingering helpers look at them without the lock.
    std::atomic<unsigned long> opened_{0};
    std::atomic<bool> quitting_{false};
    std::atomic<bool> stop_{false};  // a job threw
    // The lowest index that threw, and what (under lock_).
    size_t failedAt_ = 0;
    std::exception_ptr error_;
};

}  // namespace monodar
