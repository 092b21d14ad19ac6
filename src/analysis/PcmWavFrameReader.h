#pragma once
// Frames of a RIFF/WAVE file with uncompressed samples: integer PCM of 8 (unsigned), 16, 24 or 32
// bits, or IEEE float of 32 or 64 bits, plain or as WAVE_FORMAT_EXTENSIBLE, any number of
// channels (channels 0 and 1 are the pair read; a one-channel file reads as the same sample on
// both sides). The fmt and data chunks are found by walking the chunk headers; the data chunk's
// size is read as DataChunkBytes reads it (a streamed file may say 0 or 0xFFFFFFFF). Every read is
// a positioned read of the InputFile into one buffer that is reused. One thread per reader;
// another thread reads with a reader of its own (OpenAnother) or a twin (Twin): the same.

#include "analysis/FrameReader.h"
#include "analysis/InputFile.h"

#include <cstdint>
#include <vector>

namespace monodar {

enum class WavSampleFormat { Int, Float };

class PcmWavFrameReader final : public FrameReader {
public:
    // Reads the header of `file`, which the caller keeps open for as long as this reader reads.
    // Throws UnsupportedFormatError for anything it cannot read, InOutError when a read fails.
    explicit PcmWavFrameReader(const InputFile& file);

    uint64_t Frames() const override { return frames_; }
    uint32_t SampleRate() const override { return sampleRate_; }
    bool Lossy() const override { return false; }
    size_t Read(uint64_t startFrame, size_t count, double* left, double* right) override;
    const uint8_t* ReadStereo16(uint64_t startFrame, size_t count, size_t& got) override;
    bool WillRead(std::span<const FrameRange> ranges) override;
    bool ReadsInAnyOrder() const override { return true; }
    uint64_t BytesRead() const override { return bytesRead_; }
    // Positioned reads of the same InputFile (pread is safe from two threads), the header taken
    // from this reader.
    std::unique_ptr<FrameReader> OpenAnother(bool keep) const override;
    bool CanOpenAnother() const override { return true; }
    void AddCounts(const FrameReader& other) override;
    bool WholeSixteenBit() const override { return format_ == WavSampleFormat::Int && bits_ <= 16; }
    std::unique_ptr<FrameReader> Twin() const override;

    uint16_t Channels() const { return channels_; }
    uint16_t BitsPerSample() const { return bits_; }  // container bits of one sample
    WavSampleFormat Format() const { return format_; }
    uint64_t DataOffset() const { return dataOffset_; }  // byte where frame 0 starts
    uint32_t FrameBytes() const { return frameBytes_; }  // the fmt chunk's block align

private:
    struct Another {};
    PcmWavFrameReader(const PcmWavFrameReader& like, Another);
    void ReadHeader();
    void ParseFmt(const uint8_t* fmt, uint32_t size);
    void Decode(const uint8_t* bytes, size_t frames, double* left, double* right) const;

    const InputFile* file_;
    uint64_t frames_ = 0;
    uint64_t dataOffset_ = 0;
    uint64_t bytesRead_ = 0;
    uint32_t sampleRate_ = 0;
    uint32_t frameBytes_ = 0;
    uint16_t channels_ = 0;
    uint16_t bits_ = 0;
    WavSampleFormat format_ = WavSampleFormat::Int;
    std::vector<uint8_t> buffer_;  // raw frames of the current read; grows once to its cap
};

}  // namespace monodar
