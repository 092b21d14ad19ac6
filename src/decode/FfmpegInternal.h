#pragma once
// The inside of monodar_decode.so: every recording format FFmpeg reads, behind the C table of
// DecodeApi.h. The only part of Monodar that links FFmpeg; programs map it (and FFmpeg) only when
// they decode. Only the module's own files (src/decode/Ffmpeg*.cpp) include this header; it is
// never installed.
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
//
// The files, one group of the C table each: FfmpegIo.cpp (the descriptor as FFmpeg's input),
// FfmpegSource.cpp (the probe and the streams' metadata), FfmpegStreamReader.cpp (decoded samples
// at known positions), FfmpegScaling.cpp (samples to doubles), FfmpegSourceHandle.cpp (Open ...
// ReadFrames), FfmpegPlayback.cpp (OpenPlayback ... PlaybackRead), FfmpegFlacWriter.cpp
// (WriteMonoFlac) and FfmpegModule.cpp (the table and its entry point).

#include "decode/DecodeApi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace monodar::decode::ffmpeg {

constexpr int IoBufferBytes = 16 * 1024;
// Consecutive failures after which a stream is given up: each one costs a packet, so this only
// bounds the time spent in a long stretch of garbage, not correctness.
constexpr int MaxFailuresInRow = 512;

// `text` into the caller's buffer of `errorSize` bytes, cut to fit and NUL-terminated.
void PutMessage(char* error, size_t errorSize, const std::string& text);
// FFmpeg's words for an error code.
std::string AvError(int code);
// "audio stream N", the start of a message about one stream.
std::string StreamText(int32_t audioIndex);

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
    ~FdIo();

    static std::unique_ptr<FdIo> Create(int fd, std::string& error);

    AVIOContext* Context() const { return ctx_; }
    bool Seekable() const { return seekable_; }

private:
    FdIo(int fd, bool seekable) : fd_(fd), seekable_(seekable) {}

    static int Read(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    int fd_;
    bool seekable_;
    int64_t pos_ = 0;  // bytes from the start of the file; the next pread reads here
    AVIOContext* ctx_ = nullptr;
};

// Demuxers that follow references to other files or addresses (playlists, image sequences) get
// none: a recording is read only through the descriptor it was opened with.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**);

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
void PickPair(const AVChannelLayout& layout, int32_t& left, int32_t& right);

// `ticks` of time base `tb` in frames of `rate`, to the nearest.
int64_t FramesFromTicks(int64_t ticks, AVRational tb, int rate);

// A probed file: the demuxer on the descriptor and its audio streams. Readers take turns on it.
class Source {
public:
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { avformat_close_input(&ctx_); }

    static std::unique_ptr<Source> Open(int fd, std::string& error);

    // Opens the file anew at its start, for a container that cannot seek back. Readers must
    // forget where they stood, and Focus again.
    // When that fails the source is left without a demuxer (Format() is null) for good.
    bool Reopen(std::string& error);

    AVFormatContext* Format() const { return ctx_; }
    int Fd() const { return fd_; }
    bool Seekable() const { return io_->Seekable(); }
    const std::vector<StreamMeta>& Streams() const { return streams_; }

    // Only the stream being read is demuxed; the rest (video above all) is skipped cheaply.
    void Focus(int containerIndex);

    // Whether anything has been read or sought since the probe: until then the demuxer stands at
    // the start of the file.
    bool Touched() const { return touched_; }
    void Touch() { touched_ = true; }

private:
    Source() = default;

    bool OpenFormat(std::string& error);
    void CollectStreams();
    void SetDuration(const AVStream* st, StreamMeta& m) const;
    void RefineEndsFromPacketSizes();
    void RefineEndsFromTimestamps();
    void RefineImplausibleEnds();
    std::vector<int64_t> PacketEndsFrom(int64_t from);
    std::string OtherStreamsText() const;

    int fd_ = -1;  // the caller's
    std::unique_ptr<FdIo> io_;
    AVFormatContext* ctx_ = nullptr;
    std::vector<StreamMeta> streams_;
    bool touched_ = false;
};

// ---------------------------------------------------------------------------------------------
// The frames of a native FLAC file found by their headers, read with pread on the file: after a
// seek to any byte, the first frame header there (sync code, fields that agree with STREAMINFO,
// CRC-8) and the next one, which must number on from it, bound a frame. FFmpeg's parser, after
// each seek, reads and checks the CRC of some ten frames before it gives the first; this reads
// the one frame. Whatever is less clear (damage, the last frame, trailing data) is left to it.
class FlacFrames {
public:
    enum class Result { Frame, Unclear };
    struct Header {
        int64_t Sample = 0;  // its first sample's number
        int64_t Block = 0;   // samples in the frame
    };

    // Null when the stream's STREAMINFO does not say enough (or says variable blocks numbered
    // as fixed ones).
    static std::unique_ptr<FlacFrames> Create(const AVCodecParameters& par, int fd, int64_t fileBytes);

    // The next Next looks for a frame header from `byte` on.
    void Seek(int64_t byte);
    // The next frame into `pkt` (its data and pos), its first sample and its samples; Unclear
    // (and the reader where that frame starts, or the search began) when it cannot tell.
    Result Next(AVPacket& pkt, int64_t& sample, int64_t& block);
    // Whether a frame Next gave passes its CRC-16 (the decoder need not check it again); false
    // also where the processor has no carry-less multiplication (the decoder checks it then).
    static bool Intact(const AVPacket& pkt);
    // Where FFmpeg's parser is to take over when Next cannot tell: where the last seek aimed,
    // or a few frames before where the reader stands.
    int64_t ParserStart() const;

private:
    FlacFrames() = default;
    bool Have(int64_t at, size_t n);  // buf_ holds [at, at + n)
    // The first 0xFF byte at or after `at` in buf_ (which holds `at`): its place and true, or
    // the last byte held and false (the caller steps past it and reads on).
    std::pair<int64_t, bool> NextFF(int64_t at) const;
    std::optional<Header> HeaderAt(int64_t at);

    int fd_ = -1;
    int64_t fileBytes_ = 0;
    int64_t minBlock_ = 0, maxBlock_ = 0, maxFrameBytes_ = 0, rate_ = 0;
    int channels_ = 0, bits_ = 0;
    int64_t pos_ = 0;
    int64_t searchStart_ = 0;  // where the last seek aimed
    bool synced_ = false;      // pos_ is where a frame header starts
    std::vector<uint8_t> buf_;
    int64_t bufStart_ = 0;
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

    bool Open(std::string& error);

    const StreamMeta& Meta() const { return meta_; }

    // Another reader used the demuxer: where it stands is unknown.
    void Invalidate();

    // Makes `target` the cursor, seeking the demuxer when the target lies behind or far ahead.
    // Ok does not promise data at the target: Peek tells.
    Step Seek(int64_t target, std::string& message);

    // The decoded samples at the cursor. Damaged when data right before them (since the previous
    // frame) failed to decode or is missing; a later Peek goes on with what follows.
    Step Peek(Chunk& chunk, std::string& message);

    void Consume(int64_t frames) { cursor_ += frames; }
    // After Damaged: go on at the first frame decoded after the damage.
    void SkipGap() {
        if (haveFrame_ && cursor_ < framePos_) cursor_ = framePos_;
    }
    // Where decoding reached: the end of the last decoded frame, once positions are known.
    std::optional<int64_t> DecodedEnd() const {
        return posKnown_ ? std::optional<int64_t>(nextPos_) : std::nullopt;
    }

    // Codec frames decoded earlier, kept whole (the samples ConvertPair gives), so that a read
    // that lands in one again takes it from memory instead of seeking and decoding it once more.
    // The verdict's windows close in on a change a few thousand frames at a time and land in the
    // same codec frames (a FLAC frame holds 4608 frames at 48 kHz) and in the preroll of one
    // another. Kept are frames decoded cleanly (no damage since the previous one) and, for a
    // lossy codec, at least the preroll after where decoding began: what a read by seeking would
    // decode there. At most KeptFramesLimit frames, the oldest going first; a lossless stream's
    // at most LosslessKeptFramesLimit. A change's windows reuse the last ten or so codec frames,
    // and a lossless frame read again by seeking is the same: 2^17 frames (28 FLAC frames at
    // 48 kHz, 2 MiB) decode the two-hour FLAC file's windows as often as 2^20 did (16 MiB,
    // whose pages each decoder faulted in, and whose writes missed the caches), 2^16 a few more.
    // A lossy stream keeps its limit: a frame read again by seeking may differ a little.
    struct KeptFrame {
        int64_t Count = 0;
        std::vector<double> Left, Right;
    };
    // The kept frame holding frame `at` and its first frame, or null.
    const KeptFrame* KeptAt(int64_t at, int64_t& first) const;
    void KeepFrames(bool on);
    int64_t FramesKept() const { return keptFrames_; }
    static constexpr int64_t KeptFramesLimit = int64_t(1) << 20;
    static constexpr int64_t LosslessKeptFramesLimit = int64_t(1) << 17;

private:
    Step Lost(std::string& message) const;

    int64_t CurrentStart() const { return haveFrame_ ? framePos_ : nextPos_; }

    bool CanDecodeForward(int64_t target) const {
        return posKnown_ && target >= CurrentStart() && target - nextPos_ <= meta_.ForwardLimit;
    }

    void Forget();
    bool Restart(std::string& message);
    std::optional<Step> SeekByBytes(int64_t target, std::string& message);
    std::optional<int64_t> FirstStampedPacket(std::string& message);
    bool SkipPacketsBefore(int64_t at, int64_t latest);
    int ReadPacket();
    void SeekBytes(int64_t byte);
    bool SeekDemuxer(int64_t frame, std::string& message);
    std::optional<int64_t> TsToFrame(int64_t ts) const;
    void NoteTrouble(const std::string& what);
    bool PcmToFileEnd(const AVPacket& pkt) const;
    int64_t OnGrid(int64_t tsPos) const;
    void LearnGrid();
    bool Place();
    Step Fetch(std::string& message);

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
    bool framed_ = false;         // pkt_ is a FLAC frame flac_ gave (FlacFrames::Intact)
    // Positions found by SeekByBytes: the first stamped frame after a byte offset.
    struct Anchor {
        int64_t Frame, Byte;
    };
    std::vector<Anchor> anchors_;
    bool trouble_ = false;  // decoding failed or data went missing since the previous frame
    std::string troubleText_;

    void Keep();
    // Native FLAC: frames after a byte seek come from flac_ until it cannot tell (direct_).
    std::unique_ptr<FlacFrames> flac_;
    bool direct_ = false;
    bool keepOn_ = true;
    int64_t runStart_ = 0;               // where the frames since positions became known began
    std::map<int64_t, KeptFrame> kept_;  // by first frame
    std::deque<int64_t> keptOrder_;      // first frames, oldest first
    int64_t keptFrames_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Decoded samples [offset, offset + n) of the channels PickPair names to doubles on the 16-bit
// scale: an int16 sample v gives v, a 24-bit one v/256, a float f gives f * 32768. False for a
// sample format it does not know.
bool ConvertPair(const AVFrame* f, int64_t offset, int64_t n, double* left, double* right);

// ---------------------------------------------------------------------------------------------
// The entries of the C table (DecodeApi.h tells what each does), by the file that holds them.

// FfmpegModule.cpp
const char* LibraryVersions();

// FfmpegSourceHandle.cpp
MonodarDecodeSource* Open(int fd, char* error, size_t errorSize);
void Close(MonodarDecodeSource* source);
int32_t StreamCount(const MonodarDecodeSource* source);
int32_t GetStream(const MonodarDecodeSource* source, int32_t audioIndex, MonodarDecodeStream* out);
int32_t ReadFrames(MonodarDecodeSource* source, int32_t audioIndex, int64_t startFrame, int64_t count,
                   double* left, double* right, int64_t* delivered, char* error, size_t errorSize);
void KeepFrames(MonodarDecodeSource* source, int32_t on);
int64_t FramesKept(const MonodarDecodeSource* source, int32_t audioIndex);

// FfmpegPlayback.cpp
MonodarDecodePlayback* OpenPlayback(int fd, int32_t audioIndex, char* error, size_t errorSize);
void ClosePlayback(MonodarDecodePlayback* playback);
int32_t PlaybackSampleRate(const MonodarDecodePlayback* playback);
int32_t PlaybackSeek(MonodarDecodePlayback* playback, int64_t frame, char* error, size_t errorSize);
int32_t PlaybackRead(MonodarDecodePlayback* playback, int16_t* out, int64_t frames, int64_t* delivered,
                     char* error, size_t errorSize);

// FfmpegFlacWriter.cpp
int32_t WriteMonoFlac(int fd, int32_t audioIndex, int32_t side, int outFd, int32_t* bits, int64_t* frames,
                      char* error, size_t errorSize);

}  // namespace monodar::decode::ffmpeg
