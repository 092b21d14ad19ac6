// FLAC frames found in a native FLAC file by their headers (FlacFrames in FfmpegInternal.h).

#include "decode/FfmpegInternal.h"

#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace monodar::decode::ffmpeg {
namespace {

// Bytes read from the file at a time: a frame of 4608 stereo frames and the next header.
constexpr size_t ChunkBytes = 24 * 1024;
// The longest frame header: sync and codes (4), a 7-byte number, 2 bytes of block size and 2 of
// rate, and its CRC-8.
constexpr size_t MaxHeaderBytes = 16;

// CRC-16 with FLAC's polynomial (x^16 + x^15 + x^2 + 1, most significant bit first, from 0): the
// byte table, and x^128 and x^192 modulo the polynomial for folding 16 bytes at a time.
struct Crc16Fold {
    uint16_t Table[256] = {};
    uint64_t K128 = 0, K192 = 0;
    static uint64_t XPowMod(int n) {
        uint32_t r = 1;
        for (int i = 0; i < n; ++i) {
            r <<= 1;
            if (r & 0x10000) r ^= 0x18005;
        }
        return r;
    }
    Crc16Fold() {
        for (int v = 0; v < 256; ++v) {
            uint16_t crc = uint16_t(v << 8);
            for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
            Table[v] = crc;
        }
        K128 = XPowMod(128);
        K192 = XPowMod(192);
    }
    uint16_t Bytes(uint16_t crc, const uint8_t* p, size_t n) const {
        for (size_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ Table[(crc >> 8) ^ p[i]]);
        return crc;
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The CRC by carry-less multiplication: the message so far, 128 bits A = hi x^64 + lo, followed
// by the next 16 bytes B is A x^128 + B, congruent to hi (x^192 mod P) + lo (x^128 mod P) + B, again
// 128 bits; the CRC of the message is that of the 16 bytes left. Leading zero bytes leave a CRC
// from 0 as it is, so the first block is the message's first n % 16 bytes after zeros. Six times
// as fast as a byte at a time (1.2 us for a frame of 9.5 KB).
[[gnu::target("pclmul,ssse3")]] uint16_t Crc16Clmul(const Crc16Fold& fold, const uint8_t* p, size_t n) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i k = _mm_set_epi64x(int64_t(fold.K192), int64_t(fold.K128));
    const size_t head = n % 16;
    alignas(16) uint8_t first[16] = {};
    std::memcpy(first + 16 - head, p, head);
    __m128i acc = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(first)), reverse);
    for (size_t i = head; i < n; i += 16) {
        const __m128i block =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), reverse);
        acc = _mm_xor_si128(
            _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), _mm_clmulepi64_si128(acc, k, 0x00)), block);
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(acc, reverse));
    return fold.Bytes(0, last, 16);
}
#endif

uint8_t Crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

}  // namespace

bool FlacFrames::Intact(const AVPacket& pkt) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    static const Crc16Fold fold;
    // A frame's last two bytes are the CRC of the rest: over all its bytes an intact frame's is 0.
    return clmul && pkt.data && pkt.size > 2 && Crc16Clmul(fold, pkt.data, size_t(pkt.size)) == 0;
#else
    (void)pkt;
    return false;
#endif
}

std::unique_ptr<FlacFrames> FlacFrames::Create(const AVCodecParameters& par, int fd, int64_t fileBytes) {
    // STREAMINFO: block sizes (16 bits each), frame sizes (24 bits each), rate (20 bits),
    // channels - 1 (3 bits), bits per sample - 1 (5 bits).
    if (par.codec_id != AV_CODEC_ID_FLAC || !par.extradata || par.extradata_size < 18 || fileBytes <= 0)
        return nullptr;
    const uint8_t* s = par.extradata;
    std::unique_ptr<FlacFrames> f(new FlacFrames());
    f->fd_ = fd;
    f->fileBytes_ = fileBytes;
    f->minBlock_ = (s[0] << 8) | s[1];
    f->maxBlock_ = (s[2] << 8) | s[3];
    f->maxFrameBytes_ = (int64_t(s[7]) << 16) | (s[8] << 8) | s[9];
    f->rate_ = (int64_t(s[10]) << 12) | (s[11] << 4) | (s[12] >> 4);
    f->channels_ = ((s[12] >> 1) & 7) + 1;
    f->bits_ = (((s[12] & 1) << 4) | (s[13] >> 4)) + 1;
    if (f->minBlock_ < 16 || f->maxBlock_ < f->minBlock_ || f->rate_ <= 0) return nullptr;
    if (f->maxFrameBytes_ <= 0) f->maxFrameBytes_ = int64_t(1) << 20;
    return f;
}

std::pair<int64_t, bool> FlacFrames::NextFF(int64_t at) const {
    const uint8_t* p = buf_.data() + (at - bufStart_);
    const void* ff = std::memchr(p, 0xFF, buf_.size() - size_t(at - bufStart_));
    if (!ff) return {bufStart_ + int64_t(buf_.size()) - 1, false};
    return {at + (static_cast<const uint8_t*>(ff) - p), true};
}

bool FlacFrames::Have(int64_t at, size_t n) {
    const int64_t bufEnd = bufStart_ + int64_t(buf_.size());
    if (at >= bufStart_ && at + int64_t(n) <= bufEnd) return true;
    if (at >= fileBytes_) return false;
    const size_t want = size_t(std::min<int64_t>(int64_t(std::max(n, ChunkBytes)), fileBytes_ - at));
    // Reading on from a frame: what the buffer holds from `at` on stays, and only the rest is
    // read (each frame asks for the longest frame from its header on, which the chunk read at the
    // frame before mostly holds).
    size_t got = 0;
    if (at >= bufStart_ && at < bufEnd) {
        got = size_t(bufEnd - at);
        std::memmove(buf_.data(), buf_.data() + (at - bufStart_), got);
    }
    buf_.resize(want);
    while (got < want) {
        const ssize_t r = pread(fd_, buf_.data() + got, want - got, off_t(at + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    buf_.resize(got);
    bufStart_ = at;
    return got >= n;
}

std::optional<FlacFrames::Header> FlacFrames::HeaderAt(int64_t at) {
    if (!Have(at, MaxHeaderBytes) && !Have(at, 6)) return std::nullopt;
    const uint8_t* p = buf_.data() + (at - bufStart_);
    const size_t avail = buf_.size() - size_t(at - bufStart_);
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = p[1] & 1;
    const int blockCode = p[2] >> 4, rateCode = p[2] & 15, chanCode = p[3] >> 4, sizeCode = (p[3] >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || chanCode > 10 || sizeCode == 3 || (p[3] & 1)) return std::nullopt;
    if ((chanCode < 8 ? chanCode + 1 : 2) != channels_) return std::nullopt;
    static constexpr int Bits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (sizeCode != 0 && Bits[sizeCode] != bits_) return std::nullopt;
    size_t i = 4;
    // The frame's number (fixed blocks) or its first sample's (variable), UTF-8 coded.
    if (i >= avail) return std::nullopt;
    int64_t number = p[i];
    int extra = 0;
    if (number >= 0xFE) {
        if (number == 0xFF) return std::nullopt;
        number = 0;
        extra = 6;
    } else if (number >= 0x80) {
        int lead = 0;
        while (number & (0x80 >> lead)) ++lead;
        if (lead < 2) return std::nullopt;
        number &= (0xFF >> (lead + 1));
        extra = lead - 1;
    }
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
        if (i >= avail || (p[i] & 0xC0) != 0x80) return std::nullopt;
        number = (number << 6) | (p[i] & 0x3F);
    }
    int64_t block = 0;
    if (blockCode == 1) {
        block = 192;
    } else if (blockCode <= 5) {
        block = int64_t(576) << (blockCode - 2);
    } else if (blockCode == 6) {
        if (i >= avail) return std::nullopt;
        block = p[i++] + 1;
    } else if (blockCode == 7) {
        if (i + 1 >= avail) return std::nullopt;
        block = ((p[i] << 8) | p[i + 1]) + 1;
        i += 2;
    } else {
        block = int64_t(256) << (blockCode - 8);
    }
    static constexpr int Rates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                      22050, 24000, 32000,  44100,  48000, 96000};
    int64_t rate = 0;
    if (rateCode == 0) {
        rate = rate_;
    } else if (rateCode < 12) {
        rate = Rates[rateCode];
    } else {
        const size_t n = rateCode == 12 ? 1 : 2;
        if (i + n > avail) return std::nullopt;
        const int64_t v = n == 1 ? p[i] : (p[i] << 8) | p[i + 1];
        rate = rateCode == 12 ? v * 1000 : rateCode == 13 ? v : v * 10;
        i += n;
    }
    if (rate != rate_ || i >= avail || Crc8(p, i) != p[i]) return std::nullopt;
    if (block > maxBlock_ || (!variable && minBlock_ != maxBlock_)) return std::nullopt;
    Header h;
    h.Sample = variable ? number : number * maxBlock_;
    h.Block = block;
    return h;
}

void FlacFrames::Seek(int64_t byte) {
    pos_ = searchStart_ = std::clamp<int64_t>(byte, 0, fileBytes_);
    synced_ = false;
}

int64_t FlacFrames::ParserStart() const {
    // FFmpeg's parser gives a frame only once it has seen headers after it, or the end of the
    // file: sought to the last frame itself, it gives that frame without its number.
    return std::max<int64_t>(std::min(searchStart_, pos_ - 2 * maxFrameBytes_), 0);
}

FlacFrames::Result FlacFrames::Next(AVPacket& pkt, int64_t& sample, int64_t& block) {
    // The first header at or after where the reader stands (after a seek: anywhere), then the
    // next one that numbers on from it: the frame lies between. Anything less clear (no next
    // header within the longest frame, the end of the file, numbers that do not follow on) is
    // left to FFmpeg's parser.
    int64_t at = pos_;
    std::optional<Header> h;
    const int64_t searchEnd = synced_ ? pos_ + 1 : std::min(fileBytes_, pos_ + 2 * maxFrameBytes_ + 16);
    for (; at < searchEnd; ++at) {
        if (!Have(at, 2)) return Result::Unclear;
        bool found = false;
        std::tie(at, found) = NextFF(at);
        if (!found) continue;
        if (at >= searchEnd) break;
        if ((h = HeaderAt(at))) break;
    }
    if (!h) return Result::Unclear;
    pos_ = at;
    const int64_t expect = h->Sample + h->Block;
    // The longest frame and the next header in one read, from the header on.
    const int64_t limit = std::min(fileBytes_, at + maxFrameBytes_ + 1);
    Have(at, size_t(std::min<int64_t>(fileBytes_, limit + int64_t(MaxHeaderBytes)) - at));
    for (int64_t next = at + 2; next < limit; ++next) {
        if (!Have(next, 2)) break;
        bool found = false;
        std::tie(next, found) = NextFF(next);
        if (!found) continue;
        const std::optional<Header> n = HeaderAt(next);
        if (!n || n->Sample != expect) continue;
        const int64_t bytes = next - at;
        if (!Have(at, size_t(bytes)) || av_new_packet(&pkt, int(bytes)) < 0) return Result::Unclear;
        std::memcpy(pkt.data, buf_.data() + (at - bufStart_), size_t(bytes));
        pkt.pos = at;
        sample = h->Sample;
        block = h->Block;
        pos_ = next;
        synced_ = true;
        return Result::Frame;
    }
    return Result::Unclear;
}

}  // namespace monodar::decode::ffmpeg
