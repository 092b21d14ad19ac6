#include "decode/Decoder.h"

#include "decode/DecodeApi.h"
#include "decode/SpanCache.h"

#include <dlfcn.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#ifndef MONODAR_DECODE_INSTALLED_RELDIR
#define MONODAR_DECODE_INSTALLED_RELDIR "../lib/monodar"
#endif

namespace monodar::decode {
namespace fs = std::filesystem;
namespace {

constexpr size_t MessageBytes = 1024;

std::mutex& PathMutex() {
    static std::mutex m;
    return m;
}
std::string& ChosenPath() {
    static std::string path;
    return path;
}

// Beside the build tree's bin/ (build/lib) first, then where `cmake --install` puts it.
std::vector<fs::path> ModuleCandidates() {
    {
        std::lock_guard<std::mutex> lock(PathMutex());
        if (!ChosenPath().empty()) return {ChosenPath()};
    }
    std::error_code ec;
    const fs::path exeDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return {};
    return {exeDir / ".." / "lib" / MONODAR_DECODE_MODULE_FILE,
            exeDir / MONODAR_DECODE_INSTALLED_RELDIR / MONODAR_DECODE_MODULE_FILE};
}

struct Loaded {
    const MonodarDecodeApi* Api = nullptr;
    std::string Error;  // why Api is null
};

Loaded LoadModule() {
    Loaded result;
    std::string tried;
    // The handle stays open until the process ends: FFmpeg is not made to be unloaded.
    void* handle = nullptr;
    for (const fs::path& candidate : ModuleCandidates()) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) {
            tried += "; " + candidate.lexically_normal().string() + " does not exist";
            continue;
        }
        handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
        const char* why = dlerror();
        tried += "; " + std::string(why ? why : candidate.string());
    }
    if (!handle) {
        result.Error = std::string("cannot load the decoder ") + MONODAR_DECODE_MODULE_FILE +
                       " (it needs FFmpeg 5.1: libavformat59, libavcodec59, libswresample4, libavutil57)" +
                       tried;
        return result;
    }
    const auto getApi = reinterpret_cast<MonodarDecodeGetApiFn>(dlsym(handle, MONODAR_DECODE_ENTRY_SYMBOL));
    if (!getApi) {
        result.Error = std::string("the decoder ") + MONODAR_DECODE_MODULE_FILE + " lacks " +
                       MONODAR_DECODE_ENTRY_SYMBOL;
        return result;
    }
    const MonodarDecodeApi* api = getApi(MONODAR_DECODE_ABI_VERSION);
    if (!api || api->StructSize < sizeof(MonodarDecodeApi)) {
        result.Error = std::string("the decoder ") + MONODAR_DECODE_MODULE_FILE +
                       " belongs to another version of Monodar";
        return result;
    }
    result.Api = api;
    return result;
}

// The module's table, loaded on the first call from any thread; throws DecodeError when it
// cannot be loaded (then and on every later call).
const MonodarDecodeApi& Api() {
    static const Loaded loaded = LoadModule();
    if (!loaded.Api) throw DecodeError(loaded.Error);
    return *loaded.Api;
}

ReadResult ToResult(int32_t status, int64_t frames, const char* message) {
    ReadResult r;
    r.Frames = frames;
    switch (status) {
        case MonodarDecodeOk:
            r.Status = ReadStatus::Ok;
            break;
        case MonodarDecodePastEnd:
            r.Status = ReadStatus::PastEnd;
            break;
        case MonodarDecodeDamaged:
            r.Status = ReadStatus::Damaged;
            break;
        default:
            r.Status = ReadStatus::Error;
            break;
    }
    if (r.Status == ReadStatus::Damaged || r.Status == ReadStatus::Error) r.Message = message;
    return r;
}

// Stretches of the pass over a FLAC or MP2 stream decoded whole (Decoder::SetPassThreads), when
// chosen. A thread and its source (a probe of the file) cost more than they give on a short
// stream, and on one core the stretches would only take turns.
int ChosenPassThreads(const StreamInfo& info) {
    if (info.SampleRate <= 0 ||
        info.DurationFrames < int64_t(Decoder::PassThreadsFromSeconds) * info.SampleRate)
        return 1;
    return CoresToRunOn() >= 2 ? 2 : 1;
}

// Streams whose frames after a seek are those of decoding in order from the start, so that
// stretches decoded at once by decoders of their own join bit for bit: FLAC, lossless and of a
// counted length, and MP2 raw or in MPEG-TS, which the module decodes with FFmpeg's float
// decoder (StreamReader::Open): after the frame of preroll a seek gives what decoding in order
// gives. An MP2 stream's length is estimated: its last stretch reads on to the decoder's end.
bool PassesInStretches(const StreamInfo& info) {
    if (info.Format == "flac") return info.DurationExact && info.BitsPerSample > 0;
    return info.Codec == "mp2" && (info.Format == "mp3" || info.Format == "mpegts");
}

// A source of its own on the caller's file, for one stretch of a pass on another thread: opened
// by its first read (the probe runs on that thread too), closed with the object.
class StretchSource {
public:
    StretchSource(const MonodarDecodeApi* api, int fd, const StreamInfo& info)
        : api_(api), fd_(fd), info_(info) {}
    StretchSource(const StretchSource&) = delete;
    StretchSource& operator=(const StretchSource&) = delete;
    ~StretchSource() {
        if (source_) api_->Close(source_);
    }

    ReadResult Read(int64_t start, int64_t n, double* l, double* r) {
        std::array<char, MessageBytes> message{};
        if (!source_ && !failed_) {
            source_ = api_->Open(fd_, message.data(), message.size());
            MonodarDecodeStream s{};
            // The same stream as the caller's, or no stretch from it.
            failed_ = !source_ || !api_->GetStream(source_, info_.AudioIndex, &s) ||
                      s.DurationFrames != info_.DurationFrames || s.SampleRate != info_.SampleRate ||
                      s.Channels != info_.Channels || std::string(s.Codec) != info_.Codec;
            if (source_) api_->KeepFrames(source_, 0);  // read once, in order
        }
        if (failed_) return ToResult(MonodarDecodeError, 0, "no second reader of the file");
        int64_t delivered = 0;
        const int32_t status = api_->ReadFrames(source_, info_.AudioIndex, start, n, l, r, &delivered,
                                                message.data(), message.size());
        return ToResult(status, delivered, message.data());
    }

private:
    const MonodarDecodeApi* api_;
    int fd_;
    const StreamInfo& info_;
    MonodarDecodeSource* source_ = nullptr;
    bool failed_ = false;
};

}  // namespace

// ReadAhead's thread: a second decoder of the file reading the later half of the reads into
// what it keeps. The thread writes only Other (before it ends); the reading thread joins it
// before it looks at Other, and hands Other on under Lock (OpenAnother may run on another
// thread).
struct Decoder::Ahead {
    int Stream = 0;
    int64_t From = 0;  // the first frame of the later half's reads
    std::vector<std::pair<int64_t, int64_t>> Reads;
    std::atomic<bool> Stop{false};  // the decoder goes before the reads were taken
    std::thread Thread;
    std::optional<Decoder> Other;
    std::mutex Lock;
    bool Taken = false;  // the reading thread joined and copied (under Lock)

    ~Ahead() {
        Stop.store(true, std::memory_order_relaxed);
        if (Thread.joinable()) Thread.join();
    }
};

void SetDecodeModulePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(PathMutex());
    ChosenPath() = path;
}

std::string Decoder::LibraryVersions() {
    return Api().LibraryVersions();
}

FlacWritten WriteMonoFlac(int fd, int audioIndex, int side, int outFd) {
    const MonodarDecodeApi& api = Api();
    std::array<char, MessageBytes> message{};
    int32_t bits = 0;
    int64_t frames = 0;
    if (api.WriteMonoFlac(fd, audioIndex, side, outFd, &bits, &frames, message.data(), message.size()) !=
        MonodarDecodeOk)
        throw DecodeError(message.data());
    return {bits, frames};
}

Decoder Decoder::Open(int fd) {
    const MonodarDecodeApi& api = Api();
    std::array<char, MessageBytes> message{};
    MonodarDecodeSource* source = api.Open(fd, message.data(), message.size());
    if (!source) throw DecodeError(message.data());
    return Decoder(&api, source, fd);
}

Decoder::Decoder(const MonodarDecodeApi* api, MonodarDecodeSource* source, int fd)
    : api_(api), source_(source), fd_(fd) {
    const int32_t count = api_->StreamCount(source_);
    for (int32_t i = 0; i < count; ++i) {
        MonodarDecodeStream s{};
        if (!api_->GetStream(source_, i, &s)) continue;
        StreamInfo info;
        info.AudioIndex = s.AudioIndex;
        info.ContainerIndex = s.ContainerIndex;
        info.Format = s.Format;
        info.Codec = s.Codec;
        info.Language = s.Language;
        info.SampleFormat = s.SampleFormat;
        info.SampleRate = s.SampleRate;
        info.Channels = s.Channels;
        info.LeftChannel = s.LeftChannel;
        info.RightChannel = s.RightChannel;
        info.Mono = s.Mono != 0;
        info.IsDefault = s.IsDefault != 0;
        info.BitsPerSample = s.BitsPerSample;
        info.CodecFrameSize = s.CodecFrameSize;
        info.DurationFrames = s.DurationFrames;
        info.DurationExact = s.DurationExact != 0;
        info.Seekable = s.Seekable != 0;
        streams_.push_back(std::move(info));
    }
    kept_.resize(streams_.size());
}

Decoder::Decoder(Decoder&& other) noexcept
    : api_(other.api_),
      source_(std::exchange(other.source_, nullptr)),
      fd_(other.fd_),
      streams_(std::move(other.streams_)),
      keep_(other.keep_),
      codecFrames_(other.codecFrames_),
      allWhole_(other.allWhole_),
      passThreads_(other.passThreads_),
      kept_(std::move(other.kept_)),
      ahead_(std::move(other.ahead_)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        if (source_) api_->Close(source_);
        api_ = other.api_;
        source_ = std::exchange(other.source_, nullptr);
        fd_ = other.fd_;
        streams_ = std::move(other.streams_);
        keep_ = other.keep_;
        codecFrames_ = other.codecFrames_;
        allWhole_ = other.allWhole_;
        passThreads_ = other.passThreads_;
        kept_ = std::move(other.kept_);
        ahead_ = std::move(other.ahead_);
    }
    return *this;
}

Decoder::~Decoder() {
    ahead_.reset();  // its thread joined before the source goes
    if (source_) api_->Close(source_);
}

ReadResult Decoder::ReadFrames(int audioIndex, int64_t startFrame, int64_t count, double* left,
                               double* right) {
    if (!source_) return ToResult(MonodarDecodeError, 0, "the decoder was moved from");
    const auto fill = [&](int64_t start, int64_t n, double* l, double* r) {
        std::array<char, MessageBytes> message{};
        int64_t delivered = 0;
        const int32_t status =
            api_->ReadFrames(source_, audioIndex, start, n, l, r, &delivered, message.data(), message.size());
        return ToResult(status, delivered, message.data());
    };
    if (!keep_ || audioIndex < 0 || size_t(audioIndex) >= streams_.size())
        return fill(startFrame, count, left, right);
    if (ahead_ && !ahead_->Taken && audioIndex == ahead_->Stream && startFrame >= ahead_->From)
        TakeAhead(audioIndex);
    std::unique_ptr<SpanCache>& kept = kept_[size_t(audioIndex)];
    if (!kept) {
        const StreamInfo& info = streams_[size_t(audioIndex)];
        kept = std::make_unique<SpanCache>(info, SpanCache::DefaultLimits(info));
        // A stream decoded whole by its first read is served from that: the module keeping its
        // codec frames too would only cost their memory (a short file's run is mostly that).
        const bool whole = codecFrames_ && kept->TriesWhole();
        if (whole) api_->KeepFrames(source_, 0);
        // FLAC and MP2 are passed in stretches at once when long enough.
        const int threads = passThreads_ >= 0 ? passThreads_ : ChosenPassThreads(info);
        if (threads > 1 && kept->TriesWhole() && PassesInStretches(info) && startFrame >= 0 && count > 0 &&
            left && right) {
            std::vector<std::unique_ptr<StretchSource>> others;
            std::vector<SpanCache::Fill> parts;
            for (int i = 1; i < threads; ++i) {
                others.push_back(std::make_unique<StretchSource>(api_, fd_, info));
                parts.push_back([s = others.back().get()](int64_t start, int64_t n, double* l, double* r) {
                    return s->Read(start, n, l, r);
                });
            }
            kept->TryWholeInParts(fill, parts);
        }
        ReadResult r = kept->Read(startFrame, count, left, right, fill);
        if (whole) {
            allWhole_ = allWhole_ && kept->HoldsWhole();
            if (!allWhole_) api_->KeepFrames(source_, 1);
        }
        return r;
    }
    return kept->Read(startFrame, count, left, right, fill);
}

void Decoder::ReadAhead(int audioIndex, const std::vector<std::pair<int64_t, int64_t>>& reads) {
    if (ahead_ || !source_ || !keep_ || audioIndex < 0 || size_t(audioIndex) >= streams_.size()) return;
    const StreamInfo& info = streams_[size_t(audioIndex)];
    const int threads = passThreads_ >= 0 ? passThreads_ : ChosenPassThreads(info);
    // FLAC read exactly to the frame after any seek, and too long to be decoded whole: there the
    // reads are spans of their own. Too few reads do not pay for the thread and the probe.
    const SpanCache::Limits limits = SpanCache::DefaultLimits(info);
    if (threads < 2 || info.Format != "flac" || !PassesInStretches(info) || !info.Seekable ||
        info.DurationFrames <= limits.WholeFrames || limits.HeldFrames <= 0 ||
        reads.size() < 2 * size_t(ReadAheadFromReads))
        return;
    auto ahead = std::make_unique<Ahead>();
    ahead->Stream = audioIndex;
    // The later half by position, whatever the order: those at or after the median's frame.
    std::vector<int64_t> starts;
    for (const auto& [start, count] : reads) starts.push_back(start);
    std::nth_element(starts.begin(), starts.begin() + ptrdiff_t(starts.size() / 2), starts.end());
    ahead->From = starts[starts.size() / 2];
    for (const auto& r : reads)
        if (r.first >= ahead->From && r.second > 0) ahead->Reads.push_back(r);
    Ahead* a = ahead.get();
    const int fd = fd_;
    const bool codecFrames = codecFrames_;
    const int64_t frames = info.DurationFrames;
    const int rate = info.SampleRate, channels = info.Channels;
    const std::string codec = info.Codec;
    try {
        ahead->Thread = std::thread([a, fd, codecFrames, frames, rate, channels, codec] {
            try {
                Decoder other = Open(fd);
                if (!codecFrames) other.KeepCodecFrames(false);
                // The same stream, or nothing read ahead.
                if (size_t(a->Stream) >= other.streams_.size()) return;
                const StreamInfo& o = other.streams_[size_t(a->Stream)];
                if (o.DurationFrames != frames || o.SampleRate != rate || o.Channels != channels ||
                    o.Codec != codec)
                    return;
                std::vector<double> l(1), r(1);
                // Its last frame where the stream says it ends: a FLAC file with something joined
                // on (whose frame numbers a seek by bytes finds too) is read by one decoder alone.
                const ReadResult last = other.ReadFrames(a->Stream, frames - 1, 1, l.data(), r.data());
                if (last.Status != ReadStatus::Ok || last.Frames != 1) return;
                for (const auto& [start, count] : a->Reads) {
                    if (a->Stop.load(std::memory_order_relaxed)) return;
                    l.resize(size_t(count));
                    r.resize(size_t(count));
                    other.ReadFrames(a->Stream, start, count, l.data(), r.data());
                }
                a->Other.emplace(std::move(other));
            } catch (...) {
                // Nothing read ahead (no second source, out of memory): the reads come as they come.
            }
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had
    }
    ahead_ = std::move(ahead);
}

void Decoder::TakeAhead(int audioIndex) {
    if (ahead_->Thread.joinable()) ahead_->Thread.join();
    std::lock_guard<std::mutex> lock(ahead_->Lock);
    ahead_->Taken = true;
    if (!ahead_->Other) return;
    const std::unique_ptr<SpanCache>& theirs = ahead_->Other->kept_[size_t(audioIndex)];
    if (!theirs) return;
    std::unique_ptr<SpanCache>& kept = kept_[size_t(audioIndex)];
    if (!kept) {
        const StreamInfo& info = streams_[size_t(audioIndex)];
        kept = std::make_unique<SpanCache>(info, SpanCache::DefaultLimits(info));
    }
    kept->CopySpansOf(*theirs);
}

int64_t Decoder::FramesHeld(int audioIndex) const {
    if (audioIndex < 0 || size_t(audioIndex) >= kept_.size() || !kept_[size_t(audioIndex)]) return 0;
    return kept_[size_t(audioIndex)]->FramesHeld();
}

bool Decoder::TookReadAhead() const {
    if (!ahead_) return false;
    std::lock_guard<std::mutex> lock(ahead_->Lock);
    return ahead_->Taken;
}

void Decoder::KeepCodecFrames(bool on) {
    codecFrames_ = on;
    if (source_) api_->KeepFrames(source_, on ? 1 : 0);
}

int Decoder::PassStretches(int audioIndex) const {
    if (audioIndex < 0 || size_t(audioIndex) >= kept_.size() || !kept_[size_t(audioIndex)]) return 0;
    return kept_[size_t(audioIndex)]->PassStretches();
}

int64_t Decoder::CodecFramesKept(int audioIndex) const {
    return source_ ? api_->FramesKept(source_, audioIndex) : 0;
}

void Decoder::KeepDecoded(bool on) {
    if (!on) ahead_.reset();
    keep_ = on;
    KeepCodecFrames(on);
    if (!on)
        for (auto& k : kept_) k.reset();
}

Decoder Decoder::OpenAnother() const {
    if (!source_) throw DecodeError("the decoder was moved from");
    if (ahead_) {
        std::unique_lock<std::mutex> lock(ahead_->Lock);
        if (ahead_->Taken && ahead_->Other) {
            Decoder other = std::move(*ahead_->Other);
            ahead_->Other.reset();
            lock.unlock();
            if (!keep_)
                other.KeepDecoded(false);
            else if (!codecFrames_)
                other.KeepCodecFrames(false);
            return other;
        }
    }
    Decoder other = Open(fd_);
    if (!keep_)
        other.KeepDecoded(false);
    else if (!codecFrames_)
        other.KeepCodecFrames(false);
    return other;
}

PlaybackReader Decoder::OpenPlayback(int audioIndex) const {
    if (!source_) throw DecodeError("the decoder was moved from");
    std::array<char, MessageBytes> message{};
    MonodarDecodePlayback* playback = api_->OpenPlayback(fd_, audioIndex, message.data(), message.size());
    if (!playback) throw DecodeError(message.data());
    return PlaybackReader(api_, playback);
}

PlaybackReader::PlaybackReader(const MonodarDecodeApi* api, MonodarDecodePlayback* playback)
    : api_(api), playback_(playback) {}

PlaybackReader::PlaybackReader(PlaybackReader&& other) noexcept
    : api_(other.api_), playback_(std::exchange(other.playback_, nullptr)) {}

PlaybackReader& PlaybackReader::operator=(PlaybackReader&& other) noexcept {
    if (this != &other) {
        if (playback_) api_->ClosePlayback(playback_);
        api_ = other.api_;
        playback_ = std::exchange(other.playback_, nullptr);
    }
    return *this;
}

PlaybackReader::~PlaybackReader() {
    if (playback_) api_->ClosePlayback(playback_);
}

int PlaybackReader::SampleRate() const {
    return playback_ ? api_->PlaybackSampleRate(playback_) : 0;
}

ReadResult PlaybackReader::Seek(int64_t frame) {
    if (!playback_) return ToResult(MonodarDecodeError, 0, "the reader was moved from");
    std::array<char, MessageBytes> message{};
    const int32_t status = api_->PlaybackSeek(playback_, frame, message.data(), message.size());
    return ToResult(status, 0, message.data());
}

ReadResult PlaybackReader::Read(int16_t* interleaved, int64_t frames) {
    if (!playback_) return ToResult(MonodarDecodeError, 0, "the reader was moved from");
    std::array<char, MessageBytes> message{};
    int64_t delivered = 0;
    const int32_t status =
        api_->PlaybackRead(playback_, interleaved, frames, &delivered, message.data(), message.size());
    return ToResult(status, delivered, message.data());
}

}  // namespace monodar::decode
