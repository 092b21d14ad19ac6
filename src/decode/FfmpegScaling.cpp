// Decoded samples to the doubles that ReadFrames delivers (ConvertPair in FfmpegInternal.h).

#include "decode/FfmpegInternal.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace monodar::decode::ffmpeg {
namespace {

// Decoded samples to doubles on the 16-bit scale: an int16 sample v gives v, a 24-bit one v/256,
// a float f gives f * 32768.
template <typename T>
double Scaled(T v);
template <>
double Scaled(uint8_t v) {
    return (double(v) - 128.0) * 256.0;
}
template <>
double Scaled(int16_t v) {
    return double(v);
}
template <>
double Scaled(int32_t v) {
    return double(v) / 65536.0;
}
template <>
double Scaled(int64_t v) {
    return double(v) / 281474976710656.0;  // 2^48
}
template <>
double Scaled(float v) {
    return double(v) * 32768.0;
}
template <>
double Scaled(double v) {
    return v * 32768.0;
}

template <typename T>
void CopyPair(const AVFrame* f, bool planar, int channels, int l, int r, int64_t offset, int64_t n,
              double* left, double* right) {
    if (planar) {
        const T* pl = reinterpret_cast<const T*>(f->extended_data[l]) + offset;
        const T* pr = reinterpret_cast<const T*>(f->extended_data[r]) + offset;
        for (int64_t i = 0; i < n; ++i) {
            left[i] = Scaled<T>(pl[i]);
            right[i] = Scaled<T>(pr[i]);
        }
    } else {
        const T* p = reinterpret_cast<const T*>(f->extended_data[0]) + offset * channels;
        for (int64_t i = 0; i < n; ++i, p += channels) {
            left[i] = Scaled<T>(p[l]);
            right[i] = Scaled<T>(p[r]);
        }
    }
}

}  // namespace

bool ConvertPair(const AVFrame* f, int64_t offset, int64_t n, double* left, double* right) {
    int32_t l = 0, r = 0;
    PickPair(f->ch_layout, l, r);
    const int channels = f->ch_layout.nb_channels;
    const auto fmt = AVSampleFormat(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            CopyPair<uint8_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_S16:
            CopyPair<int16_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_S32:
            CopyPair<int32_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_S64:
            CopyPair<int64_t>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_FLT:
            CopyPair<float>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        case AV_SAMPLE_FMT_DBL:
            CopyPair<double>(f, planar, channels, l, r, offset, n, left, right);
            return true;
        default:
            return false;
    }
}

}  // namespace monodar::decode::ffmpeg
