// The bare-read floor as a whole process: what any program that reads the analysis' blocks of a
// 16-bit WAV must at least do, with nothing computed. It opens the file, asks its size, reads the
// 100 header bytes, then the 553 blocks of the peak scan and the 559 blocks of the measures, of
// 4 x COUNT bytes each, at the offsets the analysis uses (point i's block starts at word
// i x (words / 560), moved back one word when that is a right sample), and closes it.
// With --verdict it also makes the reads of monodar-cli's verdict on a recording without changes:
// 559 blocks of 4096 frames (16 KiB) centred on frames i x frames / 560 (the full block, as the
// verdict reads it for recordings under 10 minutes or over about an hour at 44.1 kHz). hyperfine
// times both beside `monodar-cli --json FILE` (bench/compare.sh).
// With --queued every range is first handed to the kernel at once (posix_fadvise WILLNEED on
// each), then read: the floor for a cold page cache, where the disk can serve the reads in
// parallel. With --drop it only drops the file's pages from the page cache (POSIX_FADV_DONTNEED)
// and reads nothing: hyperfine's --prepare for the cold runs.
//
// Usage: read_floor [--verdict] [--queued] FILE [COUNT]   (COUNT: pairs per point, default 50)
//        read_floor --drop FILE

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

struct Range {
    off_t Offset;
    size_t Bytes;
};

}  // namespace

int main(int argc, char** argv) {
    bool verdict = false, queued = false, drop = false;
    for (; argc > 1 && argv[1][0] == '-'; --argc, ++argv) {
        const std::string_view option = argv[1];
        if (option == "--verdict")
            verdict = true;
        else if (option == "--queued")
            queued = true;
        else if (option == "--drop")
            drop = true;
        else
            break;
    }
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: read_floor [--verdict] [--queued] FILE [COUNT] | read_floor --drop FILE\n");
        return 2;
    }
    if (drop) {
        const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
            std::perror(argv[1]);
            return 1;
        }
        ::close(fd);
        return 0;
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
    // The reads in their order; the peak scan's blocks are the measures' again, so a queue need
    // only hand over the header, the measures' and the verdict's.
    static Range reads[1 + (Points - 6) + Points + Points];
    size_t n = 0;
    reads[n++] = {0, 100};
    const uint64_t blockWords = uint64_t(st.st_size) / 2 / (Points + 1);
    for (int i = 4; i <= Points - 3; ++i) reads[n++] = {off_t(BlockStartWord(blockWords, i) * 2), 4 * count};
    const size_t measures = n;
    for (int i = 1; i <= Points; ++i) reads[n++] = {off_t(BlockStartWord(blockWords, i) * 2), 4 * count};
    if (verdict) {
        const uint64_t frames = (uint64_t(st.st_size) - 2 * DataStartWord) / 4;
        for (int i = 1; i <= Points && frames >= VerdictFrames; ++i) {
            const uint64_t centre = frames * uint64_t(i) / (Points + 1);
            const uint64_t start = centre < VerdictFrames / 2 ? 0 : centre - VerdictFrames / 2;
            reads[n++] = {off_t(2 * DataStartWord + 4 * start), 4 * VerdictFrames};
        }
    }
    if (queued) {
        (void)::posix_fadvise(fd, reads[0].Offset, off_t(reads[0].Bytes), POSIX_FADV_WILLNEED);
        for (size_t k = measures; k < n; ++k)
            (void)::posix_fadvise(fd, reads[k].Offset, off_t(reads[k].Bytes), POSIX_FADV_WILLNEED);
    }
    long total = 0;
    for (size_t k = 0; k < n; ++k) total += ::pread(fd, buffer, reads[k].Bytes, reads[k].Offset);
    ::close(fd);
    return total > 0 ? 0 : 1;
}
