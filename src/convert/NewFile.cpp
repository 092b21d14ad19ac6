#include "convert/NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace monodar::convert {
namespace {

[[noreturn]] void Fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// "dir/.a.mono.wav.<pid>.<n>.part": hidden, and unique among the threads and processes that
// write into the same folder; O_EXCL makes sure of it.
std::string TempName(const std::string& target, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path t(target);
    const std::string name = "." + t.filename().string() + "." + std::to_string(getpid()) + "." +
                             std::to_string(counter.fetch_add(1) + attempt) + ".part";
    return (t.parent_path() / name).string();
}

}  // namespace

NewFile::NewFile(std::string target) : target_(std::move(target)) {
    for (unsigned attempt = 0;; ++attempt) {
        temp_ = TempName(target_, attempt);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (errno != EEXIST || attempt >= 100) Fail(errno, "cannot create " + temp_);
    }
}

NewFile::~NewFile() {
    Discard();
}

void NewFile::Discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!published_ && !temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

void NewFile::Publish() {
    // A file system that reports a failed write only at close must not leave a short file
    // under the target's name.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        const int err = errno;
        Discard();
        Fail(err, "cannot write " + target_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        Discard();
        Fail(err, "cannot write " + target_);
    }
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        published_ = true;
        return;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // No RENAME_NOREPLACE here: a hard link also refuses an existing name.
        if (::link(temp_.c_str(), target_.c_str()) == 0) {
            Discard();  // removes the temporary name; the target keeps the data
            published_ = true;
            return;
        }
        err = errno;
    }
    Discard();
    Fail(err, err == EEXIST ? target_ + " exists" : "cannot name the new file " + target_);
}

void NewFile::PublishReplacing() {
    // As in Publish: a write that failed shows at fsync or close at the latest.
    const int fd = fd_;
    fd_ = -1;
    int err = ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        Discard();
        Fail(err, "cannot write " + target_);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        err = errno;
        Discard();
        Fail(err, "cannot name the new file " + target_);
    }
    published_ = true;
}

void MakeFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) Fail(ec.value(), "cannot make the folder " + folder);
}

void WriteAll(int fd, const void* bytes, size_t count) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, "cannot write");
        }
        p += n;
        count -= size_t(n);
    }
}

}  // namespace monodar::convert
