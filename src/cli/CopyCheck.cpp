#include "cli/CopyCheck.h"

#include "convert/NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

namespace monodar::cli {
namespace {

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
