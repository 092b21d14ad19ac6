#include "platform/RecordingLength.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monodar {

std::optional<int64_t> RecordingLengthMs(const std::string& path) {
    // Only regular files: opening a FIFO or a device would block or read the wrong thing.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    sf_close(file);
    return LengthMsFromFrames(info.frames, info.samplerate);
}

std::optional<int64_t> RecordingLengthMs(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // libsndfile takes the descriptor's current offset as the start of the file.
    if (lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, /*close_desc=*/0);
    if (!file) return std::nullopt;
    sf_close(file);  // leaves `fd` open
    return LengthMsFromFrames(info.frames, info.samplerate);
}

}  // namespace monodar
