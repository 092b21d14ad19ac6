// The caller's descriptor as FFmpeg's input (FdIo in FfmpegInternal.h).

#include "decode/FfmpegInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace monodar::decode::ffmpeg {

// The context's buffer is freed separately because avio_context_free leaves it alone. The
// descriptor belongs to the caller and stays open. ctx_ is still null when Create threw before it
// had a context.
FdIo::~FdIo() {
    if (ctx_) {
        av_freep(&ctx_->buffer);  // FFmpeg may have replaced the buffer we gave it
        avio_context_free(&ctx_);
    }
}

std::unique_ptr<FdIo> FdIo::Create(int fd, std::string& error) {
    struct stat st {};
    // A negative fd never reaches fstat, so errno would be stale for it; EBADF supplies the words
    // instead.
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = std::string("cannot use the file descriptor: ") + std::strerror(fd < 0 ? EBADF : errno);
        return nullptr;
    }
    std::unique_ptr<FdIo> io(new FdIo(fd, S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)));
    auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferBytes));
    if (!buffer) throw std::bad_alloc();
    // The context keeps the raw pointer io.get(), so the object must stay at this heap address for
    // as long as FFmpeg reads. Handing out the unique_ptr does not move it.
    io->ctx_ = avio_alloc_context(buffer, IoBufferBytes, 0, io.get(), &FdIo::Read, nullptr,
                                  io->seekable_ ? &FdIo::Seek : nullptr);
    if (!io->ctx_) {
        // Without a context nothing else owns the buffer, and the destructor, seeing a null ctx_,
        // would not free it.
        av_free(buffer);
        throw std::bad_alloc();
    }
    io->ctx_->seekable = io->seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
    return io;
}

int FdIo::Read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<FdIo*>(opaque);
    for (;;) {
        const ssize_t n = self->seekable_ ? pread(self->fd_, buf, size_t(size), off_t(self->pos_))
                                          : read(self->fd_, buf, size_t(size));
        if (n > 0) {
            self->pos_ += n;
            return int(n);
        }
        // FFmpeg wants the end of input as AVERROR_EOF, not as a count of 0.
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t FdIo::Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FdIo*>(opaque);
    // AVSEEK_FORCE is a flag that may be added to whence; it must go before the comparisons below.
    whence &= ~AVSEEK_FORCE;
    int64_t base = 0;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        // Asked afresh each time: a recording still being written grows.
        struct stat st {};
        if (fstat(self->fd_, &st) != 0) return AVERROR(errno);
        if (whence == AVSEEK_SIZE) return int64_t(st.st_size);
        base = int64_t(st.st_size);
    } else if (whence == SEEK_CUR) {
        base = self->pos_;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    int64_t target = 0;
    // A target beyond the end is accepted: the next pread there returns 0, which Read reports as
    // the end.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    self->pos_ = target;
    return target;
}

int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
    (void)url;
    return AVERROR(EPERM);
}

}  // namespace monodar::decode::ffmpeg
