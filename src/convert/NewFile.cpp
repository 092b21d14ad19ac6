#include "convert/NewFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace monodar::convert {
namespace {

[[noreturn]] void Fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// The temporary files this process has open, and the folders already cleared of stale ones.
// Never destroyed: an interruption may come while the program exits.
struct Registry {
    std::mutex Mutex;
    std::unordered_set<std::string> Live;   // temporary paths, as NewFile made them
    std::unordered_set<std::string> Swept;  // folders
    bool Stopped = false;
};
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}
std::atomic<bool> stopped{false};

std::string Base36(unsigned long value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
        value /= 36;
    } while (value > 0);
    return digits;
}

// Attempt n of this process: ".md<pid>~<n>". Seven to twelve bytes for any pid up to 2^22 and n
// below 36^3: within the 14 bytes every POSIX file system allows for a name (_POSIX_NAME_MAX).
std::string TempName(unsigned n) {
    return ".md" + Base36(static_cast<unsigned long>(getpid())) + "~" + Base36(n);
}

std::string FolderOf(const std::filesystem::path& target) {
    const std::string folder = target.parent_path().string();
    return folder.empty() ? "." : folder;
}

// Base-36 digits (lowercase, no leading zero unless the number is 0) from `text`; false for
// anything else.
bool ParseBase36(std::string_view text, size_t maxDigits, unsigned long& value) {
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (const char c : text) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        value = value * 36 + unsigned(d);
    }
    return true;
}

// The name earlier versions gave their temporary files, ".<copy name>.<pid>.<n>.part", where the
// copy's name holds ".mono": the process id, or 0.
long OldTemporaryNameOwner(std::string_view name) {
    constexpr std::string_view suffix = ".part";
    if (name.size() < 2 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return 0;
    name.remove_suffix(suffix.size());
    const size_t nDot = name.rfind('.');
    if (nDot == std::string_view::npos || nDot + 1 == name.size()) return 0;
    const size_t pidDot = name.rfind('.', nDot - 1);
    if (pidDot == std::string_view::npos || pidDot == 0 || pidDot + 1 == nDot) return 0;
    for (const char c : name.substr(pidDot + 1)) {
        if (c != '.' && (c < '0' || c > '9')) return 0;
    }
    if (name.substr(1, pidDot - 1).find(".mono") == std::string_view::npos) return 0;
    const std::string_view pid = name.substr(pidDot + 1, nDot - pidDot - 1);
    if (pid.size() > 9) return 0;
    return std::stol(std::string(pid));
}

// Removes the temporary files in `folder` that no running process writes: made by a process
// that is gone (or by this one's pid in an earlier life), and not locked. With the registry's
// lock held.
void SweepStale(const std::string& folder, const std::unordered_set<std::string>& live) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    const long self = getpid();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        long owner = TemporaryNameOwner(name);
        if (owner == 0) owner = OldTemporaryNameOwner(name);
        if (owner <= 0) continue;
        if (owner == self) {
            if (live.count(folder + "/" + std::string(name))) continue;
        } else if (::kill(pid_t(owner), 0) == 0 || errno == EPERM) {
            continue;  // its process runs (or one of the same number)
        }
        const int fd =
            ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        // A lock held means a writer in another pid namespace (a container) sharing the folder.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            !(::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK))
            ::unlinkat(dir, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

}  // namespace

long TemporaryNameOwner(std::string_view name) {
    if (!name.starts_with(".md")) return 0;
    name.remove_prefix(3);
    const size_t tilde = name.find('~');
    unsigned long pid = 0, n = 0;
    if (tilde == std::string_view::npos || !ParseBase36(name.substr(0, tilde), 6, pid) ||
        !ParseBase36(name.substr(tilde + 1), 3, n) || pid == 0)
        return 0;
    return long(pid);
}

NewFile::NewFile(std::string target) : target_(std::move(target)) {
    const std::filesystem::path t(target_);
    const std::string folder = FolderOf(t);
    // As long as the target's name, or 14 bytes: a short name (the window's "a.wav", the
    // chapter file "a.vtt") still gets a temporary name, which any file system takes.
    const size_t longest = std::max<size_t>(t.filename().string().size(), _POSIX_NAME_MAX);
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.Mutex);
    if (registry.Stopped) Fail(EINTR, "interrupted");
    if (registry.Swept.insert(folder).second) SweepStale(folder, registry.Live);
    for (unsigned n = 0;; ++n) {
        const std::string name = TempName(n);
        if (name.size() > longest || n >= 36 * 36 * 36) Fail(EEXIST, "no free temporary name for " + target_);
        std::string temp = folder + "/" + name;
        fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temp_ = std::move(temp);
            registry.Live.insert(temp_);
            ::flock(fd_, LOCK_EX | LOCK_NB);  // where locks work: a sign of life for other pid namespaces
            return;
        }
        if (errno != EEXIST) Fail(errno, "cannot create " + temp);
    }
}

NewFile::~NewFile() {
    Discard();
}

void NewFile::Discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (temp_.empty()) return;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.Mutex);
    if (!published_) ::unlink(temp_.c_str());
    registry.Live.erase(temp_);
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
    int err = 0;
    {
        // Under the registry's lock: an interruption either comes before the rename (and the
        // file is removed) or after it (and the copy is complete under its name).
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.Mutex);
        if (registry.Stopped) {
            err = EINTR;
        } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
            published_ = true;
        } else {
            err = errno;
            // No RENAME_NOREPLACE here: a hard link also refuses an existing name.
            if ((err == EINVAL || err == ENOSYS || err == ENOTSUP) &&
                ::link(temp_.c_str(), target_.c_str()) == 0) {
                ::unlink(temp_.c_str());  // the target keeps the data
                published_ = true;
            } else if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
                err = errno;
            }
        }
        if (published_) {
            registry.Live.erase(temp_);
            temp_.clear();
            return;
        }
    }
    Discard();
    Fail(err, err == EINTR    ? "interrupted"
              : err == EEXIST ? target_ + " exists"
                              : "cannot name the new file " + target_);
}

void DiscardAllTemporaryFiles() noexcept {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.Mutex);
    registry.Stopped = true;
    stopped = true;
    for (const std::string& temp : registry.Live) ::unlink(temp.c_str());
    // The names stay: each NewFile removes its own from the set when it is destroyed.
}

bool WritingStopped() noexcept {
    return stopped.load(std::memory_order_relaxed);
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
        if (WritingStopped()) Fail(EINTR, "interrupted");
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
