#include "analysis/InputFile.h"

#include "analysis/Errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace monodar {
namespace {

// True when the folder that would hold `path` exists. Decides between "file not found" and
// "a folder on the path is missing" after open() said ENOENT.
bool ParentFolderExists(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    std::string parent;
    if (slash == std::string::npos)
        parent = ".";
    else if (slash == 0)
        parent = "/";
    else
        parent = p.substr(0, slash);
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr int SocketStyleBase = 10000;

}  // namespace

int IoCodeForErrno(int err, const std::string& path) {
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            return path.empty() || ParentFolderExists(path) ? IoFileNotFound : IoPathNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return IoPathNotFound;
        case EMFILE:
        case ENFILE:
            return IoTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return IoAccessDenied;
        case EBADF:
            return 6;
        case ENOMEM:
            return 8;
        case ENXIO:
        case ENODEV:
            return 21;
        case EIO:
            return 30;
        case EBUSY:
        case ETXTBSY:
            return 32;
        default:
            return SocketStyleBase + err;
    }
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

InputFile InputFile::Open(const std::string& path) {
    if (path.empty()) throw InOutError(IoFileNotFound);
    // Read-only, so a write-protected file is analysed and nothing can ever be written.
    // O_NONBLOCK keeps open() from waiting for a writer when the path names a FIFO; O_NOCTTY
    // keeps a terminal device from becoming ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // Something that exists but is no regular file (a socket, a device without a driver)
        // is refused like the folders and FIFOs that do open.
        struct stat st {};
        if (err != EACCES && err != EPERM && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw InOutError(IoAccessDenied);
        throw InOutError(IoCodeForErrno(err, path));
    }
    InputFile file;
    file.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw InOutError(IoCodeForErrno(errno, path));
    if (!S_ISREG(st.st_mode)) throw InOutError(IoAccessDenied);  // folder, FIFO, device, socket
    file.size_ = uint64_t(st.st_size);
    return file;
}

void InputFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

size_t InputFile::ReadUpTo(uint64_t offset, void* out, size_t count) const {
    if (fd_ < 0) throw InOutError(IoReadPastEnd);
    if (offset >= size_) return 0;
    if (count > size_ - offset) count = size_t(size_ - offset);
    auto* bytes = static_cast<uint8_t*>(out);
    size_t have = 0;
    while (have < count) {
        const ssize_t got = ::pread(fd_, bytes + have, count - have, off_t(offset + have));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw InOutError(IoCodeForErrno(errno));
        }
        if (got == 0) break;  // the file shrank since it was opened
        have += size_t(got);
    }
    return have;
}

void InputFile::WillNeed(uint64_t offset, uint64_t count) const {
    if (fd_ < 0 || offset >= size_ || count == 0) return;
    count = std::min(count, size_ - offset);
    (void)::posix_fadvise(fd_, off_t(offset), off_t(count), POSIX_FADV_WILLNEED);
}

void InputFile::ReadExact(uint64_t offset, void* out, size_t count) const {
    if (ReadUpTo(offset, out, count) != count) throw InOutError(IoReadPastEnd);
}

}  // namespace monodar
