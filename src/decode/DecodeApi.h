#pragma once
// The C interface between the decoding module monodar_decode.so (the only code that uses FFmpeg)
// and its loader, monodar_decoder (Decoder.h). The module exports one function,
// MonodarDecodeGetApi, which hands out a table of function pointers; no FFmpeg type crosses it.
// Both sides are built from this header; AbiVersion and StructSize guard against a stale module.
//
// Ownership: a source or playback handle belongs to whoever opened it and goes back through the
// matching Close function. The file descriptor stays the caller's: the module only reads it with
// pread (never moves its offset, never closes it), so it must stay open while a handle made from
// it lives. Threads: one handle is used by one thread at a time; different handles, even on the
// same descriptor, may be used by different threads at once.
//
// Errors: functions that can fail take a buffer of errorSize bytes for a message; the message is
// NUL-terminated and cut to fit.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MONODAR_DECODE_ABI_VERSION 3u
#define MONODAR_DECODE_MODULE_FILE "monodar_decode.so"
#define MONODAR_DECODE_ENTRY_SYMBOL "MonodarDecodeGetApi"

// Outcome of a read or seek.
enum MonodarDecodeStatus {
    MonodarDecodeOk = 0,       // everything asked for was delivered
    MonodarDecodePastEnd = 1,  // the recording ended first (fewer frames, possibly none)
    MonodarDecodeDamaged = 2,  // damaged or missing data at the first frame not delivered
    MonodarDecodeError = 3     // cannot read at all (I/O error, no decoder, bad argument)
};

// One audio stream of an opened file. Strings are NUL-terminated and cut to fit.
typedef struct MonodarDecodeStream {
    int32_t AudioIndex;      // position among the file's audio streams: the number reads take
    int32_t ContainerIndex;  // the stream's number in the container (all kinds of streams)
    char Format[64];         // container format, FFmpeg's short name ("wav", "mpegts", "mov,mp4,...")
    char Codec[32];          // codec, FFmpeg's short name ("pcm_s24le", "flac", "mp2")
    char Language[16];       // the container's language tag (ISO 639-2, "deu"); "" for none or "und"
    char SampleFormat[16];   // decoded sample format ("s16", "s32", "fltp"), or "" when unknown
    int32_t SampleRate;      // frames per second
    int32_t Channels;
    int32_t LeftChannel;     // decoded channel read as left (front left when the layout names one)
    int32_t RightChannel;    // decoded channel read as right; equals LeftChannel for mono
    int32_t Mono;            // 1 when the stream has a single channel
    int32_t IsDefault;       // 1 for the stream FFmpeg picks as the file's best audio stream
    int32_t BitsPerSample;   // significant bits per coded sample; 0 when unknown (lossy codecs)
    int32_t CodecFrameSize;  // frames per codec frame; 0 when variable or unknown
    int64_t DurationFrames;  // frames from the first decoded frame to the end; -1 when unknown
    int32_t DurationExact;   // 1 when DurationFrames is counted, 0 when estimated
    int32_t Seekable;        // 1 when the file can be read out of order (a regular file)
} MonodarDecodeStream;

typedef struct MonodarDecodeSource MonodarDecodeSource;      // a probed file, for block reads
typedef struct MonodarDecodePlayback MonodarDecodePlayback;  // a sequential reader for playing

typedef struct MonodarDecodeApi {
    uint32_t AbiVersion;  // MONODAR_DECODE_ABI_VERSION of the module
    uint32_t StructSize;  // sizeof(MonodarDecodeApi) of the module

    // FFmpeg's library versions in use, for messages ("libavformat 59.27.100, ...").
    const char* (*LibraryVersions)(void);

    // Probes the file behind `fd` (opened for reading by the caller). Returns NULL with a message
    // when it is no recording FFmpeg can read or holds no audio stream.
    MonodarDecodeSource* (*Open)(int fd, char* error, size_t errorSize);
    void (*Close)(MonodarDecodeSource* source);
    int32_t (*StreamCount)(const MonodarDecodeSource* source);
    // Fills `out` for audio stream `audioIndex`; returns 0 when there is no such stream.
    int32_t (*GetStream)(const MonodarDecodeSource* source, int32_t audioIndex, MonodarDecodeStream* out);
    // Decodes frames [startFrame, startFrame + count) of audio stream `audioIndex` into `left` and
    // `right` (count values each), scaled so that a 16-bit sample v reads as v. Frame 0 is the
    // first frame the decoder delivers for the stream (encoder delay removed where FFmpeg knows
    // it). `*delivered` receives the number of frames written from startFrame on. Returns a
    // MonodarDecodeStatus; the message is set for Damaged and Error.
    int32_t (*ReadFrames)(MonodarDecodeSource* source, int32_t audioIndex, int64_t startFrame, int64_t count,
                          double* left, double* right, int64_t* delivered, char* error, size_t errorSize);

    // A reader of its own on the same descriptor, for playing audio stream `audioIndex` as
    // interleaved signed 16-bit stereo at the stream's own rate.
    MonodarDecodePlayback* (*OpenPlayback)(int fd, int32_t audioIndex, char* error, size_t errorSize);
    void (*ClosePlayback)(MonodarDecodePlayback* playback);
    // The rate of the frames PlaybackRead delivers.
    int32_t (*PlaybackSampleRate)(const MonodarDecodePlayback* playback);
    // Positions the reader so that the next read starts at `frame`. Returns a MonodarDecodeStatus.
    int32_t (*PlaybackSeek)(MonodarDecodePlayback* playback, int64_t frame, char* error, size_t errorSize);
    // Up to `frames` interleaved stereo frames (2 * frames values) into `out`; `*delivered` gets
    // how many. Damaged stretches are skipped; PastEnd once nothing is left.
    int32_t (*PlaybackRead)(MonodarDecodePlayback* playback, int16_t* out, int64_t frames, int64_t* delivered,
                            char* error, size_t errorSize);

    // Since ABI 2. Decodes audio stream `audioIndex` of the file behind `fd` from frame 0 (as
    // ReadFrames counts) to its end and writes one of its channels, `side` 0 (the channel read as
    // left) or 1 (read as right), as a one-channel FLAC file to `outFd`: a new, empty regular file
    // opened for writing, which the module writes with pwrite and never closes. The container's
    // tags, then the stream's, become its Vorbis comments ("encoder" names FFmpeg's muxer).
    // Lossless streams keep their samples exactly, at 16 bits (8- and 16-bit sources) or 24
    // (up to 24); wider integer or floating-point ones are refused, and so is damaged data.
    // Lossy streams are written at 24 bits: each decoded sample f (full scale 1.0) as
    // round(f * 2^23) clamped to 24 bits (an integer decoder's samples as they are); damaged
    // stretches are skipped, as the player skips them. `*bits` receives the width written and
    // `*frames` the frames. Returns MonodarDecodeOk, or MonodarDecodeError with the message.
    int32_t (*WriteMonoFlac)(int fd, int32_t audioIndex, int32_t side, int outFd, int32_t* bits,
                             int64_t* frames, char* error, size_t errorSize);
    // Since ABI 3. Whether ReadFrames keeps the codec frames it decodes and serves later reads
    // from them (`on` 1, as from Open) or seeks and decodes every read as asked (0, which also
    // drops what was kept).
    void (*KeepFrames)(MonodarDecodeSource* source, int32_t on);
    // Since ABI 3. Frames of audio stream `audioIndex` kept that way now (0 before its first read).
    int64_t (*FramesKept)(const MonodarDecodeSource* source, int32_t audioIndex);
} MonodarDecodeApi;

// The entry point: the table when the module speaks `abiVersion`, otherwise NULL.
typedef const MonodarDecodeApi* (*MonodarDecodeGetApiFn)(uint32_t abiVersion);

#ifdef __cplusplus
}
#endif
