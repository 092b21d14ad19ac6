// The module's entry point and its C table (DecodeApi.h), with what every entry shares: the
// caller's error buffer and FFmpeg's words for an error.

#include "decode/FfmpegInternal.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace monodar::decode::ffmpeg {

void PutMessage(char* error, size_t errorSize, const std::string& text) {
    if (!error || errorSize == 0) return;
    const size_t n = std::min(text.size(), errorSize - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "error %d", code);
    return text;
}

std::string StreamText(int32_t audioIndex) {
    return "audio stream " + std::to_string(audioIndex);
}

const char* LibraryVersions() {
    static const std::string text = [] {
        auto v = [](unsigned x) {
            return std::to_string(x >> 16) + "." + std::to_string((x >> 8) & 0xff) + "." +
                   std::to_string(x & 0xff);
        };
        return std::string("FFmpeg ") + av_version_info() + " (libavformat " + v(avformat_version()) +
               ", libavcodec " + v(avcodec_version()) + ", libswresample " + v(swresample_version()) +
               ", libavutil " + v(avutil_version()) + ")";
    }();
    return text.c_str();
}

namespace {

const MonodarDecodeApi Api = {
    MONODAR_DECODE_ABI_VERSION,
    uint32_t(sizeof(MonodarDecodeApi)),
    &LibraryVersions,
    &Open,
    &Close,
    &StreamCount,
    &GetStream,
    &ReadFrames,
    &OpenPlayback,
    &ClosePlayback,
    &PlaybackSampleRate,
    &PlaybackSeek,
    &PlaybackRead,
    &WriteMonoFlac,
    &KeepFrames,
    &FramesKept,
};

}  // namespace
}  // namespace monodar::decode::ffmpeg

extern "C" __attribute__((visibility("default"))) const MonodarDecodeApi* MonodarDecodeGetApi(
    uint32_t abiVersion) {
    if (abiVersion != MONODAR_DECODE_ABI_VERSION) return nullptr;
    // FFmpeg would print to stderr about every damaged frame; problems come back as statuses.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    return &monodar::decode::ffmpeg::Api;
}
