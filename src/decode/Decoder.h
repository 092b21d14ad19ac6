#pragma once
// Decoding of any recording FFmpeg reads, for the analysis (blocks of frames at given positions)
// and for the player (sequential 16-bit stereo). FFmpeg lives in the module monodar_decode.so,
// which the first Decoder::Open loads with dlopen (once per process, thread-safe): a program
// that never decodes never maps FFmpeg. The module is looked for beside the program's bin/
// folder (build tree: <bin>/../lib) and where `cmake --install` puts it.
//
// Threads: a Decoder, and each PlaybackReader, is used by one thread at a time. A PlaybackReader
// is independent of the Decoder that made it (its own demuxer on the same descriptor), so the
// player may run on another thread than the analysis.
//
// Frame 0 is the first frame the decoder delivers for the stream: at the stream's start time in
// the container (MPEG-TS starts at 1.4 s, say), with the encoder delay removed where FFmpeg
// knows it (MP3 with a LAME header, AAC in MP4, Opus, Vorbis). Where it does not, the decoded
// content lags the source by that delay (MP2 481 frames, AC-3 256, AAC in ADTS 1024); a WMA
// decoder delivers nothing for the first packet and leads by one codec frame.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct MonodarDecodeApi;
struct MonodarDecodeSource;
struct MonodarDecodePlayback;

namespace monodar::decode {

// Opening failed: the module or FFmpeg could not be loaded, or the file is no recording FFmpeg
// reads, or it holds no audio stream. what() says which, for a person.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StreamInfo {
    int AudioIndex = 0;      // among the file's audio streams: the number ReadFrames takes
    int ContainerIndex = 0;  // the stream's number in the container, counting every kind
    std::string Format;  // container, FFmpeg's short name: "wav", "flac", "mpegts", "mov,mp4,m4a,3gp,3g2,mj2"
    std::string Codec;   // FFmpeg's codec name: "pcm_s16le", "flac", "mp2", "aac"
    std::string Language;      // the container's language tag ("deu"); empty when none or "und"
    std::string SampleFormat;  // decoded sample format ("s16", "s32", "fltp"), or empty
    int SampleRate = 0;        // frames per second
    int Channels = 0;
    int LeftChannel = 0;          // channel read as left: front left when the layout names it, else 0
    int RightChannel = 1;         // channel read as right: front right, else 1; LeftChannel when Mono
    bool Mono = false;            // a single channel, read as both left and right
    bool IsDefault = false;       // the stream FFmpeg picks as the best audio stream of the file
    int BitsPerSample = 0;        // significant bits of a coded sample; 0 when unknown (lossy)
    int CodecFrameSize = 0;       // frames per codec frame; 0 when variable or unknown
    int64_t DurationFrames = -1;  // -1 when unknown
    bool DurationExact = false;   // counted (PCM, FLAC...) rather than estimated from the container
    bool Seekable = false;        // a regular file: reads may go back (a pipe only goes forward)
};

enum class ReadStatus {
    Ok,       // every frame asked for was delivered
    PastEnd,  // the recording ended first: Frames tells how many came (possibly 0)
    Damaged,  // the frames after the Frames delivered are damaged or missing (or the file is
              // shorter than its header says); later positions may read again
    Error     // nothing more can be read this way (I/O error, no decoder, bad argument)
};

struct ReadResult {
    int64_t Frames = 0;  // frames delivered from the requested start on
    ReadStatus Status = ReadStatus::Ok;
    std::string Message;  // for Damaged and Error
};

class PlaybackReader;
class SpanCache;

class Decoder {
public:
    // Probes the file behind `fd`, which the caller opened for reading and keeps open for as long
    // as this Decoder and every PlaybackReader made from it live. The descriptor is read with
    // pread only (its offset never moves) and never closed here; a pipe is read sequentially.
    // Throws DecodeError.
    static Decoder Open(int fd);

    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    // The file's audio streams, at least one.
    const std::vector<StreamInfo>& Streams() const { return streams_; }

    // Frames [startFrame, startFrame + count) of audio stream `audioIndex` into left[0..count)
    // and right[0..count), on the 16-bit scale: an int16 sample v gives v, a 24-bit one v / 256,
    // a float f gives f * 32768. Exact to the frame for PCM and FLAC; within a codec frame for
    // lossy codecs. Fastest when calls come in ascending order of startFrame; a target a little
    // ahead is reached by decoding forward, any other by seeking. A pipe, or a container FFmpeg
    // cannot seek in, is decoded forward only (going back starts again from the beginning; on a
    // pipe it is an Error).
    // Decoded frames are kept between reads (SpanCache.h): a short stream is decoded whole by
    // the first read, a long one keeps the stretches its reads decoded. The frames and status a
    // read gives are those of the decoder itself.
    ReadResult ReadFrames(int audioIndex, int64_t startFrame, int64_t count, double* left, double* right);

    // Whether reads keep decoded frames (on from Open): the spans of SpanCache.h and, inside the
    // module, the codec frames decoded for earlier reads. Off, every read seeks and decodes as
    // asked; for comparing the two and for the benchmarks. Turning it off drops what was kept.
    void KeepDecoded(bool on);
    // Whether the module keeps the codec frames it decodes (on from Open, off with
    // KeepDecoded(false)), apart from the spans; for comparing reads served from them with
    // reads that seek.
    void KeepCodecFrames(bool on);
    // Frames of audio stream `audioIndex` the module keeps that way now (for tests and benchmarks).
    int64_t CodecFramesKept(int audioIndex) const;

    // Threads for the pass that decodes a short FLAC or MP2 stream whole (SpanCache.h): that many
    // stretches of it decoded at once, each after the first by a source of its own on the same
    // file, on a thread of its own. -1 (from Open) chooses: 2 for a stream of at least
    // PassThreadsFromSeconds when the process may run on a second core, 1 (one stretch, no
    // thread) otherwise. The frames and every read's status are the same either way; for tests
    // and benchmarks.
    void SetPassThreads(int threads) { passThreads_ = threads; }
    // The stretches audio stream `audioIndex` was decoded whole in: 1 for one pass, more for a
    // pass in threads, 0 when it is not held whole (too long, a pass that failed, not read yet).
    int PassStretches(int audioIndex) const;
    static constexpr int PassThreadsFromSeconds = 10;
    // ReadAhead reads ahead only given at least twice this many reads.
    static constexpr int ReadAheadFromReads = 64;

    // A second decoder of the same file for another thread (a source of its own in the module on
    // the same descriptor, probed anew), with this one's KeepDecoded and KeepCodecFrames; it keeps
    // nothing of what this one decoded, except the decoder of ReadAhead once its reads were taken
    // (then that one, with what it read ahead). May be called on another thread while this one
    // reads (it takes only the descriptor, the two settings and, under a lock, that decoder).
    // Throws DecodeError.
    Decoder OpenAnother() const;

    // The reads of audio stream `audioIndex` that come next, in the order they come (the window
    // analysis' points). For a long FLAC stream (one that is not decoded whole) with
    // SetPassThreads' choice of two threads or more and reads kept (KeepDecoded), the later half
    // of them is read ahead on a thread of its own by a second decoder of the same file, into
    // the spans it keeps (SpanCache.h), while this one reads the first half. The first read of
    // this decoder at or after the first frame of that half waits for the thread and takes copies
    // of those spans; the second decoder, with its spans, is then what the next OpenAnother gives
    // (the verdict's second lane searches the later changes, around the same points). A FLAC
    // stream's frames are the same whichever decoder reads them after whatever seek, so every
    // read gives the frames and status it gives without: spans hold only reads delivered in
    // full. Nothing happens for any other stream or when called a second time.
    void ReadAhead(int audioIndex, const std::vector<std::pair<int64_t, int64_t>>& reads);
    // Whether ReadAhead's reads were taken, and the frames audio stream `audioIndex` holds in
    // memory (SpanCache.h) now (for tests and benchmarks).
    bool TookReadAhead() const;
    int64_t FramesHeld(int audioIndex) const;

    // A player's reader of audio stream `audioIndex`, starting at frame 0. Throws DecodeError.
    PlaybackReader OpenPlayback(int audioIndex) const;

    // FFmpeg's version and those of its libraries, for an About box or a bug report.
    static std::string LibraryVersions();

private:
    Decoder(const MonodarDecodeApi* api, MonodarDecodeSource* source, int fd);
    struct Ahead;
    // Waits for ReadAhead's thread and copies what its decoder kept of stream `audioIndex`.
    void TakeAhead(int audioIndex);

    const MonodarDecodeApi* api_ = nullptr;
    MonodarDecodeSource* source_ = nullptr;  // owned
    int fd_ = -1;                            // the caller's
    std::vector<StreamInfo> streams_;
    bool keep_ = true;
    bool codecFrames_ = true;  // the module is to keep codec frames (KeepCodecFrames)
    bool allWhole_ = true;     // every stream read so far is held whole: the module keeps none
    int passThreads_ = -1;     // SetPassThreads
    std::vector<std::unique_ptr<SpanCache>> kept_;  // per audio stream, made on its first read
    std::unique_ptr<Ahead> ahead_;                  // ReadAhead's thread and decoder
};

// Interleaved signed 16-bit stereo at the stream's own rate, sequentially from a position: more
// channels are mixed down, mono goes to both sides. Damaged stretches are skipped.
class PlaybackReader {
public:
    PlaybackReader(PlaybackReader&& other) noexcept;
    PlaybackReader& operator=(PlaybackReader&& other) noexcept;
    PlaybackReader(const PlaybackReader&) = delete;
    PlaybackReader& operator=(const PlaybackReader&) = delete;
    ~PlaybackReader();

    int SampleRate() const;  // frames per second of what Read delivers

    // The next Read starts at `frame`: exactly for PCM and FLAC, within a codec frame for lossy
    // codecs. Ok, PastEnd (the frame lies past the end), or Error.
    ReadResult Seek(int64_t frame);

    // Up to `frames` stereo frames (2 * frames values) into `interleaved`. Ok when all came;
    // PastEnd with the rest of the recording (Frames may be 0) at the end.
    ReadResult Read(int16_t* interleaved, int64_t frames);

private:
    friend class Decoder;
    PlaybackReader(const MonodarDecodeApi* api, MonodarDecodePlayback* playback);

    const MonodarDecodeApi* api_ = nullptr;
    MonodarDecodePlayback* playback_ = nullptr;  // owned
};

// What WriteMonoFlac wrote.
struct FlacWritten {
    int Bits = 0;        // 16 or 24
    int64_t Frames = 0;  // samples of the one channel
};

// Decodes audio stream `audioIndex` of the file behind `fd` from frame 0 to the end and writes
// channel `side` (0: the one read as left, 1: as right) as one-channel FLAC to `outFd`, a new
// empty file that stays the caller's, with the input's tags and pictures. Lossless streams keep their samples
// exactly (16 or 24 bits; wider or float ones are refused); lossy ones are written at 24 bits as
// the decoder delivers them (a float f as round(f * 2^23)). Throws DecodeError.
FlacWritten WriteMonoFlac(int fd, int audioIndex, int side, int outFd);

// Where to look for monodar_decode.so instead of beside the program; for tests and tools. Takes
// effect only before the module is first loaded.
void SetDecodeModulePath(const std::string& path);

}  // namespace monodar::decode
