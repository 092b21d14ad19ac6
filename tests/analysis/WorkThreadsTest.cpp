// The verdict's work threads: every index of a batch run once, by any worker, the helpers taking
// part, the lowest index's exception thrown after the batch, batches one after another on the
// same threads.

#include "analysis/WorkThreads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace monodar;

namespace {

TEST(WorkThreads, EveryIndexRunsOnceOnAWorkerOfItsOwn) {
    for (const unsigned threads : {0u, 1u, 2u, 4u}) {
        WorkThreads pool(threads);
        EXPECT_EQ(pool.Threads(), threads == 0 ? 1u : threads);
        // Several batches of different sizes on the same helpers.
        for (const size_t count : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(1000), size_t(3)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " jobs");
            std::vector<int> runs(count, 0);
            std::vector<unsigned> by(count, 99);
            pool.Run(count, [&](unsigned worker, size_t index) {
                ++runs[index];  // each index is written by its one job only
                by[index] = worker;
            });
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i], 1) << "index " << i;
                EXPECT_LT(by[i], pool.Threads()) << "index " << i;
            }
        }
        // Helpers start only for a batch that can use them.
        EXPECT_EQ(pool.Helpers(), pool.Threads() - 1);
    }
}

// Index 0 waits until another worker has run an index: only two workers running side by side
// can end that wait (the one in index 0 is held there).
TEST(WorkThreads, HelpersRunBesideTheCallingThread) {
    WorkThreads pool(2);
    std::mutex lock;
    std::condition_variable seen;
    std::set<unsigned> workers;  // of the indices after 0
    std::vector<unsigned> by(64, 99);
    pool.Run(by.size(), [&](unsigned worker, size_t index) {
        by[index] = worker;
        std::unique_lock<std::mutex> hold(lock);
        if (index == 0) {
            seen.wait(hold, [&] { return workers.count(1 - worker) > 0; });
        } else {
            workers.insert(worker);
            seen.notify_all();
        }
    });
    EXPECT_EQ(std::set<unsigned>(by.begin(), by.end()), (std::set<unsigned>{0, 1}));
}

// Jobs that throw: the batch ends, the exception of the lowest index comes out, and every index
// below it ran, as a loop over the indices in order would have it; the threads take the next
// batch as before.
TEST(WorkThreads, LowestFailingIndexIsThrown) {
    struct Case {
        std::set<size_t> Failing;
        size_t First;
    };
    const std::vector<Case> cases{{{0}, 0}, {{5}, 5}, {{200, 17, 999}, 17}, {{999}, 999}, {{3, 4}, 3}};
    for (const unsigned threads : {1u, 2u, 3u}) {
        WorkThreads pool(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(threads) + " threads, first failing " + std::to_string(c.First));
            std::vector<int> runs(1000, 0);
            std::string thrown;
            try {
                pool.Run(runs.size(), [&](unsigned, size_t index) {
                    ++runs[index];
                    if (c.Failing.count(index)) throw std::runtime_error(std::to_string(index));
                });
            } catch (const std::runtime_error& e) {
                thrown = e.what();
            }
            EXPECT_EQ(thrown, std::to_string(c.First));
            for (size_t i = 0; i < c.First; ++i) EXPECT_EQ(runs[i], 1) << "index " << i;
            for (size_t i = 0; i < runs.size(); ++i) EXPECT_LE(runs[i], 1) << "index " << i;
            // The next batch runs whole.
            std::vector<int> again(100, 0);
            pool.Run(again.size(), [&](unsigned, size_t index) { ++again[index]; });
            EXPECT_EQ(std::vector<int>(100, 1), again);
        }
    }
}

}  // namespace
