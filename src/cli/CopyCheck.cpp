#include "cli/CopyCheck.h"

#include "convert/ChannelSum.h"
#include "convert/NewFile.h"
#include "decode/Recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace monodar::cli {
namespace {

// A lossy decoder may deliver a little past the end its container counts (AAC in MP4 ends on a
// whole codec frame of 1024): up to this many frames after the judged ones are the codec's
// padding, which the copy keeps as the player plays it. More is audio nobody judged.
constexpr uint64_t LossyPaddingFrames = 4096;

std::unique_ptr<FrameReader> ReaderOf(Recording& recording, size_t stream) {
    std::unique_ptr<FrameReader> reader = recording.OpenFrameReader(stream);
    if (!reader) throw std::runtime_error("no audio header");
    return reader;
}

// The frames `reader` hands from `start` on.
uint64_t FramesFrom(FrameReader& reader, uint64_t start) {
    std::vector<double> left(1 << 16), right(1 << 16);
    for (uint64_t at = start;;) {
        const size_t got = reader.Read(at, left.size(), left.data(), right.data());
        at += got;
        if (got < left.size()) return at - start;
    }
}

// Closes a descriptor when it goes.
struct Fd {
    int Value = -1;
    ~Fd() {
        if (Value >= 0) ::close(Value);
    }
};

// Reads up to `count` bytes from `offset`, going on after short reads; the bytes read, or -1.
ssize_t ReadAt(int fd, char* bytes, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes + done, count - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool SameBytes(int a, int b) {
    struct stat sa {
    }, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
    constexpr size_t Block = 1 << 20;
    std::vector<char> x(Block), y(Block);
    for (off_t at = 0; at < sa.st_size; at += off_t(Block)) {
        const ssize_t n = ReadAt(a, x.data(), Block, at), m = ReadAt(b, y.data(), Block, at);
        if (n < 0 || n != m || std::memcmp(x.data(), y.data(), size_t(n)) != 0) return false;
        if (n == 0) break;
    }
    return true;
}

}  // namespace

std::string CompareCopy(const InputFile& input, int stream, int side, bool wav, const std::string& copyPath) {
    const convert::SampleGrid grid = wav ? convert::SampleGrid::Exact : convert::SampleGrid::TwentyFourBit;
    convert::ChannelSum want, got;
    bool lossy = false;
    try {
        Recording recording = OpenRecording(input);
        const std::unique_ptr<FrameReader> reader = ReaderOf(recording, size_t(stream));
        lossy = reader->Lossy();
        want = convert::SumChannel(*reader, side, grid);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("the input could not be read again to check the copy: ") + e.what();
    }
    uint64_t more = 0;
    try {
        const InputFile copy = InputFile::Open(copyPath);
        Recording recording = OpenRecording(copy);
        const std::unique_ptr<FrameReader> reader = ReaderOf(recording, 0);
        got = convert::SumChannel(*reader, 0, grid, want.Frames);
        if (got.Frames == want.Frames) more = FramesFrom(*reader, got.Frames);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("the copy could not be read back: ") + e.what();
    }
    if (got.Frames < want.Frames || more > (lossy ? LossyPaddingFrames : 0))
        return "the copy would hold " + std::to_string(got.Frames + more) +
               " frames, but the verdict judged " + std::to_string(want.Frames) +
               " (the file holds audio its header does not count, such as streams joined one after "
               "the other, or less than it counts)";
    if (got.Hash != want.Hash)
        return std::string("the copy's samples differ from the input's ") + (side == 0 ? "left" : "right") +
               " channel";
    return {};
}

bool CopyIsComplete(const std::string& target, const std::function<void(int fd)>& write) {
    Fd existing{::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    struct stat st {};
    if (existing.Value < 0 || ::fstat(existing.Value, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string folder = std::filesystem::path(target).parent_path().string();
    if (folder.empty()) folder = ".";
    try {
        Fd unnamed{::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
        if (unnamed.Value >= 0) {
            write(unnamed.Value);
            return SameBytes(existing.Value, unnamed.Value);
        }
        // No O_TMPFILE here: a temporary file of our own, removed whatever happens.
        convert::NewFile again(target);
        write(again.Fd());
        Fd reread{::open(again.TempPath().c_str(), O_RDONLY | O_CLOEXEC)};
        return reread.Value >= 0 && SameBytes(existing.Value, reread.Value);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::system_error&) {
        if (convert::WritingStopped()) throw;  // the run is stopping: no answer, not "different"
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace monodar::cli
