// The whole channel analysis of a recording of more than 1 GB, against its floor: the same
// 1 + 553 + 559 positioned reads of the same sizes at the same offsets (plus the open, the size
// query and the close), with nothing computed. Both run in the same process on the same file,
// once with the file in the page cache and once with its pages dropped before every iteration.
//
// The recording (1.2 GB of real, non-zero samples) is written once into $MONODAR_BENCH_DIR
// (default: /tmp/monodar-bench) and removed at the end unless MONODAR_BENCH_KEEP is set.

#include "analysis/ChannelAnalysis.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace monodar;

constexpr uint32_t Count = 50;                 // pairs per point, the window's default
constexpr uint64_t DataBytes = 1'200'000'000;  // 300 million stereo frames, 1.2 GB
constexpr uint64_t FileBytes = 44 + DataBytes;

fs::path BenchFile() {
    const char* dir = std::getenv("MONODAR_BENCH_DIR");
    return fs::path(dir && *dir ? dir : "/tmp/monodar-bench") / "analysis-1.2GB.wav";
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A 44-byte header and 1.2 GB of two different tones with a little noise, so every block holds
// real samples. Written in 8 MB pieces and synced, so the cold runs can drop its pages.
void MakeRecording(const fs::path& path) {
    std::error_code ec;
    if (fs::file_size(path, ec) == FileBytes) return;
    fs::create_directories(path.parent_path());
    std::fprintf(stderr, "writing %s ...\n", path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());

    uint8_t header[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                          ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xac, 0,   0,   0x10, 0xb1,
                          2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    Put32(header + 4, uint32_t(36 + DataBytes));
    Put32(header + 40, uint32_t(DataBytes));
    if (::write(fd, header, sizeof header) != ssize_t(sizeof header))
        throw std::runtime_error("write failed");

    constexpr size_t PieceFrames = 2 * 1024 * 1024;
    std::vector<int16_t> piece(2 * PieceFrames);
    uint32_t noise = 12345;
    const uint64_t frames = DataBytes / 4;
    for (uint64_t f0 = 0; f0 < frames; f0 += PieceFrames) {
        const size_t n = size_t(std::min<uint64_t>(PieceFrames, frames - f0));
        for (size_t k = 0; k < n; ++k) {
            const uint64_t f = f0 + k;
            noise = noise * 1664525u + 1013904223u;
            const int jitter = int(noise >> 24) - 128;
            piece[2 * k] = int16_t(9000 * std::sin(double(f % 100) * (2 * M_PI / 100)) + jitter);
            piece[2 * k + 1] = int16_t(7000 * std::sin(double(f % 147) * (2 * M_PI / 147)) - jitter);
        }
        const ssize_t bytes = ssize_t(n * 4);
        if (::write(fd, piece.data(), size_t(bytes)) != bytes) throw std::runtime_error("write failed");
    }
    ::fsync(fd);
    ::close(fd);
}

// Offsets and sizes of every read the analysis makes, in its order.
struct ReadPlan {
    std::vector<std::pair<uint64_t, uint32_t>> Reads;  // (byte offset, bytes)
};

ReadPlan PlanReads(const std::string& path) {
    AnalysisRecord record;
    ChannelAnalysis analysis(record);
    if (analysis.OpenAndCheck(path) != CheckResult::Ready) throw std::runtime_error("recording not ready");
    ReadPlan plan;
    plan.Reads.push_back({0, 100});
    for (int i = 4; i <= PointCount - 3; ++i) plan.Reads.push_back({analysis.BlockStart(i) * 2, 4 * Count});
    for (int i = 1; i <= PointCount; ++i) plan.Reads.push_back({analysis.BlockStart(i) * 2, 4 * Count});
    return plan;
}

void DropPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The bare reads: the same open, size query and positioned reads as the analysis, nothing
// computed. With `queued`, every block range is handed to the disk first (posix_fadvise WILLNEED
// on each): the best a program can do that reads these blocks, the floor for a cold page cache.
void ReadFloor(benchmark::State& state, bool cold, bool queued) {
    const std::string path = BenchFile().string();
    const ReadPlan plan = PlanReads(path);
    std::array<uint8_t, 4 * MaxSamplesPerPoint> buffer{};
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropPages(path);
            state.ResumeTiming();
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        if (queued)
            for (const auto& [offset, bytes] : plan.Reads)
                ::posix_fadvise(fd, off_t(offset), off_t(bytes), POSIX_FADV_WILLNEED);
        for (const auto& [offset, bytes] : plan.Reads) {
            if (::pread(fd, buffer.data(), bytes, off_t(offset)) != ssize_t(bytes))
                state.SkipWithError("short read");
            benchmark::DoNotOptimize(buffer.data());
        }
        ::close(fd);
    }
    state.counters["reads"] = double(plan.Reads.size());
}

void BM_Floor(benchmark::State& state, bool cold) {
    ReadFloor(state, cold, false);
}
void BM_QueuedFloor(benchmark::State& state, bool cold) {
    ReadFloor(state, cold, true);
}

void BM_Analysis(benchmark::State& state, bool cold) {
    const std::string path = BenchFile().string();
    AnalysisRecord record;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropPages(path);
            state.ResumeTiming();
        }
        const AnalysisOutcome outcome = AnalyseFile(path, Count, record);
        benchmark::DoNotOptimize(outcome);
        benchmark::DoNotOptimize(record.PointY.data());
    }
}

// Medians of several repetitions: the machine is shared, single runs are noisy.
BENCHMARK_CAPTURE(BM_Floor, warm, false)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Analysis, warm, false)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Floor, cold, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_QueuedFloor, cold, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Analysis, cold, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Prints the usual table, then the ratio of each analysis to its floor (medians, or the single
// run when there are no repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            Times& t = times_[run.run_name.function_name];
            if (median || (run.run_type == Run::RT_Iteration && !t.Median))
                t = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), median};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* kind : {"warm", "cold"}) {
            const auto floor = times_.find(std::string("BM_Floor/") + kind);
            const auto analysis = times_.find(std::string("BM_Analysis/") + kind);
            if (floor != times_.end() && analysis != times_.end())
                std::printf(
                    "analysis / floor, %s page cache: %.3f real time, %.3f CPU time  (target <= 1.3)\n", kind,
                    analysis->second.Real / floor->second.Real, analysis->second.Cpu / floor->second.Cpu);
        }
        const auto queued = times_.find("BM_QueuedFloor/cold");
        const auto cold = times_.find("BM_Analysis/cold");
        if (queued != times_.end() && cold != times_.end())
            std::printf("analysis / queued floor, cold page cache: %.3f real time  (target <= 1.5)\n",
                        cold->second.Real / queued->second.Real);
    }

private:
    struct Times {
        double Real = 0, Cpu = 0;
        bool Median = false;
    };
    std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path path = BenchFile();
    MakeRecording(path);
    std::printf("recording: %s, %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(fs::file_size(path)));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (!std::getenv("MONODAR_BENCH_KEEP")) fs::remove(path);
    return 0;
}
