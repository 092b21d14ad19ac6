// The bare-read floor of monodar-cli over a folder of many small 16-bit stereo WAV files: the same
// walk (ExpandPaths: the sorted list of names) and, per file, what the analysis cannot do
// without: open, fstat, one read of the header, the same positioned reads of the point blocks as
// the analysis (553 + 559 blocks of 50 pairs, the peak scan and the measures) and the verdict
// (559 blocks of up to 4096 frames, or for a short recording the whole of it once), close. Nothing is
// computed from the samples, nothing is printed per file; the verdict's extra reads that narrow a change down
// are left out, as they depend on what the samples hold.
//
// Prints the files, the seconds and the files per second. With -j N, N threads take the files
// in turn, as monodar-cli's workers do.
//
// Usage: many_files_floor [-j N] PATH...

#include "analysis/AnalysisRecord.h"
#include "cli/FileList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace monodar;

constexpr uint32_t Pairs = 50;            // monodar-cli's default --samples
constexpr uint32_t VerdictFrames = 4096;  // the verdict's block at each point (short recordings)
constexpr size_t HeaderBytes = 512;       // the first read, which decides the path
constexpr uint64_t BlockDivisor = PointCount + 1;

uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Where the data chunk starts and how many bytes it holds, from the chunk headers in `head`;
// {0, 0} when they do not reach it.
std::pair<uint64_t, uint64_t> DataChunk(const uint8_t* head, size_t have, uint64_t fileSize) {
    if (have < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return {0, 0};
    for (size_t pos = 12; pos + 8 <= have;) {
        const uint32_t size = Le32(head + pos + 4);
        if (std::memcmp(head + pos, "data", 4) == 0)
            return {pos + 8, std::min<uint64_t>(size, fileSize - (pos + 8))};
        pos += 8 + size_t(size) + (size & 1);
    }
    return {0, 0};
}

// The reads of one file. Returns false when the file cannot be opened or read.
bool ReadFile(const std::string& path, std::vector<uint8_t>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint8_t head[HeaderBytes];
    const ssize_t have = ok ? ::pread(fd, head, sizeof head, 0) : -1;
    ok = ok && have > 0;
    const uint64_t size = uint64_t(st.st_size);
    const auto [dataOffset, dataBytes] =
        ok ? DataChunk(head, size_t(have), size) : std::pair<uint64_t, uint64_t>{};
    ok = ok && dataOffset % 4 == 0 && dataBytes > 0;  // 16-bit stereo behind an even header
    if (ok) {
        // The raw path's blocks: word BlockWords x i, moved back a word onto a frame's left sample.
        const uint64_t blockWords = size / 2 / BlockDivisor;
        const uint64_t dataWord = dataOffset / 2;
        const auto blockByte = [&](int point) {
            uint64_t w = blockWords * uint64_t(point);
            if (w > dataWord && (w - dataWord) % 2 == 1) --w;
            return 2 * w;
        };
        for (int pass = 0; pass < 2 && ok; ++pass) {
            const int first = pass == 0 ? 4 : 1;  // the peak scan skips the three points at each end
            const int last = pass == 0 ? PointCount - 3 : PointCount;
            for (int i = first; i <= last && ok; ++i)
                ok = ::pread(fd, buffer.data(), 4 * Pairs, off_t(blockByte(i))) == ssize_t(4 * Pairs);
        }
        // The verdict's reads: a recording its 559 blocks would read twice over or more is read
        // once, in pieces of a block; otherwise the blocks, centred on frame frames x i / 560,
        // moved inside the recording.
        const uint64_t frames = dataBytes / 4;
        const uint64_t want = std::min<uint64_t>(VerdictFrames, frames);
        if (uint64_t(PointCount) * want >= 2 * frames) {
            for (uint64_t start = 0; start < frames && ok; start += want) {
                const uint64_t n = std::min(want, frames - start);
                ok = ::pread(fd, buffer.data(), 4 * n, off_t(dataOffset + 4 * start)) == ssize_t(4 * n);
            }
        } else {
            for (int i = 1; i <= PointCount && ok; ++i) {
                const uint64_t centre = frames * uint64_t(i) / BlockDivisor;
                const uint64_t start = std::min(centre - std::min(centre, want / 2), frames - want);
                ok = ::pread(fd, buffer.data(), 4 * want, off_t(dataOffset + 4 * start)) == ssize_t(4 * want);
            }
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned jobs = 1;
    std::vector<std::string> args;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "-j") == 0 && k + 1 < argc)
            jobs = unsigned(std::clamp(std::atoi(argv[++k]), 1, 256));
        else
            args.emplace_back(argv[k]);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: %s [-j N] PATH...\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<cli::Input> inputs = cli::ExpandPaths(args);
    std::atomic<size_t> next{0}, failed{0};
    auto work = [&] {
        std::vector<uint8_t> buffer(4 * VerdictFrames);
        for (size_t i; (i = next.fetch_add(1)) < inputs.size();)
            if (!ReadFile(inputs[i].Path, buffer)) failed.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu files (%zu not read to the end) in %.3f s: %.0f files/s\n", inputs.size(), failed.load(),
                seconds, double(inputs.size()) / seconds);
    return failed.load() ? 1 : 0;
}
