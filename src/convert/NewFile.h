#pragma once
// A new file that appears under its name only when it is complete, and never in the place of an
// existing one: it is written under a temporary name in the target's folder (created with
// O_EXCL), and Publish moves it to the target with renameat2(RENAME_NOREPLACE), or link() and
// unlink() where the file system lacks that. Whatever leaves it unpublished (an error, an
// exception) removes the temporary file. One thread per object; objects in different threads
// may share a folder.
//
// The temporary name is ".md<pid>~<n>" (pid and n in base 36, lowercase), no longer than the
// target's own name or than 14 bytes (_POSIX_NAME_MAX, which every file system allows), so that a
// target within NAME_MAX never fails for its temporary name. The process holds an flock on each
// of its temporary files while it writes them. Every temporary file of the process is known
// here, so that an interruption can remove them all
// (DiscardAllTemporaryFiles); a process killed outright leaves its files behind, and the first
// NewFile of a later run in that folder removes them (those whose process is gone and whose lock
// is free: a running process' files are never touched).

#include <string>
#include <string_view>

namespace monodar::convert {

class NewFile {
public:
    // Creates the temporary file beside `target` (its folder must exist). Throws
    // std::system_error (with the errno) when it cannot be created; EINTR once
    // DiscardAllTemporaryFiles has run.
    explicit NewFile(std::string target);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int Fd() const { return fd_; }
    const std::string& TempPath() const { return temp_; }

    // Flushes the file to disk, closes it and gives it the target's name. Throws
    // std::system_error: EEXIST when the target exists (it is left as it is), EINTR once
    // DiscardAllTemporaryFiles has run, else what failed; the temporary file is gone either way.
    void Publish();

    // The same, but an existing file of the target's name is replaced (rename(2): in one step,
    // readers see the old file or the new one, never a part). For the caller that was told it may
    // (--force); what may be replaced, the caller checks.
    void PublishReplacing();

private:
    void Discard() noexcept;

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool published_ = false;
};

// For an interruption (SIGINT, SIGTERM, a closed stdout): removes every temporary file of this
// process, and makes every later NewFile and Publish fail with EINTR, in any thread. A Publish
// that has begun its rename finishes first, so a copy is either complete under its name or gone.
// Takes a lock: call it from a thread, never from a signal handler.
void DiscardAllTemporaryFiles() noexcept;

// Whether DiscardAllTemporaryFiles has run: long writes give up early.
bool WritingStopped() noexcept;

// Whether `name` (no folder) has the form of a temporary name NewFile makes, and the process id
// it names; 0 when it has not that form.
long TemporaryNameOwner(std::string_view name);

// Creates `folder` and the folders above it that are missing (mode 0777 less the umask). Throws
// std::system_error naming the folder that could not be made.
void MakeFolders(const std::string& folder);

// Writes all of `bytes`, going on after short writes and EINTR. Throws std::system_error; EINTR
// once DiscardAllTemporaryFiles has run.
void WriteAll(int fd, const void* bytes, size_t count);

}  // namespace monodar::convert
