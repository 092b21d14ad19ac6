#include "analysis/WorkThreads.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

namespace monodar {

unsigned WorkThreads::Processors() {
    // The processors the process may run on now: under taskset, a cpuset or a batch scheduler's
    // allocation that is fewer than the machine has, and more threads only wait for each other
    // (one system call, about a microsecond).
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

WorkThreads::WorkThreads(unsigned threads) : threads_(threads > 0 ? threads : 1) {}

WorkThreads::~WorkThreads() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
        quitting_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void WorkThreads::Start() {
    started_ = true;
    helpers_.reserve(threads_ - 1);  // no reallocation below: a started thread is never lost
    try {
        for (unsigned worker = 1; worker < threads_; ++worker)
            helpers_.emplace_back([this, worker] { Help(worker); });
    } catch (const std::system_error&) {
        // Out of threads, or of memory for a stack: the workers started do the batches.
    } catch (const std::bad_alloc&) {}
}

void WorkThreads::Help(unsigned worker) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (seen != 0 && !quit_ && !(open_ && batch_ != seen)) {
            // Awake a little after a batch, yielding to any other thread that wants the
            // processor: a phase that follows at once (the verdict's bisection after its points)
            // finds this helper running, where one woken from its sleep may wait for a processor
            // for milliseconds on a virtual machine.
            hold.unlock();
            const auto until = std::chrono::steady_clock::now() + LingerAfterBatch;
            while (opened_.load(std::memory_order_acquire) == seen && !quitting_.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            hold.lock();
        }
        wake_.wait(hold, [&] { return quit_ || (open_ && batch_ != seen); });
        if (quit_) return;
        seen = batch_;
        ++busy_;
        hold.unlock();
        Work(worker);
        hold.lock();
        if (--busy_ == 0) idle_.notify_one();
    }
}

void WorkThreads::Work(unsigned worker) {
    // A worker checks for a failure before it takes an index, never between taking and running
    // it: every index below one taken has been taken, so it runs to its end.
    while (!stop_.load(std::memory_order_relaxed)) {
        const size_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= count_) return;
        try {
            (*job_)(worker, index);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!error_ || index < failedAt_) {
                error_ = std::current_exception();
                failedAt_ = index;
            }
            stop_.store(true, std::memory_order_relaxed);
        }
    }
}

void WorkThreads::Run(size_t count, const Job& job) {
    if (count == 0) return;
    if (count > 1 && threads_ > 1 && !started_) Start();
    if (count == 1 || helpers_.empty()) {
        // Alone: the indices in order, the first exception straight through.
        for (size_t index = 0; index < count; ++index) job(0, index);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        job_ = &job;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        stop_.store(false, std::memory_order_relaxed);
        error_ = nullptr;
        open_ = true;
        ++batch_;
        opened_.store(batch_, std::memory_order_release);
    }
    wake_.notify_all();
    Work(0);
    std::exception_ptr error;
    {
        // Closed: a helper that wakes only now stays out; those inside finish their index.
        std::unique_lock<std::mutex> hold(lock_);
        open_ = false;
        idle_.wait(hold, [&] { return busy_ == 0; });
        job_ = nullptr;
        error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace monodar
