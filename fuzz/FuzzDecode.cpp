// Fuzzes the decoder on arbitrary bytes taken as a recording: probe, stream list, a pass of reads
// as the analysis makes them (ascending, then once more from the front) and a little playing.
// Every call must end in a result or one of the decoder's own statuses with a message, within
// the stated bounds, never hang or crash. The module's source is linked in (no dlopen).

#include "decode/DecodeApi.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" const MonodarDecodeApi* MonodarDecodeGetApi(uint32_t abiVersion);

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

void CheckStatus(int32_t status, int64_t delivered, int64_t count, const char* message) {
    if (status < MonodarDecodeOk || status > MonodarDecodeError) Fail("status out of range");
    if (delivered < 0 || delivered > count) Fail("delivered out of range");
    if ((status == MonodarDecodeOk) != (delivered == count)) Fail("Ok exactly when everything came");
    if ((status == MonodarDecodeDamaged || status == MonodarDecodeError) && !message[0]) Fail("no message");
}

// A pass of `points` reads of `count` frames over the first `span` frames.
void Pass(const MonodarDecodeApi* api, MonodarDecodeSource* source, int32_t stream, int64_t span, int points,
          int64_t count) {
    std::vector<double> left(static_cast<size_t>(count)), right(static_cast<size_t>(count));
    std::array<char, 512> message{};
    for (int i = 0; i < points; ++i) {
        const int64_t start = points > 1 ? i * span / (points - 1) : 0;
        int64_t delivered = -1;
        message[0] = '\0';
        const int32_t status = api->ReadFrames(source, stream, start, count, left.data(), right.data(),
                                               &delivered, message.data(), message.size());
        CheckStatus(status, delivered, count, message.data());
        if (status == MonodarDecodeError) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An anonymous in-memory file, read through its descriptor like a file on disk.
    static const int fd = memfd_create("monodar-fuzz-decode", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    static const MonodarDecodeApi* api = MonodarDecodeGetApi(MONODAR_DECODE_ABI_VERSION);
    if (!api) Fail("no table");

    std::array<char, 512> message{};
    MonodarDecodeSource* source = api->Open(fd, message.data(), message.size());
    if (!source) {
        if (!message[0]) Fail("refused without a message");
        return 0;
    }
    const int32_t streams = api->StreamCount(source);
    if (streams < 1) Fail("opened without an audio stream");
    for (int32_t s = 0; s < streams && s < 4; ++s) {
        MonodarDecodeStream info{};
        if (!api->GetStream(source, s, &info)) Fail("listed stream missing");
        if (info.AudioIndex != s) Fail("AudioIndex");
        if (info.Channels > 0 && (info.LeftChannel < 0 || info.LeftChannel >= info.Channels ||
                                  info.RightChannel < 0 || info.RightChannel >= info.Channels))
            Fail("channel pair outside the channels");
        if (info.Mono && info.LeftChannel != info.RightChannel) Fail("mono with two sides");
        // A bounded span: fuzzed headers claim any length, and seeking far is what they test.
        const int64_t rate = info.SampleRate > 0 ? info.SampleRate : 48000;
        const int64_t span =
            info.DurationFrames > 0 ? std::min<int64_t>(info.DurationFrames, 30 * rate) : rate;
        Pass(api, source, s, span, 24, 50);
        Pass(api, source, s, span, 4, 2000);
    }
    MonodarDecodeStream none{};
    if (api->GetStream(source, streams, &none)) Fail("a stream past the list");
    api->Close(source);

    MonodarDecodePlayback* player = api->OpenPlayback(fd, 0, message.data(), message.size());
    if (!player) {
        if (!message[0]) Fail("player refused without a message");
        return 0;
    }
    std::vector<int16_t> pcm(2 * 4096);
    for (const int64_t frame : {int64_t(0), int64_t(size % 100000)}) {
        const int32_t seek = api->PlaybackSeek(player, frame, message.data(), message.size());
        if (seek == MonodarDecodeError) break;
        int64_t delivered = -1;
        message[0] = '\0';
        const int32_t status =
            api->PlaybackRead(player, pcm.data(), 4096, &delivered, message.data(), message.size());
        if (status == MonodarDecodeDamaged) Fail("the player reports damage instead of skipping it");
        CheckStatus(status, delivered, 4096, message.data());
    }
    api->ClosePlayback(player);
    return 0;
}
