#pragma once
// A recording opened once, read-only, and then only read through its descriptor: the check that
// it is a regular file, its size and every read happen on the same open file, so a path swapped
// for a FIFO or a device after the check cannot block or feed the analysis. Reads never go past
// the size the file had when it was opened (a /proc file that claims size 0 is empty, whatever
// its reads would return). Its reads (positioned, const) may come from several threads at once;
// opening, closing and moving from one. Move-only.

#include <cstddef>
#include <cstdint>
#include <string>

namespace monodar {

class InputFile {
public:
    InputFile() = default;
    ~InputFile() { Close(); }
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens `path` without blocking (a FIFO with no writer, a terminal) and refuses anything but
    // a regular file with I/O error 5. Throws InOutError with the run-time's number.
    static InputFile Open(const std::string& path);

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    uint64_t Size() const { return size_; }  // bytes, as fstat reported them at Open
    void Close();

    // Exactly `count` bytes at `offset`: I/O error 100 when they lie past Size() or the file
    // gives fewer, the mapped error number when a read fails.
    void ReadExact(uint64_t offset, void* out, size_t count) const;
    // Up to `count` bytes at `offset`, never past Size(); fewer only at the end. Throws as ReadExact.
    size_t ReadUpTo(uint64_t offset, void* out, size_t count) const;
    // Asks the system to fetch `count` bytes at `offset` (within Size()) into the page cache
    // without waiting for them (posix_fadvise WILLNEED), so that many such ranges are read side
    // by side. A hint: it never fails.
    void WillNeed(uint64_t offset, uint64_t count) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The run-time's I/O error number for an operating-system error (errno) met while opening or
// reading `path` (empty when the path does not matter, as for a read):
//   ENOENT -> 2 (3 when the folder that would hold it is missing), ENOTDIR, ENAMETOOLONG, ELOOP
//   -> 3, EMFILE, ENFILE -> 4, EACCES, EPERM, EROFS, EISDIR -> 5, EBADF -> 6, ENOMEM -> 8,
//   ENXIO, ENODEV -> 21 (device not ready), EIO -> 30 (read fault), EBUSY, ETXTBSY -> 32
//   (sharing violation). Anything else is 10000 + errno, above every number of the table, as
//   the socket errors are numbered; 0 stays 0.
int IoCodeForErrno(int err, const std::string& path = {});

}  // namespace monodar
