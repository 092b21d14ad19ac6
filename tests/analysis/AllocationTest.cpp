// The analysis reads through one fixed buffer: a whole run allocates nothing on the heap.

#include "analysis/ChannelAnalysis.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

namespace {
// Running total since program start, never reset; a test takes the difference of two readings.
std::atomic<long> gAllocations{0};
}

// Counts every allocation of this test program.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhausted memory here, so a zero-size
    // request asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) {
    return operator new(size);
}
// Memory from the replaced operator new comes from malloc, so every delete form must hand it to
// free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace monodar;
using namespace monodar::test;

TEST(Allocation, WholeAnalysisAllocatesNothing) {
    TempDir dir;
    std::mt19937 rng(9);
    WavSpec spec;
    spec.Header = HeaderKind::Extended46;
    WriteWav(dir / "a.wav", spec, 280 * 4001 + 3,
             [&](uint64_t) { return std::pair<int16_t, int16_t>(int16_t(rng()), int16_t(rng())); });
    // The path string and the std::function are built before the first reading, so whatever they
    // allocate stays out of the count.
    const std::string path = (dir / "a.wav").string();
    int ticks = 0;
    const std::function<void(int)> progress = [&ticks](int) { ++ticks; };
    AnalysisRecord rec;
    for (uint32_t count : {1u, 50u, 2000u}) {
        ticks = 0;
        const long before = gAllocations.load();
        const AnalysisOutcome out = AnalyseFile(path, count, rec, progress);
        // Read before the EXPECT lines, whose own allocations would otherwise count.
        const long during = gAllocations.load() - before;
        EXPECT_EQ(out.Result, CheckResult::Ready);
        // Shows that the run reported its progress, so a zero count cannot come from an early
        // return.
        EXPECT_EQ(ticks, 553);
        EXPECT_EQ(during, 0) << "count " << count;
    }
}

}  // namespace
