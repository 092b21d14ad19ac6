// One analysis pass through the decoder over a two-hour recording: open the file, probe it, and
// read 559 blocks at evenly spaced, ascending positions, as the analysis does, with blocks of 50
// and of 2000 frames. Two recordings of the same generated signal: MP2 at 192 kbit/s in MPEG-TS
// (as broadcast) and FLAC. The page cache is warm (the files are read once before timing).
//
// The recordings are written once by the ffmpeg program into $MONODAR_BENCH_DIR (default:
// /tmp/monodar-bench) and removed at the end unless MONODAR_BENCH_KEEP is set.

#include "decode/Decoder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef MONODAR_FFMPEG
#define MONODAR_FFMPEG "ffmpeg"
#endif

namespace {

namespace fs = std::filesystem;
using monodar::decode::Decoder;
using monodar::decode::ReadStatus;

constexpr int Rate = 48000;
constexpr int64_t Frames = int64_t(Rate) * 2 * 3600;  // two hours
constexpr int Points = 559;

fs::path BenchDir() {
    const char* dir = std::getenv("MONODAR_BENCH_DIR");
    return fs::path(dir && *dir ? dir : "/tmp/monodar-bench");
}

fs::path Recording(const std::string& extension) {
    return BenchDir() / ("decode-2h." + extension);
}

// Two different tone pairs and a little noise, as raw 16-bit stereo into one ffmpeg run that
// writes both recordings.
void MakeRecordings() {
    if (fs::exists(Recording("ts")) && fs::exists(Recording("flac"))) return;
    fs::create_directories(BenchDir());
    std::fprintf(stderr, "writing %s and %s ...\n", Recording("ts").c_str(), Recording("flac").c_str());
    const std::string command =
        std::string(MONODAR_FFMPEG) +
        " -hide_banner -loglevel error -y -f s16le -ar 48000 -ac 2 -i - -map 0 -c:a mp2 "
        "-b:a 192k '" +
        Recording("ts").string() + "' -map 0 -c:a flac '" + Recording("flac").string() + "'";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    constexpr int64_t Piece = 1 << 16;
    std::vector<int16_t> piece(2 * Piece);
    uint32_t noise = 12345;
    for (int64_t f0 = 0; f0 < Frames; f0 += Piece) {
        for (int64_t k = 0; k < Piece; ++k) {
            const double t = double(f0 + k) / Rate;
            noise = noise * 1664525u + 1013904223u;
            const int jitter = int(noise >> 26) - 32;
            piece[size_t(2 * k)] =
                int16_t(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 97 * t) + jitter);
            piece[size_t(2 * k + 1)] =
                int16_t(6000 * std::sin(2 * M_PI * 620 * t) + 3000 * std::sin(2 * M_PI * 131 * t) - jitter);
        }
        if (std::fwrite(piece.data(), sizeof(int16_t), piece.size(), pipe) != piece.size())
            throw std::runtime_error("ffmpeg stopped reading");
    }
    if (pclose(pipe) != 0) throw std::runtime_error("ffmpeg failed: " + command);
}

void WarmUp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {}
}

// Open and probe only: what every pass pays before its first read.
void BM_Open(benchmark::State& state, const std::string& extension) {
    const fs::path path = Recording(extension);
    WarmUp(path);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const Decoder d = Decoder::Open(fd);
        benchmark::DoNotOptimize(d.Streams().data());
        ::close(fd);
    }
}

// A whole pass: open, probe, 559 ascending reads of `count` frames, close.
void BM_Pass(benchmark::State& state, const std::string& extension) {
    const fs::path path = Recording(extension);
    const auto count = int64_t(state.range(0));
    WarmUp(path);
    std::vector<double> left(static_cast<size_t>(count)), right(static_cast<size_t>(count));
    int64_t frames = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        Decoder d = Decoder::Open(fd);
        const int64_t n = d.Streams()[0].DurationFrames;
        for (int i = 0; i < Points; ++i) {
            const int64_t start = i * (n - count) / (Points - 1);
            const auto r = d.ReadFrames(0, start, count, left.data(), right.data());
            if (r.Status != ReadStatus::Ok || r.Frames != count) {
                state.SkipWithError(("read at " + std::to_string(start) + " failed: " + r.Message).c_str());
                break;
            }
            benchmark::DoNotOptimize(left.data());
        }
        frames = n;
        ::close(fd);
    }
    state.counters["frames"] = double(frames);
}

// Medians of several repetitions: the machine is shared, single runs are noisy.
BENCHMARK_CAPTURE(BM_Open, ts, std::string("ts"))
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Open, flac, std::string("flac"))
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Pass, ts, std::string("ts"))
    ->Arg(50)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Pass, flac, std::string("flac"))
    ->Arg(50)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    MakeRecordings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%s\n", Decoder::LibraryVersions().c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("MONODAR_BENCH_KEEP")) {
        std::error_code ec;
        fs::remove(Recording("ts"), ec);
        fs::remove(Recording("flac"), ec);
    }
    return 0;
}
