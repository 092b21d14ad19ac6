// WriteMonoFlac of the C table: one channel of a decoded stream as a one-channel FLAC file, with
// the recording's tags and pictures.

#include "decode/FfmpegInternal.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace monodar::decode::ffmpeg {
namespace {

// The caller's new file as FFmpeg's output: written with pwrite at an offset of our own, so the
// muxer can go back and complete the FLAC header (sample count, MD5) at the end.
class FdOut {
public:
    // FFmpeg's context keeps `this` as its opaque pointer, so a copy would leave the callbacks on
    // the old object and free the context twice.
    FdOut(const FdOut&) = delete;
    FdOut& operator=(const FdOut&) = delete;
    explicit FdOut(int fd) : fd_(fd) {
        // The buffer has to come from av_malloc, because FFmpeg may free it and put another in its
        // place.
        auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferBytes));
        if (!buffer) throw std::bad_alloc();
        ctx_ = avio_alloc_context(buffer, IoBufferBytes, 1, this, nullptr, &FdOut::Write, &FdOut::Seek);
        if (!ctx_) {
            // Without a context nobody else owns the buffer, and the destructor does not run for a
            // constructor that throws.
            av_free(buffer);
            throw std::bad_alloc();
        }
        ctx_->seekable = AVIO_SEEKABLE_NORMAL;
    }
    ~FdOut() {
        // Taken from the context, not from a saved pointer, since FFmpeg may have swapped the
        // buffer; avio_context_free leaves it alone. Nothing is flushed here and the descriptor
        // stays open: bytes still buffered are lost unless Finish ran.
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
    // A short pwrite goes on from where it stopped, with `pos_` moving along, so the next call
    // continues right after this one.
    static int Write(void* opaque, Bytes buf, int size) {
        auto* self = static_cast<FdOut*>(opaque);
        for (int done = 0; done < size;) {
            const ssize_t n = pwrite(self->fd_, buf + done, size_t(size - done), off_t(self->pos_));
            if (n < 0) {
                if (errno == EINTR) continue;
                // The system's reason is kept aside because the muxer may pass on a less exact
                // error, or none until later; Check reads it.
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
        // AVSEEK_FORCE is a flag that may be mixed into `whence`; left in, it would spoil the
        // comparisons below.
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) return -1;
        if (whence == SEEK_CUR)
            offset += self->pos_;
        else if (whence != SEEK_SET || offset < 0)
            return AVERROR(EINVAL);
        // Only the offset changes here. After a seek to 8, a write of 34 bytes leaves `pos_` at
        // 42.
        self->pos_ = offset;
        return offset;
    }

    int fd_;
    // pwrite ignores the descriptor's own position, so output starts at byte 0 of the file
    // wherever the caller left it.
    int64_t pos_ = 0;
    int errno_ = 0;
    AVIOContext* ctx_ = nullptr;
};

struct OutputDeleter {
    // This frees the streams with the context but not `pb`, which stays with FdOut.
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// One channel of decoded frames to a FLAC file: samples gather until the encoder's frame size,
// then go to the encoder and its packets to the muxer.
class MonoFlacWriter {
public:
    // `input`: the recording the channel comes from; its tags and pictures go along.
    MonoFlacWriter(int outFd, int rate, int bits, const AVFormatContext* input,
                   const AVDictionary* streamTags)
        : out_(outFd), bits_(bits) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
        if (!codec) throw std::runtime_error("FFmpeg has no FLAC encoder");
        cc_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        pkt_.reset(av_packet_alloc());
        if (!cc_ || !frame_ || !pkt_) throw std::bad_alloc();
        cc_->sample_rate = rate;
        av_channel_layout_default(&cc_->ch_layout, 1);
        // 24-bit samples travel in 32-bit ones, so bits_per_raw_sample has to say how many of the
        // bits count. Both must be set before the encoder is opened.
        cc_->sample_fmt = bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
        cc_->bits_per_raw_sample = bits;
        // One tick is one sample, which lets SendPending use its running sample count as the
        // timestamp.
        cc_->time_base = AVRational{1, rate};
        Check(avcodec_open2(cc_.get(), codec, nullptr), "cannot open the FLAC encoder");
        // The encoder chooses its frame size while opening, so this cannot be read earlier; 4608
        // serves when it states none.
        frameSize_ = cc_->frame_size > 0 ? cc_->frame_size : 4608;

        AVFormatContext* oc = nullptr;
        Check(avformat_alloc_output_context2(&oc, nullptr, "flac", nullptr), "cannot make a FLAC file");
        // Owned from here on, so that a throw further down frees it; `oc` stays as a plain alias.
        oc_.reset(oc);
        oc_->pb = out_.Context();
        // The audio stream is made before the pictures' so that it gets index 0, which Encode
        // relies on.
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st) throw std::bad_alloc();
        Check(avcodec_parameters_from_context(st->codecpar, cc_.get()), "cannot set up the FLAC stream");
        st->time_base = cc_->time_base;
        // The container's tags go in first and the stream's only fill gaps: with a title in both,
        // the container's stays. A null dictionary adds nothing.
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
            // The packet is borrowed from `input`, and used before this constructor returns. It
            // has to wait, since all streams must exist before the header is written and packets
            // can only follow it.
            pictures.emplace_back(&in->attached_pic, picture->index);
        }
        Check(avformat_write_header(oc, nullptr), "cannot write the FLAC header");
        for (const auto& [packet, index] : pictures) {
            // A new reference to the same image data, so the stream index can be changed without
            // touching the input's packet.
            Check(av_packet_ref(pkt_.get(), packet), "cannot copy a picture");
            pkt_->stream_index = index;
            Check(av_write_frame(oc, pkt_.get()), "cannot write a picture");
            av_packet_unref(pkt_.get());
        }
        // SendPending's clear() keeps this capacity, so gathering samples does not allocate again.
        pending_.reserve(size_t(frameSize_));
    }

    // One sample at the output's width (a 24-bit one as the 24-bit value).
    void Put(int32_t v) {
        // A full frame leaves at once, so between calls `pending_` holds fewer than `frameSize_`
        // samples.
        pending_.push_back(v);
        if (pending_.size() == size_t(frameSize_)) SendPending();
    }

    // To be called once, after the last Put. With frames of 4608, 10000 samples have gone out as
    // two full frames, and the 784 left go here as a short one, which the encoder accepts only at
    // the end.
    void Finish() {
        if (!pending_.empty()) SendPending();
        // A null frame tells the encoder that no more input comes, and it gives up the packets it
        // still holds.
        Encode(nullptr);
        Check(av_write_trailer(oc_.get()), "cannot complete the FLAC file");
        avio_flush(oc_->pb);
        // avio_flush returns nothing; a failed write shows only in the context's error field.
        // Without this check a full disk could pass for success.
        if (oc_->pb->error < 0) Check(oc_->pb->error, "cannot write the FLAC file");
    }

    // Counts samples handed to the encoder, not those still pending, so it is the file's length
    // only after Finish.
    int64_t Frames() const { return frames_; }

private:
    void Check(int ret, const char* what) const {
        if (ret >= 0) return;
        // An errno recorded by FdOut wins over FFmpeg's code, so a full disk is reported as such
        // whichever call brought it up.
        const int err = out_.Errno();
        throw std::runtime_error(std::string(what) + " (" +
                                 (err ? std::strerror(err) : AvError(ret).c_str()) + ")");
    }

    void SendPending() {
        // The encoder may still hold the previous frame's buffer, so ours is dropped and a new one
        // allocated instead of being overwritten. Unref also resets the fields, and
        // av_frame_get_buffer needs format, sample count and layout set first.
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
            // Shifted as unsigned to keep negative values well defined: -1 becomes 0xFFFFFF00,
            // which is -256.
            for (size_t i = 0; i < pending_.size(); ++i) p[i] = int32_t(uint32_t(pending_[i]) << 8);
        }
        // The samples sent before this frame: 0, 4608, 9216 and so on.
        frame_->pts = frames_;
        frames_ += frame_->nb_samples;
        pending_.clear();
        Encode(frame_.get());
    }

    // Every packet ready is taken after each frame, so the encoder has room for the next one.
    // EAGAIN means it wants more input, and EOF ends the draining that Finish starts with null.
    void Encode(const AVFrame* frame) {
        Check(avcodec_send_frame(cc_.get(), frame), "cannot encode FLAC");
        for (;;) {
            const int ret = avcodec_receive_packet(cc_.get(), pkt_.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
            Check(ret, "cannot encode FLAC");
            pkt_->stream_index = 0;
            // Writing the header may have changed the stream's time base from the one asked for.
            av_packet_rescale_ts(pkt_.get(), cc_->time_base, oc_->streams[0]->time_base);
            Check(av_write_frame(oc_.get(), pkt_.get()), "cannot write the FLAC file");
            // av_write_frame leaves the reference with the caller.
            av_packet_unref(pkt_.get());
        }
    }

    // Members are destroyed in reverse order: declared before `oc_`, this outlives the muxer
    // context whose `pb` points into it.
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
        // extended_data also reaches channels beyond the eight pointers that `data` has room for.
        const T* p = reinterpret_cast<const T*>(f->extended_data[channel]) + offset;
        for (int64_t i = 0; i < n; ++i) toOut(p[i]);
    } else {
        // For stereo, channel 1 and offset 100 this starts at element 201, then takes 203, 205 and
        // so on.
        const T* p = reinterpret_cast<const T*>(f->extended_data[0]) + offset * channels + channel;
        for (int64_t i = 0; i < n; ++i, p += channels) toOut(*p);
    }
}

int32_t Clamp24(double v) {
    // Clamped before the cast, as converting a double outside int32_t's range is undefined. Full
    // scale, 1.0 * 8388608, becomes 8388607.
    return int32_t(std::clamp(std::nearbyint(v), -8388608.0, 8388607.0));
}

// Channel `channel` of samples [offset, offset + n) of a decoded frame to the writer at `bits` (16
// or 24). False, with the reason in `why`, when a lossless sample would not survive.
bool PutSamples(MonoFlacWriter& w, const AVFrame* f, int channel, int64_t offset, int64_t n, int bits,
                bool lossless, std::string& why) {
    const auto fmt = AVSampleFormat(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const int up = bits == 24 ? 8 : 0;  // a 16-bit sample in a 24-bit file
    // Planar and interleaved variants share a case here; `planar` alone decides how PutChannel
    // steps.
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned 8-bit silence is 128: 0 becomes -32768 and 255 becomes 32512 at 16 bits.
            // Multiplying avoids shifting negative values.
            PutChannel<uint8_t>(f, planar, channel, offset, n,
                                [&](uint8_t v) { w.Put(int32_t((int(v) - 128) * 256) * (1 << up)); });
            return true;
        case AV_SAMPLE_FMT_S16:
            PutChannel<int16_t>(f, planar, channel, offset, n,
                                [&](int16_t v) { w.Put(int32_t(v) * (1 << up)); });
            return true;
        case AV_SAMPLE_FMT_S32: {
            // Gathered over the whole run: samples are still put after an inexact one, and the
            // caller gives up on the file when this returns false.
            bool exact = true;
            PutChannel<int32_t>(f, planar, channel, offset, n, [&](int32_t v) {
                if (bits == 16) {
                    // FFmpeg keeps narrower samples in the top bits of 32, so a 16-bit one has
                    // zeros in its low half.
                    exact &= (v & 0xFFFF) == 0;
                    w.Put(v >> 16);
                } else if (lossless) {
                    // 0x12345600 passes and becomes 0x123456; 0x12345601 would lose its last bit
                    // and is refused.
                    exact &= (v & 0xFF) == 0;
                    w.Put(v >> 8);
                } else {
                    // Lossy audio has no exact value to protect, so it is rounded. 0x7FFFFFFF /
                    // 256 rounds up to 8388608, which the clamp brings back into range.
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
    // Some 16-bit lossless streams decode to 32-bit samples. The stated width is only trusted to
    // choose 16 here; PutSamples still checks each sample's low bits. An unknown width (0) gets
    // 24.
    if (fmt == AV_SAMPLE_FMT_S32 && meta.Lossless && meta.Info.BitsPerSample > 0 &&
        meta.Info.BitsPerSample <= 16)
        return 16;
    return 24;
}

}  // namespace

// `bits` and `frames` may be null and are set only on success. Exceptions from the writer are
// turned into a message and an error code at the end, so they do not cross the C boundary; after a
// failure `outFd` may hold part of a file.
int32_t WriteMonoFlac(int fd, int32_t audioIndex, int32_t side, int outFd, int32_t* bits, int64_t* frames,
                      char* error, size_t errorSize) try {
    std::string message;
    auto fail = [&](const std::string& text) {
        PutMessage(error, errorSize, text);
        return MonodarDecodeError;
    };
    auto src = Source::Open(fd, message);
    if (!src) return fail(message);
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (audioIndex < 0 || size_t(audioIndex) >= src->Streams().size() || side < 0 || side > 1)
        return fail(StreamText(audioIndex) + ": no such stream or channel");
    const StreamMeta& meta = src->Streams()[size_t(audioIndex)];
    StreamReader reader(*src, meta);
    if (!reader.Open(message)) return fail(StreamText(audioIndex) + ": " + message);
    reader.KeepFrames(false);  // read once, in order
    src->Focus(meta.ContainerIndex);
    const int channel = side == 0 ? meta.Info.LeftChannel : meta.Info.RightChannel;

    // Made at the first good frame, because the sample width depends on the format the decoder
    // really gives.
    std::optional<MonoFlacWriter> writer;
    int width = 16;
    StreamReader::Step s = reader.Seek(0, message);
    int damagedInRow = 0;
    while (s == StreamReader::Step::Ok) {
        StreamReader::Chunk chunk;
        s = reader.Peek(chunk, message);
        // Damage in a lossy stream is skipped, up to MaxFailuresInRow times without a good chunk
        // between. In a lossless one the first damage leaves the loop and fails below, since the
        // copy could not be exact.
        if (s == StreamReader::Step::Damaged && !meta.Lossless && ++damagedInRow <= MaxFailuresInRow) {
            reader.SkipGap();
            s = StreamReader::Step::Ok;
            continue;
        }
        if (s != StreamReader::Step::Ok) break;
        damagedInRow = 0;
        // The layout can change from frame to frame, and PutChannel indexes channels without
        // checking.
        if (channel >= chunk.Frame->ch_layout.nb_channels)
            return fail(StreamText(audioIndex) + ": a frame has fewer channels than the stream");
        if (!writer) {
            // Fixed for the whole file by its first frame, as the encoder is opened for one width;
            // later frames are converted to it.
            width = FlacBits(chunk.Frame, meta);
            writer.emplace(outFd, meta.Info.SampleRate, width, src->Format(),
                           src->Format()->streams[meta.ContainerIndex]->metadata);
        }
        std::string why;
        if (!PutSamples(*writer, chunk.Frame, channel, chunk.Offset, chunk.Count, width, meta.Lossless, why))
            return fail(StreamText(audioIndex) + ": " + why);
        reader.Consume(chunk.Count);
    }
    // Only the end of the stream is a good way out: a failed seek, a read error or too much damage
    // all arrive here with `message` set.
    if (s != StreamReader::Step::End) return fail(StreamText(audioIndex) + ": " + message);
    // A lossless file cut short would otherwise give a shorter copy that claims to be exact.
    const int64_t reached = reader.DecodedEnd().value_or(0);
    // Compared only where the stated length is exact; an estimate could refuse a complete
    // recording.
    if (meta.Lossless && meta.Info.DurationExact && reached < meta.Info.DurationFrames)
        return fail(StreamText(audioIndex) + ": the recording ends at frame " + std::to_string(reached) +
                    " of " + std::to_string(meta.Info.DurationFrames));
    // A stream without a single frame still gives a valid FLAC file of no samples, 16 bits wide.
    // The rate is raised to at least 1 because the time base divides by it.
    if (!writer)
        writer.emplace(outFd, std::max(meta.Info.SampleRate, 1), width, src->Format(),
                       src->Format()->streams[meta.ContainerIndex]->metadata);
    writer->Finish();
    if (bits) *bits = width;
    if (frames) *frames = writer->Frames();
    return MonodarDecodeOk;
} catch (const std::exception& e) {
    // Locals are already destroyed here, the writer among them, but the parameters can still be
    // used for the message.
    PutMessage(error, errorSize, StreamText(audioIndex) + ": " + e.what());
    return MonodarDecodeError;
}

}  // namespace monodar::decode::ffmpeg
