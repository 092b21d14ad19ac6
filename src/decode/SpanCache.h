#pragma once
// Decoded frames of one audio stream kept between reads, so that what was decoded once is not
// sought and decoded again. The window analysis and the verdict read the same stream through one
// Decoder, point by point, and the verdict then narrows each change down with windows a few
// thousand frames apart; each uncached read costs a seek and the codec's preroll.
//
// Two ways of keeping:
// - A short stream (up to Limits::WholeFrames) is decoded whole, in order, by the first read, and
//   every read is then served from memory. Decoding in order costs what each of the two passes'
//   forward decoding cost, once. A counted length (FLAC, PCM) is decoded up to its end and no
//   further: what follows it (another recording joined on) is read as the decoder reads it.
// - A longer one keeps the spans its reads decoded (at most Limits::SpanFrames each,
//   Limits::HeldFrames in all, the least recently used going first). A read shorter than
//   Limits::PadFrames is padded by that much on both sides (not back over where the decoder
//   stands): a seek costs the codec's preroll and more, so a few thousand frames more cost little
//   and serve the later reads around the same place. A read that starts or ends within
//   Limits::JoinFrames of a kept span extends that span by decoding the frames between them, so
//   the windows that close in on a change are served from one stretch. In FLAC and MPEG-TS, where
//   the module keeps the codec frames it decodes and finds a place by the file's bytes, only
//   padded reads make spans, and only spans that touch are joined.
//
// Samples are kept as float and handed out as the double they were: a stream is kept only while
// every sample is exactly a float (16-bit and 24-bit integers, float codecs on the 16-bit scale);
// one that is not, and every read that does not deliver in full (the end, damage, errors), goes to
// the decoder as if there were no cache, so a read's frames and status are those the decoder
// gives. One thread.

#include "decode/Decoder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace monodar::decode {

class FaultAhead;

// The CPUs this process may run on (its affinity), counted on the first call.
int CoresToRunOn();

class SpanCache {
public:
    // The decoder's own read of [start, start + count), as Decoder::ReadFrames makes it.
    using Fill = std::function<ReadResult(int64_t start, int64_t count, double* left, double* right)>;

    struct Limits {
        int64_t WholeFrames = 0;  // a stream up to this long is decoded whole (0: never)
        int64_t JoinFrames = 0;   // a read at most this far from a kept span extends it
        int64_t SpanFrames = 0;   // the most frames one kept span may hold
        int64_t PadFrames = 0;    // a shorter read is padded by this much on either side
        int64_t HeldFrames = 0;   // the most frames all spans together hold (0: none kept)
        // Only padded reads make spans of their own: the decoder keeps the codec frames of the
        // others (FLAC, MPEG-TS) and serves them again itself.
        bool OnlyPadded = false;
        // The pages of a stream decoded whole are faulted in ahead of the pass on a thread of
        // their own when it needs this many frames or more (0: never).
        int64_t FaultAheadFrames = 0;
    };
    // For `info`: whole up to 2^22 frames (32 MiB of stereo floats; 87 s at 48 kHz; its pages
    // faulted in ahead from 2^20, 22 s, when the process may run on a second core); spans of up
    // to 2^18 frames, 2^22 in all, joined across half a second (FLAC and MPEG-TS: only where they
    // touch), reads under 2048 frames padded by
    // 2048 on either side (the verdict's block around a point the window analysis read, and its
    // first bisection windows there). Nothing is kept for input that cannot seek.
    static Limits DefaultLimits(const StreamInfo& info);

    SpanCache(const StreamInfo& info, Limits limits);

    ReadResult Read(int64_t start, int64_t count, double* left, double* right, const Fill& fill);

    // The pass that decodes a short stream whole, which the first valid read makes otherwise.
    // Nothing when it was tried already or the stream is not short.
    void TryWhole(const Fill& fill);
    // The same pass in parts.size() + 1 stretches of about equal length decoded at once: the
    // first through `fill` on this thread, stretch i + 1 through parts[i] on a thread of its own,
    // which must read through a decoder of its own (another source on the same file). Only for a
    // stream whose frames after a seek are those of decoding in order (FLAC; MP2 as the module
    // decodes it): the caller asks for no other. A counted length is decoded up to its end; an
    // estimated one (MP2) has its last stretch read on, in order, to where the decoder ends it,
    // as TryWhole reads it. When a stretch is not delivered in full (damage, an early end, an
    // error) or a sample is not a float, or a seek landed elsewhere than decoding in order
    // reaches (each stretch reads a little on, in order, into where the next was sought, and the
    // last of a counted length into where it sought its own end), what the stretches gave is
    // dropped and the pass is made again through `fill` alone, from frame 0, as TryWhole makes
    // it: the reads after it are then served or refused as without the parts.
    void TryWholeInParts(const Fill& fill, const std::vector<Fill>& parts);

    // Copies of the spans `other` (a cache of the same stream, read by another decoder) holds,
    // kept as spans of this one's, the oldest going first where they do not fit. The same
    // thread, or after a join.
    void CopySpansOf(const SpanCache& other);

    // Frames held now (for tests and benchmarks).
    int64_t FramesHeld() const;
    // Whether the next read decodes the stream whole (it is short and nothing was read yet), and
    // whether the stream is held whole.
    bool TriesWhole() const { return whole_ == Whole::Untried; }
    bool HoldsWhole() const { return whole_ == Whole::Held; }
    // The stretches the stream held whole was decoded in (TryWholeInParts); 0 when not held.
    int PassStretches() const { return whole_ == Whole::Held ? stretches_ : 0; }

private:
    // Floats in memory of their own, mapped with transparent huge pages where the kernel gives
    // them on request: a stream decoded whole touches tens of MiB once, and 4 KiB pages would cost
    // a fault each. Pages are touched only as frames are written.
    class Floats {
    public:
        Floats() = default;
        Floats(const Floats&) = delete;
        Floats& operator=(const Floats&) = delete;
        ~Floats() { Release(); }
        bool Reserve(size_t capacity);  // false when the memory cannot be mapped
        void Release();
        float* Data() const { return data_; }
        size_t Capacity() const { return capacity_; }

    private:
        float* data_ = nullptr;
        size_t capacity_ = 0, bytes_ = 0;
    };

    struct Span {
        int64_t Start = 0;
        std::vector<float> Left, Right;  // Right stays empty for a one-channel stream
        uint64_t LastUse = 0;
        int64_t End() const { return Start + int64_t(Left.size()); }
    };

    bool DecodeWhole(const Fill& fill);
    // How a read in order into the whole stream's memory ended (ReadOnInOrder).
    enum class InOrder { Reached, PastEnd, Failed };
    // Reads on in order from `at` (moved past what was kept) into the whole stream's memory, a
    // piece at a time through l and r (PassPiece frames each), until `to` is Reached or the
    // decoder says the stream ended (PastEnd); Failed at damage, an error or a sample that is not
    // a float.
    InOrder ReadOnInOrder(const Fill& fill, int64_t& at, int64_t to, double* l, double* r) const;
    // The pages of the first `frames` of the whole stream's memory faulted in on a thread of
    // their own until the object goes, when the limits ask for it; null otherwise.
    std::unique_ptr<FaultAhead> FaultAheadOf(size_t frames) const;
    // One stretch of a pass in parts (TryWholeInParts): frames [From, To) into the whole
    // stream's memory, a piece at a time in order (the Last stretch: its last piece first), then
    // SeamFrames more read on in order from Seam (To, or where the last stretch's last piece
    // starts) into SeamLeft/SeamRight, to be checked against what the memory holds there; the
    // Last stretch of an estimated length reads on from From to the decoder's end instead (To
    // then says where), with no seam of its own. Ok when `fill` delivered every frame (up to
    // that end) and every sample is a float. Any thread, each on its own.
    struct Stretch {
        int64_t From = 0, To = 0;
        bool Last = false;
        bool Ok = false;
        int64_t Seam = 0;
        std::vector<float> SeamLeft, SeamRight;
    };
    static constexpr int64_t SeamFrames = 4096;
    bool DecodeStretch(const Fill& fill, Stretch& s) const;
    // `held`: the frames the stretches wrote, [0, held).
    bool SeamHolds(const Stretch& s, int64_t held) const;
    // Appends [span.End(), upTo) to the span, or prepends [from, span.Start()). False (the span
    // as it was) when the decoder does not deliver every frame or a sample is not a float.
    bool Append(Span& span, int64_t upTo, const Fill& fill);
    bool Prepend(Span& span, int64_t from, const Fill& fill);
    // Appends `n` decoded frames; false (and nothing appended) when one is not exactly a float
    // (or a one-channel stream's sides differ).
    bool Keep(const double* left, const double* right, int64_t n, std::vector<float>& outLeft,
              std::vector<float>& outRight) const;
    // The same into l[0..n) and r[0..n) (r unused for a one-channel stream).
    bool KeepInto(const double* left, const double* right, int64_t n, float* l, float* r) const;
    void Serve(const Span& span, int64_t start, int64_t count, double* left, double* right) const;
    // Reads [start - pad, start + count + pad) and keeps it; false when the decoder does not
    // deliver all of it (near the ends, damage) or a sample is not a float.
    bool ReadPadded(int64_t start, int64_t count, const Fill& fill);
    void Evict(int64_t room);

    bool mono_;
    bool exact_;  // the length is counted: a whole pass stops there
    Limits limits_;
    int64_t estimate_;  // the stream's length as the container tells it
    enum class Whole { Untried, Held, Refused } whole_ = Whole::Untried;
    std::vector<Span> spans_;
    Floats wholeLeft_, wholeRight_;  // the stream decoded whole: [0, wholeFrames_)
    int64_t wholeFrames_ = 0;
    bool wholeToEnd_ = false;  // the pass read up to the decoder's end (else to the counted length)
    int stretches_ = 1;        // PassStretches
    int64_t lastEnd_ = 0;      // where the decoder's last read ended
    int64_t spanFrames_ = 0;   // frames in spans_
    uint64_t uses_ = 0;
    std::vector<double> scratchLeft_, scratchRight_;
};

}  // namespace monodar::decode
