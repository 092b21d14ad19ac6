#pragma once
// A new file that appears under its name only when it is complete, and never in the place of an
// existing one: it is written under a temporary name in the target's folder (created with
// O_EXCL), and Publish moves it to the target with renameat2(RENAME_NOREPLACE), or link() and
// unlink() where the file system lacks that. Whatever leaves it unpublished (an error, an
// exception) removes the temporary file. One thread per object; objects in different threads
// may share a folder.

#include <string>

namespace monodar::convert {

class NewFile {
public:
    // Creates the temporary file beside `target` (its folder must exist). Throws
    // std::system_error (with the errno) when it cannot be created.
    explicit NewFile(std::string target);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int Fd() const { return fd_; }
    const std::string& TempPath() const { return temp_; }

    // Flushes the file to disk, closes it and gives it the target's name. Throws
    // std::system_error: EEXIST when the target exists (it is left as it is), else what failed;
    // the temporary file is gone either way.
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

// Creates `folder` and the folders above it that are missing (mode 0777 less the umask). Throws
// std::system_error naming the folder that could not be made.
void MakeFolders(const std::string& folder);

// Writes all of `bytes`, going on after short writes and EINTR. Throws std::system_error.
void WriteAll(int fd, const void* bytes, size_t count);

}  // namespace monodar::convert
