#include "decode/SpanCache.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <thread>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace monodar::decode {
namespace {

// Frames per read of the whole-stream pass.
constexpr int64_t PassPiece = int64_t(1) << 16;
// How far past its estimated length a stream decoded whole may run before it is given up (and
// read by seeking instead): an eighth, and at least a second at 48 kHz.
int64_t PastEstimate(int64_t estimate) {
    return std::max<int64_t>(estimate / 8, 48000);
}

// The kept samples handed out as the reader's doubles (every float is a double exactly): on a
// short recording each block of the window analysis and the verdict is such a copy, which the
// plain loop made a seventh of a 2 s file's time.
void WidenPlain(const float* from, double* to, int64_t n) {
    for (int64_t k = 0; k < n; ++k) to[k] = from[k];
}
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void WidenAvx2(const float* from, double* to, int64_t n) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm256_storeu_pd(to + k, _mm256_cvtps_pd(_mm_loadu_ps(from + k)));
        _mm256_storeu_pd(to + k + 4, _mm256_cvtps_pd(_mm_loadu_ps(from + k + 4)));
    }
    // The upper halves cleared before plain code: left dirty, every SSE instruction after it
    // waits on them (a tail call to the plain loop got no vzeroupper of its own).
    _mm256_zeroupper();
    WidenPlain(from + k, to + k, n - k);
}
#endif
void Widen(const float* from, double* to, int64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return WidenAvx2(from, to, n);
#endif
    WidenPlain(from, to, n);
}

}  // namespace

// The pages of the memory a pass writes, faulted in ahead of it on a thread of its own. A fresh
// page costs its clearing when first written, and on a virtual machine whose free memory goes
// back to its host much more: the 26 MB of a 60 s stream took from 3 to 50 ms to touch, up to a
// sixth of a 60 s MP2 file's run. Faulting in (MADV_POPULATE_WRITE) leaves what a page holds as
// it is, so the pass writes wherever it stands meanwhile; a huge page (2 MiB) at a time, in the
// order the pass writes. Stops at the first refusal (a kernel before 5.14) or when told.
class FaultAhead {
public:
    explicit FaultAhead(std::vector<std::pair<float*, size_t>> ranges) : ranges_(std::move(ranges)) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            // No thread: the pass faults its pages in itself, as it always did.
        }
    }
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;
    ~FaultAhead() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        constexpr size_t Step = size_t(2) << 20;
        size_t longest = 0;
        for (const auto& r : ranges_) longest = std::max(longest, r.second * sizeof(float));
        for (size_t at = 0; at < longest; at += Step)
            for (const auto& r : ranges_) {
                if (stop_.load(std::memory_order_relaxed)) return;
                const size_t bytes = r.second * sizeof(float);
                if (at < bytes && madvise(reinterpret_cast<char*>(r.first) + at, std::min(Step, bytes - at),
                                          MADV_POPULATE_WRITE) != 0)
                    return;
            }
    }

    std::vector<std::pair<float*, size_t>> ranges_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int CoresToRunOn() {
    static const int cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }();
    return cores;
}

SpanCache::Limits SpanCache::DefaultLimits(const StreamInfo& info) {
    Limits l;
    if (!info.Seekable || info.SampleRate <= 0) return l;
    l.WholeFrames = int64_t(1) << 22;
    // Where the module finds a place by the file's bytes and demuxes past what lies before it
    // (FLAC, MPEG-TS), reaching a read a little ahead costs less than decoding the gap, and the
    // codec frames around each read are kept there: only spans that touch are joined.
    const bool bytes = info.Format == "flac" || info.Format == "mpegts";
    l.JoinFrames = bytes ? 0 : info.SampleRate / 2;
    l.OnlyPadded = bytes;
    l.SpanFrames = int64_t(1) << 18;
    l.PadFrames = 2048;
    l.HeldFrames = int64_t(1) << 22;
    // From 2^20 frames (4 MiB a channel): on a 12 s stream (2^19) faulting in ahead gave nothing
    // measurable, and a thread costs its start.
    if (CoresToRunOn() >= 2) l.FaultAheadFrames = int64_t(1) << 20;
    return l;
}

SpanCache::SpanCache(const StreamInfo& info, Limits limits)
    : mono_(info.Mono),
      exact_(info.DurationExact),
      limits_(limits),
      estimate_(std::max<int64_t>(info.DurationFrames, 0)) {
    if (info.DurationFrames <= 0 || info.DurationFrames > limits_.WholeFrames) whole_ = Whole::Refused;
}

int64_t SpanCache::FramesHeld() const {
    int64_t n = whole_ == Whole::Held ? wholeFrames_ : 0;
    for (const Span& s : spans_) n += int64_t(s.Left.size());
    return n;
}

bool SpanCache::Floats::Reserve(size_t capacity) {
    Release();
    constexpr size_t Huge = size_t(2) << 20;
    const size_t bytes = (capacity * sizeof(float) + Huge - 1) / Huge * Huge;
    void* p =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it (or refused) the pages are 4 KiB
    data_ = static_cast<float*>(p);
    capacity_ = capacity;
    bytes_ = bytes;
    return true;
}

void SpanCache::Floats::Release() {
    if (data_) munmap(data_, bytes_);
    data_ = nullptr;
    capacity_ = bytes_ = 0;
}

bool SpanCache::KeepInto(const double* left, const double* right, int64_t n, float* l, float* r) const {
    // No early exit: the loops vectorise, and a refusal is rare.
    bool exact = true;
    for (int64_t k = 0; k < n; ++k) {
        l[k] = float(left[k]);
        exact &= double(l[k]) == left[k];  // NaN too
    }
    if (mono_) {
        for (int64_t k = 0; k < n; ++k) exact &= right[k] == left[k];
    } else {
        for (int64_t k = 0; k < n; ++k) {
            r[k] = float(right[k]);
            exact &= double(r[k]) == right[k];
        }
    }
    return exact;
}

bool SpanCache::Keep(const double* left, const double* right, int64_t n, std::vector<float>& outLeft,
                     std::vector<float>& outRight) const {
    const size_t at = outLeft.size();
    outLeft.resize(at + size_t(n));
    if (!mono_) outRight.resize(at + size_t(n));
    if (KeepInto(left, right, n, outLeft.data() + at, mono_ ? nullptr : outRight.data() + at)) return true;
    outLeft.resize(at);
    if (!mono_) outRight.resize(at);
    return false;
}

void SpanCache::Serve(const Span& span, int64_t start, int64_t count, double* left, double* right) const {
    const size_t from = size_t(start - span.Start);
    const float* l = span.Left.data() + from;
    const float* r = mono_ ? l : span.Right.data() + from;
    Widen(l, left, count);
    Widen(r, right, count);
}

std::unique_ptr<FaultAhead> SpanCache::FaultAheadOf(size_t frames) const {
    if (limits_.FaultAheadFrames <= 0 || int64_t(frames) < limits_.FaultAheadFrames) return nullptr;
    std::vector<std::pair<float*, size_t>> ranges{{wholeLeft_.Data(), frames}};
    if (!mono_) ranges.emplace_back(wholeRight_.Data(), frames);
    return std::make_unique<FaultAhead>(std::move(ranges));
}

bool SpanCache::DecodeWhole(const Fill& fill) {
    // Room for the estimate and as far past it as a stream may run; only what is written is
    // ever touched.
    // A counted length is decoded up to its end and no further: data after it (another
    // recording joined on) is read only as the decoder reads it.
    const size_t capacity = size_t(exact_ ? estimate_ : estimate_ + PastEstimate(estimate_));
    if (!wholeLeft_.Reserve(capacity) || (!mono_ && !wholeRight_.Reserve(capacity))) return false;
    // Up to the estimate: what a stream runs on past it is faulted in as it comes.
    const std::unique_ptr<FaultAhead> ahead = FaultAheadOf(size_t(estimate_));
    scratchLeft_.resize(size_t(PassPiece));
    scratchRight_.resize(size_t(PassPiece));
    int64_t at = 0;
    wholeToEnd_ = false;
    const InOrder end = ReadOnInOrder(fill, at, int64_t(capacity), scratchLeft_.data(), scratchRight_.data());
    // A counted length ends where it was counted; an estimated one must end before the memory
    // does (else it runs on far past its estimate).
    if (end == InOrder::Failed || (end == InOrder::Reached && !exact_)) return false;
    wholeToEnd_ = end == InOrder::PastEnd;
    wholeFrames_ = at;
    scratchLeft_ = {};
    scratchRight_ = {};
    return true;
}

SpanCache::InOrder SpanCache::ReadOnInOrder(const Fill& fill, int64_t& at, int64_t to, double* l,
                                            double* r) const {
    for (;;) {
        const int64_t piece = std::min<int64_t>(PassPiece, to - at);
        if (piece <= 0) return InOrder::Reached;
        const ReadResult got = fill(at, piece, l, r);
        // Damage and errors keep their place and message only when read where they are.
        if (got.Status == ReadStatus::Damaged || got.Status == ReadStatus::Error) return InOrder::Failed;
        const int64_t kept = std::clamp<int64_t>(got.Frames, 0, piece);
        if (!KeepInto(l, r, kept, wholeLeft_.Data() + at, mono_ ? nullptr : wholeRight_.Data() + at))
            return InOrder::Failed;
        at += kept;
        if (got.Status == ReadStatus::PastEnd) return InOrder::PastEnd;
    }
}

bool SpanCache::Append(Span& span, int64_t upTo, const Fill& fill) {
    const int64_t n = upTo - span.End();
    scratchLeft_.resize(size_t(n));
    scratchRight_.resize(size_t(n));
    const ReadResult r = fill(span.End(), n, scratchLeft_.data(), scratchRight_.data());
    if (r.Status != ReadStatus::Ok || r.Frames != n) return false;
    return Keep(scratchLeft_.data(), scratchRight_.data(), n, span.Left, span.Right);
}

bool SpanCache::Prepend(Span& span, int64_t from, const Fill& fill) {
    const int64_t n = span.Start - from;
    scratchLeft_.resize(size_t(n));
    scratchRight_.resize(size_t(n));
    const ReadResult r = fill(from, n, scratchLeft_.data(), scratchRight_.data());
    if (r.Status != ReadStatus::Ok || r.Frames != n) return false;
    std::vector<float> l, rr;
    l.reserve(size_t(n) + span.Left.size());
    if (!mono_) rr.reserve(size_t(n) + span.Right.size());
    if (!Keep(scratchLeft_.data(), scratchRight_.data(), n, l, rr)) return false;
    l.insert(l.end(), span.Left.begin(), span.Left.end());
    rr.insert(rr.end(), span.Right.begin(), span.Right.end());
    span.Left.swap(l);
    span.Right.swap(rr);
    span.Start = from;
    return true;
}

void SpanCache::Evict(int64_t room) {
    while (!spans_.empty() && spanFrames_ + room > limits_.HeldFrames) {
        auto oldest = std::min_element(spans_.begin(), spans_.end(),
                                       [](const Span& a, const Span& b) { return a.LastUse < b.LastUse; });
        spanFrames_ -= int64_t(oldest->Left.size());
        *oldest = std::move(spans_.back());
        spans_.pop_back();
    }
}

void SpanCache::CopySpansOf(const SpanCache& other) {
    if (whole_ == Whole::Held || limits_.HeldFrames <= 0) return;
    std::vector<const Span*> order;
    for (const Span& s : other.spans_) order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const Span* a, const Span* b) { return a->LastUse < b->LastUse; });
    for (const Span* from : order) {
        const auto n = int64_t(from->Left.size());
        if (n <= 0 || n > limits_.HeldFrames) continue;
        Evict(n);
        Span s;
        s.Start = from->Start;
        s.Left = from->Left;
        s.Right = from->Right;
        s.LastUse = ++uses_;
        spanFrames_ += n;
        spans_.push_back(std::move(s));
    }
}

bool SpanCache::ReadPadded(int64_t start, int64_t count, const Fill& fill) {
    // A read as long as the padding or longer costs more than its seek already: not padded.
    const int64_t pad = count < limits_.PadFrames ? limits_.PadFrames : 0;
    if (pad == 0 && limits_.OnlyPadded) return false;
    // Not back over where the decoder stands when that lies within the padding: the decoder
    // goes on forward from there without a seek.
    int64_t from = std::max<int64_t>(start - pad, 0);
    if (lastEnd_ > from && lastEnd_ <= start) from = lastEnd_;
    const int64_t n = start + count + pad - from;
    if (n > limits_.SpanFrames || n > limits_.HeldFrames) return false;
    scratchLeft_.resize(size_t(n));
    scratchRight_.resize(size_t(n));
    const ReadResult r = fill(from, n, scratchLeft_.data(), scratchRight_.data());
    if (r.Status != ReadStatus::Ok || r.Frames != n) return false;
    Span s;
    s.Start = from;
    if (!Keep(scratchLeft_.data(), scratchRight_.data(), n, s.Left, s.Right)) return false;
    Evict(n);
    s.LastUse = ++uses_;
    spanFrames_ += n;
    spans_.push_back(std::move(s));
    return true;
}

void SpanCache::TryWhole(const Fill& decoder) {
    if (whole_ != Whole::Untried) return;
    const Fill fill = [&](int64_t from, int64_t n, double* l, double* r) {
        const ReadResult got = decoder(from, n, l, r);
        lastEnd_ = from + std::max<int64_t>(got.Frames, 0);
        return got;
    };
    whole_ = DecodeWhole(fill) ? Whole::Held : Whole::Refused;
    if (whole_ == Whole::Refused) {
        wholeLeft_.Release();
        wholeRight_.Release();
    }
}

bool SpanCache::DecodeStretch(const Fill& fill, Stretch& s) const {
    std::vector<double> l(static_cast<size_t>(PassPiece)), r(l.size());
    const auto read = [&](int64_t at, int64_t n, float* toLeft, float* toRight) {
        const ReadResult got = fill(at, n, l.data(), r.data());
        return got.Status == ReadStatus::Ok && got.Frames == n &&
               KeepInto(l.data(), r.data(), n, toLeft, toRight);
    };
    const auto piece = [&](int64_t at, int64_t n) {
        return read(at, n, wholeLeft_.Data() + at, mono_ ? nullptr : wholeRight_.Data() + at);
    };
    if (s.Last && !exact_) {
        // An estimated length: on in order from where this stretch was sought until the decoder
        // says the stream ends, as DecodeWhole reads it, and no further than the memory reaches.
        int64_t at = s.From;
        // Reaching To runs on far past the estimate.
        if (ReadOnInOrder(fill, at, s.To, l.data(), r.data()) != InOrder::PastEnd) return false;
        s.To = at;
        s.Seam = at;  // nothing read on: the decoder's end is the stream's
        return true;
    }
    // A FLAC reader that sought reaches the file's end through FFmpeg's own search, which starts
    // again where that reader last sought (FfmpegFlacFrames.cpp): the last stretch is sought
    // into twice, its last piece first, so that this search covers a piece and not the stretch
    // (else its frames are decoded twice: 30 ms more of a 60 s file's 40 ms pass).
    const int64_t tail = s.Last ? s.To - PassPiece : s.To;
    if (s.Last && !piece(tail, PassPiece)) return false;
    for (int64_t at = s.From; at < tail; at += PassPiece)
        if (!piece(at, std::min<int64_t>(PassPiece, tail - at))) return false;
    // Read on past where this reader stopped (or, in the last stretch, into where it sought
    // last): the frames another seek gave there must be these.
    s.Seam = tail;
    s.SeamLeft.resize(size_t(SeamFrames));
    s.SeamRight.resize(mono_ ? 0 : size_t(SeamFrames));
    return read(s.Seam, SeamFrames, s.SeamLeft.data(), mono_ ? nullptr : s.SeamRight.data());
}

bool SpanCache::SeamHolds(const Stretch& s, int64_t held) const {
    // The frames read on must lie where the next stretch wrote (it may have ended first).
    if (s.Seam + int64_t(s.SeamLeft.size()) > held) return false;
    const auto same = [&](const std::vector<float>& read, const float* kept) {
        for (size_t k = 0; k < read.size(); ++k)
            if (std::bit_cast<uint32_t>(read[k]) != std::bit_cast<uint32_t>(kept[size_t(s.Seam) + k]))
                return false;
        return true;
    };
    return same(s.SeamLeft, wholeLeft_.Data()) && (mono_ || same(s.SeamRight, wholeRight_.Data()));
}

void SpanCache::TryWholeInParts(const Fill& decoder, const std::vector<Fill>& parts) {
    const int64_t n = estimate_;
    const auto stretches = int64_t(parts.size()) + 1;
    // Each stretch at least two pieces long: the last one's tail piece and seam lie inside it.
    if (whole_ != Whole::Untried || parts.empty() || n < stretches * 2 * PassPiece) return TryWhole(decoder);
    // An estimated length is read on to where the decoder ends it, as far as DecodeWhole goes.
    const int64_t capacity = exact_ ? n : n + PastEstimate(n);
    if (!wholeLeft_.Reserve(size_t(capacity)) || (!mono_ && !wholeRight_.Reserve(size_t(capacity))))
        return TryWhole(decoder);
    std::unique_ptr<FaultAhead> ahead = FaultAheadOf(size_t(n));
    const Fill fill = [&](int64_t from, int64_t count, double* l, double* r) {
        const ReadResult got = decoder(from, count, l, r);
        lastEnd_ = from + std::max<int64_t>(got.Frames, 0);
        return got;
    };
    std::vector<Stretch> plan(static_cast<size_t>(stretches));
    for (size_t i = 0; i < plan.size(); ++i) {
        plan[i].From = int64_t((__int128(i) * n) / stretches);
        plan[i].To = int64_t((__int128(i + 1) * n) / stretches);
        plan[i].Last = i + 1 == plan.size();
    }
    plan.back().To = capacity;
    // Each thread writes its own stretch of the memory and its own Stretch; all are read after
    // the join.
    std::vector<std::thread> threads;
    bool started = true;
    try {
        for (size_t i = 0; i < parts.size(); ++i)
            threads.emplace_back([&, i] {
                Stretch& s = plan[i + 1];
                try {
                    s.Ok = DecodeStretch(parts[i], s);
                } catch (...) {
                    s.Ok = false;  // out of memory in that thread: the pass is made again
                }
            });
    } catch (const std::exception&) {
        started = false;  // no thread to be had: in one piece, below
    }
    if (started) {
        try {
            plan[0].Ok = DecodeStretch(fill, plan[0]);
        } catch (...) {
            for (std::thread& t : threads) t.join();
            throw;
        }
    }
    for (std::thread& t : threads) t.join();
    // Every stretch delivered, and every seek landed where decoding in order goes: each seam
    // read on in order is what the stretch sought there holds. (A FLAC file with another
    // recording joined on finds the frame numbers it seeks in that one too.)
    ahead.reset();  // before the memory may go
    bool ok = started;
    for (const Stretch& s : plan) ok = ok && s.Ok && SeamHolds(s, plan.back().To);
    if (ok) {
        whole_ = Whole::Held;
        wholeFrames_ = plan.back().To;
        wholeToEnd_ = !exact_;
        stretches_ = int(stretches);
        return;
    }
    wholeLeft_.Release();
    wholeRight_.Release();
    TryWhole(decoder);
}

ReadResult SpanCache::Read(int64_t start, int64_t count, double* left, double* right, const Fill& decoder) {
    // Every read of the decoder, noting where it stopped.
    const Fill fill = [&](int64_t from, int64_t n, double* l, double* r) {
        const ReadResult got = decoder(from, n, l, r);
        lastEnd_ = from + std::max<int64_t>(got.Frames, 0);
        return got;
    };
    if (start < 0 || count <= 0 || !left || !right) return fill(start, count, left, right);

    TryWhole(decoder);
    if (whole_ == Whole::Held && (wholeToEnd_ || start + count <= wholeFrames_)) {
        // The pass read on to where the decoder said the stream ends, or to the counted end.
        const int64_t n = std::clamp<int64_t>(wholeFrames_ - start, 0, count);
        const float* l = wholeLeft_.Data() + start;
        const float* r = mono_ ? l : wholeRight_.Data() + start;
        Widen(l, left, n);
        Widen(r, right, n);
        return {n, n == count ? ReadStatus::Ok : ReadStatus::PastEnd, {}};
    }
    if (whole_ == Whole::Held || limits_.HeldFrames <= 0) return fill(start, count, left, right);

    const int64_t end = start + count;
    for (Span& s : spans_)
        if (s.Start <= start && end <= s.End()) {
            s.LastUse = ++uses_;
            Serve(s, start, count, left, right);
            return {count, ReadStatus::Ok, {}};
        }
    for (Span& s : spans_) {
        const int64_t grown = std::max(end, s.End()) - std::min(start, s.Start);
        if (grown > limits_.SpanFrames) continue;
        const bool after = start >= s.Start && start <= s.End() + limits_.JoinFrames && end > s.End();
        const bool before = end <= s.End() && end >= s.Start - limits_.JoinFrames && start < s.Start;
        if (!after && !before) continue;
        const int64_t had = int64_t(s.Left.size());
        if (after ? Append(s, end, fill) : Prepend(s, start, fill)) {
            spanFrames_ += int64_t(s.Left.size()) - had;
            s.LastUse = ++uses_;
            Serve(s, start, count, left, right);
            Evict(0);
            return {count, ReadStatus::Ok, {}};
        }
        break;  // the decoder did not deliver: read as asked, below
    }
    if (ReadPadded(start, count, fill)) {
        Serve(spans_.back(), start, count, left, right);
        return {count, ReadStatus::Ok, {}};
    }
    return fill(start, count, left, right);
}

}  // namespace monodar::decode
