// Decoded samples of one stream at known positions (StreamReader in FfmpegInternal.h): seeking,
// placing decoded frames by their timestamps, and noting damage and gaps.

#include "decode/FfmpegInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace monodar::decode::ffmpeg {
namespace {

// The decoder of `id`: FFmpeg's first, but for MP2 its float decoder (mp2float). The fixed-point
// one it picks first rounds each sample with the remainder of the one before, from wherever
// decoding began, so that after a seek a third of the samples differ by 1 from decoding in order
// (and a second decoder's from the first's); the float one keeps nothing across frames but the
// synthesis filter's last 512 values, which the frame of preroll rebuilds: the same samples
// wherever decoding began (bench/reads_alike), in two thirds of the time.
const AVCodec* FindDecoder(AVCodecID id) {
    if (id == AV_CODEC_ID_MP2)
        if (const AVCodec* floats = avcodec_find_decoder_by_name("mp2float")) return floats;
    return avcodec_find_decoder(id);
}

}  // namespace

bool StreamReader::Open(std::string& error) {
    if (!src_.Format()) {
        Lost(error);
        return false;
    }
    const AVStream* st = src_.Format()->streams[meta_.ContainerIndex];
    if (meta_.Info.SampleRate <= 0) {
        error = "the stream gives no sample rate";
        return false;
    }
    const AVCodec* codec = FindDecoder(st->codecpar->codec_id);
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
    if (std::strcmp(src_.Format()->iformat->name, "flac") == 0 && src_.Seekable())
        flac_ = FlacFrames::Create(*st->codecpar, src_.Fd(), avio_size(src_.Format()->pb));
    return true;
}

// The next packet of the file: from flac_ while it tells the frames apart, otherwise from the
// demuxer (sought to where flac_ hands over, the first time). av_read_frame's result.
int StreamReader::ReadPacket() {
    framed_ = false;
    if (direct_) {
        int64_t sample = 0, block = 0;
        if (flac_->Next(*pkt_, sample, block) == FlacFrames::Result::Frame) {
            framed_ = true;
            const AVRational rate{1, meta_.Info.SampleRate};
            pkt_->pts = pkt_->dts = meta_.OriginTs + av_rescale_q(sample, rate, meta_.TimeBase);
            pkt_->duration = av_rescale_q(block, rate, meta_.TimeBase);
            pkt_->stream_index = meta_.ContainerIndex;
            return 0;
        }
        direct_ = false;
        if (av_seek_frame(src_.Format(), -1, flac_->ParserStart(), AVSEEK_FLAG_BYTE) < 0) return AVERROR(EIO);
    }
    return av_read_frame(src_.Format(), pkt_.get());
}

// The demuxer, or flac_, to byte `byte`.
void StreamReader::SeekBytes(int64_t byte) {
    if (flac_) {
        flac_->Seek(byte);
        direct_ = true;
    }
}

void StreamReader::Invalidate() {
    direct_ = false;
    avcodec_flush_buffers(cc_.get());
    Forget();
    fromStart_ = false;
}

StreamReader::Step StreamReader::Seek(int64_t target, std::string& message) {
    cursor_ = target;
    if (!src_.Format()) return Lost(message);
    if (CanDecodeForward(target)) {
        // Far enough ahead that whole packets lie between: those are demuxed, not decoded (a
        // lossy decoder starts afresh the preroll before the target, as after a seek).
        const int64_t latest = target - meta_.PrerollFrames;
        if (meta_.StampsAfterByteSeek && src_.Seekable() && !forwardOnly_ && !pendingPacket_ &&
            latest - nextPos_ > meta_.PrerollFrames + std::max<int64_t>(meta_.Info.CodecFrameSize, 1)) {
            avcodec_flush_buffers(cc_.get());
            Forget();
            fromStart_ = false;
            const std::optional<int64_t> found = FirstStampedPacket(message);
            if (found) pendingPacket_ = SkipPacketsBefore(*found, latest);
        }
        return Step::Ok;
    }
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
        // Not kept: a lossy decoder may deliver these a little differently from a read of them.
        const bool keep = std::exchange(keepOn_, false);
        if (SeekDemuxer(0, message))
            for (int i = 0; i < 3 && Fetch(message) == Step::Ok;) ++i;
        keepOn_ = keep;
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

// A PCM packet that is short because the file ends there: FFmpeg marks it damaged when it asked
// for more than was left, as it does for a WAV whose data size is unset (0 or 0xFFFFFFFF) and so
// runs to the file's end. Its samples are all there; the raw reader, the length and the mono copy
// read them as audio too.
bool StreamReader::PcmToFileEnd(const AVPacket& pkt) const {
    const AVCodecID id = src_.Format()->streams[meta_.ContainerIndex]->codecpar->codec_id;
    if (id < AV_CODEC_ID_FIRST_AUDIO || id >= AV_CODEC_ID_ADPCM_IMA_QT || pkt.pos < 0) return false;
    const int64_t size = avio_size(src_.Format()->pb);
    return size > 0 && pkt.pos + pkt.size == size;
}

StreamReader::Step StreamReader::Peek(Chunk& chunk, std::string& message) {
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

StreamReader::Step StreamReader::Lost(std::string& message) const {
    message = "the recording could not be opened again to read it from the start";
    return Step::Error;
}

void StreamReader::Forget() {
    av_frame_unref(frame_.get());
    av_packet_unref(pkt_.get());
    pendingPacket_ = false;
    haveFrame_ = false;
    posKnown_ = false;
    demuxEnded_ = false;
    trouble_ = false;
}

// Back to the first frame by opening the file anew.
bool StreamReader::Restart(std::string& message) {
    if (!src_.Reopen(message)) {
        Forget();
        fromStart_ = false;
        return false;
    }
    src_.Focus(meta_.ContainerIndex);
    direct_ = false;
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
std::optional<StreamReader::Step> StreamReader::SeekByBytes(int64_t target, std::string& message) {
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
        const int64_t guess =
            std::clamp(lo.Byte + av_rescale(std::max<int64_t>(aim - lo.Frame, 0), hi.Byte - lo.Byte, span),
                       lo.Byte, hi.Byte - 1);
        src_.Touch();
        if (flac_) {
            SeekBytes(guess);
        } else {
            if (av_seek_frame(src_.Format(), -1, guess, AVSEEK_FLAG_BYTE) < 0) return std::nullopt;
            direct_ = false;
        }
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
            pendingPacket_ = SkipPacketsBefore(*found, latest);
            return Step::Ok;
        }
        lo = {*found, guess};
    }
    Forget();
    return std::nullopt;
}

// With pkt_ holding the stream's next packet, stamped at frame `at`: drops the packets that end
// at or before `latest` without decoding them, so that decoding starts in the packet that holds
// it. Demuxing a packet costs a small part of decoding it, and a lossless frame needs nothing
// before it. Stops at a packet without timestamp or duration (decoding places it) and at the
// end or damage of the file (decoding meets them as it would). Whether pkt_ holds a packet.
bool StreamReader::SkipPacketsBefore(int64_t at, int64_t latest) {
    for (;;) {
        const int64_t frames =
            pkt_->duration > 0 ? FramesFromTicks(pkt_->duration, meta_.TimeBase, meta_.Info.SampleRate) : 0;
        if (frames <= 0 || at + frames > latest) return true;
        av_packet_unref(pkt_.get());
        for (;;) {
            const int ret = ReadPacket();
            if (ret < 0) {
                if (ret != AVERROR_EOF) NoteTrouble("damaged data after frame " + std::to_string(at));
                return false;
            }
            if (pkt_->stream_index == meta_.ContainerIndex) break;
            av_packet_unref(pkt_.get());
        }
        if (pkt_->flags & AV_PKT_FLAG_CORRUPT) return true;
        const std::optional<int64_t> next = TsToFrame(pkt_->pts);
        if (!next || *next < at) return true;
        at = *next;
    }
}

// Reads packets from where the demuxer stands up to the first of this stream with a timestamp
// and keeps it in pkt_; its frame. Nothing at the end or after a MiB without one.
std::optional<int64_t> StreamReader::FirstStampedPacket(std::string& message) {
    int64_t bytes = 0;
    while (bytes < (1 << 20)) {
        const int ret = ReadPacket();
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

bool StreamReader::SeekDemuxer(int64_t frame, std::string& message) {
    // Frame 0 is sought at the first packet, before any priming the decoder drops.
    const int64_t ts = frame == 0 ? meta_.FirstTs
                                  : meta_.OriginTs + av_rescale_q_rnd(frame + originShift_,
                                                                      AVRational{1, meta_.Info.SampleRate},
                                                                      meta_.TimeBase, AV_ROUND_DOWN);
    src_.Touch();
    direct_ = false;
    int ret = av_seek_frame(src_.Format(), meta_.ContainerIndex, ts, AVSEEK_FLAG_BACKWARD);
    if (ret < 0 && frame == 0)
        ret = avformat_seek_file(src_.Format(), meta_.ContainerIndex, INT64_MIN, ts, ts, 0);
    if (ret < 0) {
        // -1 is the demuxers' plain "cannot", not an errno.
        message =
            "cannot seek to frame " + std::to_string(frame) + (ret == -1 ? "" : " (" + AvError(ret) + ")");
        return false;
    }
    avcodec_flush_buffers(cc_.get());
    Forget();
    fromStart_ = frame == 0;
    return true;
}

std::optional<int64_t> StreamReader::TsToFrame(int64_t ts) const {
    if (ts == AV_NOPTS_VALUE || meta_.TimeBase.num <= 0 || meta_.TimeBase.den <= 0) return std::nullopt;
    int64_t rel = 0;
    if (__builtin_sub_overflow(ts, meta_.OriginTs, &rel)) return std::nullopt;
    const int64_t pos = FramesFromTicks(rel, meta_.TimeBase, meta_.Info.SampleRate);
    constexpr int64_t Sane = int64_t(1) << 53;
    if (pos <= -Sane || pos >= Sane) return std::nullopt;
    return pos - originShift_;
}

void StreamReader::NoteTrouble(const std::string& what) {
    if (!trouble_) troubleText_ = what;
    trouble_ = true;
}

// Where a frame stamped `tsPos` starts. Timestamps coarser than a frame (Matroska counts
// milliseconds) are moved onto the grid of codec frames that the stream showed from its
// start, when they lie within a tick of it.
int64_t StreamReader::OnGrid(int64_t tsPos) const {
    if (meta_.TickFrames <= 1 || !gridKnown_) return tsPos;
    const int64_t k =
        (tsPos - gridPhase_ + gridSize_ / 2) / gridSize_ - (tsPos - gridPhase_ < -gridSize_ / 2);
    const int64_t snapped = gridPhase_ + k * gridSize_;
    return std::llabs(snapped - tsPos) <= meta_.TickFrames ? snapped : tsPos;
}

// The second and third frame of a run from the start give the grid of codec frames: their
// size and where they fall (the first may be shortened by priming the decoder drops).
void StreamReader::LearnGrid() {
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
bool StreamReader::Place() {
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
        runStart_ = framePos_;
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

StreamReader::Step StreamReader::Fetch(std::string& message) {
    av_frame_unref(frame_.get());
    haveFrame_ = false;
    int failuresInRow = 0;
    for (;;) {
        int ret = avcodec_receive_frame(cc_.get(), frame_.get());
        if (ret == 0) {
            if (frame_->nb_samples > 0 && frame_->ch_layout.nb_channels > 0 && Place()) {
                haveFrame_ = true;
                Keep();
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
            ret = ReadPacket();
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
        if ((pkt_->flags & AV_PKT_FLAG_CORRUPT) && !PcmToFileEnd(*pkt_))
            NoteTrouble("damaged data after frame " + std::to_string(nextPos_));
        // A FLAC frame of flac_'s whose CRC-16 holds is not checked again by the decoder (its
        // check, a byte at a time, took a twentieth of the two-hour FLAC file's run); one that
        // fails it is left to the decoder's check, which refuses it as before. The decoder
        // decodes the packet here, as it is sent (one thread, no frame waiting).
        const int checks = cc_->err_recognition;
        if (framed_ && FlacFrames::Intact(*pkt_)) cc_->err_recognition &= ~AV_EF_CRCCHECK;
        ret = avcodec_send_packet(cc_.get(), pkt_.get());
        cc_->err_recognition = checks;
        framed_ = false;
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

void StreamReader::KeepFrames(bool on) {
    keepOn_ = on;
    if (on) return;
    kept_.clear();
    keptOrder_.clear();
    keptFrames_ = 0;
}

void StreamReader::Keep() {
    // A pipe cannot go back: a read behind where it stands is an error, as it always was.
    if (!keepOn_ || !src_.Seekable() || trouble_ || framePos_ < 0) return;
    // A lossy decoder's state after a seek is rebuilt from the preroll: frames before its end
    // are not what a read there decodes. Lossy frames are kept only where a read by seeking
    // starts decoding right at the preroll too (the byte search of MPEG-TS); FFmpeg's own seek
    // lands further back, and an AAC frame kept after the bare preroll would be further from
    // the stream decoded in order than such a read.
    if (!meta_.Lossless && !meta_.StampsAfterByteSeek) return;
    if (!meta_.Lossless && !runFromStart_ && framePos_ - runStart_ < meta_.PrerollFrames) return;
    const int64_t n = frame_->nb_samples;
    const int64_t limit = meta_.Lossless ? LosslessKeptFramesLimit : KeptFramesLimit;
    if (n > limit / 4) return;
    // Not over a frame kept before (a seek may place frames a little off where it placed them
    // before): the first stays.
    auto next = kept_.lower_bound(framePos_);
    if (next != kept_.end() && next->first < framePos_ + n) return;
    if (next != kept_.begin()) {
        const auto prev = std::prev(next);
        if (prev->first + prev->second.Count > framePos_) return;
    }
    // The buffers of the frame that goes first are used again: codec frames mostly have one
    // size, so they are neither allocated nor cleared anew.
    KeptFrame k;
    while (keptFrames_ + n > limit && !keptOrder_.empty()) {
        const auto old = kept_.find(keptOrder_.front());
        keptFrames_ -= old->second.Count;
        k = std::move(old->second);
        kept_.erase(old);
        keptOrder_.pop_front();
    }
    k.Count = n;
    k.Left.resize(size_t(n));
    k.Right.resize(size_t(n));
    if (!ConvertPair(frame_.get(), 0, n, k.Left.data(), k.Right.data())) return;
    kept_.emplace(framePos_, std::move(k));
    keptOrder_.push_back(framePos_);
    keptFrames_ += n;
}

const StreamReader::KeptFrame* StreamReader::KeptAt(int64_t at, int64_t& first) const {
    auto it = kept_.upper_bound(at);
    if (it == kept_.begin()) return nullptr;
    --it;
    if (at >= it->first + it->second.Count) return nullptr;
    first = it->first;
    return &it->second;
}

}  // namespace monodar::decode::ffmpeg
