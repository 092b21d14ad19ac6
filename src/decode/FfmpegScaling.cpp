// Decoded samples to the doubles that ReadFrames delivers (ConvertPair in FfmpegInternal.h).

#include "decode/FfmpegInternal.h"

#include <type_traits>

extern "C" {
#include <libavutil/samplefmt.h>
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
// One channel of planar 16-bit or 32-bit samples to doubles, eight (four) at a time: at -O2 the plain loop
// stays scalar, and every decoded frame passes here (a sixteenth of a two-hour FLAC file's run). The same
// values: an int16 and an int32 are doubles exactly, and a division by 65536 is the multiplication by its
// inverse, a power of two.
[[gnu::target("avx2")]] void WidenS16Avx2(const int16_t* from, double* to, int64_t n) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i wide =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
        _mm256_storeu_pd(to + k, _mm256_cvtepi32_pd(_mm256_castsi256_si128(wide)));
        _mm256_storeu_pd(to + k + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(wide, 1)));
    }
    _mm256_zeroupper();
    for (; k < n; ++k) to[k] = double(from[k]);
}
[[gnu::target("avx2")]] void WidenS32Avx2(const int32_t* from, double* to, int64_t n) {
    const __m256d scale = _mm256_set1_pd(1.0 / 65536.0);
    int64_t k = 0;
    for (; k + 4 <= n; k += 4)
        _mm256_storeu_pd(
            to + k,
            _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k))),
                          scale));
    _mm256_zeroupper();
    for (; k < n; ++k) to[k] = double(from[k]) / 65536.0;
}
// Interleaved stereo (channels 0 and 1, in that order) to the two channels' doubles, four frames
// at a time: the samples of each frame apart (left in the lower lane, right in the upper), each
// lane widened.
[[gnu::target("avx2")]] void SplitS16Avx2(const int16_t* from, double* left, double* right, int64_t n) {
    const __m256i apart = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256i wide =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * k)));
        const __m256i split = _mm256_permutevar8x32_epi32(wide, apart);
        _mm256_storeu_pd(left + k, _mm256_cvtepi32_pd(_mm256_castsi256_si128(split)));
        _mm256_storeu_pd(right + k, _mm256_cvtepi32_pd(_mm256_extracti128_si256(split, 1)));
    }
    _mm256_zeroupper();
    for (; k < n; ++k) {
        left[k] = double(from[2 * k]);
        right[k] = double(from[2 * k + 1]);
    }
}
[[gnu::target("avx2")]] void SplitS32Avx2(const int32_t* from, double* left, double* right, int64_t n) {
    const __m256i apart = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256d scale = _mm256_set1_pd(1.0 / 65536.0);
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256i split = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * k)), apart);
        _mm256_storeu_pd(left + k, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(split)), scale));
        _mm256_storeu_pd(right + k,
                         _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(split, 1)), scale));
    }
    _mm256_zeroupper();
    for (; k < n; ++k) {
        left[k] = double(from[2 * k]) / 65536.0;
        right[k] = double(from[2 * k + 1]) / 65536.0;
    }
}
bool HaveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

template <typename T>
void CopyPair(const AVFrame* f, bool planar, int channels, int l, int r, int64_t offset, int64_t n,
              double* left, double* right) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>) {
        if (planar && HaveAvx2()) {
            const T* pl = reinterpret_cast<const T*>(f->extended_data[l]) + offset;
            const T* pr = reinterpret_cast<const T*>(f->extended_data[r]) + offset;
            if constexpr (std::is_same_v<T, int16_t>) {
                WidenS16Avx2(pl, left, n);
                WidenS16Avx2(pr, right, n);
            } else {
                WidenS32Avx2(pl, left, n);
                WidenS32Avx2(pr, right, n);
            }
            return;
        }
        if (!planar && channels == 2 && l != r && HaveAvx2()) {
            // FLAC's decoder gives interleaved samples unless asked otherwise.
            const T* p = reinterpret_cast<const T*>(f->extended_data[0]) + offset * 2;
            double* first = l == 0 ? left : right;
            double* second = l == 0 ? right : left;
            if constexpr (std::is_same_v<T, int16_t>)
                SplitS16Avx2(p, first, second, n);
            else
                SplitS32Avx2(p, first, second, n);
            return;
        }
    }
#endif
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
