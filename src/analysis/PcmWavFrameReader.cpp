#include "analysis/PcmWavFrameReader.h"

#include "analysis/BlockCoherence.h"
#include "analysis/RiffWave.h"

#include <sys/uio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace monodar {
namespace {

// Chunks walked before "data" is given up for: real files have a handful; a crafted file of
// millions of empty chunks would otherwise cost one read each.
constexpr uint64_t MaxChunks = 4096;
// The raw bytes of one read are fetched in pieces of at most this size, so the buffer stays
// small whatever a caller asks for.
constexpr size_t BufferCapBytes = 256 * 1024;

// A float file may hold NaN or infinities; they read as 0 so that one bad sample cannot turn a
// block's sums into NaN.
double Finite(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace

PcmWavFrameReader::PcmWavFrameReader(const InputFile& file) : file_(&file) {
    ReadHeader();
}

PcmWavFrameReader::PcmWavFrameReader(const PcmWavFrameReader& like, Another)
    : file_(like.file_),
      frames_(like.frames_),
      dataOffset_(like.dataOffset_),
      sampleRate_(like.sampleRate_),
      frameBytes_(like.frameBytes_),
      channels_(like.channels_),
      bits_(like.bits_),
      format_(like.format_) {}

std::unique_ptr<FrameReader> PcmWavFrameReader::OpenAnother(bool /*keep*/) const {
    return std::unique_ptr<FrameReader>(new PcmWavFrameReader(*this, Another{}));
}

void PcmWavFrameReader::AddCounts(const FrameReader& other) {
    bytesRead_ += other.BytesRead();
}

std::unique_ptr<FrameReader> PcmWavFrameReader::Twin() const {
    // Positioned reads of one descriptor do not disturb each other, in any order: the second
    // reader OpenAnother makes is a twin.
    return OpenAnother(false);
}

void PcmWavFrameReader::ReadHeader() {
    const uint64_t fileSize = file_->Size();
    uint8_t riff[12];
    if (fileSize < sizeof riff) throw UnsupportedFormatError("not a WAV file: too short");
    file_->ReadExact(0, riff, sizeof riff);
    bytesRead_ += sizeof riff;
    if (!IsRiffWave(riff)) throw UnsupportedFormatError("not a RIFF/WAVE file");

    // The first fmt and the first data chunk count, in either order.
    bool haveFmt = false;
    bool haveData = false;
    uint64_t dataBytes = 0;
    const auto visit = [&](const RiffChunk& chunk) {
        bytesRead_ += 8;  // its header
        if (chunk.Is("fmt ") && !haveFmt) {
            // 40 bytes hold every field read, the extensible form's sub-format included.
            uint8_t fmt[40] = {};
            const size_t want = std::min<size_t>(chunk.Size, sizeof fmt);
            const size_t got = file_->ReadUpTo(chunk.Body(), fmt, want);
            bytesRead_ += got;
            ParseFmt(fmt, uint32_t(got));
            haveFmt = true;
        } else if (chunk.Is("data") && !haveData) {
            dataOffset_ = chunk.Body();
            // A streamed file says 0 or 0xFFFFFFFF; a cut one says more than it holds.
            dataBytes = DataChunkBytes(chunk.Size, fileSize - dataOffset_);
            haveData = true;
        }
        return haveFmt && haveData ? ChunkStep::Stop : ChunkStep::Next;
    };
    WalkRiffChunks(*file_, fileSize, visit, MaxChunks);
    if (!haveFmt) throw UnsupportedFormatError("WAV file without fmt chunk");
    if (!haveData) throw UnsupportedFormatError("WAV file without data chunk");
    frames_ = dataBytes / frameBytes_;
}

void PcmWavFrameReader::ParseFmt(const uint8_t* fmt, uint32_t size) {
    const std::optional<WaveFormat> format = ParseWaveFormat({fmt, size});
    if (!format) throw UnsupportedFormatError("WAV fmt chunk too short");
    uint16_t tag = format->Tag;
    channels_ = format->Channels;
    sampleRate_ = format->SampleRate;
    frameBytes_ = format->BlockAlign;
    bits_ = format->Bits;
    if (tag == WaveFormatExtensible) {
        // The sub-format's first two bytes are the format tag.
        if (!format->SubTag) throw UnsupportedFormatError("WAV extensible fmt chunk too short");
        tag = *format->SubTag;
    }
    if (tag == WaveFormatPcm && (bits_ == 8 || bits_ == 16 || bits_ == 24 || bits_ == 32))
        format_ = WavSampleFormat::Int;
    else if (tag == WaveFormatFloat && (bits_ == 32 || bits_ == 64))
        format_ = WavSampleFormat::Float;
    else
        throw UnsupportedFormatError("WAV sample format " + std::to_string(tag) + " with " +
                                     std::to_string(bits_) + " bits is not supported");
    if (channels_ == 0) throw UnsupportedFormatError("WAV file with 0 channels");
    if (sampleRate_ == 0) throw UnsupportedFormatError("WAV file with sample rate 0");
    if (frameBytes_ < uint32_t(channels_) * (bits_ / 8u))
        throw UnsupportedFormatError("WAV block align smaller than one frame");
}

size_t PcmWavFrameReader::Read(uint64_t startFrame, size_t count, double* left, double* right) {
    if (startFrame >= frames_) return 0;
    count = size_t(std::min<uint64_t>(count, frames_ - startFrame));
    const size_t pieceFrames = std::max<size_t>(1, BufferCapBytes / frameBytes_);
    if (buffer_.size() < std::min(count, pieceFrames) * frameBytes_)
        buffer_.resize(std::min(count, pieceFrames) * frameBytes_);

    size_t done = 0;
    while (done < count) {
        const size_t want = std::min(count - done, pieceFrames);
        const uint64_t offset = dataOffset_ + (startFrame + done) * frameBytes_;
        const size_t got = file_->ReadUpTo(offset, buffer_.data(), want * frameBytes_);
        bytesRead_ += got;
        const size_t whole = got / frameBytes_;
        Decode(buffer_.data(), whole, left + done, right + done);
        done += whole;
        if (whole < want) break;  // the file shrank since it was opened
    }
    return done;
}

const uint8_t* PcmWavFrameReader::ReadStereo16(uint64_t startFrame, size_t count, size_t& got) {
    got = 0;
    if (std::endian::native != std::endian::little || format_ != WavSampleFormat::Int || bits_ != 16 ||
        channels_ != 2 || frameBytes_ != 4 || count > BufferCapBytes / 4)
        return nullptr;
    if (buffer_.size() < std::max<size_t>(count, 1) * 4) buffer_.resize(std::max<size_t>(count, 1) * 4);
    if (startFrame >= frames_) return buffer_.data();
    count = size_t(std::min<uint64_t>(count, frames_ - startFrame));
    const size_t bytes = file_->ReadUpTo(dataOffset_ + startFrame * 4, buffer_.data(), count * 4);
    bytesRead_ += bytes;
    got = bytes / 4;
    return buffer_.data();
}

bool PcmWavFrameReader::WillRead(std::span<const FrameRange> ranges) {
    if (ranges.empty()) return true;
    // RWF_NOWAIT reads only what the page cache holds: the middle range back whole means the file
    // is warm, and asking for each range would only cost a system call each. Not counted in
    // BytesRead: nothing is decoded.
    const FrameRange& middle = ranges[ranges.size() / 2];
    if (middle.Start < frames_ && middle.Count > 0) {
        const uint64_t frames =
            std::min<uint64_t>({middle.Count, frames_ - middle.Start, BufferCapBytes / frameBytes_});
        const size_t bytes = size_t(std::max<uint64_t>(frames, 1)) * frameBytes_;
        if (buffer_.size() < bytes) buffer_.resize(bytes);
        iovec probe{buffer_.data(), bytes};
        if (::preadv2(file_->Fd(), &probe, 1, off_t(dataOffset_ + middle.Start * frameBytes_), RWF_NOWAIT) ==
            ssize_t(bytes))
            return true;
    }
    for (const FrameRange& r : ranges) {
        if (r.Start >= frames_) continue;
        const uint64_t count = std::min(r.Count, frames_ - r.Start);
        file_->WillNeed(dataOffset_ + r.Start * frameBytes_, count * frameBytes_);
    }
    return false;
}

void PcmWavFrameReader::Decode(const uint8_t* bytes, size_t frames, double* left, double* right) const {
    // 16-bit stereo, by far the most common layout, on its own: the verdict decodes every
    // point's block, and a short recording's blocks overlap many times over. The same values as
    // the general loop below.
    if (format_ == WavSampleFormat::Int && bits_ == 16 && channels_ == 2 && frameBytes_ == 4) {
        DecodeStereo16(bytes, frames, left, right);
        return;
    }
    // Channel 1 when there is one, channel 0 on both sides of a one-channel file.
    const size_t sampleBytes = bits_ / 8u;
    const size_t second = channels_ > 1 ? sampleBytes : 0;
    const auto decode = [&](auto sampleAt) {
        for (size_t f = 0; f < frames; ++f) {
            const uint8_t* frame = bytes + f * frameBytes_;
            left[f] = sampleAt(frame);
            right[f] = sampleAt(frame + second);
        }
    };
    // Each format scaled to the 16-bit full scale: 24-bit values by 2^-8, 32-bit by 2^-16 (exact
    // in a double), floats by 32768, 8-bit (unsigned, 128 = 0) by 256.
    if (format_ == WavSampleFormat::Float) {
        if (bits_ == 32)
            decode([](const uint8_t* p) {
                float v;
                const uint32_t u = Le32(p);
                std::memcpy(&v, &u, sizeof v);
                return Finite(double(v) * 32768.0);
            });
        else
            decode([](const uint8_t* p) {
                const uint64_t u = uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
                double v;
                std::memcpy(&v, &u, sizeof v);
                return Finite(v * 32768.0);
            });
        return;
    }
    switch (bits_) {
        case 8:
            decode([](const uint8_t* p) { return (double(p[0]) - 128.0) * 256.0; });
            break;
        case 16:
            decode([](const uint8_t* p) { return double(int16_t(Le16(p))); });
            break;
        case 24:
            decode([](const uint8_t* p) {
                // The three bytes in the top of a 32-bit word keep the sign.
                const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
                return double(v) / 65536.0;
            });
            break;
        default:
            decode([](const uint8_t* p) { return double(int32_t(Le32(p))) / 65536.0; });
            break;
    }
}

}  // namespace monodar
