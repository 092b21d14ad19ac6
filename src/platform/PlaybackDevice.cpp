#include "platform/PlaybackDevice.h"

#include "platform/RecordingLength.h"

#include "analysis/InputFile.h"
#include "decode/Decoder.h"
#include "decode/Recording.h"

#include <SDL.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace monodar {
namespace {

using Clock = std::chrono::steady_clock;

// Interleaved 16-bit frames passed from the fill thread (the only writer) to SDL's audio
// callback (the only reader) without locks. Both indices count frames since the last Reset and
// only grow; a frame's slot is its index modulo the capacity. The writer publishes frames with a
// release store of writeIndex_, the reader hands slots back with a release store of readIndex_.
class FrameRing {
public:
    // Owner thread, while neither the writer nor the reader runs.
    void Allocate(int channels, size_t capacityFrames) {
        frameBytes_ = size_t(channels) * sizeof(int16_t);
        capacity_ = capacityFrames;
        bytes_.assign(capacity_ * frameBytes_, 0);
        Reset();
    }
    void Reset() {
        writeIndex_.store(0, std::memory_order_relaxed);
        readIndex_.store(0, std::memory_order_relaxed);
    }
    size_t CapacityFrames() const { return capacity_; }

    // --- for the writer only ---
    size_t FreeFrames() const {
        return capacity_ - size_t(writeIndex_.load(std::memory_order_relaxed) -
                                  readIndex_.load(std::memory_order_acquire));
    }
    // `count` must not exceed FreeFrames().
    void Write(const int16_t* frames, size_t count) {
        const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
        Copy(reinterpret_cast<const uint8_t*>(frames), w, count, /*toRing=*/true, nullptr);
        writeIndex_.store(w + count, std::memory_order_release);
    }

    // --- for the reader only ---
    size_t AvailableFrames() const {
        return size_t(writeIndex_.load(std::memory_order_acquire) -
                      readIndex_.load(std::memory_order_relaxed));
    }
    // `count` must not exceed AvailableFrames(). `out` needs no particular alignment.
    void Read(uint8_t* out, size_t count) {
        const uint64_t r = readIndex_.load(std::memory_order_relaxed);
        Copy(nullptr, r, count, /*toRing=*/false, out);
        readIndex_.store(r + count, std::memory_order_release);
    }

private:
    // Copies `count` frames between a linear buffer and the ring starting at frame `index`,
    // in at most two pieces (before and after the wrap).
    void Copy(const uint8_t* in, uint64_t index, size_t count, bool toRing, uint8_t* out) {
        size_t slot = size_t(index % capacity_);
        size_t done = 0;
        while (done < count) {
            const size_t n = std::min(count - done, capacity_ - slot);
            uint8_t* ring = bytes_.data() + slot * frameBytes_;
            if (toRing)
                std::memcpy(ring, in + done * frameBytes_, n * frameBytes_);
            else
                std::memcpy(out + done * frameBytes_, ring, n * frameBytes_);
            done += n;
            slot = 0;
        }
    }

    std::vector<uint8_t> bytes_;
    size_t frameBytes_ = 0;
    size_t capacity_ = 0;  // frames
    std::atomic<uint64_t> writeIndex_{0};
    std::atomic<uint64_t> readIndex_{0};
};

constexpr size_t FillChunkFrames = 1024;  // frames decoded per sf_readf_short call

// The sample rates the device plays, in Hz. Below 1000 Hz an output buffer of at most
// MaxOutputBufferMs would hold fewer than 8 frames (one callback per frame or two). 384000 Hz is
// PulseAudio's PA_RATE_MAX, which PipeWire's pulse layer enforces too: SDL's default output on
// a Linux desktop cannot open anything faster, and no common recording format goes beyond it.
// Bounding the rate also bounds everything sized or timed by it (output buffer, ring, clock).
constexpr int MinRate = 1000;
constexpr int MaxRate = 384000;
constexpr int MaxOutputChannels = 8;  // more plays silently (SDL has no layout for them)

// The longest SDL output buffer, in ms. Closing the output waits for SDL's audio thread to finish
// the buffer it is in and then for two more buffers (SDL lets the hardware drain), so this bounds
// how long Close, Open and the destructor wait: about 3 x 10 ms.
constexpr int MaxOutputBufferMs = 10;

// The SDL buffer in frames: the largest power of two that lasts at most MaxOutputBufferMs, so a
// seek is heard at once, the callback keeps the position current and closing never waits long.
// `rate` is within [MinRate, MaxRate]: 8..2048 frames, 5..10 ms.
uint16_t OutputBufferFrames(int rate) {
    const int64_t limit = int64_t(rate) * MaxOutputBufferMs / 1000;
    int frames = 1;
    while (frames * 2 <= limit) frames *= 2;
    return uint16_t(frames);
}

// The ring's size in bytes never exceeds this, whatever the rate and channel count the file
// claims: the ring is allocated before a single frame is read.
constexpr size_t RingMaxBytes = size_t(1) << 20;

// The ring must hold several output buffers and fill chunks even at the largest frame size.
constexpr size_t MaxFrameBytes = MaxOutputChannels * sizeof(int16_t);
constexpr size_t MaxOutputFrames = size_t(MaxRate) * MaxOutputBufferMs / 1000;
static_assert(8 * MaxOutputFrames * MaxFrameBytes <= RingMaxBytes / 2 &&
              4 * FillChunkFrames * MaxFrameBytes <= RingMaxBytes / 2);

// About half a second of sound, at least a few output buffers and fill chunks, a power of two,
// and at most RingMaxBytes. `frameBytes` is at most MaxFrameBytes.
size_t RingCapacityFrames(int rate, uint16_t outputFrames, size_t frameBytes) {
    size_t limit = 1;  // the largest power of two that fits RingMaxBytes
    while (limit * 2 * frameBytes <= RingMaxBytes) limit *= 2;
    const size_t wanted = std::max<size_t>({size_t(rate) / 2, 8u * outputFrames, 4 * FillChunkFrames});
    size_t frames = 1;
    while (frames < wanted && frames < limit) frames *= 2;
    return frames;
}

// ms -> frame, exactly: ms * rate / 1000 rounded to the nearest integer, halves to even,
// clamped to [0, frames].
int64_t FrameForMs(int64_t ms, int rate, int64_t frames) {
    if (ms <= 0) return 0;
    const __int128 product = __int128(ms) * rate;
    __int128 q = product / 1000;
    const __int128 r = product % 1000;
    if (r > 500 || (r == 500 && (q & 1) != 0)) ++q;
    return q >= frames ? frames : int64_t(q);
}

// Open refuses a rate outside [MinRate, MaxRate] with this text.
constexpr const char* UnsupportedRateText = "Nicht unterstützte Abtastrate";

// Our own texts for what libsndfile reports on a failed open. libsndfile returns further,
// format-specific codes beyond its public ones; those have no text of ours.
const char* OpenErrorText(int sfError) {
    switch (sfError) {
        case SF_ERR_UNRECOGNISED_FORMAT:
            return "Unbekanntes Dateiformat";
        case SF_ERR_SYSTEM:
            return "Datei kann nicht geöffnet werden";
        case SF_ERR_MALFORMED_FILE:
            return "Die Datei ist beschädigt";
        case SF_ERR_UNSUPPORTED_ENCODING:
            return "Nicht unterstützte Kodierung der Audiodaten";
        default:
            return "Unbekannter Fehlercode";
    }
}

// One line per process, however many devices find no output.
void ReportNoAudioOutput(const char* why) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        std::fprintf(stderr, "monodar: no audio output (%s); playback is silent\n",
                     why && *why ? why : "unknown reason");
}

}  // namespace

struct PlaybackDevice::Impl {
    // ---- Owner thread only ----
    std::string fileName;
    SNDFILE* file = nullptr;  // read by the fill thread while it runs, by the owner otherwise
    // Or, for every format libsndfile is not used for: the decoder's reader (same rule as file),
    // and the opened recording it reads from.
    std::optional<InputFile> input;
    std::optional<Recording> recording;
    std::optional<decode::PlaybackReader> reader;
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    // The play position in frames while stopped; the frame the current play started at while
    // playing (the position is then start + handed).
    int64_t position = 0;
    enum class Mode { Stopped, Audio, Silent } mode = Mode::Stopped;
    Clock::time_point silentStart;  // when the current silent play started

    bool sdlAudioHeld = false;     // this device holds one reference on SDL's audio subsystem
    bool sdlAudioFailed = false;   // SDL's audio subsystem would not start; not tried again
    bool outputTried = false;      // the output was tried for the open file (lazily, on Play)
    SDL_AudioDeviceID output = 0;  // open from the first Play after Open until Close

    std::thread fillThread;
    std::mutex fillMutex;
    std::condition_variable fillWake;
    bool fillStop = false;  // guarded by fillMutex
    std::chrono::milliseconds fillPoll{5};

    // ---- Writer side: the owner before it starts the fill thread, then the fill thread ----
    std::vector<int16_t> decodeBuffer;
    int64_t framesToDecode = 0;

    // ---- Shared ----
    FrameRing ring;
    size_t frameBytes = 0;                // constant while the output is open
    std::atomic<int64_t> handed{0};       // frames given to the output since this play started
    std::atomic<bool> fillDone{false};    // the writer has written its last frame of this play
    std::atomic<bool> playing{false};     // cleared by the callback at the end
    std::atomic<int64_t> silentEndNs{0};  // silent play: steady-clock time of its end; 0 = not silent

    bool IsOpen() const { return file != nullptr || reader.has_value(); }
    void RequireOpen() const {
        if (!IsOpen()) throw std::runtime_error(NoDeviceOpenText);
    }

    int64_t CurrentFrame() const {
        switch (mode) {
            case Mode::Audio:
                return position + handed.load(std::memory_order_acquire);
            case Mode::Silent: {
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - silentStart);
                const __int128 advanced = __int128(ns.count()) * rate / 1000000000;
                return std::min<int64_t>(frames, position + int64_t(std::min<__int128>(advanced, frames)));
            }
            case Mode::Stopped:
                break;
        }
        return position;
    }

    // Ends any playback and keeps the position reached. Afterwards only the owner touches the
    // file and the ring: the paused output no longer calls back (SDL_PauseAudioDevice returns
    // with the callback lock taken and released) and the fill thread has been joined.
    void Halt() {
        if (output) SDL_PauseAudioDevice(output, 1);
        if (fillThread.joinable()) {
            {
                std::lock_guard lock(fillMutex);
                fillStop = true;
            }
            fillWake.notify_all();
            fillThread.join();
            fillStop = false;
        }
        position = CurrentFrame();
        mode = Mode::Stopped;
        handed.store(0, std::memory_order_relaxed);
        silentEndNs.store(0, std::memory_order_relaxed);
        playing.store(false, std::memory_order_release);
    }

    // Opens the SDL output for the open file, once per file; on failure play stays silent.
    void TryOpenOutput() {
        if (outputTried) return;
        outputTried = true;
        if (!sdlAudioHeld) {
            if (sdlAudioFailed) return;
            // Before any SDL initialisation: SDL must not take over SIGINT/SIGTERM.
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
                sdlAudioFailed = true;
                ReportNoAudioOutput(SDL_GetError());
                return;
            }
            sdlAudioHeld = true;
        }
        if (channels > MaxOutputChannels) {
            ReportNoAudioOutput("too many channels");
            return;
        }
        // Sized for this output only: a file that plays silently needs no ring.
        frameBytes = size_t(channels) * sizeof(int16_t);
        const uint16_t outputFrames = OutputBufferFrames(rate);
        ring.Allocate(channels, RingCapacityFrames(rate, outputFrames, frameBytes));
        decodeBuffer.assign(FillChunkFrames * size_t(channels), 0);
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_S16SYS;
        want.channels = Uint8(channels);
        want.samples = outputFrames;
        want.callback = &Impl::AudioCallback;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts to whatever the hardware takes, and the callback
        // always sees the file's own rate and channels.
        output = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (output == 0) {
            ReportNoAudioOutput(SDL_GetError());
            return;
        }
        // The ring holds at least 170 ms (8 channels at MaxRate): a look every 1/16 of it is
        // ample. Halt wakes the fill thread at once, so this never delays a stop.
        const auto ringMs = int64_t(ring.CapacityFrames()) * 1000 / rate;
        fillPoll = std::chrono::milliseconds(std::clamp<int64_t>(ringMs / 16, 1, 10));
    }

    enum class FillResult { Wrote, Full, End };

    // Writer side: decodes one chunk into the ring if it has room.
    FillResult FillOnce() {
        if (framesToDecode <= 0) return FillResult::End;
        const size_t want = size_t(std::min<int64_t>(int64_t(FillChunkFrames), framesToDecode));
        if (ring.FreeFrames() < want) return FillResult::Full;
        const int64_t got = reader ? reader->Read(decodeBuffer.data(), int64_t(want)).Frames
                                   : int64_t(sf_readf_short(file, decodeBuffer.data(), sf_count_t(want)));
        if (got <= 0) {  // the file ended early or could not be read: play what we have
            framesToDecode = 0;
            return FillResult::End;
        }
        ring.Write(decodeBuffer.data(), size_t(got));
        framesToDecode -= got;
        return FillResult::Wrote;
    }

    // The fill thread: keeps the ring topped up until the play's last frame or until Halt.
    void FillLoop() {
        for (;;) {
            std::unique_lock lock(fillMutex);
            if (fillStop) break;
            lock.unlock();
            const FillResult r = FillOnce();
            if (r == FillResult::End) break;
            if (r == FillResult::Full) {
                lock.lock();
                fillWake.wait_for(lock, fillPoll, [this] { return fillStop; });
            }
        }
        fillDone.store(true, std::memory_order_release);
    }

    // SDL's audio thread, with SDL's device lock held. Copies what the ring holds and fills the
    // rest with silence; never waits for the disk.
    static void SDLCALL AudioCallback(void* user, Uint8* stream, int len) {
        auto* d = static_cast<Impl*>(user);
        const size_t wanted = size_t(len) / d->frameBytes;
        const size_t n = std::min(wanted, d->ring.AvailableFrames());
        d->ring.Read(stream, n);
        std::memset(stream + n * d->frameBytes, 0, size_t(len) - n * d->frameBytes);
        if (n > 0) d->handed.fetch_add(int64_t(n), std::memory_order_release);
        // fillDone is set after the writer's last frame, so an empty ring after it is the end.
        if (d->fillDone.load(std::memory_order_acquire) && d->ring.AvailableFrames() == 0)
            d->playing.store(false, std::memory_order_release);
    }

    void StartPlay() {
        if (position >= frames) return;  // at the end: nothing to play, the position stays
        if (!output) {
            mode = Mode::Silent;
            silentStart = Clock::now();
            const int64_t remainingNs = int64_t(__int128(frames - position) * 1000000000 / rate);
            silentEndNs.store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(silentStart.time_since_epoch()).count() +
                    remainingNs,
                std::memory_order_relaxed);
            playing.store(true, std::memory_order_release);
            return;
        }
        // A failed seek is not raised, like every play error.
        if (reader) {
            if (reader->Seek(position).Status != decode::ReadStatus::Ok) return;
        } else if (sf_seek(file, position, SEEK_SET) < 0) {
            return;
        }
        ring.Reset();
        handed.store(0, std::memory_order_relaxed);
        fillDone.store(false, std::memory_order_relaxed);
        framesToDecode = frames - position;
        // Prefill part of the ring here, so the first callback already has sound.
        FillResult r = FillResult::Wrote;
        while (r == FillResult::Wrote && ring.FreeFrames() > ring.CapacityFrames() / 2) r = FillOnce();
        if (r == FillResult::End) {
            fillDone.store(true, std::memory_order_relaxed);
        } else {
            try {
                fillThread = std::thread([this] { FillLoop(); });
            } catch (const std::system_error&) {
                return;  // no thread to feed the output: stay stopped, raise nothing
            }
        }
        mode = Mode::Audio;
        playing.store(true, std::memory_order_release);
        // Unpausing takes SDL's device lock, which publishes everything above to the callback.
        SDL_PauseAudioDevice(output, 0);
    }

    // Owner thread: opens the decoder's reader of the opened recording's default audio stream.
    // Leaves nothing open when it throws.
    void OpenDecoded() {
        try {
            const size_t pick = recording->DefaultStream();
            const decode::StreamInfo& info = *recording->StreamInfoOf(pick);
            if (info.DurationFrames < 0) throw decode::DecodeError("unknown length");
            reader = recording->OpenPlayback(pick);
            if (reader->SampleRate() < MinRate || reader->SampleRate() > MaxRate) {
                ForgetRecording();
                throw std::runtime_error(UnsupportedRateText);
            }
            frames = info.DurationFrames;
            rate = reader->SampleRate();
            channels = 2;
            position = 0;
        } catch (const decode::DecodeError&) {
            ForgetRecording();
            throw std::runtime_error(OpenErrorText(SF_ERR_UNRECOGNISED_FORMAT));
        }
    }

    // The reader before the recording it reads from, and the recording before its file.
    void ForgetRecording() {
        reader.reset();
        recording.reset();
        input.reset();
    }

    void CloseFile() {
        if (!IsOpen()) return;
        Halt();
        if (output) {
            SDL_CloseAudioDevice(output);  // joins SDL's audio thread
            output = 0;
        }
        outputTried = false;
        if (file) sf_close(file);
        file = nullptr;
        ForgetRecording();
        frames = 0;
        rate = 0;
        channels = 0;
        position = 0;
    }
};

PlaybackDevice::PlaybackDevice() : impl_(std::make_unique<Impl>()) {}

PlaybackDevice::~PlaybackDevice() {
    impl_->CloseFile();
    if (impl_->sdlAudioHeld) SDL_QuitSubSystem(SDL_INIT_AUDIO);  // reference counted by SDL
}

void PlaybackDevice::SetFileName(const std::string& path) {
    impl_->fileName = path;
}

const std::string& PlaybackDevice::FileName() const {
    return impl_->fileName;
}

bool PlaybackDevice::IsOpen() const {
    return impl_->IsOpen();
}

void PlaybackDevice::Close() {
    impl_->CloseFile();
}

void PlaybackDevice::Open() {
    Impl& d = *impl_;
    d.CloseFile();
    // The path is looked up once (InputFile: without blocking, regular files only): everything
    // after works on this descriptor, so the file cannot be swapped for another between the check
    // and the read. libsndfile's by-name open would also refuse paths of 1024 bytes and more. A
    // header that names another format or layout than 16-bit PCM WAV goes to the decoder, which
    // plays it as 16-bit stereo at the stream's own rate.
    try {
        d.input.emplace(InputFile::Open(d.fileName));
        d.recording.emplace(OpenRecording(*d.input));
    } catch (const decode::DecodeError&) {
        d.ForgetRecording();
        throw std::runtime_error(OpenErrorText(SF_ERR_UNRECOGNISED_FORMAT));
    } catch (const std::exception&) {
        d.ForgetRecording();
        throw std::runtime_error(OpenErrorText(SF_ERR_SYSTEM));
    }
    if (d.recording->Decoded()) {
        d.OpenDecoded();
        return;
    }
    // libsndfile reads the raw words' file through a descriptor of its own, blocking reads.
    const int fd = dup(d.input->Fd());
    d.ForgetRecording();
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error(OpenErrorText(SF_ERR_SYSTEM));
    }
    SF_INFO info{};
    // From here libsndfile owns the descriptor and closes it, also when the open fails.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, 1);
    if (!file) throw std::runtime_error(OpenErrorText(sf_error(nullptr)));
    if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0) {
        sf_close(file);
        throw std::runtime_error(OpenErrorText(SF_ERR_MALFORMED_FILE));
    }
    if (info.samplerate < MinRate || info.samplerate > MaxRate) {
        sf_close(file);
        throw std::runtime_error(UnsupportedRateText);
    }
    d.file = file;
    d.frames = info.frames;
    d.rate = info.samplerate;
    d.channels = info.channels;
    d.position = 0;
}

void PlaybackDevice::SetTimeFormatMs() {}

int64_t PlaybackDevice::Length() {
    impl_->RequireOpen();
    return LengthMsFromFrames(impl_->frames, impl_->rate);
}

void PlaybackDevice::Seek(int64_t ms) {
    Impl& d = *impl_;
    d.RequireOpen();
    d.Halt();
    d.position = FrameForMs(ms, d.rate, d.frames);
}

void PlaybackDevice::Play() {
    Impl& d = *impl_;
    d.RequireOpen();
    d.Halt();  // a play while playing restarts from the exact position reached
    d.TryOpenOutput();
    d.StartPlay();
}

void PlaybackDevice::Stop() {
    impl_->RequireOpen();
    impl_->Halt();
}

int64_t PlaybackDevice::PositionMs() {
    impl_->RequireOpen();
    return LengthMsFromFrames(impl_->CurrentFrame(), impl_->rate);
}

bool PlaybackDevice::IsPlaying() const {
    const Impl& d = *impl_;
    if (!d.playing.load(std::memory_order_acquire)) return false;
    const int64_t silentEnd = d.silentEndNs.load(std::memory_order_relaxed);
    if (silentEnd == 0) return true;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return now < silentEnd;
}

}  // namespace monodar
