// monodar_decode.so: every recording format FFmpeg reads, behind the C table of DecodeApi.h. The
// only part of Monodar that links FFmpeg; programs map it (and FFmpeg) only when they decode.
//
// Positions are frames counted from the stream's first decoded frame. They come from the decoded
// frames' timestamps (the stream's start time subtracted; Matroska's milliseconds put on the
// grid of codec frames) and, between timestamps, from counting samples; a timestamp that jumps
// ahead of the count marks missing data. A read seeks to before its target (by the codec's
// preroll: FLAC and MPEG-TS by byte offsets, everything else through FFmpeg), decodes and drops
// frames up to the target; a target a little ahead is reached by decoding forward. Input that
// cannot seek (a pipe, or a container FFmpeg cannot seek in) is decoded forward only.
//
// Threads: each handle is used by one thread at a time; FFmpeg's own state is per handle.

#include "decode/DecodeApi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace monodar::decode {
namespace {

constexpr int IoBufferBytes = 16 * 1024;
// Consecutive failures after which a stream is given up: each one costs a packet, so this only
// bounds the time spent in a long stretch of garbage, not correctness.
constexpr int MaxFailuresInRow = 512;

void PutMessage(char* error, size_t errorSize, const std::string& text) {
    if (!error || errorSize == 0) return;
    const size_t n = std::min(text.size(), errorSize - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

template <size_t N>
void PutText(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "error %d", code);
    return text;
}

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// ---------------------------------------------------------------------------------------------
// The caller's descriptor as FFmpeg's input. A regular file is read with pread at an offset of our
// own, so the descriptor's file offset never moves and several readers can share it. Anything else
// (a pipe) is read sequentially with read and cannot seek.
class FdIo {
public:
    FdIo(const FdIo&) = delete;
    FdIo& operator=(const FdIo&) = delete;
    ~FdIo() {
        if (ctx_) {
            av_freep(&ctx_->buffer);  // FFmpeg may have replaced the buffer we gave it
            avio_context_free(&ctx_);
        }
    }

    static std::unique_ptr<FdIo> Create(int fd, std::string& error) {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            error = std::string("cannot use the file descriptor: ") + std::strerror(fd < 0 ? EBADF : errno);
            return nullptr;
        }
        std::unique_ptr<FdIo> io(new FdIo(fd, S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)));
        auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferBytes));
        if (!buffer) throw std::bad_alloc();
        io->ctx_ = avio_alloc_context(buffer, IoBufferBytes, 0, io.get(), &FdIo::Read, nullptr,
                                      io->seekable_ ? &FdIo::Seek : nullptr);
        if (!io->ctx_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        io->ctx_->seekable = io->seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
        return io;
    }

    AVIOContext* Context() const { return ctx_; }
    bool Seekable() const { return seekable_; }

private:
    FdIo(int fd, bool seekable) : fd_(fd), seekable_(seekable) {}

    static int Read(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<FdIo*>(opaque);
        for (;;) {
            const ssize_t n = self->seekable_ ? pread(self->fd_, buf, size_t(size), off_t(self->pos_))
                                              : read(self->fd_, buf, size_t(size));
            if (n > 0) {
                self->pos_ += n;
                return int(n);
            }
            if (n == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }

    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<FdIo*>(opaque);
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
        if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
        self->pos_ = target;
        return target;
    }

    int fd_;
    bool seekable_;
    int64_t pos_ = 0;  // bytes from the start of the file; the next pread reads here
    AVIOContext* ctx_ = nullptr;
};

// Demuxers that follow references to other files or addresses (playlists, image sequences) get
// none: a recording is read only through the descriptor it was opened with.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
    (void)url;
    return AVERROR(EPERM);
}

// ---------------------------------------------------------------------------------------------
// What a reader needs to know about one audio stream, found when the file is probed.
struct StreamMeta {
    MonodarDecodeStream Info{};
    int ContainerIndex = 0;
    AVRational TimeBase{0, 1};
    // Timestamp (time base units) of frame 0: the stream's start_time, or 0 when that is negative
    // (the priming the decoder drops, as Matroska and MP4 mark it) or unknown.
    int64_t OriginTs = 0;
    int64_t FirstTs = 0;          // where the stream's packets start: the start_time, negative or not
    bool Lossless = false;        // decoded samples are the coded ones (PCM, FLAC, ALAC...)
    int64_t PrerollFrames = 0;    // decode this far before a target after a seek
    int64_t ForwardLimit = 0;     // decode forward instead of seeking up to this many frames ahead
    int64_t ToleranceFrames = 0;  // timestamp jitter below which counting is trusted
    int64_t TickFrames = 0;       // frames per time base tick, rounded up: more than 1 in Matroska
    // After a seek to any byte the demuxer stamps packets with their own position (FLAC frame
    // headers carry their first sample's number, MPEG-TS packets their PES timestamps), so a
    // search by bytes can be trusted.
    bool StampsAfterByteSeek = false;
};

// Left and right of a channel layout: front left/right when a layout of more than two channels
// names them, otherwise the first two; one channel is mono.
void PickPair(const AVChannelLayout& layout, int32_t& left, int32_t& right) {
    left = 0;
    right = layout.nb_channels > 1 ? 1 : 0;
    if (layout.nb_channels <= 2) return;
    const int l = av_channel_layout_index_from_channel(&layout, AV_CHAN_FRONT_LEFT);
    const int r = av_channel_layout_index_from_channel(&layout, AV_CHAN_FRONT_RIGHT);
    if (l >= 0 && r >= 0) {
        left = l;
        right = r;
    }
}

int64_t FramesFromTicks(int64_t ticks, AVRational tb, int rate) {
    return av_rescale_q_rnd(ticks, tb, AVRational{1, rate},
                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// A probed file: the demuxer on the descriptor and its audio streams. Readers take turns on it.
class Source {
public:
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { avformat_close_input(&ctx_); }

    static std::unique_ptr<Source> Open(int fd, std::string& error) {
        std::unique_ptr<Source> src(new Source());
        src->fd_ = fd;
        if (!src->OpenFormat(error)) return nullptr;
        src->CollectStreams();
        if (src->streams_.empty()) {
            error = "the " + std::string(src->ctx_->iformat->name) + " file holds no audio stream" +
                    src->OtherStreamsText();
            return nullptr;
        }
        src->RefineEndsFromTimestamps();
        src->RefineEndsFromPacketSizes();
        return src;
    }

    // Opens the file anew at its start, for a container that cannot seek back. Readers must
    // forget where they stood, and Focus again.
    // When that fails the source is left without a demuxer (Format() is null) for good.
    bool Reopen(std::string& error) {
        const unsigned streams = ctx_ ? ctx_->nb_streams : 0;
        avformat_close_input(&ctx_);
        touched_ = false;
        if (OpenFormat(error) && ctx_->nb_streams == streams) return true;
        if (ctx_) error = "the file changed while it was read";
        avformat_close_input(&ctx_);
        return false;
    }

    AVFormatContext* Format() const { return ctx_; }
    bool Seekable() const { return io_->Seekable(); }
    const std::vector<StreamMeta>& Streams() const { return streams_; }

    // Only the stream being read is demuxed; the rest (video above all) is skipped cheaply.
    void Focus(int containerIndex) {
        if (!ctx_) return;
        for (unsigned i = 0; i < ctx_->nb_streams; ++i)
            ctx_->streams[i]->discard = int(i) == containerIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }

    // Whether anything has been read or sought since the probe: until then the demuxer stands at
    // the start of the file.
    bool Touched() const { return touched_; }
    void Touch() { touched_ = true; }

private:
    Source() = default;

    // The demuxer on the descriptor, from its start, with the streams probed.
    bool OpenFormat(std::string& error) {
        io_ = FdIo::Create(fd_, error);
        if (!io_) return false;
        ctx_ = avformat_alloc_context();
        if (!ctx_) throw std::bad_alloc();
        ctx_->pb = io_->Context();
        ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx_->io_open = &RefuseNestedOpen;
        int ret = avformat_open_input(&ctx_, "", nullptr, nullptr);  // frees ctx_ on failure
        if (ret < 0) {
            error = "not a recording FFmpeg can read (" + AvError(ret) + ")";
            return false;
        }
        // The Ogg demuxer stamps the first packet of each page and FFmpeg fills in the rest by
        // counting on from wherever it believes a seek landed; after a seek through its index of
        // already read packets that guess can be a packet off. Without the filled-in stamps the
        // reader places frames by the page stamps alone.
        if (std::strcmp(ctx_->iformat->name, "ogg") == 0) ctx_->flags |= AVFMT_FLAG_NOFILLIN;
        ret = avformat_find_stream_info(ctx_, nullptr);
        if (ret < 0) {
            error = "cannot read the streams of the " + std::string(ctx_->iformat->name) + " file (" +
                    AvError(ret) + ")";
            return false;
        }
        return true;
    }

    void CollectStreams() {
        const int best = av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
            const AVStream* st = ctx_->streams[i];
            const AVCodecParameters* par = st->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            StreamMeta m;
            MonodarDecodeStream& info = m.Info;
            info.AudioIndex = int32_t(streams_.size());
            info.ContainerIndex = int32_t(i);
            m.ContainerIndex = int(i);
            PutText(info.Format, ctx_->iformat->name);
            PutText(info.Codec, avcodec_get_name(par->codec_id));
            // "und" (undetermined) is what MP4 writers put when nobody named a language.
            const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0);
            PutText(info.Language, lang && std::strcmp(lang->value, "und") != 0 ? lang->value : "");
            PutText(info.SampleFormat,
                    par->format >= 0 ? av_get_sample_fmt_name(AVSampleFormat(par->format)) : "");
            info.SampleRate = par->sample_rate;
            info.Channels = par->ch_layout.nb_channels;
            PickPair(par->ch_layout, info.LeftChannel, info.RightChannel);
            info.Mono = info.Channels == 1;
            info.IsDefault = best == int(i);
            info.CodecFrameSize = par->frame_size;
            info.Seekable = io_->Seekable();

            const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
            m.Lossless =
                desc && (desc->props & AV_CODEC_PROP_LOSSLESS) && !(desc->props & AV_CODEC_PROP_LOSSY);
            info.BitsPerSample = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample
                                 : m.Lossless                 ? par->bits_per_coded_sample
                                                              : 0;
            m.TimeBase = st->time_base;
            m.StampsAfterByteSeek = std::strcmp(ctx_->iformat->name, "flac") == 0 ||
                                    std::strcmp(ctx_->iformat->name, "mpegts") == 0;
            m.OriginTs = st->start_time != AV_NOPTS_VALUE ? std::max<int64_t>(st->start_time, 0) : 0;
            m.FirstTs = st->start_time != AV_NOPTS_VALUE ? std::min(st->start_time, m.OriginTs) : 0;
            const int rate = std::max(par->sample_rate, 1);
            if (m.Lossless) {
                m.PrerollFrames = 0;
            } else {
                // Two codec frames cover MDCT overlap and the MP3 bit reservoir; a codec of
                // variable frames (Vorbis) gets its largest usual block.
                m.PrerollFrames =
                    std::max<int64_t>(par->frame_size > 0 ? 2 * par->frame_size : 8192, par->seek_preroll);
            }
            m.ForwardLimit = std::max<int64_t>(rate, 4 * m.PrerollFrames);
            m.TickFrames = m.TimeBase.num > 0 && m.TimeBase.den > 0
                               ? av_rescale_rnd(rate, m.TimeBase.num, m.TimeBase.den, AV_ROUND_UP)
                               : 0;
            m.ToleranceFrames = std::max<int64_t>(16, 2 * m.TickFrames + 2);
            SetDuration(st, m);
            streams_.push_back(m);
        }
    }

    void SetDuration(const AVStream* st, StreamMeta& m) const {
        MonodarDecodeStream& info = m.Info;
        info.DurationFrames = -1;
        info.DurationExact = 0;
        if (info.SampleRate <= 0 || m.TimeBase.num <= 0 || m.TimeBase.den <= 0) return;
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
            // FFmpeg's stream duration counts from start_time; the mp3 demuxer's, however, counts
            // from 0 and its start_time is the encoder delay the decoder drops.
            const bool fromZero = std::strcmp(ctx_->iformat->name, "mp3") == 0;
            const int64_t end = fromZero ? st->duration : start + st->duration;
            info.DurationFrames = FramesFromTicks(end - m.OriginTs, m.TimeBase, info.SampleRate);
            info.DurationExact =
                m.Lossless && ctx_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
        } else if (ctx_->duration != AV_NOPTS_VALUE && ctx_->duration > 0) {
            const int64_t formatStart = ctx_->start_time != AV_NOPTS_VALUE ? ctx_->start_time : 0;
            const int64_t origin = av_rescale_q(m.OriginTs, m.TimeBase, AV_TIME_BASE_Q);
            info.DurationFrames =
                FramesFromTicks(formatStart + ctx_->duration - origin, AV_TIME_BASE_Q, info.SampleRate);
        }
        if (info.DurationFrames < 0) info.DurationFrames = -1;
    }

    // FFmpeg estimates the length of a raw stream without an index (ADTS, S/PDIF) from the bit
    // rate the codec announces, which may be far from the bytes the file spends: an S/PDIF
    // burst carries 192 kbit/s of AC-3 in 1536 kbit/s. The first packets give the file's own
    // bytes per frame instead: the bytes from the first packet to the last, over the frames of
    // the packets before the last.
    void RefineEndsFromPacketSizes() {
        if (!io_->Seekable() || ctx_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) return;
        const int64_t size = avio_size(ctx_->pb);
        if (size <= 0) return;
        std::vector<int64_t> ticks(ctx_->nb_streams, 0), lastTicks(ctx_->nb_streams, 0);
        int64_t firstPos = -1, lastPos = -1;
        std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
        if (!pkt) throw std::bad_alloc();
        touched_ = true;
        for (int packets = 0; packets < 256 && lastPos - firstPos < (4 << 20); ++packets) {
            const int ret = av_read_frame(ctx_, pkt.get());
            if (ret == AVERROR_EOF) return;  // all of it seen: FFmpeg's estimate rests on it too
            if (ret < 0) break;
            if (pkt->pos >= 0 && pkt->pos > lastPos) {
                if (firstPos < 0) firstPos = pkt->pos;
                lastPos = pkt->pos;
                lastTicks = ticks;  // what lies before this packet
            }
            if (size_t(pkt->stream_index) < ticks.size() && pkt->duration > 0)
                ticks[size_t(pkt->stream_index)] += pkt->duration;
            av_packet_unref(pkt.get());
        }
        if (lastPos <= firstPos) return;
        for (StreamMeta& m : streams_) {
            const int64_t seen = lastTicks[size_t(m.ContainerIndex)];
            if (seen <= 0 || m.Info.SampleRate <= 0) continue;
            const int64_t frames = FramesFromTicks(seen, m.TimeBase, m.Info.SampleRate);
            m.Info.DurationFrames = av_rescale(size - firstPos, frames, lastPos - firstPos);
        }
    }

    // FFmpeg estimates the end of an MPEG-TS or -PS stream from the last timestamp it finds, which
    // starts the last PES packet rather than ends it (a few codec frames short). Demuxing the last
    // MiB once (parsed into codec frames, not decoded) finds the real end of every audio stream.
    void RefineEndsFromTimestamps() {
        if (!io_->Seekable() || ctx_->duration_estimation_method != AVFMT_DURATION_FROM_PTS) return;
        const int64_t size = avio_size(ctx_->pb);
        if (size <= 0) return;
        constexpr int64_t TailBytes = 1 << 20;
        for (unsigned i = 0; i < ctx_->nb_streams; ++i)
            if (ctx_->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                ctx_->streams[i]->discard = AVDISCARD_ALL;
        touched_ = true;
        if (av_seek_frame(ctx_, -1, std::max<int64_t>(size - TailBytes, 0), AVSEEK_FLAG_BYTE) < 0) return;
        std::vector<int64_t> ends(ctx_->nb_streams, AV_NOPTS_VALUE);
        std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
        if (!pkt) throw std::bad_alloc();
        for (int failures = 0; failures < MaxFailuresInRow;) {
            const int ret = av_read_frame(ctx_, pkt.get());
            if (ret == AVERROR_EOF) break;
            if (ret < 0) {
                ++failures;
                continue;
            }
            const auto i = size_t(pkt->stream_index);
            if (pkt->pts != AV_NOPTS_VALUE && pkt->duration > 0 && i < ends.size() &&
                (ends[i] == AV_NOPTS_VALUE || pkt->pts + pkt->duration > ends[i]))
                ends[i] = pkt->pts + pkt->duration;
            av_packet_unref(pkt.get());
        }
        for (StreamMeta& m : streams_) {
            const int64_t end = ends[size_t(m.ContainerIndex)];
            if (end == AV_NOPTS_VALUE || end <= m.OriginTs || m.Info.SampleRate <= 0) continue;
            m.Info.DurationFrames = FramesFromTicks(end - m.OriginTs, m.TimeBase, m.Info.SampleRate);
        }
    }

    std::string OtherStreamsText() const {
        int video = 0, other = 0;
        for (unsigned i = 0; i < ctx_->nb_streams; ++i)
            (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? video : other) += 1;
        if (!video && !other) return "";
        std::string text = " (";
        if (video) text += std::to_string(video) + " video stream" + (video > 1 ? "s" : "");
        if (video && other) text += ", ";
        if (other) text += std::to_string(other) + " other stream" + (other > 1 ? "s" : "");
        return text + ")";
    }

    int fd_ = -1;  // the caller's
    std::unique_ptr<FdIo> io_;
    AVFormatContext* ctx_ = nullptr;
    std::vector<StreamMeta> streams_;
    bool touched_ = false;
};

// ---------------------------------------------------------------------------------------------
// Decoded samples of one stream at known positions, and a cursor: the next frame its user wants.
class StreamReader {
public:
    enum class Step { Ok, End, Damaged, Error };

    // The part of the decoded frame in hand that starts at the cursor.
    struct Chunk {
        const AVFrame* Frame = nullptr;
        int64_t Offset = 0;  // first sample of Frame to use
        int64_t Count = 0;   // samples from Offset to the end of Frame
    };

    StreamReader(Source& source, const StreamMeta& meta) : src_(source), meta_(meta) {}

    bool Open(std::string& error) {
        if (!src_.Format()) {
            Lost(error);
            return false;
        }
        const AVStream* st = src_.Format()->streams[meta_.ContainerIndex];
        if (meta_.Info.SampleRate <= 0) {
            error = "the stream gives no sample rate";
            return false;
        }
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            error = std::string("FFmpeg has no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
            return false;
        }
        cc_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        if (!cc_ || !frame_ || !pkt_) throw std::bad_alloc();
        int ret = avcodec_parameters_to_context(cc_.get(), st->codecpar);
        if (ret >= 0) {
            // Timestamps of decoded frames in the stream's time base, moved past dropped priming.
            cc_->pkt_timebase = st->time_base;
            cc_->thread_count = 1;
            // Frames that fail their checksum are checked; a lossless decoder (FLAC) would only
            // log the mismatch and deliver the damaged frame unless told to give up on it too.
            cc_->err_recognition |= AV_EF_CRCCHECK | (meta_.Lossless ? AV_EF_EXPLODE : 0);
            ret = avcodec_open2(cc_.get(), codec, nullptr);
        }
        if (ret < 0) {
            error = std::string("cannot open the ") + codec->name + " decoder (" + AvError(ret) + ")";
            return false;
        }
        fromStart_ = !src_.Touched();
        return true;
    }

    const StreamMeta& Meta() const { return meta_; }

    // Another reader used the demuxer: where it stands is unknown.
    void Invalidate() {
        avcodec_flush_buffers(cc_.get());
        Forget();
        fromStart_ = false;
    }

    // Makes `target` the cursor, seeking the demuxer when the target lies behind or far ahead.
    // Ok does not promise data at the target: Peek tells.
    Step Seek(int64_t target, std::string& message) {
        cursor_ = target;
        if (!src_.Format()) return Lost(message);
        if (CanDecodeForward(target)) return Step::Ok;
        if (!src_.Seekable() || forwardOnly_) {
            // Forward only: from the start, or on from where decoding stands, however far.
            if (!posKnown_ && fromStart_) return Step::Ok;
            if (posKnown_ && target >= CurrentStart()) return Step::Ok;
            if (src_.Seekable()) return Restart(message) ? Step::Ok : Step::Error;
            message = "cannot go back to frame " + std::to_string(target) +
                      ": the input cannot seek (not a regular file)";
            return Step::Error;
        }
        if (!posKnown_ && fromStart_ && target <= meta_.ForwardLimit) return Step::Ok;
        if (!originLearned_ || (meta_.TickFrames > 1 && !gridLearned_)) {
            // Before relying on timestamps: where the first decoded frame lies and, with coarse
            // timestamps, the grid of codec frames.
            if (SeekDemuxer(0, message))
                for (int i = 0; i < 3 && Fetch(message) == Step::Ok;) ++i;
            originLearned_ = gridLearned_ = true;
        }

        if (meta_.StampsAfterByteSeek) {
            const std::optional<Step> s = SeekByBytes(target, message);
            if (s) return *s;
        }

        // Back by the preroll; further back when the demuxer lands behind the target, finds
        // nothing there, or refuses (FFmpeg's FLAC search fails for some targets near an end it
        // has indexed, yet finds a point a little earlier).
        int64_t back = meta_.PrerollFrames;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const int64_t from = std::max<int64_t>(target - back, 0);
            if (SeekDemuxer(from, message)) {
                // Nothing from where the demuxer landed (at or before `from`) on: the target lies
                // past the end, and looking further back would only decode the file up to it.
                const Step s = Fetch(message);
                if (s != Step::Ok || from == 0 || framePos_ <= target) return s;
            }
            if (from == 0) break;
            back = std::max<int64_t>(back, meta_.Info.SampleRate) * 4;
        }
        // The container cannot seek (or not back to the start): begin again and decode forward,
        // now and for every later target, as from a pipe.
        forwardOnly_ = true;
        return Restart(message) ? Step::Ok : Step::Error;
    }

    // The decoded samples at the cursor. Damaged when data right before them (since the previous
    // frame) failed to decode or is missing; a later Peek goes on with what follows.
    Step Peek(Chunk& chunk, std::string& message) {
        if (!src_.Format()) return Lost(message);
        for (;;) {
            if (haveFrame_) {
                const int64_t end = framePos_ + frame_->nb_samples;
                if (cursor_ < framePos_ && trouble_) {
                    message = troubleText_ + " (frames " + std::to_string(cursor_) + " to " +
                              std::to_string(framePos_) + " are missing)";
                    trouble_ = false;
                    return Step::Damaged;
                }
                if (cursor_ < framePos_) {
                    message = "no decoded data for frames " + std::to_string(cursor_) + " to " +
                              std::to_string(framePos_);
                    return Step::Damaged;
                }
                if (cursor_ < end) {
                    if (trouble_) {
                        message = troubleText_;
                        trouble_ = false;
                        return Step::Damaged;
                    }
                    chunk.Frame = frame_.get();
                    chunk.Offset = cursor_ - framePos_;
                    chunk.Count = end - cursor_;
                    return Step::Ok;
                }
                trouble_ = false;  // trouble before frames nobody asked for
            }
            const Step s = Fetch(message);
            if (s != Step::Ok) return s;
        }
    }

    void Consume(int64_t frames) { cursor_ += frames; }
    // After Damaged: go on at the first frame decoded after the damage.
    void SkipGap() {
        if (haveFrame_ && cursor_ < framePos_) cursor_ = framePos_;
    }
    // Where decoding reached: the end of the last decoded frame, once positions are known.
    std::optional<int64_t> DecodedEnd() const {
        return posKnown_ ? std::optional<int64_t>(nextPos_) : std::nullopt;
    }

private:
    Step Lost(std::string& message) const {
        message = "the recording could not be opened again to read it from the start";
        return Step::Error;
    }

    int64_t CurrentStart() const { return haveFrame_ ? framePos_ : nextPos_; }

    bool CanDecodeForward(int64_t target) const {
        return posKnown_ && target >= CurrentStart() && target - nextPos_ <= meta_.ForwardLimit;
    }

    void Forget() {
        av_frame_unref(frame_.get());
        av_packet_unref(pkt_.get());
        pendingPacket_ = false;
        haveFrame_ = false;
        posKnown_ = false;
        demuxEnded_ = false;
        trouble_ = false;
    }

    // Back to the first frame by opening the file anew.
    bool Restart(std::string& message) {
        if (!src_.Reopen(message)) {
            Forget();
            fromStart_ = false;
            return false;
        }
        src_.Focus(meta_.ContainerIndex);
        avcodec_flush_buffers(cc_.get());
        Forget();
        fromStart_ = true;
        return true;
    }

    // Finds a frame at most ForwardLimit before `target` by seeking to byte offsets and reading
    // the first stamped packet there, interpolating between what is known (the ends of the file
    // and earlier probes). FFmpeg's own search for FLAC brackets the exact frame and reads some
    // twenty frames for it, which is most of a pass's time; this needs one or two reads for a
    // target about as far from the last one as the analysis's points are. Nothing when it fails:
    // FFmpeg's search follows.
    std::optional<Step> SeekByBytes(int64_t target, std::string& message) {
        const int64_t size = avio_size(src_.Format()->pb);
        const int64_t duration = meta_.Info.DurationFrames;
        const int64_t latest = target - meta_.PrerollFrames;  // the last frame decoding may start at
        if (size <= 0 || duration <= 0 || target >= duration || latest <= 0) return std::nullopt;
        Anchor lo{0, 0}, hi{duration, size};
        for (const Anchor& a : anchors_) {
            if (a.Frame <= latest && a.Frame > lo.Frame) lo = a;
            if (a.Frame > latest && a.Frame < hi.Frame) hi = a;
        }
        // Aim a little (25 ms) before that: a frame found there needs little decoding.
        const int64_t aim = std::max<int64_t>(latest - meta_.Info.SampleRate / 40, 0);
        for (int probe = 0; probe < 12 && lo.Byte < hi.Byte; ++probe) {
            const int64_t span = std::max<int64_t>(hi.Frame - lo.Frame, 1);
            const int64_t guess = std::clamp(
                lo.Byte + av_rescale(std::max<int64_t>(aim - lo.Frame, 0), hi.Byte - lo.Byte, span), lo.Byte,
                hi.Byte - 1);
            src_.Touch();
            if (av_seek_frame(src_.Format(), -1, guess, AVSEEK_FLAG_BYTE) < 0) return std::nullopt;
            avcodec_flush_buffers(cc_.get());
            Forget();
            fromStart_ = false;
            const std::optional<int64_t> found = FirstStampedPacket(message);
            if (found && anchors_.size() < 4096) anchors_.push_back({*found, guess});
            if (!found || *found > latest) {
                hi = {found ? *found : hi.Frame, guess};
                continue;
            }
            // Close enough in frames, or in bytes (a stretch of silence packs many frames).
            if (latest - *found <= meta_.ForwardLimit || hi.Byte - guess <= 4 * IoBufferBytes) {
                pendingPacket_ = true;
                return Step::Ok;
            }
            lo = {*found, guess};
        }
        Forget();
        return std::nullopt;
    }

    // Reads packets from where the demuxer stands up to the first of this stream with a timestamp
    // and keeps it in pkt_; its frame. Nothing at the end or after a MiB without one.
    std::optional<int64_t> FirstStampedPacket(std::string& message) {
        int64_t bytes = 0;
        while (bytes < (1 << 20)) {
            const int ret = av_read_frame(src_.Format(), pkt_.get());
            if (ret < 0) {
                if (ret != AVERROR_EOF && ret != AVERROR_INVALIDDATA)
                    message = "cannot read the file (" + AvError(ret) + ")";
                return std::nullopt;
            }
            bytes += pkt_->size;
            if (pkt_->stream_index == meta_.ContainerIndex) {
                const std::optional<int64_t> frame = TsToFrame(pkt_->pts);
                if (frame) return frame;
            }
            av_packet_unref(pkt_.get());
        }
        return std::nullopt;
    }

    bool SeekDemuxer(int64_t frame, std::string& message) {
        // Frame 0 is sought at the first packet, before any priming the decoder drops.
        const int64_t ts = frame == 0
                               ? meta_.FirstTs
                               : meta_.OriginTs + av_rescale_q_rnd(frame + originShift_,
                                                                   AVRational{1, meta_.Info.SampleRate},
                                                                   meta_.TimeBase, AV_ROUND_DOWN);
        src_.Touch();
        int ret = av_seek_frame(src_.Format(), meta_.ContainerIndex, ts, AVSEEK_FLAG_BACKWARD);
        if (ret < 0 && frame == 0)
            ret = avformat_seek_file(src_.Format(), meta_.ContainerIndex, INT64_MIN, ts, ts, 0);
        if (ret < 0) {
            // -1 is the demuxers' plain "cannot", not an errno.
            message = "cannot seek to frame " + std::to_string(frame) +
                      (ret == -1 ? "" : " (" + AvError(ret) + ")");
            return false;
        }
        avcodec_flush_buffers(cc_.get());
        Forget();
        fromStart_ = frame == 0;
        return true;
    }

    std::optional<int64_t> TsToFrame(int64_t ts) const {
        if (ts == AV_NOPTS_VALUE || meta_.TimeBase.num <= 0 || meta_.TimeBase.den <= 0) return std::nullopt;
        int64_t rel = 0;
        if (__builtin_sub_overflow(ts, meta_.OriginTs, &rel)) return std::nullopt;
        const int64_t pos = FramesFromTicks(rel, meta_.TimeBase, meta_.Info.SampleRate);
        constexpr int64_t Sane = int64_t(1) << 53;
        if (pos <= -Sane || pos >= Sane) return std::nullopt;
        return pos - originShift_;
    }

    void NoteTrouble(const std::string& what) {
        if (!trouble_) troubleText_ = what;
        trouble_ = true;
    }

    // Where a frame stamped `tsPos` starts. Timestamps coarser than a frame (Matroska counts
    // milliseconds) are moved onto the grid of codec frames that the stream showed from its
    // start, when they lie within a tick of it.
    int64_t OnGrid(int64_t tsPos) const {
        if (meta_.TickFrames <= 1 || !gridKnown_) return tsPos;
        const int64_t k =
            (tsPos - gridPhase_ + gridSize_ / 2) / gridSize_ - (tsPos - gridPhase_ < -gridSize_ / 2);
        const int64_t snapped = gridPhase_ + k * gridSize_;
        return std::llabs(snapped - tsPos) <= meta_.TickFrames ? snapped : tsPos;
    }

    // The second and third frame of a run from the start give the grid of codec frames: their
    // size and where they fall (the first may be shortened by priming the decoder drops).
    void LearnGrid() {
        const int64_t n = frame_->nb_samples;
        if (runFrames_ == 1) {
            gridSize_ = n;
            gridPhase_ = framePos_ % n;
        } else if (runFrames_ == 2) {
            gridKnown_ = n == gridSize_ && framePos_ % n == gridPhase_;
            gridLearned_ = true;
        }
    }

    // Gives the decoded frame its position. False when there is none to give yet (no timestamp
    // after a seek): the frame is dropped.
    bool Place() {
        std::optional<int64_t> tsPos = TsToFrame(frame_->best_effort_timestamp);
        if (!posKnown_ && fromStart_ && !originLearned_) {
            // Frame 0 is the first frame decoded. Some decoders deliver nothing for the first
            // packets (WMA in ASF starts two packets late); their stream starts later.
            if (tsPos && *tsPos > 0) {
                originShift_ = *tsPos;
                tsPos = 0;
            }
            originLearned_ = true;
        }
        if (!posKnown_) {
            if (tsPos) {
                framePos_ = OnGrid(*tsPos);
            } else if (fromStart_) {
                framePos_ = 0;
            } else {
                return false;
            }
            posKnown_ = true;
            runFromStart_ = fromStart_;
            runFrames_ = 0;
        } else if (tsPos && std::llabs(*tsPos - nextPos_) > meta_.ToleranceFrames) {
            if (*tsPos > nextPos_) NoteTrouble("data missing after frame " + std::to_string(nextPos_));
            framePos_ = OnGrid(*tsPos);
            runFromStart_ = false;
        } else {
            framePos_ = nextPos_;
        }
        if (runFromStart_ && !gridLearned_ && framePos_ >= 0) LearnGrid();
        ++runFrames_;
        nextPos_ = framePos_ + frame_->nb_samples;
        return true;
    }

    Step Fetch(std::string& message) {
        av_frame_unref(frame_.get());
        haveFrame_ = false;
        AVFormatContext* fmt = src_.Format();
        int failuresInRow = 0;
        for (;;) {
            int ret = avcodec_receive_frame(cc_.get(), frame_.get());
            if (ret == 0) {
                if (frame_->nb_samples > 0 && frame_->ch_layout.nb_channels > 0 && Place()) {
                    haveFrame_ = true;
                    return Step::Ok;
                }
                av_frame_unref(frame_.get());
                continue;
            }
            if (ret == AVERROR_EOF) return Step::End;
            if (ret != AVERROR(EAGAIN)) {
                NoteTrouble("cannot decode the data after frame " + std::to_string(nextPos_) + " (" +
                            AvError(ret) + ")");
                if (++failuresInRow > MaxFailuresInRow) {
                    message = troubleText_;
                    return Step::Error;
                }
                continue;
            }
            if (demuxEnded_) return Step::End;  // drained, and the decoder wants more
            if (pendingPacket_) {
                pendingPacket_ = false;  // read by SeekByBytes, not yet decoded
            } else {
                src_.Touch();
                ret = av_read_frame(fmt, pkt_.get());
                if (ret == AVERROR_EOF || (ret < 0 && ++failuresInRow > MaxFailuresInRow)) {
                    demuxEnded_ = true;
                    avcodec_send_packet(cc_.get(), nullptr);  // drain what the decoder holds
                    continue;
                }
                if (ret == AVERROR(EAGAIN)) continue;
                if (ret < 0) {
                    if (ret != AVERROR_INVALIDDATA) {
                        message = "cannot read the file (" + AvError(ret) + ")";
                        return Step::Error;
                    }
                    NoteTrouble("damaged data after frame " + std::to_string(nextPos_));
                    continue;
                }
                if (pkt_->stream_index != meta_.ContainerIndex) {
                    av_packet_unref(pkt_.get());
                    continue;
                }
            }
            if (pkt_->flags & AV_PKT_FLAG_CORRUPT)
                NoteTrouble("damaged data after frame " + std::to_string(nextPos_));
            ret = avcodec_send_packet(cc_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
            if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
                NoteTrouble("cannot decode the data after frame " + std::to_string(nextPos_) + " (" +
                            AvError(ret) + ")");
                ++failuresInRow;
            } else {
                failuresInRow = 0;
            }
        }
    }

    Source& src_;
    const StreamMeta& meta_;
    std::unique_ptr<AVCodecContext, CodecDeleter> cc_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> pkt_;

    int64_t cursor_ = 0;      // the next frame wanted
    bool haveFrame_ = false;  // frame_ holds samples [framePos_, framePos_ + nb_samples)
    int64_t framePos_ = 0;
    bool posKnown_ = false;       // positions are established since the last seek
    int64_t nextPos_ = 0;         // position just after the last decoded frame
    bool fromStart_ = true;       // decoding began at the start: a frame without timestamp is frame 0
    bool runFromStart_ = false;   // the frames since positions became known follow on from frame 0
    int64_t runFrames_ = 0;       // frames placed since positions became known
    bool gridLearned_ = false;    // the frame grid was looked for (LearnGrid)
    bool originLearned_ = false;  // the first decoded frame was seen
    int64_t originShift_ = 0;     // frames from the stream's start time to its first decoded frame
    bool gridKnown_ = false;      // frames of gridSize_ start at gridPhase_ modulo gridSize_
    int64_t gridSize_ = 0;
    int64_t gridPhase_ = 0;
    bool demuxEnded_ = false;
    bool forwardOnly_ = false;    // seeking failed: decode forward, from the start when going back
    bool pendingPacket_ = false;  // pkt_ holds a packet of the stream still to be decoded
    // Positions found by SeekByBytes: the first stamped frame after a byte offset.
    struct Anchor {
        int64_t Frame, Byte;
    };
    std::vector<Anchor> anchors_;
    bool trouble_ = false;  // decoding failed or data went missing since the previous frame
    std::string troubleText_;
};

// ---------------------------------------------------------------------------------------------
// Decoded samples to doubles on the 16-bit scale: an int16 sample v gives v, a 24-bit one v/256,
// a float f gives f * 32768.
template <typename T>
double Scaled(T v);
template <>
double Scaled(uint8_t v) {
    return (double(v) - 128.0) * 256.0;
}
template <>
double Scaled(int16_t v) {
    return double(v);
}
template <>
double Scaled(int32_t v) {
    return double(v) / 65536.0;
}
template <>
double Scaled(int64_t v) {
    return double(v) / 281474976710656.0;  // 2^48
}
template <>
double Scaled(float v) {
    return double(v) * 32768.0;
}
template <>
double Scaled(double v) {
    return v * 32768.0;
}

template <typename T>
void CopyPair(const AVFrame* f, bool planar, int channels, int l, int r, int64_t offset, int64_t n,
              double* left, double* right) {
    if (planar) {
        const T* pl = reinterpret_cast<const T*>(f->extended_data[l]) + offset;
        const T* pr = reinterpret_cast<const T*>(f->extended_data[r]) + offset;
        for (int64_t i = 0; i < n; ++i) {
            left[i] = Scaled<T>(pl[i]);
            right[i] = Scaled<T>(pr[i]);
        }
    } else {
        const T* p = reinterpret_cast<const T*>(f->extended_data[0]) + offset * channels;
        for (int64_t i = 0; i < n; ++i, p += channels) {
            left[i] = Scaled<T>(p[l]);
            right[i] = Scaled<T>(p[r]);
        }
    }
}

bool ConvertPair(const AVFrame* f, int64_t offset, int64_t n, double* left, double* right) {
    int32_t l = 0, r = 0;
    PickPair(f->ch_layout, l, r);
    const int channels = f->ch_layout.nb_channels;
    const auto fmt = AVSampleFormat(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            CopyPair<uint8_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_S16:
            CopyPair<int16_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_S32:
            CopyPair<int32_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_S64:
            CopyPair<int64_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_FLT:
            CopyPair<float>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_DBL:
            CopyPair<double>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        default:
            return false;
    }
}

std::string StreamText(int32_t audioIndex) {
    return "audio stream " + std::to_string(audioIndex);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
}  // namespace monodar::decode

// The handles of the C table. A source keeps one reader per audio stream, made on first use.
struct MonodarDecodeSource {
    std::unique_ptr<monodar::decode::Source> Src;
    std::vector<std::unique_ptr<monodar::decode::StreamReader>> Readers;
    int Active = -1;  // audio index of the reader that last used the demuxer
};

struct MonodarDecodePlayback {
    std::unique_ptr<monodar::decode::Source> Src;
    std::unique_ptr<monodar::decode::StreamReader> Reader;
    std::unique_ptr<SwrContext, monodar::decode::SwrDeleter> Swr;
    // What Swr was set up for: a frame of another format or layout sets it up anew.
    int SwrFormat = -1;
    int SwrRate = 0;
    AVChannelLayout SwrLayout{};
    std::vector<const uint8_t*> Inputs;
    bool Ended = false;
    ~MonodarDecodePlayback() { av_channel_layout_uninit(&SwrLayout); }
};

namespace monodar::decode {
namespace {

int32_t Status(StreamReader::Step s) {
    switch (s) {
        case StreamReader::Step::Ok:
            return MonodarDecodeOk;
        case StreamReader::Step::End:
            return MonodarDecodePastEnd;
        case StreamReader::Step::Damaged:
            return MonodarDecodeDamaged;
        case StreamReader::Step::Error:
            return MonodarDecodeError;
    }
    return MonodarDecodeError;
}

const char* LibraryVersions() {
    static const std::string text = [] {
        auto v = [](unsigned x) {
            return std::to_string(x >> 16) + "." + std::to_string((x >> 8) & 0xff) + "." +
                   std::to_string(x & 0xff);
        };
        return std::string("FFmpeg ") + av_version_info() + " (libavformat " + v(avformat_version()) +
               ", libavcodec " + v(avcodec_version()) + ", libswresample " + v(swresample_version()) +
               ", libavutil " + v(avutil_version()) + ")";
    }();
    return text.c_str();
}

MonodarDecodeSource* Open(int fd, char* error, size_t errorSize) try {
    std::string message;
    auto src = Source::Open(fd, message);
    if (!src) {
        PutMessage(error, errorSize, message);
        return nullptr;
    }
    auto* handle = new MonodarDecodeSource();
    handle->Readers.resize(src->Streams().size());
    handle->Src = std::move(src);
    return handle;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, std::string("cannot open the recording: ") + e.what());
    return nullptr;
}

void Close(MonodarDecodeSource* source) {
    delete source;
}

int32_t StreamCount(const MonodarDecodeSource* source) {
    return source ? int32_t(source->Src->Streams().size()) : 0;
}

int32_t GetStream(const MonodarDecodeSource* source, int32_t audioIndex, MonodarDecodeStream* out) {
    if (!source || !out || audioIndex < 0 || size_t(audioIndex) >= source->Src->Streams().size()) return 0;
    *out = source->Src->Streams()[size_t(audioIndex)].Info;
    return 1;
}

// The reader of `audioIndex`, made on first use; the demuxer now serves it alone.
StreamReader* Activate(MonodarDecodeSource* source, int32_t audioIndex, std::string& message) {
    auto& slot = source->Readers[size_t(audioIndex)];
    if (!slot) {
        auto reader =
            std::make_unique<StreamReader>(*source->Src, source->Src->Streams()[size_t(audioIndex)]);
        if (!reader->Open(message)) return nullptr;
        slot = std::move(reader);
    }
    if (source->Active != audioIndex) {
        if (source->Active >= 0) slot->Invalidate();
        source->Src->Focus(slot->Meta().ContainerIndex);
        source->Active = audioIndex;
    }
    return slot.get();
}

int32_t ReadFrames(MonodarDecodeSource* source, int32_t audioIndex, int64_t startFrame, int64_t count,
                   double* left, double* right, int64_t* delivered, char* error, size_t errorSize) try {
    int64_t done = 0;
    if (delivered) *delivered = 0;
    std::string message;
    auto fail = [&](int32_t status, const std::string& text) {
        PutMessage(error, errorSize, StreamText(audioIndex) + ": " + text);
        if (delivered) *delivered = done;
        return status;
    };
    if (!source || audioIndex < 0 || size_t(audioIndex) >= source->Src->Streams().size())
        return fail(MonodarDecodeError, "no such stream");
    if (startFrame < 0 || count < 0 || (count > 0 && (!left || !right)))
        return fail(MonodarDecodeError, "invalid read of " + std::to_string(count) + " frames at frame " +
                                            std::to_string(startFrame));
    if (count == 0) return MonodarDecodeOk;
    StreamReader* reader = Activate(source, audioIndex, message);
    if (!reader) return fail(MonodarDecodeError, message);

    StreamReader::Step s = reader->Seek(startFrame, message);
    while (s == StreamReader::Step::Ok && done < count) {
        StreamReader::Chunk chunk;
        s = reader->Peek(chunk, message);
        if (s != StreamReader::Step::Ok) break;
        const int64_t take = std::min(chunk.Count, count - done);
        if (!ConvertPair(chunk.Frame, chunk.Offset, take, left + done, right + done))
            return fail(MonodarDecodeError, std::string("unsupported sample format ") +
                                                av_get_sample_fmt_name(AVSampleFormat(chunk.Frame->format)));
        reader->Consume(take);
        done += take;
    }
    if (done == count) s = StreamReader::Step::Ok;
    if (s == StreamReader::Step::End) {
        const MonodarDecodeStream& info = reader->Meta().Info;
        const int64_t reached = reader->DecodedEnd().value_or(startFrame + done);
        if (info.DurationExact && reached < info.DurationFrames && startFrame + done < info.DurationFrames)
            return fail(MonodarDecodeDamaged, "the recording ends at frame " + std::to_string(reached) +
                                                  " of " + std::to_string(info.DurationFrames));
        if (delivered) *delivered = done;
        return MonodarDecodePastEnd;
    }
    if (s != StreamReader::Step::Ok) return fail(Status(s), message);
    if (delivered) *delivered = done;
    return MonodarDecodeOk;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, StreamText(audioIndex) + ": " + e.what());
    return MonodarDecodeError;
}

MonodarDecodePlayback* OpenPlayback(int fd, int32_t audioIndex, char* error, size_t errorSize) try {
    std::string message;
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        PutMessage(error, errorSize, "cannot play from a pipe: the input is read once only");
        return nullptr;
    }
    auto src = Source::Open(fd, message);
    if (!src) {
        PutMessage(error, errorSize, message);
        return nullptr;
    }
    if (audioIndex < 0 || size_t(audioIndex) >= src->Streams().size()) {
        PutMessage(error, errorSize, StreamText(audioIndex) + ": no such stream");
        return nullptr;
    }
    auto handle = std::make_unique<MonodarDecodePlayback>();
    handle->Reader = std::make_unique<StreamReader>(*src, src->Streams()[size_t(audioIndex)]);
    if (!handle->Reader->Open(message)) {
        PutMessage(error, errorSize, StreamText(audioIndex) + ": " + message);
        return nullptr;
    }
    src->Focus(handle->Reader->Meta().ContainerIndex);
    handle->Src = std::move(src);
    return handle.release();
} catch (const std::exception& e) {
    PutMessage(error, errorSize, std::string("cannot open the recording for playing: ") + e.what());
    return nullptr;
}

void ClosePlayback(MonodarDecodePlayback* playback) {
    delete playback;
}

int32_t PlaybackSampleRate(const MonodarDecodePlayback* playback) {
    return playback ? playback->Reader->Meta().Info.SampleRate : 0;
}

int32_t PlaybackSeek(MonodarDecodePlayback* playback, int64_t frame, char* error, size_t errorSize) try {
    if (!playback || frame < 0) {
        PutMessage(error, errorSize, "invalid seek to frame " + std::to_string(frame));
        return MonodarDecodeError;
    }
    std::string message;
    const StreamReader::Step s = playback->Reader->Seek(frame, message);
    playback->Ended = s == StreamReader::Step::End;
    if (s == StreamReader::Step::Error) {
        PutMessage(error, errorSize, message);
        return MonodarDecodeError;
    }
    return playback->Ended ? MonodarDecodePastEnd : MonodarDecodeOk;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, e.what());
    return MonodarDecodeError;
}

// Sets up the converter for frames like `f`: to signed 16-bit stereo at the same rate. Mono
// goes to both sides at full level; two channels stay as they are; more are mixed down.
bool SetUpConverter(MonodarDecodePlayback& p, const AVFrame* f, std::string& message) {
    if (p.Swr && p.SwrFormat == f->format && p.SwrRate == f->sample_rate &&
        av_channel_layout_compare(&p.SwrLayout, &f->ch_layout) == 0)
        return true;
    p.Swr.reset();
    av_channel_layout_uninit(&p.SwrLayout);
    if (av_channel_layout_copy(&p.SwrLayout, &f->ch_layout) < 0) throw std::bad_alloc();
    p.SwrFormat = f->format;
    p.SwrRate = f->sample_rate;

    const int channels = f->ch_layout.nb_channels;
    AVChannelLayout in{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || channels <= 2)
        av_channel_layout_default(&in, channels);
    else if (av_channel_layout_copy(&in, &f->ch_layout) < 0)
        throw std::bad_alloc();
    AVChannelLayout out{};
    av_channel_layout_default(&out, 2);
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, f->sample_rate, &in,
                                  AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    p.Swr.reset(swr);
    if (ret >= 0 && channels == 1) {
        const double both[2] = {1.0, 1.0};
        ret = swr_set_matrix(swr, both, 1);
    } else if (ret >= 0 && channels == 2) {
        const double same[4] = {1.0, 0.0, 0.0, 1.0};
        ret = swr_set_matrix(swr, same, 2);
    }
    if (ret >= 0) ret = swr_init(swr);
    if (ret < 0) {
        p.Swr.reset();
        message = "cannot convert " + std::to_string(channels) + " channels of " +
                  av_get_sample_fmt_name(AVSampleFormat(f->format)) + " to 16-bit stereo (" + AvError(ret) +
                  ")";
        return false;
    }
    return true;
}

int32_t PlaybackRead(MonodarDecodePlayback* playback, int16_t* out, int64_t frames, int64_t* delivered,
                     char* error, size_t errorSize) try {
    int64_t done = 0;
    if (delivered) *delivered = 0;
    if (!playback || frames < 0 || (frames > 0 && !out)) {
        PutMessage(error, errorSize, "invalid playback read");
        return MonodarDecodeError;
    }
    std::string message;
    StreamReader& reader = *playback->Reader;
    int damagedInRow = 0;
    while (done < frames && !playback->Ended) {
        StreamReader::Chunk chunk;
        const StreamReader::Step s = reader.Peek(chunk, message);
        if (s == StreamReader::Step::Damaged) {
            // A player goes on after a damaged stretch; a stream of nothing but damage ends.
            if (++damagedInRow > MaxFailuresInRow) break;
            reader.SkipGap();
            continue;
        }
        if (s == StreamReader::Step::End) {
            playback->Ended = true;
            break;
        }
        if (s == StreamReader::Step::Error) {
            PutMessage(error, errorSize, message);
            if (delivered) *delivered = done;
            return MonodarDecodeError;
        }
        damagedInRow = 0;
        const AVFrame* f = chunk.Frame;
        if (!SetUpConverter(*playback, f, message)) {
            PutMessage(error, errorSize, message);
            if (delivered) *delivered = done;
            return MonodarDecodeError;
        }
        const int take = int(std::min<int64_t>({chunk.Count, frames - done, 1 << 20}));
        const auto fmt = AVSampleFormat(f->format);
        const int bytes = av_get_bytes_per_sample(fmt);
        const int channels = f->ch_layout.nb_channels;
        auto& in = playback->Inputs;
        if (av_sample_fmt_is_planar(fmt)) {
            in.resize(size_t(channels));
            for (int c = 0; c < channels; ++c) in[size_t(c)] = f->extended_data[c] + chunk.Offset * bytes;
        } else {
            in.assign(1, f->extended_data[0] + chunk.Offset * bytes * channels);
        }
        auto* target = reinterpret_cast<uint8_t*>(out + 2 * done);
        const int got = swr_convert(playback->Swr.get(), &target, take, in.data(), take);
        if (got != take) {
            PutMessage(error, errorSize, "sample conversion for playing failed");
            if (delivered) *delivered = done;
            return MonodarDecodeError;
        }
        reader.Consume(take);
        done += take;
    }
    if (delivered) *delivered = done;
    return done < frames ? MonodarDecodePastEnd : MonodarDecodeOk;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, e.what());
    if (delivered) *delivered = 0;
    return MonodarDecodeError;
}

// ---------------------------------------------------------------------------------------------
// The caller's new file as FFmpeg's output: written with pwrite at an offset of our own, so the
// muxer can go back and complete the FLAC header (sample count, MD5) at the end.
class FdOut {
public:
    FdOut(const FdOut&) = delete;
    FdOut& operator=(const FdOut&) = delete;
    explicit FdOut(int fd) : fd_(fd) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferBytes));
        if (!buffer) throw std::bad_alloc();
        ctx_ = avio_alloc_context(buffer, IoBufferBytes, 1, this, nullptr, &FdOut::Write, &FdOut::Seek);
        if (!ctx_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        ctx_->seekable = AVIO_SEEKABLE_NORMAL;
    }
    ~FdOut() {
        av_freep(&ctx_->buffer);
        avio_context_free(&ctx_);
    }
    AVIOContext* Context() const { return ctx_; }
    int Errno() const { return errno_; }

private:
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    using Bytes = const uint8_t*;
#else
    using Bytes = uint8_t*;
#endif
    static int Write(void* opaque, Bytes buf, int size) {
        auto* self = static_cast<FdOut*>(opaque);
        for (int done = 0; done < size;) {
            const ssize_t n = pwrite(self->fd_, buf + done, size_t(size - done), off_t(self->pos_));
            if (n < 0) {
                if (errno == EINTR) continue;
                self->errno_ = errno;
                return AVERROR(errno);
            }
            done += int(n);
            self->pos_ += n;
        }
        return size;
    }
    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<FdOut*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) return -1;
        if (whence == SEEK_CUR)
            offset += self->pos_;
        else if (whence != SEEK_SET || offset < 0)
            return AVERROR(EINVAL);
        self->pos_ = offset;
        return offset;
    }

    int fd_;
    int64_t pos_ = 0;
    int errno_ = 0;
    AVIOContext* ctx_ = nullptr;
};

struct OutputDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// One channel of decoded frames to a FLAC file: samples gather until the encoder's frame size,
// then go to the encoder and its packets to the muxer.
class MonoFlacWriter {
public:
    // `input`: the recording the channel comes from; its tags and pictures go along.
    MonoFlacWriter(int outFd, int rate, int bits, const AVFormatContext* input, const AVDictionary* streamTags)
        : out_(outFd), bits_(bits) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
        if (!codec) throw std::runtime_error("FFmpeg has no FLAC encoder");
        cc_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        if (!cc_ || !frame_ || !pkt_) throw std::bad_alloc();
        cc_->sample_rate = rate;
        av_channel_layout_default(&cc_->ch_layout, 1);
        cc_->sample_fmt = bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
        cc_->bits_per_raw_sample = bits;
        cc_->time_base = AVRational{1, rate};
        Check(avcodec_open2(cc_.get(), codec, nullptr), "cannot open the FLAC encoder");
        frameSize_ = cc_->frame_size > 0 ? cc_->frame_size : 4608;

        AVFormatContext* oc = nullptr;
        Check(avformat_alloc_output_context2(&oc, nullptr, "flac", nullptr), "cannot make a FLAC file");
        oc_.reset(oc);
        oc_->pb = out_.Context();
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st) throw std::bad_alloc();
        Check(avcodec_parameters_from_context(st->codecpar, cc_.get()), "cannot set up the FLAC stream");
        st->time_base = cc_->time_base;
        if (av_dict_copy(&oc_->metadata, input ? input->metadata : nullptr, 0) < 0 ||
            av_dict_copy(&oc_->metadata, streamTags, AV_DICT_DONT_OVERWRITE) < 0)
            throw std::bad_alloc();
        // Pictures (a cover, say): FFmpeg shows each as a stream of one image, its attached_pic
        // packet; the FLAC muxer writes them as PICTURE blocks, with the description (title) and
        // type (comment) they came with. Formats the muxer cannot name are left out.
        std::vector<std::pair<const AVPacket*, int>> pictures;
        for (unsigned i = 0; input && i < input->nb_streams; ++i) {
            const AVStream* in = input->streams[i];
            const AVCodecID id = in->codecpar->codec_id;
            if (!(in->disposition & AV_DISPOSITION_ATTACHED_PIC) || in->attached_pic.size <= 0 ||
                (id != AV_CODEC_ID_MJPEG && id != AV_CODEC_ID_PNG && id != AV_CODEC_ID_GIF &&
                 id != AV_CODEC_ID_BMP && id != AV_CODEC_ID_TIFF))
                continue;
            AVStream* picture = avformat_new_stream(oc, nullptr);
            if (!picture) throw std::bad_alloc();
            Check(avcodec_parameters_copy(picture->codecpar, in->codecpar), "cannot copy a picture");
            picture->disposition = AV_DISPOSITION_ATTACHED_PIC;
            if (av_dict_copy(&picture->metadata, in->metadata, 0) < 0) throw std::bad_alloc();
            pictures.emplace_back(&in->attached_pic, picture->index);
        }
        Check(avformat_write_header(oc, nullptr), "cannot write the FLAC header");
        for (const auto& [packet, index] : pictures) {
            Check(av_packet_ref(pkt_.get(), packet), "cannot copy a picture");
            pkt_->stream_index = index;
            Check(av_write_frame(oc, pkt_.get()), "cannot write a picture");
            av_packet_unref(pkt_.get());
        }
        pending_.reserve(size_t(frameSize_));
    }

    // One sample at the output's width (a 24-bit one as the 24-bit value).
    void Put(int32_t v) {
        pending_.push_back(v);
        if (pending_.size() == size_t(frameSize_)) SendPending();
    }

    void Finish() {
        if (!pending_.empty()) SendPending();
        Encode(nullptr);
        Check(av_write_trailer(oc_.get()), "cannot complete the FLAC file");
        avio_flush(oc_->pb);
        if (oc_->pb->error < 0) Check(oc_->pb->error, "cannot write the FLAC file");
    }

    int64_t Frames() const { return frames_; }

private:
    void Check(int ret, const char* what) const {
        if (ret >= 0) return;
        const int err = out_.Errno();
        throw std::runtime_error(std::string(what) + " (" +
                                 (err ? std::strerror(err) : AvError(ret).c_str()) + ")");
    }

    void SendPending() {
        av_frame_unref(frame_.get());
        frame_->nb_samples = int(pending_.size());
        frame_->format = cc_->sample_fmt;
        frame_->sample_rate = cc_->sample_rate;
        if (av_channel_layout_copy(&frame_->ch_layout, &cc_->ch_layout) < 0) throw std::bad_alloc();
        Check(av_frame_get_buffer(frame_.get(), 0), "cannot allocate a frame");
        if (bits_ == 16) {
            auto* p = reinterpret_cast<int16_t*>(frame_->data[0]);
            for (size_t i = 0; i < pending_.size(); ++i) p[i] = int16_t(pending_[i]);
        } else {
            // The encoder takes 24-bit samples in the top bits of 32.
            auto* p = reinterpret_cast<int32_t*>(frame_->data[0]);
            for (size_t i = 0; i < pending_.size(); ++i) p[i] = int32_t(uint32_t(pending_[i]) << 8);
        }
        frame_->pts = frames_;
        frames_ += frame_->nb_samples;
        pending_.clear();
        Encode(frame_.get());
    }

    void Encode(const AVFrame* frame) {
        Check(avcodec_send_frame(cc_.get(), frame), "cannot encode FLAC");
        for (;;) {
            const int ret = avcodec_receive_packet(cc_.get(), pkt_.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
            Check(ret, "cannot encode FLAC");
            pkt_->stream_index = 0;
            av_packet_rescale_ts(pkt_.get(), cc_->time_base, oc_->streams[0]->time_base);
            Check(av_write_frame(oc_.get(), pkt_.get()), "cannot write the FLAC file");
            av_packet_unref(pkt_.get());
        }
    }

    FdOut out_;
    int bits_;
    std::unique_ptr<AVCodecContext, CodecDeleter> cc_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> pkt_;
    std::unique_ptr<AVFormatContext, OutputDeleter> oc_;
    int frameSize_ = 0;
    std::vector<int32_t> pending_;
    int64_t frames_ = 0;
};

// Each sample of channel `channel` in [offset, offset + n) of a decoded frame, through `toOut`.
template <typename T, typename ToOut>
void PutChannel(const AVFrame* f, bool planar, int channel, int64_t offset, int64_t n, ToOut toOut) {
    const int channels = f->ch_layout.nb_channels;
    if (planar) {
        const T* p = reinterpret_cast<const T*>(f->extended_data[channel]) + offset;
        for (int64_t i = 0; i < n; ++i) toOut(p[i]);
    } else {
        const T* p = reinterpret_cast<const T*>(f->extended_data[0]) + offset * channels + channel;
        for (int64_t i = 0; i < n; ++i, p += channels) toOut(*p);
    }
}

int32_t Clamp24(double v) {
    return int32_t(std::clamp(std::nearbyint(v), -8388608.0, 8388607.0));
}

// Channel `channel` of samples [offset, offset + n) of a decoded frame to the writer at `bits` (16
// or 24). False, with the reason in `why`, when a lossless sample would not survive.
bool PutSamples(MonoFlacWriter& w, const AVFrame* f, int channel, int64_t offset, int64_t n, int bits,
                bool lossless, std::string& why) {
    const auto fmt = AVSampleFormat(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const int up = bits == 24 ? 8 : 0;  // a 16-bit sample in a 24-bit file
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            PutChannel<uint8_t>(f, planar, channel, offset, n,
                                [&](uint8_t v) { w.Put(int32_t((int(v) - 128) * 256) * (1 << up)); });
            return true;
        case AV_SAMPLE_FMT_S16:
            PutChannel<int16_t>(f, planar, channel, offset, n,
                                [&](int16_t v) { w.Put(int32_t(v) * (1 << up)); });
            return true;
        case AV_SAMPLE_FMT_S32: {
            bool exact = true;
            PutChannel<int32_t>(f, planar, channel, offset, n, [&](int32_t v) {
                if (bits == 16) {
                    exact &= (v & 0xFFFF) == 0;
                    w.Put(v >> 16);
                } else if (lossless) {
                    exact &= (v & 0xFF) == 0;
                    w.Put(v >> 8);
                } else {
                    w.Put(Clamp24(double(v) / 256.0));
                }
            });
            if (!exact) why = "the samples have more than " + std::to_string(bits) + " bits";
            return exact;
        }
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
            if (lossless) {
                why = "floating-point samples cannot be kept exactly in FLAC";
                return false;
            }
            if (av_get_packed_sample_fmt(fmt) == AV_SAMPLE_FMT_FLT)
                PutChannel<float>(f, planar, channel, offset, n,
                                  [&](float v) { w.Put(Clamp24(double(v) * 8388608.0)); });
            else
                PutChannel<double>(f, planar, channel, offset, n,
                                   [&](double v) { w.Put(Clamp24(v * 8388608.0)); });
            return true;
        default:
            why = std::string("unsupported sample format ") + av_get_sample_fmt_name(fmt);
            return false;
    }
}

// The width a one-channel FLAC of frames like `f` gets: 16 for 8- and 16-bit integer samples,
// 24 for the rest (what cannot be kept in 24 is refused sample by sample).
int FlacBits(const AVFrame* f, const StreamMeta& meta) {
    const auto fmt = av_get_packed_sample_fmt(AVSampleFormat(f->format));
    if (fmt == AV_SAMPLE_FMT_U8 || fmt == AV_SAMPLE_FMT_S16) return 16;
    if (fmt == AV_SAMPLE_FMT_S32 && meta.Lossless && meta.Info.BitsPerSample > 0 &&
        meta.Info.BitsPerSample <= 16)
        return 16;
    return 24;
}

int32_t WriteMonoFlac(int fd, int32_t audioIndex, int32_t side, int outFd, int32_t* bits, int64_t* frames,
                      char* error, size_t errorSize) try {
    std::string message;
    auto fail = [&](const std::string& text) {
        PutMessage(error, errorSize, text);
        return MonodarDecodeError;
    };
    auto src = Source::Open(fd, message);
    if (!src) return fail(message);
    if (audioIndex < 0 || size_t(audioIndex) >= src->Streams().size() || side < 0 || side > 1)
        return fail(StreamText(audioIndex) + ": no such stream or channel");
    const StreamMeta& meta = src->Streams()[size_t(audioIndex)];
    StreamReader reader(*src, meta);
    if (!reader.Open(message)) return fail(StreamText(audioIndex) + ": " + message);
    src->Focus(meta.ContainerIndex);
    const int channel = side == 0 ? meta.Info.LeftChannel : meta.Info.RightChannel;

    std::optional<MonoFlacWriter> writer;
    int width = 16;
    StreamReader::Step s = reader.Seek(0, message);
    int damagedInRow = 0;
    while (s == StreamReader::Step::Ok) {
        StreamReader::Chunk chunk;
        s = reader.Peek(chunk, message);
        if (s == StreamReader::Step::Damaged && !meta.Lossless && ++damagedInRow <= MaxFailuresInRow) {
            reader.SkipGap();
            s = StreamReader::Step::Ok;
            continue;
        }
        if (s != StreamReader::Step::Ok) break;
        damagedInRow = 0;
        if (channel >= chunk.Frame->ch_layout.nb_channels)
            return fail(StreamText(audioIndex) + ": a frame has fewer channels than the stream");
        if (!writer) {
            width = FlacBits(chunk.Frame, meta);
            writer.emplace(outFd, meta.Info.SampleRate, width, src->Format(),
                           src->Format()->streams[meta.ContainerIndex]->metadata);
        }
        std::string why;
        if (!PutSamples(*writer, chunk.Frame, channel, chunk.Offset, chunk.Count, width, meta.Lossless, why))
            return fail(StreamText(audioIndex) + ": " + why);
        reader.Consume(chunk.Count);
    }
    if (s != StreamReader::Step::End) return fail(StreamText(audioIndex) + ": " + message);
    // A lossless file cut short would otherwise give a shorter copy that claims to be exact.
    const int64_t reached = reader.DecodedEnd().value_or(0);
    if (meta.Lossless && meta.Info.DurationExact && reached < meta.Info.DurationFrames)
        return fail(StreamText(audioIndex) + ": the recording ends at frame " + std::to_string(reached) +
                    " of " + std::to_string(meta.Info.DurationFrames));
    if (!writer)
        writer.emplace(outFd, std::max(meta.Info.SampleRate, 1), width, src->Format(),
                       src->Format()->streams[meta.ContainerIndex]->metadata);
    writer->Finish();
    if (bits) *bits = width;
    if (frames) *frames = writer->Frames();
    return MonodarDecodeOk;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, StreamText(audioIndex) + ": " + e.what());
    return MonodarDecodeError;
}

const MonodarDecodeApi Api = {
    MONODAR_DECODE_ABI_VERSION,
    uint32_t(sizeof(MonodarDecodeApi)),
    &LibraryVersions,
    &Open,
    &Close,
    &StreamCount,
    &GetStream,
    &ReadFrames,
    &OpenPlayback,
    &ClosePlayback,
    &PlaybackSampleRate,
    &PlaybackSeek,
    &PlaybackRead,
    &WriteMonoFlac,
};

}  // namespace
}  // namespace monodar::decode

extern "C" __attribute__((visibility("default"))) const MonodarDecodeApi* MonodarDecodeGetApi(
    uint32_t abiVersion) {
    if (abiVersion != MONODAR_DECODE_ABI_VERSION) return nullptr;
    // FFmpeg would print to stderr about every damaged frame; problems come back as statuses.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    return &monodar::decode::Api;
}
