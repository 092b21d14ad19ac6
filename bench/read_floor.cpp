// The bare-read floor as a whole process: what any program that reads the analysis' blocks of a
// 16-bit WAV must at least do, with nothing computed. It opens the file, asks its size, reads the
// 100 header bytes, then the 553 blocks of the peak scan and the 559 blocks of the measures, of
// 4 x COUNT bytes each, at the offsets the analysis uses (point i's block starts at word
// i x (words / 560), moved back one word when that is a right sample), and closes it.
// With --verdict it also makes the reads of monodar-cli's verdict on a recording without changes:
// 559 blocks of 4096 frames (16 KiB) centred on frames i x frames / 560 (the full block, as the
// verdict reads it for recordings under 10 minutes or over about an hour at 44.1 kHz). hyperfine
// times both beside `monodar-cli --json FILE` (bench/compare.sh).
//
// Usage: read_floor [--verdict] FILE [COUNT]   (COUNT: pairs per point, default 50)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int Points = 559;
constexpr uint64_t DataStartWord = 22;  // a plain 44-byte header: samples start at byte 44

uint64_t BlockStartWord(uint64_t blockWords, int point) {
    const uint64_t start = blockWords * uint64_t(point);
    return start > DataStartWord && (start - DataStartWord) % 2 == 1 ? start - 1 : start;
}

}  // namespace

int main(int argc, char** argv) {
    const bool verdict = argc > 1 && std::string_view(argv[1]) == "--verdict";
    if (verdict) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_floor [--verdict] FILE [COUNT]\n");
        return 2;
    }
    const uint32_t count = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 50;
    static unsigned char buffer[4 * 65536];
    constexpr uint64_t VerdictFrames = 4096;
    if (count == 0 || 4 * count > sizeof buffer) return 2;

    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    long total = 0;
    total += ::pread(fd, buffer, 100, 0);
    const uint64_t blockWords = uint64_t(st.st_size) / 2 / (Points + 1);
    for (int i = 4; i <= Points - 3; ++i)
        total += ::pread(fd, buffer, 4 * count, off_t(BlockStartWord(blockWords, i) * 2));
    for (int i = 1; i <= Points; ++i)
        total += ::pread(fd, buffer, 4 * count, off_t(BlockStartWord(blockWords, i) * 2));
    if (verdict) {
        const uint64_t frames = (uint64_t(st.st_size) - 2 * DataStartWord) / 4;
        for (int i = 1; i <= Points && frames >= VerdictFrames; ++i) {
            const uint64_t centre = frames * uint64_t(i) / (Points + 1);
            const uint64_t start = centre < VerdictFrames / 2 ? 0 : centre - VerdictFrames / 2;
            total += ::pread(fd, buffer, 4 * VerdictFrames, off_t(2 * DataStartWord + 4 * start));
        }
    }
    ::close(fd);
    return total > 0 ? 0 : 1;
}
