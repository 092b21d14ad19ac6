#pragma once
// The decoded path: blocks of one audio stream of any format FFmpeg reads, at the same points as
// the raw path (point i starts at frame floor(i × frames / 560)), with samples on the 16-bit
// full scale. Each block is decoded once: the peak scan's read also gives the point's sums,
// which the measures then take. A point whose block cannot be decoded in full (damaged or
// missing data) is analysed from what did decode and counted as unread.
// One thread; the Decoder must outlive the source.

#include "analysis/AnalysisRecord.h"
#include "analysis/BlockSource.h"
#include "analysis/FrameReader.h"
#include "decode/Decoder.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

namespace monodar {

class DecodedSource : public BlockSource {
public:
    DecodedSource(decode::Decoder& decoder, int audioIndex);

    // Mono for a one-channel stream, Ready otherwise; never TooBig (no size limit applies).
    // Throws decode::DecodeError when the stream's length is unknown.
    CheckResult Check() override;
    long double BlockPeakAt(int point, uint32_t pairs) override;
    PairSums BlockSumsAt(int point, uint32_t pairs) override;
    void Close() override { closed_ = true; }

    int64_t Frames() const { return frames_; }
    int64_t FirstFrame(int point) const;  // where point i's block starts
    // Points 1..559 whose blocks decoded in full (valid once the measures ran).
    std::optional<int> PointsRead() const override;

private:
    void Decode(int point, uint32_t pairs);

    decode::Decoder& decoder_;
    int audioIndex_;
    int64_t frames_ = 0;
    bool closed_ = false;
    std::vector<double> left_, right_;
    std::array<double, 4000> interleaved_{};
    // Per point: the sums of its last decode, for the pair count they were made with.
    std::array<PairSums, PointCount + 1> sums_{};
    std::array<uint32_t, PointCount + 1> sumsPairs_{};
    std::array<bool, PointCount + 1> haveSums_{};
    std::array<uint32_t, PointCount + 1> delivered_{};  // frames of the last decode of each point
    bool anyDecoded_ = false;
    bool readAhead_ = false;  // the points' reads were announced (Decoder::ReadAhead)
    std::bitset<PointCount + 1> unread_;
};

// The verdict's frames of one audio stream of a decoded file (samples on the 16-bit scale, as
// Decoder::ReadFrames gives them). Frames() is the stream's length as the container tells it,
// which for lossy streams is an estimate: a read past the real end delivers fewer frames.
// Stretches that cannot be decoded (damaged data) read as digital silence, so they count as too
// quiet to judge rather than as either state. One thread; the Decoder must outlive the reader;
// another thread reads with a reader of its own (OpenAnother).
class DecodedFrameReader final : public FrameReader {
public:
    // `fileBytes`: the size of the whole file, for BytesRead. Throws decode::DecodeError when the
    // stream's length is unknown or its rate is 0.
    DecodedFrameReader(decode::Decoder& decoder, int audioIndex, uint64_t fileBytes);

    uint64_t Frames() const override { return frames_; }
    uint32_t SampleRate() const override { return rate_; }
    bool Lossy() const override { return lossy_; }
    // PCM and FLAC, which the decoder reads exactly to the frame after any seek: the same frames
    // whatever was read before; and MP2 raw or in MPEG-TS, which keeps no bits across frames and
    // which the module decodes with FFmpeg's float decoder (bench/reads_alike: every read the
    // same). Another lossy decoder's frames after a seek depend on where it seeks from and what
    // it kept of earlier reads.
    bool ReadsInAnyOrder() const override { return exact_; }
    // Throws decode::DecodeError when the stream can no longer be read at all.
    size_t Read(uint64_t startFrame, size_t count, double* left, double* right) override;
    // An estimate: frames asked for so far times the file's bytes over its frames. A decoder reads
    // whole packets (and more to seek), so the real count is somewhat higher; the container's
    // overhead and other streams are spread over the frames.
    uint64_t BytesRead() const override;
    // A reader with a decoder of its own on the same file (Decoder::OpenAnother), which it owns;
    // without `keep` that decoder keeps nothing (Decoder::KeepDecoded(false)).
    // Throws decode::DecodeError.
    std::unique_ptr<FrameReader> OpenAnother(bool keep) const override;
    bool CanOpenAnother() const override { return true; }
    // Adds the frames `other` asked for: BytesRead is then what one reader asking for all of
    // them would say.
    void AddCounts(const FrameReader& other) override;

private:
    DecodedFrameReader(decode::Decoder&& own, const DecodedFrameReader& like);

    std::unique_ptr<decode::Decoder> own_;  // OpenAnother's decoder; empty for the first reader
    decode::Decoder& decoder_;
    int audioIndex_;
    uint64_t fileBytes_;
    uint64_t frames_ = 0;
    uint32_t rate_ = 0;
    bool lossy_ = false;
    bool exact_ = false;
    uint64_t framesAsked_ = 0;
};

}  // namespace monodar
