// The probe of a file and what it tells about its audio streams (Source and StreamMeta in
// FfmpegInternal.h).

#include "decode/FfmpegInternal.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace monodar::decode::ffmpeg {
namespace {

template <size_t N>
void PutText(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

}  // namespace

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

std::unique_ptr<Source> Source::Open(int fd, std::string& error) {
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
    src->RefineImplausibleEnds();
    return src;
}

bool Source::Reopen(std::string& error) {
    const unsigned streams = ctx_ ? ctx_->nb_streams : 0;
    avformat_close_input(&ctx_);
    touched_ = false;
    if (OpenFormat(error) && ctx_->nb_streams == streams) return true;
    if (ctx_) error = "the file changed while it was read";
    avformat_close_input(&ctx_);
    return false;
}

void Source::Focus(int containerIndex) {
    if (!ctx_) return;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i)
        ctx_->streams[i]->discard = int(i) == containerIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

// The demuxer on the descriptor, from its start, with the streams probed.
bool Source::OpenFormat(std::string& error) {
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

void Source::CollectStreams() {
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
        m.Lossless = desc && (desc->props & AV_CODEC_PROP_LOSSLESS) && !(desc->props & AV_CODEC_PROP_LOSSY);
        info.BitsPerSample = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample
                             : m.Lossless                 ? par->bits_per_coded_sample
                                                          : 0;
        m.TimeBase = st->time_base;
        m.StampsAfterByteSeek =
            std::strcmp(ctx_->iformat->name, "flac") == 0 || std::strcmp(ctx_->iformat->name, "mpegts") == 0;
        m.OriginTs = st->start_time != AV_NOPTS_VALUE ? std::max<int64_t>(st->start_time, 0) : 0;
        m.FirstTs = st->start_time != AV_NOPTS_VALUE ? std::min(st->start_time, m.OriginTs) : 0;
        const int rate = std::max(par->sample_rate, 1);
        if (m.Lossless) {
            m.PrerollFrames = 0;
        } else {
            // Two codec frames cover MDCT overlap and the MP3 bit reservoir; a codec of
            // variable frames (Vorbis) gets its largest usual block.
            // MPEG audio layers I and II keep no bits across frames, and their synthesis filter
            // reaches back 512 samples: one frame rebuilds the filter. For MP2 the reader takes
            // FFmpeg's float decoder, which keeps nothing more (StreamReader::Open); its
            // fixed-point one carries its rounding remainder on from where decoding began.
            const bool noReservoir = par->codec_id == AV_CODEC_ID_MP1 || par->codec_id == AV_CODEC_ID_MP2;
            m.PrerollFrames = std::max<int64_t>(
                par->frame_size > 0 ? (noReservoir ? 1 : 2) * par->frame_size : 8192, par->seek_preroll);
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

void Source::SetDuration(const AVStream* st, StreamMeta& m) const {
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
        info.DurationExact = m.Lossless && ctx_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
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
void Source::RefineEndsFromPacketSizes() {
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

// Demuxes from byte `from` to the end (packets parsed into codec frames, not decoded) and gives,
// per stream of the container, the end of its last packet (AV_NOPTS_VALUE when none had a time);
// empty when the seek fails. MaxFailuresInRow read errors in a row end the scan, as the end does.
std::vector<int64_t> Source::PacketEndsFrom(int64_t from) {
    if (av_seek_frame(ctx_, -1, from, AVSEEK_FLAG_BYTE) < 0) return {};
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
        failures = 0;
        const auto i = size_t(pkt->stream_index);
        if (pkt->pts != AV_NOPTS_VALUE && pkt->duration > 0 && i < ends.size() &&
            (ends[i] == AV_NOPTS_VALUE || pkt->pts + pkt->duration > ends[i]))
            ends[i] = pkt->pts + pkt->duration;
        av_packet_unref(pkt.get());
    }
    return ends;
}

// FFmpeg estimates the end of an MPEG-TS or -PS stream from the last timestamp it finds, which
// starts the last PES packet rather than ends it (a few codec frames short). Demuxing the last
// MiB once (parsed into codec frames, not decoded) finds the real end of every audio stream.
void Source::RefineEndsFromTimestamps() {
    if (!io_->Seekable() || ctx_->duration_estimation_method != AVFMT_DURATION_FROM_PTS) return;
    const int64_t size = avio_size(ctx_->pb);
    if (size <= 0) return;
    constexpr int64_t TailBytes = 1 << 20;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i)
        if (ctx_->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            ctx_->streams[i]->discard = AVDISCARD_ALL;
    touched_ = true;
    const std::vector<int64_t> ends = PacketEndsFrom(std::max<int64_t>(size - TailBytes, 0));
    if (ends.empty()) return;
    for (StreamMeta& m : streams_) {
        const int64_t end = ends[size_t(m.ContainerIndex)];
        if (end == AV_NOPTS_VALUE || end <= m.OriginTs || m.Info.SampleRate <= 0) continue;
        m.Info.DurationFrames = FramesFromTicks(end - m.OriginTs, m.TimeBase, m.Info.SampleRate);
    }
}

// A lossless stream whose header counts more frames than the file's bytes could hold: a FLAC
// STREAMINFO of 2^36 - 1 samples, say, from a writer that never went back to fill it in. Its end
// is found by demuxing the file (parsed into codec frames, not decoded), so that the analysis
// spreads its points over the audio that is there. No lossless coding spends less than a byte
// per 8192 frames: a FLAC frame of 65535 constant samples per channel takes a dozen bytes.
void Source::RefineImplausibleEnds() {
    constexpr int64_t MostFramesPerByte = 8192;
    const int64_t size = avio_size(ctx_->pb);
    if (!io_->Seekable() || size <= 0) return;
    bool any = false;
    for (const StreamMeta& m : streams_)
        any |= m.Lossless && m.Info.DurationFrames / MostFramesPerByte > size;
    if (!any) return;
    touched_ = true;
    const std::vector<int64_t> ends = PacketEndsFrom(0);
    if (ends.empty()) return;
    for (StreamMeta& m : streams_) {
        if (!m.Lossless || m.Info.DurationFrames / MostFramesPerByte <= size) continue;
        const int64_t end = ends[size_t(m.ContainerIndex)];
        m.Info.DurationFrames = end == AV_NOPTS_VALUE || end <= m.OriginTs
                                    ? -1
                                    : FramesFromTicks(end - m.OriginTs, m.TimeBase, m.Info.SampleRate);
    }
}

std::string Source::OtherStreamsText() const {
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

}  // namespace monodar::decode::ffmpeg
