/*
 * Turns decoder reads into the two shapes the analysis takes: blocks at fixed points, and
 * arbitrary frame ranges. For points, Check sets the length and clears the per-point state, so it
 * comes before any block read; the peak scan then decodes each block and stores its sums, which
 * the measures pick up without decoding again. The frame reader keeps no samples itself: it clips
 * each request to the stream, turns damage into silence and tallies the frames asked for.
 */
#include "decode/DecodedSource.h"

#include "analysis/Errors.h"
#include "analysis/PointMath.h"
#include "analysis/PointRule.h"
#include "analysis/RawWordSource.h"

#include <algorithm>
#include <span>

namespace monodar {

DecodedSource::DecodedSource(decode::Decoder& decoder, int audioIndex)
    : decoder_(decoder), audioIndex_(audioIndex), left_(MaxSamplesPerPoint), right_(MaxSamplesPerPoint) {}

CheckResult DecodedSource::Check() {
    const decode::StreamInfo& info = decoder_.Streams().at(size_t(audioIndex_));
    // Mono returns before the length test, so a one-channel stream of unknown length does not
    // throw.
    if (info.Mono) return CheckResult::Mono;
    if (info.DurationFrames <= 0) throw decode::DecodeError("the length of the audio stream is unknown");
    frames_ = info.DurationFrames;
    haveSums_.fill(false);
    unread_.reset();
    readAhead_ = false;
    anyDecoded_ = false;
    return CheckResult::Ready;
}

int64_t DecodedSource::FirstFrame(int point) const {
    // The product is taken in 128 bits so that a long stream cannot overflow it. With 1,000,000
    // frames, point 3 starts at 3,000,000 / 560 = 5357, rounded down.
    return int64_t((__int128(point) * frames_) / (PointCount + 1));
}

// Fills the shared scratch buffers and the point's entries. The read's status is not looked at:
// damage, an error and an early end all show up as a short block. Of 1000 pairs with 600
// delivered, the sums cover 1200 interleaved values and the point is marked unread.
void DecodedSource::Decode(int point, uint32_t pairs) {
    if (closed_) throw InOutError(IoReadPastEnd);
    if (pairs > MaxSamplesPerPoint) throw CountTooLargeError();
    const decode::ReadResult got =
        decoder_.ReadFrames(audioIndex_, FirstFrame(point), pairs, left_.data(), right_.data());
    const uint32_t delivered = uint32_t(std::clamp<int64_t>(got.Frames, 0, pairs));
    unread_[size_t(point)] = delivered < pairs;
    anyDecoded_ = anyDecoded_ || delivered > 0;
    for (uint32_t k = 0; k < delivered; ++k) {
        interleaved_[2 * k] = left_[k];
        interleaved_[2 * k + 1] = right_[k];
    }
    delivered_[size_t(point)] = delivered;
    sums_[size_t(point)] = SumPairs(std::span<const double>(interleaved_.data(), size_t(2) * delivered));
    // The count asked for, not the count delivered, so a short block still matches the same
    // request later.
    sumsPairs_[size_t(point)] = pairs;
    haveSums_[size_t(point)] = true;
}

long double DecodedSource::BlockPeakAt(int point, uint32_t pairs) {
    // Announced once, with the first call's pair count for all points.
    if (!readAhead_ && !closed_ && pairs > 0) {
        // The scan and the measures read every point's block: a long FLAC stream has the later
        // half of them read on a thread of its own meanwhile (Decoder::ReadAhead).
        readAhead_ = true;
        std::vector<std::pair<int64_t, int64_t>> reads;
        for (int i = 1; i <= PointCount; ++i) reads.push_back({FirstFrame(i), int64_t(pairs)});
        decoder_.ReadAhead(audioIndex_, reads);
    }
    Decode(point, pairs);
    // A stream of which nothing at all decodes has no answer, not a silent one.
    if (point == LastStripPoint && pairs > 0 && !anyDecoded_)
        throw decode::DecodeError("no audio of the stream could be decoded");
    // The scratch buffer still holds this point's block only because Decode has just run.
    return BlockPeak(std::span<const double>(interleaved_.data(), size_t(2) * delivered_[size_t(point)]));
}

// A different pair count decodes the block again and replaces its sums and unread mark. Stored
// sums stay available after Close; only a new decode throws.
PairSums DecodedSource::BlockSumsAt(int point, uint32_t pairs) {
    if (!haveSums_[size_t(point)] || sumsPairs_[size_t(point)] != pairs) Decode(point, pairs);
    return sums_[size_t(point)];
}

std::optional<int> DecodedSource::PointsRead() const {
    int read = 0;
    for (int i = 1; i <= PointCount; ++i) read += haveSums_[size_t(i)] && !unread_[size_t(i)] ? 1 : 0;
    return read;
}

DecodedFrameReader::DecodedFrameReader(decode::Decoder& decoder, int audioIndex, uint64_t fileBytes)
    : decoder_(decoder), audioIndex_(audioIndex), fileBytes_(fileBytes) {
    const decode::StreamInfo& info = decoder_.Streams().at(size_t(audioIndex_));
    // A positive length also keeps the division in BytesRead from being by zero.
    if (info.DurationFrames <= 0) throw decode::DecodeError("the length of the audio stream is unknown");
    if (info.SampleRate <= 0) throw decode::DecodeError("the audio stream has no sample rate");
    frames_ = uint64_t(info.DurationFrames);
    rate_ = uint32_t(info.SampleRate);
    // Lossless codecs name their significant bits; lossy ones have none to name.
    lossy_ = info.BitsPerSample == 0;
    // MP2, raw or in MPEG-TS, as the module decodes it (FFmpeg's float decoder, after a codec
    // frame of preroll): the frames of decoding in order wherever decoding began.
    exact_ = (!lossy_ && (info.Codec == "flac" || info.Codec.rfind("pcm_", 0) == 0)) ||
             (info.Codec == "mp2" && (info.Format == "mp3" || info.Format == "mpegts"));
}

size_t DecodedFrameReader::Read(uint64_t startFrame, size_t count, double* left, double* right) {
    if (startFrame >= frames_) return 0;
    const size_t want = size_t(std::min<uint64_t>(count, frames_ - startFrame));
    // Counted before the read, so failed and repeated reads count too.
    framesAsked_ += want;
    const decode::ReadResult got =
        decoder_.ReadFrames(audioIndex_, int64_t(startFrame), int64_t(want), left, right);
    const size_t delivered = size_t(std::clamp<int64_t>(got.Frames, 0, int64_t(want)));
    switch (got.Status) {
        case decode::ReadStatus::Ok:
        case decode::ReadStatus::PastEnd:  // the estimated length was too long: the end is here
            return delivered;
        case decode::ReadStatus::Damaged:
            std::fill(left + delivered, left + want, 0.0);
            std::fill(right + delivered, right + want, 0.0);
            // The full count is returned so the caller moves on past the damage: with 4096 wanted
            // and 1000 delivered, 3096 zeros follow.
            return want;
        case decode::ReadStatus::Error:
            break;
    }
    throw decode::DecodeError(got.Message.empty() ? "the audio stream cannot be read" : got.Message);
}

// own_ is declared before decoder_, so the decoder exists when the reference binds to it. The
// frame tally starts at 0 rather than being copied, or AddCounts would count the first reader's
// frames twice.
DecodedFrameReader::DecodedFrameReader(decode::Decoder&& own, const DecodedFrameReader& like)
    : own_(std::make_unique<decode::Decoder>(std::move(own))),
      decoder_(*own_),
      audioIndex_(like.audioIndex_),
      fileBytes_(like.fileBytes_),
      frames_(like.frames_),
      rate_(like.rate_),
      lossy_(like.lossy_),
      exact_(like.exact_) {}

std::unique_ptr<FrameReader> DecodedFrameReader::OpenAnother(bool keep) const {
    decode::Decoder other = decoder_.OpenAnother();
    if (!keep) other.KeepDecoded(false);
    return std::unique_ptr<FrameReader>(new DecodedFrameReader(std::move(other), *this));
}

void DecodedFrameReader::AddCounts(const FrameReader& other) {
    // A reader of another kind adds nothing.
    if (const auto* decoded = dynamic_cast<const DecodedFrameReader*>(&other))
        framesAsked_ += decoded->framesAsked_;
}

uint64_t DecodedFrameReader::BytesRead() const {
    // 48,000 frames asked of 480,000 in a 1,000,000-byte file give 100,000. Repeated reads can
    // take the result past the file's size.
    return uint64_t((static_cast<unsigned __int128>(framesAsked_) * fileBytes_) / frames_);
}

}  // namespace monodar
