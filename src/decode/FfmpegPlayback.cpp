// The playback handle of the C table: OpenPlayback, ClosePlayback, PlaybackSampleRate,
// PlaybackSeek and PlaybackRead, a stream as interleaved 16-bit stereo for the player.

#include "decode/FfmpegInternal.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <sys/stat.h>
#include <algorithm>
#include <exception>
#include <new>
#include <utility>

// A player's handle: a source and reader of its own, and the converter to 16-bit stereo.
struct MonodarDecodePlayback {
    // Declared before Reader, so destroyed after it: the reader holds references to this source
    // and to an entry of its stream list.
    std::unique_ptr<monodar::decode::ffmpeg::Source> Src;
    std::unique_ptr<monodar::decode::ffmpeg::StreamReader> Reader;
    std::unique_ptr<SwrContext, monodar::decode::ffmpeg::SwrDeleter> Swr;
    // What Swr was set up for: a frame of another format or layout sets it up anew.
    int SwrFormat = -1;
    int SwrRate = 0;
    // A copy of its own, since the reader's frame may hold another layout by the next comparison.
    AVChannelLayout SwrLayout{};
    // One pointer per plane, or a single one for interleaved samples; kept here so that reads
    // reuse its memory.
    std::vector<const uint8_t*> Inputs;
    // Set when a seek or a read meets the end. While it is set PlaybackRead delivers nothing, and
    // only PlaybackSeek clears it.
    bool Ended = false;
    ~MonodarDecodePlayback() { av_channel_layout_uninit(&SwrLayout); }
};

namespace monodar::decode::ffmpeg {

MonodarDecodePlayback* OpenPlayback(int fd, int32_t audioIndex, char* error, size_t errorSize) try {
    std::string message;
    struct stat st {};
    // Only a descriptor known to be neither a regular file nor a block device is refused here; a
    // bad one goes on to Source::Open, which reports it.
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
    // The reader keeps references into *src, not to the unique_ptr, so moving src into the handle
    // below leaves them valid.
    handle->Reader = std::make_unique<StreamReader>(*src, src->Streams()[size_t(audioIndex)]);
    if (!handle->Reader->Open(message)) {
        PutMessage(error, errorSize, StreamText(audioIndex) + ": " + message);
        return nullptr;
    }
    // A player reads on in order: nothing it decoded is read again.
    handle->Reader->KeepFrames(false);
    // Must come before the move, which leaves src null. This source has no other reader, so one
    // Focus is enough here.
    src->Focus(handle->Reader->Meta().ContainerIndex);
    handle->Src = std::move(src);
    return handle.release();
} catch (const std::exception& e) {
    // An exception must not leave through the C table. The unique_ptrs have already released
    // whatever was built.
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
    // Ok promises no data at the frame: the next PlaybackRead finds out through Peek. End is
    // remembered in Ended, and any other result clears it, so playing can resume after a seek
    // back.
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

namespace {

// Sets up the converter for frames like `f`: to signed 16-bit stereo at the same rate. Mono
// goes to both sides at full level; two channels stay as they are; more are mixed down.
bool SetUpConverter(MonodarDecodePlayback& p, const AVFrame* f, std::string& message) {
    // The common case: consecutive frames of a stream share format, rate and layout, and the
    // converter is kept.
    if (p.Swr && p.SwrFormat == f->format && p.SwrRate == f->sample_rate &&
        av_channel_layout_compare(&p.SwrLayout, &f->ch_layout) == 0)
        return true;
    // Dropped before the stored format changes, so that a failure further down cannot leave an old
    // converter that seems to match the new format.
    p.Swr.reset();
    av_channel_layout_uninit(&p.SwrLayout);
    if (av_channel_layout_copy(&p.SwrLayout, &f->ch_layout) < 0) throw std::bad_alloc();
    p.SwrFormat = f->format;
    p.SwrRate = f->sample_rate;

    const int channels = f->ch_layout.nb_channels;
    AVChannelLayout in{};
    // An unspecified order gives a channel count but no speakers, so the default layout for that
    // count stands in. One or two channels get it too, whatever their names, because the matrices
    // below go by channel index.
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
    // Owned before ret is looked at, so every way out frees it.
    p.Swr.reset(swr);
    if (ret >= 0 && channels == 1) {
        // One row per output channel, one weight per input: a mono sample of 1000 gives 1000 on
        // the left and 1000 on the right. A matrix has to be set before swr_init.
        const double both[2] = {1.0, 1.0};
        ret = swr_set_matrix(swr, both, 1);
    } else if (ret >= 0 && channels == 2) {
        const double same[4] = {1.0, 0.0, 0.0, 1.0};
        ret = swr_set_matrix(swr, same, 2);
    }
    if (ret >= 0) ret = swr_init(swr);
    if (ret < 0) {
        // With Swr null the next call cannot take the early return, although the format and layout
        // are already stored.
        p.Swr.reset();
        message = "cannot convert " + std::to_string(channels) + " channels of " +
                  av_get_sample_fmt_name(AVSampleFormat(f->format)) + " to 16-bit stereo (" + AvError(ret) +
                  ")";
        return false;
    }
    return true;
}

}  // namespace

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
            // Moves the cursor past the missing frames without writing silence for them, so what
            // follows the damage comes directly after what preceded it.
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
        // The smallest of what the frame holds, what the caller has room for, and 2^20, which
        // keeps the count within int. With 4608 samples in hand and room for 1000, 1000 are taken
        // and the other 3608 wait for the next Peek.
        const int take = int(std::min<int64_t>({chunk.Count, frames - done, 1 << 20}));
        const auto fmt = AVSampleFormat(f->format);
        const int bytes = av_get_bytes_per_sample(fmt);
        const int channels = f->ch_layout.nb_channels;
        auto& in = playback->Inputs;
        if (av_sample_fmt_is_planar(fmt)) {
            in.resize(size_t(channels));
            // Planar samples have one plane per channel, so the offset counts that channel's
            // samples alone. extended_data also covers layouts with more channels than data has
            // room for.
            for (int c = 0; c < channels; ++c) in[size_t(c)] = f->extended_data[c] + chunk.Offset * bytes;
        } else {
            // Interleaved samples step over all channels: offset 100 in 16-bit stereo is 100 * 2 *
            // 2 = 400 bytes.
            in.assign(1, f->extended_data[0] + chunk.Offset * bytes * channels);
        }
        // Two int16 values per frame: after 1000 frames writing goes on at out[2000].
        auto* target = reinterpret_cast<uint8_t*>(out + 2 * done);
        // Input and output rates are equal, so `take` frames in must give `take` frames out; a
        // negative error code fails the same test.
        const int got = swr_convert(playback->Swr.get(), &target, take, in.data(), take);
        if (got != take) {
            PutMessage(error, errorSize, "sample conversion for playing failed");
            if (delivered) *delivered = done;
            return MonodarDecodeError;
        }
        // Only after the conversion succeeded, so a failed one leaves the cursor at the first
        // frame not delivered.
        reader.Consume(take);
        done += take;
    }
    if (delivered) *delivered = done;
    // A read of 0 frames gives Ok even at the end of the stream.
    return done < frames ? MonodarDecodePastEnd : MonodarDecodeOk;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, e.what());
    // `done` is out of scope in this handler, so the count reported is 0, whatever was converted
    // before the exception.
    if (delivered) *delivered = 0;
    return MonodarDecodeError;
}

}  // namespace monodar::decode::ffmpeg
