#include "analysis/Verdict.h"

#include "analysis/AnalysisRecord.h"
#include "analysis/BlockClassifier.h"
#include "analysis/CrossSpectrum.h"
#include "analysis/WorkThreads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

namespace monodar {
namespace {

// Share of the read budget the 559 point blocks may take; the rest is for the bisection.
constexpr double PointBudgetShare = 0.75;
// Where the points lie closer than this (recordings under about 3.5 minutes at 44.1 kHz), the
// stretch test reads the recording in spans of this many frames (0.37 s at 44.1 kHz), each once,
// however many point blocks overlap it; farther apart, it takes the points' own blocks.
constexpr uint64_t SpanFrames = 16384;
// A window across a change is one signal only when it leaves no more than this over what the
// one-signal stretch beside it leaves.
constexpr double ReferenceMarginDb = 6;
// Where the points lie farther apart than a span, the narration test reads spans as well, each the
// first time it is asked for: the programme's 3 s beside the candidate and, of a long candidate,
// no more than NarrationSpans spread evenly over it (a 40-minute stretch is not read whole).
// Before that, a first look: the candidate's point blocks (FirstLookFrames of them, spread over
// it) against the programme's nearest point blocks, or its spans when it lies between two points.
// Narrow stereo beside a mono stretch shows there already that its right is not the programme
// plus something of its own, and ends without a span read (a 10-minute recording of mono and
// narrow stereo stays within its 2 %); so do most stereo stretches of a long stereo recording
// beside a mono moment of it. The first look turns a candidate away only when its coherence lies
// within FirstLookApartDb of 1 (a fifth of what a narration must leave: narrow stereo gave
// -0.05 dB, a narration 6 dB under the programme -0.42 dB over the frames of three blocks) or more
// than FirstLookOffShare of the programme is off the one gain (narrations of the long cut gave up
// to 0.28, the stereo stretches of a three-hour stereo recording 0.20 to 0.46).
constexpr size_t NarrationSpans = 12;
constexpr uint32_t FirstLookFrames = 18;
constexpr double FirstLookApartDb = 0.2;
constexpr double FirstLookOffShare = 0.3;
// A phrase tested again with its passage must show the narration's mark on its own: reverse gains
// off their median in this much of the programme (half what the full test asks; a phrase 6 dB
// under the programme through AAC gave 0.31, narrow stereo beside a narration 0.05).
constexpr double PhraseReverseOffShare = 0.25;

// The median of `values` with each counted by its weight (0 when no weight).
double WeightedMedian(const std::vector<double>& values, const std::vector<double>& weights) {
    std::vector<std::pair<double, double>> sorted;
    double total = 0;
    for (size_t k = 0; k < values.size(); ++k)
        if (weights[k] > 0) {
            sorted.push_back({values[k], weights[k]});
            total += weights[k];
        }
    std::sort(sorted.begin(), sorted.end());
    double below = 0;
    for (const auto& [v, w] : sorted) {
        below += w;
        if (below >= total / 2) return v;
    }
    return 0;
}

// What a fit leaves over the stretch's energy (both channels).
double LeftoverRatio(const BandFigures& bands) {
    double leftover = 0, energy = 0;
    for (size_t b = 0; b < bands.Energy.size(); ++b) {
        leftover += bands.Leftover[b];
        energy += bands.Energy[b];
    }
    return energy > 0 ? leftover / energy : 0.0;
}

// The frames read at each point: the full block, unless a long recording would read more than
// its share.
uint64_t PointBlockFrames(uint64_t frames, uint32_t rate, const VerdictOptions& options) {
    uint64_t block = options.BlockFrames;
    if (double(frames) >= options.LongRecordingSeconds * double(rate)) {
        const double budget = options.MaxReadShare * double(frames) * PointBudgetShare / PointCount;
        block = std::clamp<uint64_t>(uint64_t(budget), options.MinBlockFrames, options.BlockFrames);
    }
    return std::max<uint64_t>(std::min<uint64_t>(block, frames), 1);
}

// Whether the point blocks overlap so much that one pass over the recording measures them all.
bool PointsFromTotals(uint64_t frames, uint64_t block, const VerdictOptions& options) {
    return options.RunningTotals && uint64_t(PointCount) * block >= 2 * frames;
}

int64_t FrameToMs(uint64_t frame, uint32_t rate) {
    const unsigned __int128 ms = ((unsigned __int128)frame * 1000u + rate / 2) / rate;
    return int64_t(ms);
}

// The sums a stretch keeps of the blocks read in it, for its decibel figures and its checks.
struct Tally {
    double EnergyLeft = 0, EnergyRight = 0, Side = 0, Total = 0;
    double Cross = 0;  // sum of Gain x EnergyLeft: the cross sum of R and L, for the pooled gain
    int Blocks = 0;

    void Add(const Tally& o) {
        EnergyLeft += o.EnergyLeft;
        EnergyRight += o.EnergyRight;
        Side += o.Side;
        Total += o.Total;
        Cross += o.Cross;
        Blocks += o.Blocks;
    }
    double Gain() const { return EnergyLeft > 0 ? Cross / EnergyLeft : 0.0; }
};

// What one read block (a point or a bisection window) contributed.
struct Sample {
    uint64_t Frame;       // centre
    uint64_t Start, End;  // the frames read, [Start, End)
    VerdictState State;
    bool Point;  // one of the 559 points (else a bisection window, which may straddle a change)
    Tally Sums;
};

struct Segment {
    VerdictState State;
    uint64_t Start, End;  // frames, [Start, End)
    // The stretch's figures come from its points, else (a stretch between two points) from its
    // bisection windows; blocks that reach across one of its edges only when there is nothing
    // else.
    Tally Points, Probes, Straddling;

    const Tally& Sums() const { return Points.Blocks > 0 ? Points : Probes.Blocks > 0 ? Probes : Straddling; }
    void Add(const Segment& o) {
        Points.Add(o.Points);
        Probes.Add(o.Probes);
        Straddling.Add(o.Straddling);
    }
};

class VerdictRun {
public:
    // `threads`: the workers of the points' phase, the run's own (from options.Threads) when none.
    VerdictRun(FrameReader& reader, const VerdictOptions& options, WorkThreads* threads = nullptr)
        : given_(threads),
          reader_(reader),
          options_(options),
          classifier_(options),
          frames_(reader.Frames()),
          rate_(std::max<uint32_t>(reader.SampleRate(), 1)),
          spectra_(rate_),
          monoRatio_(DbToRatio(options.MonoIncoherentDb)),
          spectralRatio_(DbToRatio(options.SpectralMaxIncoherentDb)),
          maxLeftoverRatio_(DbToRatio(options.OneSignalMaxLeftoverDb)) {
        main_.Reader = &reader_;
        main_.Classifier = &classifier_;
        main_.Spectra = &spectra_;
        main_.Left = &left_;
        main_.Right = &right_;
        main_.Window = &window_;
        main_.Samples = &samples_;
        main_.Tasks = &tasks_;
    }

    VerdictResult Run();

private:
    // The first frame of the block of `frames` (at most Frames()) centred on `centre`, moved
    // inside the recording.
    uint64_t BlockStart(uint64_t centre, uint64_t frames) const {
        return std::min(centre - std::min<uint64_t>(centre, frames / 2), frames_ - frames);
    }
    // The frames a block of `frames` centred on `centre` reads.
    FrameRange BlockRange(uint64_t centre, uint64_t frames) const {
        const uint64_t want = std::min(frames, frames_);
        return {BlockStart(centre, want), want};
    }
    // Across a change between one signal and two: the one-signal side's stretch, fitted; a
    // window in between that is undecided on its own is one signal when it fits that transfer
    // function.
    struct Reference {
        TransferFit Fit;
        double Leftover = 0;  // what the stretch's fit leaves of it, over its energy
    };
    struct Task;
    // What one thread of the bisection reads and judges with. The run's own lane (main_) is its
    // reader, scratch and samples_, which the points use too; a second lane, on a thread of its
    // own, has a reader of its own of the same recording (FrameReader::OpenAnother) and scratch
    // of its own (LaneStore). A lane searches the changes [FirstChange, EndChange), tasks
    // indexed within its own Tasks, the roots first, or (RunShared) the changes it takes, each
    // root put in its Tasks as it takes it.
    struct Lane {
        FrameReader* Reader = nullptr;
        BlockClassifier* Classifier = nullptr;
        SpectrumAnalyser* Spectra = nullptr;
        std::vector<double>* Left = nullptr;
        std::vector<double>* Right = nullptr;
        CrossSpectrum* Window = nullptr;
        std::vector<Sample>* Samples = nullptr;
        std::vector<Task>* Tasks = nullptr;
        size_t FirstChange = 0, EndChange = 0;
        uint32_t Probes = 0;
        std::stop_token Stop;  // a second lane's: the run gave up (the first lane threw)
        // Lanes that take the changes from a shared count (RunShared): per change taken, its
        // index, its root in Tasks and its reads' range in Samples.
        struct Taken {
            size_t Change, Root, SamplesFrom, SamplesTo;
        };
        std::vector<Taken> Took;
    };
    // Reads and classifies a bisection window (compared with `reference` when there is one).
    VerdictState Probe(Lane& lane, uint64_t centre, uint32_t frames, const Reference* reference = nullptr);

    // The points' blocks are read and judged side by side on WorkThreads, each by one worker
    // with means of its own, and then noted in the points' order: the same states, samples and
    // kept spectra whichever worker read which point, and in whatever order.
    struct PointWorker {
        FrameReader* Reader;
        BlockClassifier* Classifier;
        std::vector<double>* Left;
        std::vector<double>* Right;
        SpectrumAnalyser* Spectra;  // where the points keep their spectra (!spans_)
        CrossSpectrum* Spectrum;
        std::vector<float>* Packed;  // the spectra it kept, one after another
    };
    // A helper's own means, with a twin of the reader (worker 0 takes the run's).
    struct HelperMeans {
        HelperMeans(std::unique_ptr<FrameReader> reader, const VerdictOptions& options)
            : Reader(std::move(reader)), Classifier(options) {}
        std::unique_ptr<FrameReader> Reader;
        BlockClassifier Classifier;
        std::optional<SpectrumAnalyser> Spectra;
        std::vector<double> Left, Right;
        CrossSpectrum Spectrum;
        std::vector<float> Packed;
    };
    // What point i's block gave.
    struct PointRead {
        VerdictState State = VerdictState::Silent;
        Sample Read{};
        bool Deferred = false, Undecided = false;
        uint8_t Worker = 0;
        size_t PackedAt = 0;  // its spectrum in its worker's Packed (undecided, !spans_)
        uint32_t SpectrumFrames = 0;
    };
    // Point i (0-based): its block read (unless the running totals give its measure) and judged
    // with `w`'s means; writes only `out` and `w`.
    void ReadPoint(size_t i, PointWorker& w, PointRead& out) const;
    // Every point, on as many workers as options_.Threads allows; their states appended to
    // `states`, in order.
    void ProbePoints(std::vector<VerdictState>& states);
    // Bytes read by the run's reader and its twins.
    uint64_t BytesRead() const;

    // The bisection of the changes between points. Each change is searched by tasks, each a small
    // state machine over one interval: it reads both points again with a bisection window
    // (Ends), when one of them reads as the other's state one window past it (Beyond), then
    // halves its interval (Halve) until the change is known (Done) or a window reads as a third
    // state (Split: two tasks of its own, one on each side of that window).
    struct Task {
        enum class Step : uint8_t { Ends, Beyond, Halve, Split, Done };
        size_t Change;  // index in changes_
        uint64_t Lo, Hi;
        VerdictState LoState, HiState;
        Step At = Step::Ends;
        uint64_t BeyondFrame = 0;  // Beyond: the window's centre, past Hi or before Lo
        bool BeyondHi = false;
        VerdictState AtEnd = VerdictState::Silent;  // Beyond: how the end's window read
        std::vector<uint32_t> Reads;  // lockstep: its windows' indices in samples_, in reading order
        size_t FirstChild = 0;        // Split: tasks_[FirstChild] and the one after it
    };
    struct Change {
        size_t Point;  // between points Point and Point + 1 (0-based)
        bool Prepared = false, UseReference = false;
        Reference Ref;
    };
    // Between one signal and two, a window undecided on its own is compared with the one-signal
    // side's stretch: its fit, made the first time the change is searched.
    void Prepare(Change& change);
    // The windows task `t` of `lane` reads next (one or two), appended to `into`.
    void NextWindows(Lane& lane, size_t t, std::vector<std::pair<uint64_t, uint32_t>>& into);
    // Task `t` of `lane` takes the states its windows read and moves on.
    void Advance(Lane& lane, size_t t, const VerdictState* read);
    // A task whose interval is narrow enough is done.
    void Settle(Task& task) const;
    // Runs the tasks of `active` to their end. Lockstep: in each round every active task's next
    // windows, announced together (WillRead) and then read, until a round's windows are found in
    // memory already. Else, and from then on, one task at a time, depth first (each change, then
    // the part before a third state before the part after it), in the order of a plain recursive
    // bisection.
    // Returns whether any round was read in lockstep (then each task noted its reads in Reads).
    bool RunTasks(Lane& lane, std::vector<size_t> active, bool lockstep);
    // The changes not yet taken, [Front, Back): the first lane takes them from the front, the
    // second from the back, so each searches near what its reader read last (a second decoder
    // that read the later points ahead keeps their codec frames) until the two meet.
    struct ChangeQueue {
        std::mutex Lock;
        size_t Front = 0, Back = 0;
        // The next change for a lane, or SIZE_MAX when none is left.
        size_t Take(bool fromBack);
    };
    // Depth first, the changes one at a time as `queue` hands them out, each from its root in
    // `roots`: two lanes share the work however late the second one starts and however long
    // each change takes.
    void RunShared(Lane& lane, const std::vector<Task>& roots, ChangeQueue& queue, bool fromBack);
    // After RunShared on `first` and `second`: boundaries_ and samples_ in the changes' order, as
    // one lane would have made them.
    void CollectShared(Lane& first, Lane& second);
    // Searches every change, on one lane or, where a second one pays, on two side by side.
    // Returns RunTasks' answer.
    bool Bisect(bool lockstep);
    // boundaries_ in the order of that recursive bisection, and with `reorder` samples_ too,
    // whatever the order read (without, samples_ is in that order already). `second`: the
    // second lane, whose changes follow main_'s.
    void CollectTasks(bool reorder, Lane* second);
    void CollectTask(Lane& lane, size_t t, std::vector<Sample>* samples);
    // Neither clearly one signal nor clearly two on its own: mono or stereo by a margin the
    // stretch test decides.
    bool Undecided(const BlockVerdict& v) const;
    // Whether a stretch (or a window against a stretch's fit) is one signal.
    bool OneSignal(const BandFigures& bands) const;
    // The stretch test over the points: each undecided point's state from its neighbourhood.
    void DecideStretches(std::vector<VerdictState>& states);
    // The cross spectrum of the stretch around point `i` (0-based) within its run of points;
    // with `side` -1 or +1 only its half before or after the point.
    CrossSpectrum StretchAround(size_t i, int side = 0);
    // The frames [first, end) the stretch around point `i` reaches (see StretchAround).
    std::pair<uint64_t, uint64_t> StretchBounds(size_t i, int side) const;
    // Points closer than a span: the spans StretchAround(i, side) sums, ascending.
    void StretchSpans(size_t i, int side, std::vector<uint64_t>& spans) const;
    // Adds the frames [start, start + count) (moved inside the recording) to `into`.
    void ReadSpectrum(uint64_t centre, uint64_t count, CrossSpectrum& into);
    std::vector<Segment> Segments() const;
    void DecideDescriptions(std::vector<Segment>& segments);
    // Span k's cross spectrum, read the first time it is asked for.
    const CrossSpectrum& Span(uint64_t k);
    // The cross spectrum of the spans whose centres lie in [lo, hi).
    CrossSpectrum SpansBetween(uint64_t lo, uint64_t hi);
    // The spans whose centres lie in [lo, hi), at most `count` of them spread evenly.
    std::vector<uint64_t> SpreadSpans(uint64_t lo, uint64_t hi, size_t count) const;
    // The point blocks whose centres lie in [lo, hi), as few as give `frames` spectrum frames:
    // spread evenly, or with `nearEnd` 1 (-1) those nearest the end (the start). A block the
    // stretch test kept the spectrum of costs nothing; any other is read again.
    CrossSpectrum PointBlocks(uint64_t lo, uint64_t hi, int nearEnd, uint32_t frames);
    CrossSpectrum SumSpans(const std::vector<uint64_t>& spans);
    // Whether `stretch` is the programme `programme` shows alone with a narration on the right
    // (the test of Narration); with Bar::FirstLook whether it may be, from the few frames of a first
    // look (FirstLookOffShare, FirstLookApartDb).
    // With Bar::Phrase whether a phrase that failed alone may be tested with the other phrases of
    // its passage: the first look's bars, with the gains as flat as the full test asks and the
    // reverse gains off their median in at least PhraseReverseOffShare of the programme (a stereo
    // mix's sides give both fits alike, a narration only the forward one flat).
    enum class Bar { Full, FirstLook, Phrase };
    bool NarrationFits(const CrossSpectrum& programme, const CrossSpectrum& stretch, Bar bar) const;
    // Points far apart: the description [start, end) of segments[first..last] reaches on into
    // the one-signal or silent stretches beside it as far as spans there carry something of the
    // right's own within NarrationPauseMs of each other (bisection between points seconds apart
    // can stop at a pause of the narration and leave its other phrases outside).
    void WidenNarration(std::vector<Segment>& segments, size_t first, size_t last);
    // Whether [start, end) is the programme of the one-signal stretch `mono` with a narration
    // added on the right: the right is g x the mono stretch's transfer function x the left plus
    // something of its own, with one g in every band.
    bool Narration(uint64_t start, uint64_t end, const Segment& mono);
    void AbsorbShort(std::vector<Segment>& segments, uint64_t minFrames) const;
    // Segment i - 1 reaches on over segments i and i + 1, with i + 1's figures (not i's: a
    // stretch given away leaves its neighbours' figures as they are); both go.
    static void JoinAcross(std::vector<Segment>& segments, size_t i);
    // Through a lossy coder, a stretch of two signals between two of one that is short and
    // leaves little of itself (VerdictOptions::CodedMomentMaxMs, CodedMomentMaxSideDb) is the one
    // signal around it, coded otherwise for a moment: it joins them.
    void AbsorbCodedMoments(std::vector<Segment>& segments) const;
    // A run of stretches of two signals the narration test took as a whole: segments [First, End).
    struct NarrationRun {
        size_t First, End;
        bool Found;  // a narration
    };
    // Points closer than a span: the description segments[first..last] reaches on into the
    // one-signal or silent stretch beside it through the whole spans that carry something of
    // the right's own (a narration's quiet words, read with the programme beyond them, are one
    // signal to the stretch test).
    void ExtendNarration(std::vector<Segment>& segments, size_t first, size_t last, const Segment& programme);
    // The spans of the stretches of two signals among segments [first, end).
    CrossSpectrum OpenSpans(const std::vector<Segment>& segments, size_t first, size_t end);
    // Points closer than a span: the runs of a passage (pauses of the programme under
    // NarrationPauseMs between them) of which one failed are tested together.
    template <typename Shown>
    void PoolPassages(std::vector<Segment>& segments, const std::vector<NarrationRun>& runs,
                      std::vector<uint8_t>& narration, const Shown& shown);

    WorkThreads* given_;
    FrameReader& reader_;
    const VerdictOptions& options_;
    BlockClassifier classifier_;
    uint64_t frames_;
    uint32_t rate_;
    uint32_t blockFrames_ = 0;
    uint32_t probeFrames_ = 0;
    uint32_t minProbeFrames_ = 0;
    uint64_t stopFrames_ = 1;
    std::vector<double> left_, right_;
    std::vector<Sample> samples_;  // in reading order
    struct Boundary {
        uint64_t Frame;
        VerdictState To;
        size_t Found = 0;  // order in which it was found
    };
    std::vector<Boundary> boundaries_;  // ascending
    uint32_t probes_ = 0;
    BlockTotals totals_;  // for the points of a short recording

    // The stretch test (CrossSpectrum.h).
    SpectrumAnalyser spectra_;
    double monoRatio_, spectralRatio_, maxLeftoverRatio_;
    bool stretches_ = false;             // the stretch test runs at all
    bool spans_ = false;                 // the stretch test reads spans (points closer than one)
    std::vector<uint64_t> pointFrames_;  // each point's centre
    std::vector<uint8_t> undecided_;     // per point
    // Per point: 1 when its lossy-coding test was left to its stretch (BlockVerdict::Deferred);
    // where the stretch cannot tell, the block is read and judged whole after all (2).
    std::vector<uint8_t> deferred_;
    VerdictState JudgeWhole(size_t i);
    // Per undecided point (no spans), its block's cross spectrum packed (CrossSpectrum::Pack):
    // where in pointPacked_ and how many frames.
    // pointBy_: the worker that kept it, in pointPacked_ (worker 0) or its helper's Packed.
    std::vector<size_t> pointAt_;
    std::vector<uint8_t> pointBy_;
    std::vector<uint32_t> pointSpectrumFrames_;
    std::vector<float> pointPacked_;
    CrossSpectrum blockSpectrum_;
    void AddPoint(size_t j, CrossSpectrum& sum) const {
        const std::vector<float>& packed =
            pointBy_[j] == 0 ? pointPacked_ : helpers_[pointBy_[j] - 1]->Packed;
        sum.AddPacked(packed.data() + pointAt_[j], spectra_.UsedBins(), pointSpectrumFrames_[j],
                      spectra_.Bins());
    }
    // The workers of the points' phase (given_, else threads_) and the helpers' means.
    std::unique_ptr<WorkThreads> threads_;
    std::vector<std::unique_ptr<HelperMeans>> helpers_;
    std::vector<CrossSpectrum> spanSpectra_;  // per span, made when first asked for
    std::vector<uint8_t> spanDone_;
    // Points far apart: the few spans the narration test read, by index.
    std::map<uint64_t, CrossSpectrum> farSpans_;
    uint64_t spanCount_ = 0;                   // spans in the recording, the last one shorter
    std::vector<uint64_t> programmeSpans_;     // the spans of the last narration test's programme
    std::map<uint64_t, double> spanLeftover_;  // what a span's own fit leaves of it
    double SpanLeftover(uint64_t k);
    // Points far apart: what a span of the candidate must leave of itself to carry something of
    // the right's own, from the programme's spans (programmeSpans_).
    double NarrationFloor();
    uint64_t blockSpectra_ = 1;              // frames of the spectrum a point's block gives
    std::vector<size_t> runStart_, runEnd_;  // per point: its run of points [start, end)
    std::vector<double> extraLeft_, extraRight_;
    CrossSpectrum window_;
    std::vector<Change> changes_;
    std::vector<Task> tasks_;
    std::vector<VerdictState> pointStates_;  // after the stretch test, for the references
    uint32_t spansRead_ = 0;
    Lane main_;
    // A second lane's own scratch and results.
    struct LaneStore {
        LaneStore(const VerdictOptions& options, uint32_t rate) : Classifier(options), Spectra(rate) {}
        BlockClassifier Classifier;
        SpectrumAnalyser Spectra;
        std::vector<double> Left, Right;
        CrossSpectrum Window;
        std::vector<Sample> Samples;
        std::vector<Task> Tasks;
    };
};

bool VerdictRun::Undecided(const BlockVerdict& v) const {
    const BlockMeasure& m = v.Measure;
    return (v.State == VerdictState::Mono || v.State == VerdictState::Stereo) && m.Gain > 0 &&
           m.Residual > monoRatio_ * m.Total && m.Residual <= spectralRatio_ * m.Total;
}

// A block read and classified. A 16-bit stereo WAV's frames come as stored: their sums are taken
// as integers, and the frames are decoded into the caller's buffers only for a rule that needs
// the samples, or by Decode for a spectrum (until the reader's next read).
struct ClassifiedBlock {
    BlockVerdict Verdict;
    size_t Got = 0;
    const uint8_t* Raw = nullptr;
    bool Decoded = true;  // left and right hold the frames
    void Decode(double* left, double* right) {
        if (Decoded) return;
        DecodeStereo16(Raw, Got, left, right);
        Decoded = true;
    }
};

ClassifiedBlock ReadAndClassify(FrameReader& reader, BlockClassifier& classifier, uint64_t start, size_t want,
                                double* left, double* right, bool defer) {
    ClassifiedBlock b;
    b.Raw = reader.ReadStereo16(start, want, b.Got);
    if (b.Raw != nullptr) {
        b.Verdict = classifier.ClassifyStereo16(b.Raw, b.Got, left, right, b.Decoded, defer);
    } else {
        b.Got = reader.Read(start, want, left, right);
        b.Verdict = classifier.Classify({left, b.Got}, {right, b.Got}, defer);
    }
    return b;
}

// Reads and classifies the window of `frames` centred on `centre` (moved inside the recording).
// A block that could be a description counts as one here; whether its stretch is one is decided
// once the stretches are known (DecideDescriptions).
VerdictState VerdictRun::Probe(Lane& lane, uint64_t centre, uint32_t frames, const Reference* reference) {
    const FrameRange range = BlockRange(centre, frames);
    const uint64_t want = range.Count, start = range.Start;
    std::vector<double>& left = *lane.Left;
    std::vector<double>& right = *lane.Right;
    if (left.size() < blockFrames_) {
        left.resize(blockFrames_);
        right.resize(blockFrames_);
    }
    ClassifiedBlock block =
        ReadAndClassify(*lane.Reader, *lane.Classifier, start, size_t(want), left.data(), right.data(), false);
    const BlockVerdict& v = block.Verdict;
    const size_t got = block.Got;
    VerdictState state = v.State;
    if (reference != nullptr && stretches_ && Undecided(v)) {
        block.Decode(left.data(), right.data());
        CrossSpectrum& window = *lane.Window;
        window.Clear();
        lane.Spectra->Accumulate({left.data(), got}, {right.data(), got}, window);
        // One signal when the window fits the stretch's transfer function and leaves no more than
        // the stretch itself leaves (within ReferenceMarginDb): a difference that matches its
        // one-signal neighbour's is not a change.
        const BandFigures bands = lane.Spectra->Bands(window, reference->Fit);
        state = OneSignal(bands) && LeftoverRatio(bands) <= reference->Leftover * DbToRatio(ReferenceMarginDb)
                    ? VerdictState::Mono
                    : VerdictState::Stereo;
    }
    const BlockMeasure& m = v.Measure;
    lane.Samples->push_back(
        {centre, start, start + m.Frames, state, false,
         Tally{m.EnergyLeft, m.EnergyRight, m.SideEnergy(), m.Total, m.Gain * m.EnergyLeft, 1}});
    return state;
}

void VerdictRun::ReadPoint(size_t i, PointWorker& w, PointRead& out) const {
    const FrameRange range = BlockRange(pointFrames_[i], blockFrames_);
    const uint64_t want = range.Count, start = range.Start;
    std::optional<BlockVerdict> v;
    // Where spans judge the undecided points, a point's lossy-coding test is left to its stretch
    // when either outcome leaves it undecided (on a short recording most of its blocks' time).
    const bool defer = options_.DeferToStretch && spans_ && stretches_;
    if (totals_.Ready()) v = w.Classifier->ClassifyMeasure(MeasureFromSums(totals_.SumsAt(i)), defer);
    const auto buffers = [&] {
        // The buffers only when a block is read at all (the running totals may leave none).
        if (w.Left->size() < blockFrames_) {
            w.Left->resize(blockFrames_);
            w.Right->resize(blockFrames_);
        }
    };
    std::optional<ClassifiedBlock> block;
    if (!v) {
        buffers();
        block = ReadAndClassify(*w.Reader, *w.Classifier, start, size_t(want), w.Left->data(), w.Right->data(),
                                defer);
        v = block->Verdict;
    }
    out.Deferred = v->Deferred;
    out.State = v->State;
    out.Undecided = stretches_ && Undecided(*v);
    if (out.Undecided && !spans_) {
        size_t got = 0;
        if (block) {
            block->Decode(w.Left->data(), w.Right->data());
            got = block->Got;
        } else {
            buffers();
            got = w.Reader->Read(start, size_t(want), w.Left->data(), w.Right->data());
        }
        w.Spectrum->Clear();
        w.Spectra->Accumulate({w.Left->data(), got}, {w.Right->data(), got}, *w.Spectrum);
        out.PackedAt = w.Packed->size();
        out.SpectrumFrames = w.Spectrum->Frames;
        w.Spectrum->Pack(w.Spectra->UsedBins(), *w.Packed);
    }
    const BlockMeasure& m = v->Measure;
    out.Read = {pointFrames_[i],
                start,
                start + m.Frames,
                out.State,
                true,
                Tally{m.EnergyLeft, m.EnergyRight, m.SideEnergy(), m.Total, m.Gain * m.EnergyLeft, 1}};
}

void VerdictRun::ProbePoints(std::vector<VerdictState>& states) {
    std::vector<PointWorker> workers{
        {&reader_, &classifier_, &left_, &right_, &spectra_, &blockSpectrum_, &pointPacked_}};
    // Helpers only where the blocks are read: from the running totals a point costs next to
    // nothing, and a short recording's run is over before a thread would have started.
    if (!totals_.Ready() && (given_ != nullptr || options_.Threads > 1)) {
        const unsigned threads =
            given_ != nullptr ? given_->Threads() : std::min(options_.Threads, WorkThreads::Processors());
        while (helpers_.size() + 1 < threads) {
            std::unique_ptr<FrameReader> twin = reader_.Twin();
            if (!twin) break;
            helpers_.push_back(std::make_unique<HelperMeans>(std::move(twin), options_));
        }
        for (const std::unique_ptr<HelperMeans>& h : helpers_) {
            if (stretches_ && !spans_) h->Spectra.emplace(rate_);
            workers.push_back({h->Reader.get(), &h->Classifier, &h->Left, &h->Right,
                               h->Spectra ? &*h->Spectra : nullptr, &h->Spectrum, &h->Packed});
        }
    }
    // Point i noted as read: in the points' order, whoever read it.
    const auto note = [&](size_t i, const PointRead& p) {
        if (p.Deferred) deferred_[i] = 1;
        if (p.Undecided) {
            undecided_[i] = 1;
            if (!spans_) {
                pointAt_[i] = p.PackedAt;
                pointBy_[i] = p.Worker;
                pointSpectrumFrames_[i] = p.SpectrumFrames;
            }
        }
        samples_.push_back(p.Read);
        states.push_back(p.State);
    };
    if (workers.size() == 1) {
        for (size_t i = 0; i < size_t(PointCount); ++i) {
            PointRead p;
            ReadPoint(i, workers[0], p);
            note(i, p);
        }
        return;
    }
    std::vector<PointRead> reads(PointCount);
    if (given_ == nullptr && !threads_) threads_ = std::make_unique<WorkThreads>(unsigned(workers.size()));
    (given_ != nullptr ? *given_ : *threads_).Run(reads.size(), [&](unsigned worker, size_t i) {
        ReadPoint(i, workers[worker], reads[i]);
        reads[i].Worker = uint8_t(worker);
    });
    for (size_t i = 0; i < reads.size(); ++i) note(i, reads[i]);
}

uint64_t VerdictRun::BytesRead() const {
    uint64_t bytes = reader_.BytesRead();
    for (const std::unique_ptr<HelperMeans>& h : helpers_) bytes += h->Reader->BytesRead();
    return bytes;
}

VerdictState VerdictRun::JudgeWhole(size_t i) {
    const FrameRange range = BlockRange(pointFrames_[i], blockFrames_);
    if (left_.size() < blockFrames_) {
        left_.resize(blockFrames_);
        right_.resize(blockFrames_);
    }
    const size_t got = reader_.Read(range.Start, size_t(range.Count), left_.data(), right_.data());
    deferred_[i] = 2;  // judged whole: its own state stands
    return classifier_.Classify({left_.data(), got}, {right_.data(), got}).State;
}

void VerdictRun::ReadSpectrum(uint64_t centre, uint64_t count, CrossSpectrum& into) {
    count = std::min(count, frames_);
    const uint64_t start = std::min(centre - std::min(centre, count / 2), frames_ - count);
    extraLeft_.resize(size_t(count));
    extraRight_.resize(size_t(count));
    const size_t got = reader_.Read(start, size_t(count), extraLeft_.data(), extraRight_.data());
    ++spansRead_;
    spectra_.Accumulate({extraLeft_.data(), got}, {extraRight_.data(), got}, into);
}

std::pair<uint64_t, uint64_t> VerdictRun::StretchBounds(size_t i, int side) const {
    const uint64_t half = uint64_t(options_.StretchMs) * rate_ / 2000u;
    const uint64_t centre = pointFrames_[i];
    // The run's extent: from the point before it to the point after it, whose blocks read as
    // something else.
    const uint64_t runLo = runStart_[i] > 0 ? pointFrames_[runStart_[i] - 1] + 1 : 0;
    const uint64_t runHi = runEnd_[i] < pointFrames_.size() ? pointFrames_[runEnd_[i]] : frames_;
    return {side > 0 ? centre : std::max(runLo, centre - std::min(centre, half)),
            side < 0 ? centre : std::min(runHi, centre + half + 1)};
}

CrossSpectrum VerdictRun::StretchAround(size_t i, int side) {
    const uint64_t centre = pointFrames_[i];
    const auto [lo, hi] = StretchBounds(i, side);
    CrossSpectrum sum;
    if (!spans_) {
        // Points seconds apart: their own blocks, those within the stretch, and when they hold
        // too few frames (short blocks far apart) the nearest further ones of the run, up to
        // MaxStretchMs across.
        for (size_t j = runStart_[i]; j < runEnd_[i]; ++j)
            if (undecided_[j] && pointFrames_[j] >= lo && pointFrames_[j] < hi) AddPoint(j, sum);
        const uint64_t reach = uint64_t(options_.MaxStretchMs) * rate_ / 2000u;
        size_t before = i, after = i;
        while (sum.Frames < options_.MinStretchFrames) {
            const bool canBefore = before > runStart_[i] && centre - pointFrames_[before - 1] <= reach;
            const bool canAfter = after + 1 < runEnd_[i] && pointFrames_[after + 1] - centre <= reach;
            if (!canBefore && !canAfter) break;
            if (canBefore &&
                (!canAfter || centre - pointFrames_[before - 1] <= pointFrames_[after + 1] - centre)) {
                --before;
                if (undecided_[before] && pointFrames_[before] < lo) AddPoint(before, sum);
            } else {
                ++after;
                if (undecided_[after] && pointFrames_[after] >= hi) AddPoint(after, sum);
            }
        }
        return sum;
    }
    std::vector<uint64_t> spans;
    StretchSpans(i, side, spans);
    for (const uint64_t k : spans) sum.Add(Span(k));
    return sum;
}

void VerdictRun::StretchSpans(size_t i, int side, std::vector<uint64_t>& spans) const {
    const auto [lo, hi] = StretchBounds(i, side);
    spans.clear();
    for (uint64_t k = lo / SpanFrames; k * SpanFrames < hi && k < spanSpectra_.size(); ++k) {
        const uint64_t spanCentre = k * SpanFrames + SpanFrames / 2;
        if (spanCentre < lo || spanCentre >= hi) continue;
        // Only the audio around undecided points: a clearly mono point's neighbourhood would
        // pull a stereo stretch beside it towards one signal.
        const size_t nearest = size_t(std::clamp<int64_t>(
            int64_t(((unsigned __int128)spanCentre * unsigned(PointCount + 1) + frames_ / 2) / frames_) - 1,
            0, PointCount - 1));
        if (undecided_[nearest]) spans.push_back(k);
    }
}

bool VerdictRun::OneSignal(const BandFigures& bands) const {
    return IncoherentShare(bands, options_.LeftoverShare) <= options_.OneSignalShare &&
           LeftoverRatio(bands) <= maxLeftoverRatio_;
}

void VerdictRun::DecideStretches(std::vector<VerdictState>& states) {
    const size_t n = states.size();
    // Runs: points that are mono or undecided stereo; any other state or a clearly stereo block
    // ends one.
    const auto inRun = [&](size_t i) {
        return undecided_[i] || (states[i] == VerdictState::Mono && samples_[i].Sums.Gain() > 0);
    };
    runStart_.assign(n, 0);
    runEnd_.assign(n, 0);
    for (size_t i = 0; i < n;) {
        if (!inRun(i)) {
            runStart_[i] = i;
            runEnd_[i] = i + 1;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && inRun(j)) ++j;
        for (size_t k = i; k < j; ++k) {
            runStart_[k] = i;
            runEnd_[k] = j;
        }
        i = j;
    }
    // What a stretch's own fit makes of it. Where the points lie closer than a span, the
    // stretches of neighbouring points are mostly the same spans (in a recording of a few
    // seconds, every point's are), so each set of spans is judged once.
    struct Judged {
        uint32_t Frames = 0;
        bool One = false;
        double Leftover = 0;
    };
    std::map<std::vector<uint64_t>, Judged> judged;
    std::vector<uint64_t> key;
    const auto judge = [&](size_t i, int side) {
        if (spans_) {
            StretchSpans(i, side, key);
            if (const auto it = judged.find(key); it != judged.end()) return it->second;
        }
        const CrossSpectrum stretch = StretchAround(i, side);
        Judged j;
        j.Frames = stretch.Frames;
        if (stretch.Frames >= options_.MinStretchFrames) {
            const BandFigures bands = spectra_.Bands(stretch, spectra_.Fit(stretch, options_.MaxLag));
            j.One = OneSignal(bands);
            j.Leftover = LeftoverRatio(bands);
        }
        if (spans_) judged.emplace(key, j);
        return j;
    };
    // Each undecided point by its stretch, band by band, with the stretch's own transfer function.
    for (size_t i = 0; i < n; ++i) {
        if (!undecided_[i]) continue;
        const Judged whole = judge(i, 0);
        if (whole.Frames < options_.MinStretchFrames) {  // a recording too short to tell
            if (deferred_[i]) states[i] = samples_[i].State = JudgeWhole(i);
            continue;
        }
        bool one = whole.One;
        // Near a change, a span of the other side can outweigh a second and a half of one signal.
        if (!one && spans_ && whole.Leftover <= DbToRatio(options_.HalfStretchMaxLeftoverDb)) {
            for (int side : {-1, 1}) {
                const Judged part = judge(i, side);
                one = part.Frames >= options_.MinStretchFrames && part.One;
                if (one) break;
            }
        }
        states[i] = one ? VerdictState::Mono : VerdictState::Stereo;
        samples_[i].State = states[i];
    }
}

// Each change between two points of different state is narrowed down to stopFrames_. A point's
// block reaches half its length to either side, so the change may lie up to that far outside the
// two points: both are read again with a bisection window first, and when one of them then reads
// as the other's state, the search moves past it. The window read at each halving shrinks with
// the interval (from probeFrames_ down to minProbeFrames_): a window across the change reads as
// the livelier side, so a wide one would place the change up to half its length early or late. A
// third state met on the way is a stretch of its own with two changes, each narrowed down on its
// own. Each window's place depends on what the one before it read, so a change's windows are read
// one after another; the changes are searched side by side.
void VerdictRun::Prepare(Change& change) {
    if (change.Prepared) return;
    change.Prepared = true;
    const size_t i = change.Point;
    const bool monoLo = pointStates_[i] == VerdictState::Mono,
               monoHi = pointStates_[i + 1] == VerdictState::Mono;
    if (stretches_ && ((monoLo && pointStates_[i + 1] == VerdictState::Stereo) ||
                       (monoHi && pointStates_[i] == VerdictState::Stereo))) {
        const CrossSpectrum reference = StretchAround(monoLo ? i : i + 1);
        change.UseReference = reference.Frames >= options_.MinStretchFrames;
        if (change.UseReference) {
            change.Ref.Fit = spectra_.Fit(reference, options_.MaxLag);
            change.Ref.Leftover = LeftoverRatio(spectra_.Bands(reference, change.Ref.Fit));
        }
    }
}

void VerdictRun::NextWindows(Lane& lane, size_t t, std::vector<std::pair<uint64_t, uint32_t>>& into) {
    Task& task = (*lane.Tasks)[t];
    switch (task.At) {
        case Task::Step::Ends: {
            // A second lane's changes are all prepared before it starts (Bisect).
            Prepare(changes_[task.Change]);
            into.push_back({task.Lo, probeFrames_});
            into.push_back({task.Hi, probeFrames_});
            break;
        }
        case Task::Step::Beyond:
            into.push_back({task.BeyondFrame, probeFrames_});
            break;
        case Task::Step::Halve:
            into.push_back(
                {task.Lo + (task.Hi - task.Lo) / 2,
                 uint32_t(std::clamp<uint64_t>(task.Hi - task.Lo, minProbeFrames_, probeFrames_))});
            break;
        case Task::Step::Split:
        case Task::Step::Done:
            break;
    }
}

void VerdictRun::Settle(Task& task) const {
    if (task.At == Task::Step::Halve && task.Hi - task.Lo <= stopFrames_) task.At = Task::Step::Done;
}

void VerdictRun::Advance(Lane& lane, size_t t, const VerdictState* read) {
    std::vector<Task>& tasks = *lane.Tasks;
    Task& task = tasks[t];
    switch (task.At) {
        case Task::Step::Ends: {
            const VerdictState atLo = read[0], atHi = read[1];
            const uint64_t reach = blockFrames_ / 2;
            const bool bothHold = atLo == task.LoState && atHi == task.HiState;
            task.At = Task::Step::Halve;
            if (!bothHold && atHi == task.LoState && task.Hi + 1 < frames_) {
                task.At = Task::Step::Beyond;
                task.BeyondFrame = std::min(task.Hi + reach, frames_ - 1);
                task.BeyondHi = true;
                task.AtEnd = atHi;
            } else if (!bothHold && atLo == task.HiState && task.Lo > 0) {
                task.At = Task::Step::Beyond;
                task.BeyondFrame = task.Lo - std::min(task.Lo, reach);
                task.BeyondHi = false;
                task.AtEnd = atLo;
            }
            break;
        }
        case Task::Step::Beyond:
            // Past the point only when its own state shows there: a third state read past the
            // point would hold until the next change the points show, over every point between.
            task.At = Task::Step::Halve;
            if (task.BeyondHi && read[0] == task.HiState) {
                task.Lo = task.Hi;
                task.LoState = task.AtEnd;
                task.Hi = task.BeyondFrame;
            } else if (!task.BeyondHi && read[0] == task.LoState) {
                task.Hi = task.Lo;
                task.HiState = task.AtEnd;
                task.Lo = task.BeyondFrame;
            }
            break;
        case Task::Step::Halve: {
            const uint64_t mid = task.Lo + (task.Hi - task.Lo) / 2;
            const VerdictState s = read[0];
            if (s == task.LoState) {
                task.Lo = mid;
            } else if (s == task.HiState) {
                task.Hi = mid;
            } else {
                task.At = Task::Step::Split;
                task.FirstChild = tasks.size();
                const Task before{task.Change, task.Lo, mid, task.LoState, s, Task::Step::Halve,
                                  0,           false,   s,   {},           0};
                const Task after{task.Change, mid, task.Hi, s, task.HiState, Task::Step::Halve, 0,
                                 false,       s,   {},      0};
                tasks.push_back(before);  // `task` is not used after this
                tasks.push_back(after);
                Settle(tasks[tasks.size() - 2]);
                Settle(tasks.back());
                return;
            }
            break;
        }
        case Task::Step::Split:
        case Task::Step::Done:
            return;
    }
    Settle(task);
}

bool VerdictRun::RunTasks(Lane& lane, std::vector<size_t> active, bool lockstep) {
    const bool noteReads = lockstep;
    std::vector<Task>& tasks = *lane.Tasks;
    std::vector<std::pair<uint64_t, uint32_t>> windows;
    std::vector<size_t> counts;
    std::vector<FrameRange> ranges;
    std::vector<VerdictState> read;
    std::vector<size_t> next;
    while (!active.empty() && !lane.Stop.stop_requested()) {
        const size_t width = lockstep ? active.size() : 1;
        windows.clear();
        counts.clear();
        for (size_t j = 0; j < width; ++j) {
            const size_t before = windows.size();
            NextWindows(lane, active[j], windows);
            counts.push_back(windows.size() - before);
        }
        if (lockstep) {
            ranges.clear();
            for (const auto& [centre, frames] : windows) ranges.push_back(BlockRange(centre, frames));
            // The points read again lie in their blocks, just read: they tell nothing. A later
            // round the reader has in memory (the last steps, next to what was read) ends the
            // lockstep: depth first, each window lies next to the one read before it, in the
            // processor's caches too.
            bool pointsAgain = true;
            for (size_t j = 0; j < width; ++j)
                pointsAgain = pointsAgain && tasks[active[j]].At == Task::Step::Ends;
            if (lane.Reader->WillRead(ranges) && !pointsAgain) {
                lockstep = false;
                continue;
            }
        }
        read.clear();
        for (size_t j = 0, w = 0; j < width; ++j) {
            const Change& change = changes_[tasks[active[j]].Change];
            for (size_t k = 0; k < counts[j]; ++k, ++w) {
                ++lane.Probes;
                if (noteReads) tasks[active[j]].Reads.push_back(uint32_t(lane.Samples->size()));
                read.push_back(Probe(lane, windows[w].first, windows[w].second,
                                     change.UseReference ? &change.Ref : nullptr));
            }
        }
        next.clear();
        for (size_t j = 0, w = 0; j < width; ++j) {
            const size_t t = active[j];
            Advance(lane, t, read.data() + w);
            w += counts[j];
            const Task& task = tasks[t];
            if (task.At == Task::Step::Split) {
                for (size_t c = task.FirstChild; c < task.FirstChild + 2; ++c)
                    if (tasks[c].At != Task::Step::Done) next.push_back(c);
            } else if (task.At != Task::Step::Done) {
                next.push_back(t);
            }
        }
        // Depth first, the task stays in front until it splits or is done.
        if (width == 1 && next.size() == 1 && next[0] == active[0]) continue;
        active.erase(active.begin(), active.begin() + ptrdiff_t(width));
        active.insert(active.begin(), next.begin(), next.end());
    }
    return noteReads;
}

size_t VerdictRun::ChangeQueue::Take(bool fromBack) {
    std::lock_guard<std::mutex> hold(Lock);
    if (Front >= Back) return SIZE_MAX;
    return fromBack ? --Back : Front++;
}

void VerdictRun::RunShared(Lane& lane, const std::vector<Task>& roots, ChangeQueue& queue, bool fromBack) {
    while (!lane.Stop.stop_requested()) {
        const size_t c = queue.Take(fromBack);
        if (c == SIZE_MAX) return;
        lane.Tasks->push_back(roots[c]);
        const size_t root = lane.Tasks->size() - 1, from = lane.Samples->size();
        RunTasks(lane, {root}, false);
        lane.Took.push_back({c, root, from, lane.Samples->size()});
    }
}

void VerdictRun::CollectShared(Lane& first, Lane& second) {
    // The first lane took its changes in ascending order, the second in descending order, all
    // of the second's after the first's.
    std::vector<Sample> samples(samples_.begin(), samples_.begin() + ptrdiff_t(PointCount));
    samples.reserve(first.Samples->size() + second.Samples->size());
    const auto collect = [&](Lane& lane, const Lane::Taken& t) {
        CollectTask(lane, t.Root, nullptr);
        samples.insert(samples.end(), lane.Samples->begin() + ptrdiff_t(t.SamplesFrom),
                       lane.Samples->begin() + ptrdiff_t(t.SamplesTo));
    };
    for (const Lane::Taken& t : first.Took) collect(first, t);
    for (auto t = second.Took.rbegin(); t != second.Took.rend(); ++t) collect(second, *t);
    samples_.swap(samples);
}

// The roots of `count` changes: tasks 0..count-1 of a lane.
std::vector<size_t> Roots(size_t count) {
    std::vector<size_t> roots(count);
    for (size_t c = 0; c < count; ++c) roots[c] = c;
    return roots;
}

bool VerdictRun::Bisect(bool lockstep) {
    const size_t n = changes_.size();
    main_.FirstChange = 0;
    main_.EndChange = n;
    // Each change is searched on its own, so two lanes can split them: some here, the others on
    // a thread of its own with a reader of its own, each depth first (or in lockstep) as one lane
    // would search them, and collected as one lane would have. Only a reader whose
    // frames do not depend on what it read before (PCM, FLAC, and MP2: no bits kept across
    // frames, and FFmpeg's float decoder, whose state a frame of preroll rebuilds; its
    // fixed-point one rounds each sample with the remainder of the one before, from wherever it
    // began): a second decoder of another lossy stream, which has not read the points nor the
    // first half's windows, reads some windows a little differently, and a state read
    // differently moves the search (AAC in MPEG-TS lost a 2 s stereo stretch that way, AC-3 read
    // other windows).
    // Where the points lie closer than a span the stretch test reads spans for the references,
    // in the order the changes come: one lane there (short recordings, whose bisection takes
    // little anyway). Too few changes do not pay for the thread and the second reader (a
    // decoder opened anew).
    const bool two = options_.BisectionThreads >= 2 && !spans_ && reader_.ReadsInAnyOrder() &&
                     n >= 2 * size_t(options_.MinChangesPerThread) && reader_.CanOpenAnother() &&
                     int(WorkThreads::Processors()) >= 2;
    if (!two) {
        const bool noted = RunTasks(main_, Roots(n), lockstep);
        probes_ = main_.Probes;
        CollectTasks(noted, nullptr);
        return noted;
    }
    // The references take the points' spectra only (no spans): made here, before the second lane
    // looks at them, they are what each change would have made when first searched.
    for (Change& change : changes_) Prepare(change);
    const size_t split = (n + 1) / 2;
    LaneStore store(options_, rate_);
    // Depth first, the lanes take the changes one by one, the first lane from the front and the
    // second from the back (ChangeQueue): a second thread that the system starts late (on a
    // machine of many virtual processors and few real ones it has waited the whole search) or a
    // lane whose changes take longer leaves the rest to the other. In lockstep each lane
    // announces its own half's windows round by round.
    const bool shared = !lockstep;
    std::vector<Task> roots;
    ChangeQueue queue;
    queue.Back = n;
    if (shared) {
        roots.swap(tasks_);
    } else {
        store.Tasks.assign(tasks_.begin() + ptrdiff_t(split), tasks_.end());
        tasks_.resize(split);
    }
    Lane second;
    second.Classifier = &store.Classifier;
    second.Spectra = &store.Spectra;
    second.Left = &store.Left;
    second.Right = &store.Right;
    second.Window = &store.Window;
    second.Samples = &store.Samples;
    second.Tasks = &store.Tasks;
    second.FirstChange = split;
    second.EndChange = n;
    main_.EndChange = split;
    std::unique_ptr<FrameReader> other;
    std::exception_ptr failed;
    bool noted = false;
    // The second lane opens its reader itself, while the first already reads: a second decoder's
    // probe of the file costs milliseconds. A reader that cannot open its second one, or a thread
    // that cannot be started, leaves the second lane to this thread after its own; depth first
    // there is nothing left by then, and nothing is opened.
    const auto secondLane = [&] {
        try {
            if (shared) {
                std::lock_guard<std::mutex> hold(queue.Lock);
                if (queue.Front >= queue.Back) return;
            }
            other = reader_.OpenAnother(n - split >= options_.KeepDecodedFromChanges);
            if (!other) return;
            second.Reader = other.get();
            if (shared)
                RunShared(second, roots, queue, true);
            else
                RunTasks(second, Roots(n - split), lockstep);
        } catch (...) {
            if (second.Reader != nullptr)
                failed = std::current_exception();
            else
                other.reset();
        }
    };
    const auto firstLane = [&] {
        if (shared)
            RunShared(main_, roots, queue, false);
        else
            noted = RunTasks(main_, Roots(split), lockstep);
    };
    if (WorkThreads* pool = given_ != nullptr ? given_ : threads_.get(); pool != nullptr && pool->Helpers() > 0) {
        // The points' workers, still awake from their batch (WorkThreads lingers): a thread
        // started now may wait milliseconds for a processor on a busy virtual machine.
        pool->Run(2, [&](unsigned, size_t lane) { lane == 0 ? firstLane() : secondLane(); });
    } else {
        // When this lane throws, the worker is told to stop and joined as the thread object goes.
        std::jthread worker;
        try {
            worker = std::jthread([&](std::stop_token stop) {
                second.Stop = stop;
                secondLane();
            });
        } catch (const std::system_error&) {}
        firstLane();
        if (worker.joinable()) worker.join();
    }
    if (failed) std::rethrow_exception(failed);
    if (shared) {
        // This lane went on until no change was left, whatever became of the second.
        if (other) reader_.AddCounts(*other);
        probes_ = main_.Probes + second.Probes;
        CollectShared(main_, second);
        return false;
    }
    // Read after this lane's reads, as one lane would have read them.
    if (second.Reader == nullptr) {
        second.Reader = &reader_;
        RunTasks(second, Roots(n - split), lockstep);
    }
    if (other) reader_.AddCounts(*other);
    probes_ = main_.Probes + second.Probes;
    CollectTasks(noted, &second);
    return noted;
}

void VerdictRun::CollectTask(Lane& lane, size_t t, std::vector<Sample>* samples) {
    const std::vector<Task>& tasks = *lane.Tasks;
    if (samples != nullptr)
        for (uint32_t k : tasks[t].Reads) samples->push_back((*lane.Samples)[k]);
    if (tasks[t].At == Task::Step::Split) {
        const size_t first = tasks[t].FirstChild;
        CollectTask(lane, first, samples);
        CollectTask(lane, first + 1, samples);
    } else {
        const Task& task = tasks[t];
        boundaries_.push_back({task.Lo + (task.Hi - task.Lo) / 2, task.HiState, 0});
    }
}

void VerdictRun::CollectTasks(bool reorder, Lane* second) {
    // The figures of a stretch are sums over its reads, so the order they are added in shows in
    // the last bits: a second lane's reads follow the first's, as one lane would have read them.
    std::vector<Sample> samples;
    if (reorder) {
        // Points first, as read.
        samples.assign(samples_.begin(), samples_.begin() + ptrdiff_t(PointCount));
        samples.reserve(samples_.size() + (second != nullptr ? second->Samples->size() : 0));
    }
    for (Lane* lane : {&main_, second}) {
        if (lane == nullptr) continue;
        for (size_t c = lane->FirstChange; c < lane->EndChange; ++c)
            CollectTask(*lane, c - lane->FirstChange, reorder ? &samples : nullptr);
    }
    if (reorder)
        samples_.swap(samples);
    else if (second != nullptr)
        samples_.insert(samples_.end(), second->Samples->begin(), second->Samples->end());
}

std::vector<Segment> VerdictRun::Segments() const {
    std::vector<Segment> segments;
    segments.push_back({samples_.front().State, 0, frames_, {}, {}, {}});
    for (const Boundary& b : boundaries_) {
        segments.back().End = b.Frame;
        segments.push_back({b.To, b.Frame, frames_, {}, {}, {}});
    }
    // Every read lies in the segment of its own state (the bisection keeps it on its side).
    for (const Sample& s : samples_) {
        auto it = std::upper_bound(segments.begin(), segments.end(), s.Frame,
                                   [](uint64_t f, const Segment& seg) { return f < seg.Start; });
        Segment& seg = *(it - 1);
        if (s.Start < seg.Start || s.End > seg.End)
            seg.Straddling.Add(s.Sums);
        else
            (s.Point ? seg.Points : seg.Probes).Add(s.Sums);
    }
    return segments;
}

void MergeEqual(std::vector<Segment>& segments) {
    std::vector<Segment> merged;
    for (const Segment& s : segments) {
        if (!merged.empty() && merged.back().State == s.State) {
            merged.back().End = s.End;
            merged.back().Add(s);
        } else {
            merged.push_back(s);
        }
    }
    segments.swap(merged);
}

const CrossSpectrum& VerdictRun::Span(uint64_t k) {
    const auto read = [&](CrossSpectrum& into) {
        const uint64_t first = k * SpanFrames, count = std::min(SpanFrames, frames_ - first);
        ReadSpectrum(first + count / 2, count, into);
    };
    if (!spans_) {
        const auto [it, fresh] = farSpans_.try_emplace(k);
        if (fresh) read(it->second);
        return it->second;
    }
    if (!spanDone_[k]) {
        read(spanSpectra_[k]);
        spanDone_[k] = 1;
    }
    return spanSpectra_[k];
}

CrossSpectrum VerdictRun::SpansBetween(uint64_t lo, uint64_t hi) {
    CrossSpectrum sum;
    for (uint64_t k = lo / SpanFrames; k * SpanFrames < hi && k < spanCount_; ++k) {
        const uint64_t first = k * SpanFrames, count = std::min(SpanFrames, frames_ - first);
        if (first + count / 2 >= lo && first + count / 2 < hi) sum.Add(Span(k));
    }
    return sum;
}

std::vector<uint64_t> VerdictRun::SpreadSpans(uint64_t lo, uint64_t hi, size_t count) const {
    std::vector<uint64_t> inside;
    for (uint64_t k = lo / SpanFrames; k * SpanFrames < hi && k < spanCount_; ++k) {
        const uint64_t first = k * SpanFrames, centre = first + std::min(SpanFrames, frames_ - first) / 2;
        if (centre >= lo && centre < hi) inside.push_back(k);
    }
    if (inside.size() <= count) return inside;
    // The q-th of `count` equal parts: its middle span.
    std::vector<uint64_t> spread(count);
    for (size_t q = 0; q < count; ++q) spread[q] = inside[(2 * q + 1) * inside.size() / (2 * count)];
    return spread;
}

CrossSpectrum VerdictRun::PointBlocks(uint64_t lo, uint64_t hi, int nearEnd, uint32_t frames) {
    std::vector<size_t> inside;
    for (size_t j = 0; j < pointFrames_.size(); ++j)
        if (pointFrames_[j] >= lo && pointFrames_[j] < hi) inside.push_back(j);
    const size_t want = std::min<size_t>(inside.size(), size_t((frames + blockSpectra_ - 1) / blockSpectra_));
    std::vector<size_t> chosen;
    if (nearEnd > 0)
        chosen.assign(inside.end() - ptrdiff_t(want), inside.end());
    else if (nearEnd < 0)
        chosen.assign(inside.begin(), inside.begin() + ptrdiff_t(want));
    else
        for (size_t q = 0; q < want; ++q) chosen.push_back(inside[(2 * q + 1) * inside.size() / (2 * want)]);
    CrossSpectrum sum;
    for (const size_t j : chosen) {
        if (j < pointSpectrumFrames_.size() && undecided_[j] && pointSpectrumFrames_[j] > 0)
            AddPoint(j, sum);
        else
            ReadSpectrum(pointFrames_[j], blockFrames_, sum);
    }
    return sum;
}

CrossSpectrum VerdictRun::SumSpans(const std::vector<uint64_t>& spans) {
    CrossSpectrum sum;
    for (const uint64_t k : spans) sum.Add(Span(k));
    return sum;
}

bool VerdictRun::Narration(uint64_t start, uint64_t end, const Segment& mono) {
    const uint64_t reach = uint64_t(options_.StretchMs) * rate_ / 1000u;
    const bool before = mono.End <= start;
    const uint64_t lo = before ? std::max(mono.Start, mono.End - std::min(mono.End, reach)) : mono.Start;
    const uint64_t hi = before ? mono.End : std::min(mono.End, mono.Start + reach);
    if (spans_) {
        const CrossSpectrum programme = SpansBetween(lo, hi), stretch = SpansBetween(start, end);
        if (programme.Frames < options_.MinStretchFrames || stretch.Frames < options_.MinStretchFrames)
            return false;
        return NarrationFits(programme, stretch, Bar::Full);
    }
    // Points far apart: a first look at point blocks, then a bounded number of spans.
    programmeSpans_ = SpreadSpans(lo, hi, SIZE_MAX);
    const CrossSpectrum firstStretch = PointBlocks(start, end, 0, FirstLookFrames);
    if (firstStretch.Frames >= options_.MinStretchFrames) {
        CrossSpectrum firstProgramme =
            PointBlocks(mono.Start, mono.End, before ? 1 : -1, options_.MinStretchFrames);
        // A programme shown between two points: its spans nearest the candidate, as few as give
        // FirstLookFrames (the test itself reads the rest; most candidates end here).
        if (firstProgramme.Frames < options_.MinStretchFrames) {
            firstProgramme.Clear();
            for (size_t q = 0; q < programmeSpans_.size() && firstProgramme.Frames < FirstLookFrames; ++q)
                firstProgramme.Add(
                    Span(before ? programmeSpans_[programmeSpans_.size() - 1 - q] : programmeSpans_[q]));
        }
        if (firstProgramme.Frames >= options_.MinStretchFrames &&
            !NarrationFits(firstProgramme, firstStretch, Bar::FirstLook))
            return false;
    }
    const CrossSpectrum programme = SumSpans(programmeSpans_);
    if (programme.Frames < options_.MinStretchFrames) return false;
    // Of the candidate's spans, those that carry something of the right's own (as WidenNarration
    // tells it): a narration's coherence is measured where it speaks, not over the programme
    // alone between its words and phrases, which pulls it towards 1 (a narration 6 dB under the
    // programme left -0.96 and -1.00 dB over all its spans). Two signals in every span (a stereo
    // mix) keep all of them.
    const double floor = NarrationFloor();
    CrossSpectrum stretch;
    for (const uint64_t k : SpreadSpans(start, end, NarrationSpans))
        if (SpanLeftover(k) > floor) stretch.Add(Span(k));
    if (stretch.Frames < options_.MinStretchFrames) return false;
    return NarrationFits(programme, stretch, Bar::Full);
}

bool VerdictRun::NarrationFits(const CrossSpectrum& programme, const CrossSpectrum& stretch, Bar bar) const {
    const TransferFit fit = spectra_.Fit(programme, options_.MaxLag);
    const std::vector<double> gains = spectra_.BandGains(stretch, fit);
    const std::vector<double> reverse = spectra_.BandGains(stretch, fit, true);
    const BandFigures bands = spectra_.Bands(stretch, fit);
    std::vector<double> weights(gains.size());
    for (size_t b = 0; b < gains.size(); ++b)
        weights[b] = bands.Energy[b] > 0 ? std::pow(bands.Energy[b], 0.3) : 0.0;
    double total = 0;
    for (double w : weights) total += w;
    const double median = WeightedMedian(gains, weights), rmedian = WeightedMedian(reverse, weights);
    if (total <= 0 || median <= 0 || rmedian <= 0) return false;
    // How much of the programme lies in bands off the median gain. A band is off when it differs
    // by more than NarrationGainSpreadDb and by more than three standard errors: where the
    // narration is much louder than the programme, the band's gain is known less well (about
    // what the fit leaves over the fitted programme, over the band's independent values: bins x
    // frames / 2 with the frames' overlap).
    double off = 0, roff = 0;
    const double spread = std::pow(10.0, options_.NarrationGainSpreadDb / 20.0) - 1.0;
    for (size_t b = 0; b < gains.size(); ++b) {
        if (weights[b] <= 0) continue;
        const double left = bands.Energy[b] - bands.Right[b], fitted = std::norm(fit.Gain[b]) * left;
        const double values = double(bands.Bins[b]) * double(stretch.Frames) / 2.0;
        const double error =
            fitted > 0
                ? std::sqrt(std::max(bands.Right[b] - gains[b] * gains[b] * fitted, 0.0) / (fitted * values))
                : 0.0;
        if (gains[b] <= 0 || std::abs(gains[b] / median - 1.0) > std::max(spread, 3.0 * error / median))
            off += weights[b];
        // The other way round, the left from the right: a narration on the right makes these
        // gains follow its spectrum, band by band.
        if (reverse[b] <= 0 ||
            std::abs(20.0 * std::log10(reverse[b] / rmedian)) > options_.NarrationGainSpreadDb)
            roff += weights[b];
    }
    if (bar == Bar::FirstLook)
        return off <= FirstLookOffShare * total && 20.0 * std::log10(rmedian * median) <= -FirstLookApartDb;
    if (bar == Bar::Phrase)
        return off <= options_.NarrationOffShare * total && roff >= PhraseReverseOffShare * total &&
               20.0 * std::log10(rmedian * median) <= -FirstLookApartDb;
    // a x g is the coherence: a narration leaves the two fits apart (by NarrationApartDb or more).
    // The programme must show on the right as well (NarrationMinGainDb).
    return off <= options_.NarrationOffShare * total && roff >= options_.NarrationReverseOffShare * total &&
           20.0 * std::log10(rmedian * median) <= -options_.NarrationApartDb &&
           20.0 * std::log10(median) >= options_.NarrationMinGainDb;
}

double VerdictRun::SpanLeftover(uint64_t k) {
    const auto [it, fresh] = spanLeftover_.try_emplace(k, 0.0);
    if (fresh) {
        const CrossSpectrum& s = Span(k);
        it->second = s.Frames >= options_.MinStretchFrames
                         ? LeftoverRatio(spectra_.Bands(s, spectra_.Fit(s, options_.MaxLag)))
                         : 0.0;
    }
    return it->second;
}

double VerdictRun::NarrationFloor() {
    // Something of the right's own in a span: its own fit leaves more than one signal may, and
    // more (by ReferenceMarginDb) than the programme's cleanest span leaves of itself (coding noise
    // through AAC can leave more than one signal may). The cleanest, not a median: the bisection
    // can leave phrases of the narration, or the duck before it, in the programme's 3 s.
    std::vector<double> programme;
    for (const uint64_t k : programmeSpans_) programme.push_back(SpanLeftover(k));
    std::sort(programme.begin(), programme.end());
    const double cleanest = programme.empty() ? 0.0 : programme.front();
    return std::max(maxLeftoverRatio_, cleanest * DbToRatio(ReferenceMarginDb));
}

void VerdictRun::WidenNarration(std::vector<Segment>& segments, size_t first, size_t last) {
    const uint64_t pause = uint64_t(options_.NarrationPauseMs) * rate_ / 1000u;
    const double floor = NarrationFloor();
    const auto own = [&](uint64_t k) { return k < spanCount_ && SpanLeftover(k) > floor; };
    const auto quiet = [&](size_t k) {
        return segments[k].State == VerdictState::Mono || segments[k].State == VerdictState::Silent;
    };
    Segment& head = segments[first];
    Segment& tail = segments[last];
    // Inwards first: a stretch the points read as two signals may begin or end with programme
    // alone (coded dual mono can read as stereo for a moment, or for seconds through AAC): the
    // description begins at the first span of the narration within 2 x NarrationPauseMs of the
    // stretch's start and ends at the last one.
    const bool before = first > 0 && quiet(first - 1), after = last + 1 < segments.size() && quiet(last + 1);
    const uint64_t headSpan = head.Start / SpanFrames, tailSpan = (tail.End - 1) / SpanFrames;
    for (uint64_t k = headSpan; before && k < tailSpan && k * SpanFrames < head.Start + 2 * pause; ++k)
        if (own(k)) {
            if (k > headSpan) head.Start = segments[first - 1].End = k * SpanFrames;
            break;
        }
    for (uint64_t k = tailSpan; after && k > head.Start / SpanFrames && k * SpanFrames + 2 * pause > tail.End;
         --k)
        if (own(k)) {
            if (k < tailSpan) tail.End = segments[last + 1].Start = (k + 1) * SpanFrames;
            break;
        }
    // Outwards: from the span before the one the start lies in, back through the stretch before,
    // as long as the narration goes on within NarrationPauseMs. Every other span is looked at (a
    // phrase of a second or more covers two); where one carries the narration, so must the one
    // beside it (a single one is also what a step in the programme's gain leaves: a duck's edge,
    // 0.2 s outside the narration, falls inside one span), and the edge moves to the phrase's far
    // end, span by span.
    if (before && headSpan > 0) {
        Segment& prev = segments[first - 1];
        uint64_t edge = head.Start;
        const uint64_t edgeSpan = edge / SpanFrames;
        for (int64_t k = int64_t(edgeSpan) - 1; k >= 0; k -= 2) {
            const uint64_t spanStart = uint64_t(k) * SpanFrames;
            if (spanStart + SpanFrames <= prev.Start || spanStart + pause < edge) break;
            if (!own(uint64_t(k))) continue;
            if (!(uint64_t(k) + 1 < edgeSpan && own(uint64_t(k) + 1)) && !(k > 0 && own(uint64_t(k) - 1)))
                continue;
            while (k > 0 && uint64_t(k - 1) * SpanFrames + SpanFrames > prev.Start && own(uint64_t(k) - 1))
                --k;
            edge = std::max(uint64_t(k) * SpanFrames, prev.Start);
        }
        head.Start = edge;
        prev.End = edge;
    }
    // After: from the span after the one the end lies in, on through the stretch after.
    if (after) {
        Segment& next = segments[last + 1];
        uint64_t edge = tail.End;
        const uint64_t edgeSpan = edge / SpanFrames;
        for (uint64_t k = edgeSpan + 1; k < spanCount_; k += 2) {
            const uint64_t spanStart = k * SpanFrames;
            if (spanStart >= next.End || spanStart > edge + pause) break;
            if (!own(k)) continue;
            if (!(k > edgeSpan + 1 && own(k - 1)) && !own(k + 1)) continue;
            while ((k + 1) * SpanFrames < next.End && own(k + 1)) ++k;
            edge = std::min(std::min((k + 1) * SpanFrames, frames_), next.End);
        }
        tail.End = edge;
        next.Start = edge;
    }
}

void VerdictRun::ExtendNarration(std::vector<Segment>& segments, size_t first, size_t last,
                                 const Segment& programme) {
    const uint64_t reach = uint64_t(options_.StretchMs) * rate_ / 1000u;
    const bool before = programme.End <= segments[first].Start;
    const uint64_t lo =
        before ? std::max(programme.Start, programme.End - std::min(programme.End, reach)) : programme.Start;
    const uint64_t hi = before ? programme.End : std::min(programme.End, programme.Start + reach);
    double cleanest = -1;
    for (const uint64_t k : SpreadSpans(lo, hi, SIZE_MAX)) {
        const double left = SpanLeftover(k);
        if (cleanest < 0 || left < cleanest) cleanest = left;
    }
    const double floor = std::max(maxLeftoverRatio_, std::max(cleanest, 0.0) * DbToRatio(ReferenceMarginDb));
    // The gain the narration's stretch gives the programme's transfer function (the programme
    // as the narration carries it, ducked or not): a span beside it that carries something of
    // the right's own with that gain is the narration's; a duck's edge, a step in the gain
    // within one span, leaves as much, but at a gain between the programme's and the duck's.
    const TransferFit fit = spectra_.Fit(SpansBetween(lo, hi), options_.MaxLag);
    const auto medianGain = [&](const CrossSpectrum& s) {
        const std::vector<double> gains = spectra_.BandGains(s, fit);
        const BandFigures bands = spectra_.Bands(s, fit);
        std::vector<double> weights(gains.size());
        for (size_t b = 0; b < gains.size(); ++b)
            weights[b] = bands.Energy[b] > 0 ? std::pow(bands.Energy[b], 0.3) : 0.0;
        return WeightedMedian(gains, weights);
    };
    const double gain = medianGain(OpenSpans(segments, first, last + 1));
    const auto own = [&](uint64_t k) {
        if (SpanLeftover(k) <= floor || gain <= 0) return false;
        const double g = medianGain(Span(k));
        return g > 0 && std::abs(20.0 * std::log10(g / gain)) <= options_.NarrationGainSpreadDb;
    };
    const uint64_t pause = uint64_t(options_.NarrationPauseMs) * rate_ / 1000u;
    const auto quiet = [&](size_t k) {
        return segments[k].State == VerdictState::Mono || segments[k].State == VerdictState::Silent;
    };
    // Before: the whole spans before the start, back through the stretch before, while each
    // carries something of the right's own.
    if (first > 0 && quiet(first - 1)) {
        Segment& prev = segments[first - 1];
        uint64_t edge = segments[first].Start;
        for (uint64_t k = edge / SpanFrames; k > 0; --k) {
            const uint64_t spanStart = (k - 1) * SpanFrames;
            if (spanStart < prev.Start || spanStart + pause < segments[first].Start || !own(k - 1)) break;
            edge = spanStart;
        }
        segments[first].Start = prev.End = edge;
    }
    if (last + 1 < segments.size() && quiet(last + 1)) {
        Segment& next = segments[last + 1];
        uint64_t edge = segments[last].End;
        for (uint64_t k = (edge + SpanFrames - 1) / SpanFrames; k < spanCount_; ++k) {
            const uint64_t spanEnd = std::min((k + 1) * SpanFrames, frames_);
            if (spanEnd > next.End || spanEnd > segments[last].End + pause || !own(k)) break;
            edge = spanEnd;
        }
        segments[last].End = next.Start = edge;
    }
}

CrossSpectrum VerdictRun::OpenSpans(const std::vector<Segment>& segments, size_t first, size_t end) {
    CrossSpectrum sum;
    for (size_t k = first; k < end; ++k)
        if (segments[k].State == VerdictState::Stereo || segments[k].State == VerdictState::Description)
            sum.Add(SpansBetween(segments[k].Start, segments[k].End));
    return sum;
}

template <typename Shown>
void VerdictRun::PoolPassages(std::vector<Segment>& segments, const std::vector<NarrationRun>& runs,
                              std::vector<uint8_t>& narration, const Shown& shown) {
    const uint64_t pause = uint64_t(options_.NarrationPauseMs) * rate_ / 1000u;
    const auto pauseBetween = [&](const NarrationRun& a, const NarrationRun& b) {
        for (size_t k = a.End; k < b.First; ++k)
            if (segments[k].State != VerdictState::Mono || segments[k].End - segments[k].Start >= pause)
                return false;
        return true;
    };
    for (size_t r = 0; r < runs.size();) {
        size_t q = r + 1;
        while (q < runs.size() && pauseBetween(runs[q - 1], runs[q])) ++q;
        bool failed = false;
        for (size_t k = r; k < q; ++k) failed = failed || !runs[k].Found;
        const size_t first = runs[r].First, end = runs[q - 1].End;
        const Segment* programme = first > 0 && shown(first - 1)         ? &segments[first - 1]
                                   : end < segments.size() && shown(end) ? &segments[end]
                                                                         : nullptr;
        if (failed && programme != nullptr) {
            const uint64_t reach = uint64_t(options_.StretchMs) * rate_ / 1000u;
            const bool before = programme->End <= segments[first].Start;
            const uint64_t lo =
                before ? std::max(programme->Start, programme->End - std::min(programme->End, reach))
                       : programme->Start;
            const uint64_t hi = before ? programme->End : std::min(programme->End, programme->Start + reach);
            const CrossSpectrum programmeSpectrum = SpansBetween(lo, hi);
            bool may = programmeSpectrum.Frames >= options_.MinStretchFrames;
            for (size_t k = r; k < q && may; ++k) {
                if (runs[k].Found) continue;
                const CrossSpectrum own = OpenSpans(segments, runs[k].First, runs[k].End);
                may = own.Frames >= options_.MinStretchFrames &&
                      NarrationFits(programmeSpectrum, own, Bar::Phrase);
            }
            const CrossSpectrum pooled = OpenSpans(segments, first, end);
            if (may && pooled.Frames >= options_.MinStretchFrames &&
                NarrationFits(programmeSpectrum, pooled, Bar::Full))
                for (size_t k = r; k < q; ++k)
                    for (size_t m = runs[k].First; m < runs[k].End; ++m) {
                        segments[m].State = VerdictState::Description;
                        narration[m] = 1;
                    }
        }
        r = q;
    }
}

// A stretch of blocks that could each be a right-only extra over the left is a description when
// the right is louder over the stretch as a whole and a mono neighbour carries the programme
// with the same gain (right on left): a narration is set into a mono programme, and in its pauses
// the programme shows alone. Otherwise it is a mix with a source on the right: stereo. (Lossy
// coding blurs the finer evidence inside the blocks too much to do without the neighbour.)
void VerdictRun::DecideDescriptions(std::vector<Segment>& segments) {
    // A stretch of two signals beside a one-signal one whose right is that programme, with one
    // gain in every band, plus something of its own: a narration at any level.
    std::vector<uint8_t> narration(segments.size(), 0);
    const auto open = [](VerdictState st) {
        return st == VerdictState::Stereo || st == VerdictState::Description;
    };
    const uint64_t minFrames = uint64_t(options_.MinRegionMs) * rate_ / 1000u;
    const auto mono = [&](size_t k) { return segments[k].State == VerdictState::Mono; };
    const auto length = [&](size_t k) { return segments[k].End - segments[k].Start; };
    // The programme shown on its own for a while, not a moment a window read as one.
    // Where the points lie seconds apart, the programme must also play alone for longer than
    // two of the narration's pauses: a programme that carries a narration plays for minutes
    // around it, while a long stereo recording's mono moments (a fade, the end of a song) last
    // a few seconds, and testing the stereo beside each of them read a third more of a
    // three-hour recording.
    const uint64_t farProgrammeFrames = 2 * uint64_t(options_.NarrationPauseMs) * rate_ / 1000u;
    const auto shown = [&](size_t k) {
        return mono(k) && length(k) >= (spans_ ? minFrames : std::max(minFrames, farProgrammeFrames));
    };
    // A run goes on across moments of one signal between two stretches of two (a pause in
    // the narration); tested as a whole, it is a description with its pauses.
    const auto moment = [&](size_t k) {
        return mono(k) && length(k) < minFrames && k + 1 < segments.size() && open(segments[k + 1].State);
    };
    // Where the points lie seconds apart, a phrase between two pauses has no programme beside it
    // that plays alone long enough: it is found across the passage's other phrases and pauses.
    const uint64_t phrasePause = uint64_t(options_.NarrationPauseMs) * rate_ / 1000u;
    // The programme may also play alone in pieces: coded dual mono reads as two signals for a
    // moment now and then (through AAC for 1 to 3 s, its blocks leaving -32 to -42 dB of
    // themselves, where a narration's phrases leave -6 to -13 dB). A mono stretch of MinRegionMs
    // or more is the programme shown when, with the mono stretches beyond it across such moments
    // (each under NarrationPauseMs, its blocks leaving under OneSignalMaxLeftoverDb), it plays
    // for farProgrammeFrames. A narration of the long cut, with 6.9 s of mono, a moment of AAC
    // and 24 s of mono before it and 5.7 s, a moment and minutes of mono after it, was tested
    // against nothing.
    const auto codedMoment = [&](size_t k) {
        const Tally& t = segments[k].Sums();
        return open(segments[k].State) && length(k) < phrasePause && t.Total > 0 &&
               RatioDb(t.Side, t.Total) < options_.OneSignalMaxLeftoverDb;
    };
    const auto playsAlone = [&](size_t k, bool back) {
        uint64_t alone = 0;
        for (size_t m = k;; m = back ? m - 1 : m + 1) {
            if (mono(m))
                alone += length(m);
            else if (!codedMoment(m))
                return false;
            if (alone >= farProgrammeFrames) return true;
            if (back ? m == 0 : m + 1 == segments.size()) return false;
        }
    };
    const auto across = [&](size_t k, bool back) -> const Segment* {
        for (;;) {
            if (shown(k) || (mono(k) && length(k) >= minFrames && playsAlone(k, back))) return &segments[k];
            if (!open(segments[k].State) && !(mono(k) && length(k) < phrasePause)) return nullptr;
            if (back ? k == 0 : k + 1 == segments.size()) return nullptr;
            k = back ? k - 1 : k + 1;
        }
    };
    std::vector<NarrationRun> runs;
    if (spans_ || options_.NarrationsFarApart) {
        for (size_t i = 0; i < segments.size();) {
            if (!open(segments[i].State)) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < segments.size() && (open(segments[j].State) || moment(j))) ++j;
            const Segment* programme = nullptr;
            if (spans_) {
                programme = i > 0 && shown(i - 1)             ? &segments[i - 1]
                            : j < segments.size() && shown(j) ? &segments[j]
                                                              : nullptr;
            } else {
                programme = i > 0 ? across(i - 1, true) : nullptr;
                if (programme == nullptr && j < segments.size()) programme = across(j, false);
            }
            if (programme != nullptr && Narration(segments[i].Start, segments[j - 1].End, *programme)) {
                for (size_t k = i; k < j; ++k) {
                    segments[k].State = VerdictState::Description;
                    narration[k] = 1;
                }
                if (!spans_) WidenNarration(segments, i, j - 1);
            }
            if (spans_) runs.push_back({i, j, narration[i] != 0});
            i = j;
        }
    }
    // A passage: runs with only pauses of the programme between them (the programme alone, one
    // signal, each under NarrationPauseMs; silence is no programme). A quiet narration's phrase can fail
    // alone where the test has little of it to go on: a short phrase, or one whose quiet words read as one
    // signal and weigh in as the programme alone. Such a phrase is tested again with the passage's other
    // phrases, over the spans of its stretches of two signals only (its moments of one signal
    // are the programme alone, and a narration's coherence is measured where it speaks); each
    // run that failed must show on its own that it may be one (the first look's bars). Then
    // each narration's edges move out through the spans beside it that carry it.
    if (spans_) {
        PoolPassages(segments, runs, narration, shown);
        for (size_t i = 0; i < segments.size();) {
            if (!narration[i]) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < segments.size() && narration[j]) ++j;
            const Segment* programme = i > 0 && shown(i - 1)             ? &segments[i - 1]
                                       : j < segments.size() && shown(j) ? &segments[j]
                                                                         : nullptr;
            if (programme != nullptr) ExtendNarration(segments, i, j - 1, *programme);
            i = j;
        }
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        Segment& s = segments[i];
        if (s.State != VerdictState::Description || narration[i]) continue;
        const auto monoWithGain = [&](size_t j) {
            const Segment& n = segments[j];
            return n.State == VerdictState::Mono && n.Sums().Gain() > 0 && s.Sums().Gain() > 0 &&
                   std::abs(s.Sums().Gain() / n.Sums().Gain() - 1.0) <= options_.DescriptionGainMatch;
        };
        const bool programmeShown =
            (i > 0 && monoWithGain(i - 1)) || (i + 1 < segments.size() && monoWithGain(i + 1));
        if (!programmeShown ||
            RatioDb(s.Sums().EnergyRight, s.Sums().EnergyLeft) < options_.DescriptionBalanceDb)
            s.State = VerdictState::Stereo;
    }
    MergeEqual(segments);
    // The programme alone between two phrases of the narration: a pause in the description.
    const uint64_t pauseFrames = uint64_t(options_.NarrationPauseMs) * rate_ / 1000u;
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
        const Segment& s = segments[i];
        if ((s.State == VerdictState::Mono || s.State == VerdictState::Silent) &&
            s.End - s.Start < pauseFrames && segments[i - 1].State == VerdictState::Description &&
            segments[i + 1].State == VerdictState::Description)
            segments[i].State = VerdictState::Description;
    }
    MergeEqual(segments);
}

// Shortest first, each stretch under `minFrames` goes to its neighbours: between two of one
// state it joins them; between two different ones it is split at its middle; at an end it joins
// the one neighbour. Its blocks were read as another state and do not count in the figures of
// the stretches that take it over.
void VerdictRun::AbsorbShort(std::vector<Segment>& segments, uint64_t minFrames) const {
    while (segments.size() > 1) {
        size_t shortest = 0;
        for (size_t i = 1; i < segments.size(); ++i)
            if (segments[i].End - segments[i].Start < segments[shortest].End - segments[shortest].Start)
                shortest = i;
        const Segment s = segments[shortest];
        if (s.End - s.Start >= minFrames) break;
        if (shortest == 0) {
            segments[1].Start = s.Start;
        } else if (shortest + 1 == segments.size()) {
            segments[shortest - 1].End = s.End;
        } else {
            if (segments[shortest - 1].State == segments[shortest + 1].State) {
                JoinAcross(segments, shortest);
                continue;
            }
            const uint64_t middle = s.Start + (s.End - s.Start) / 2;
            segments[shortest - 1].End = middle;
            segments[shortest + 1].Start = middle;
        }
        segments.erase(segments.begin() + ptrdiff_t(shortest));
    }
}

void VerdictRun::JoinAcross(std::vector<Segment>& segments, size_t i) {
    Segment& prev = segments[i - 1];
    prev.End = segments[i + 1].End;
    prev.Add(segments[i + 1]);
    segments.erase(segments.begin() + ptrdiff_t(i), segments.begin() + ptrdiff_t(i) + 2);
}

void VerdictRun::AbsorbCodedMoments(std::vector<Segment>& segments) const {
    const uint64_t longest = uint64_t(std::max<int64_t>(options_.CodedMomentMaxMs, 0)) * rate_ / 1000u;
    for (size_t i = 1; i + 1 < segments.size();) {
        const Segment& s = segments[i];
        const Tally& t = s.Sums();
        if (s.State != VerdictState::Stereo || segments[i - 1].State != VerdictState::Mono ||
            segments[i + 1].State != VerdictState::Mono || s.End - s.Start >= longest || t.Total <= 0 ||
            RatioDb(t.Side, t.Total) > options_.CodedMomentMaxSideDb) {
            ++i;
            continue;
        }
        JoinAcross(segments, i);
    }
}

VerdictResult VerdictRun::Run() {
    VerdictResult result;
    result.LengthMs = FrameToMs(frames_, rate_);
    if (frames_ == 0) {
        result.BytesRead = reader_.BytesRead();
        return result;
    }

    const uint64_t block = PointBlockFrames(frames_, rate_, options_);
    blockFrames_ = uint32_t(block);
    probeFrames_ = std::min(options_.RefineWindowFrames, blockFrames_);
    minProbeFrames_ = std::min(options_.MinRefineWindowFrames, probeFrames_);
    const int64_t resolutionMs = reader_.Lossy() ? options_.LossyResolutionMs : options_.PcmResolutionMs;
    // Stop when the change lies between two reads a quarter of the resolution apart: the
    // boundary is put halfway (an eighth off at most), and the windows read last, about as long
    // as the interval they split, can each read as the livelier side up to half their length
    // (1024 frames: 12 ms at 44.1 kHz) past the change.
    stopFrames_ = std::max<uint64_t>(uint64_t(resolutionMs) * rate_ / 4000u, 1);

    std::vector<uint64_t> pointFrames(PointCount);
    for (int i = 1; i <= PointCount; ++i)
        pointFrames[size_t(i - 1)] =
            uint64_t((unsigned __int128)frames_ * unsigned(i) / unsigned(PointCount + 1));
    if (PointsFromTotals(frames_, block, options_)) {
        std::vector<uint64_t> starts(pointFrames.size());
        for (size_t k = 0; k < starts.size(); ++k)
            starts[k] =
                std::min(pointFrames[k] - std::min<uint64_t>(pointFrames[k], block / 2), frames_ - block);
        totals_.Build(reader_, starts, block, MeasureBlockLags(size_t(block), options_.MaxLag),
                      size_t(block));
    }
    pointFrames_ = pointFrames;
    undecided_.assign(PointCount, 0);
    deferred_.assign(PointCount, 0);
    spans_ = frames_ / (PointCount + 1) < SpanFrames;
    // Far apart (recordings of hours), the points within MaxStretchMs hold fewer frames than a
    // stretch needs: there the blocks keep their own states and no spectrum is taken.
    const uint64_t spacing = std::max<uint64_t>(frames_ / (PointCount + 1), 1);
    const uint64_t reachPoints = uint64_t(options_.MaxStretchMs) * rate_ / 2000u / spacing;
    const uint64_t blockSpectra = blockSpectra_ =
        block <= SpectrumAnalyser::FrameSize
            ? 1
            : (block - SpectrumAnalyser::FrameSize + SpectrumAnalyser::FrameSize / 2 - 1) /
                      (SpectrumAnalyser::FrameSize / 2) +
                  1;
    stretches_ = spans_ || (2 * reachPoints + 1) * blockSpectra >= options_.MinStretchFrames;
    spanCount_ = (frames_ + SpanFrames - 1) / SpanFrames;
    if (spans_) {
        spanSpectra_.resize(size_t(spanCount_));
        spanDone_.assign(spanSpectra_.size(), 0);
    } else if (stretches_) {
        pointAt_.assign(PointCount, 0);
        pointBy_.assign(PointCount, 0);
        pointPacked_.reserve(size_t(PointCount) * 4 * spectra_.UsedBins());
        pointSpectrumFrames_.assign(PointCount, 0);
    }
    // A recording read whole for the running totals is in memory now.
    bool pointsInMemory = true;
    if (!totals_.Ready()) {
        // Every point's block is read: the reader may fetch them all at once.
        std::vector<FrameRange> blocks(pointFrames.size());
        for (size_t k = 0; k < blocks.size(); ++k) blocks[k] = {BlockStart(pointFrames[k], block), block};
        pointsInMemory = reader_.WillRead(blocks);
    }
    ProbePoints(result.PointStates);
    result.PointsRead = PointCount;
    std::vector<VerdictState> states = result.PointStates;
    if (stretches_) DecideStretches(states);
    // A block judged whole after all shows as it read.
    for (size_t i = 0; i < states.size(); ++i)
        if (deferred_[i] == 2) result.PointStates[i] = states[i];

    // One task per change, tasks_[c] for changes_[c]. Readers whose reads hand the same frames in
    // any order and that had to fetch the points search all the changes side by side, a round of
    // windows announced at a time: a disk then serves them together instead of one wait after
    // another.
    pointStates_ = states;
    for (size_t i = 0; i + 1 < pointFrames.size(); ++i) {
        if (states[i] == states[i + 1]) continue;
        changes_.push_back({i, false, false, {}});
        tasks_.push_back({changes_.size() - 1,
                          pointFrames[i],
                          pointFrames[i + 1],
                          states[i],
                          states[i + 1],
                          Task::Step::Ends,
                          0,
                          false,
                          states[i],
                          {},
                          0});
    }
    // In memory (a cached file), the windows are read depth first from the start: each lies next
    // to the one read before it, in the processor's caches too.
    Bisect(reader_.ReadsInAnyOrder() && !pointsInMemory);
    // A change found past a point can come after the next one's. Equal frames keep the order
    // they were found in (std::sort with the index rather than stable_sort, which would take a
    // temporary buffer from the heap).
    for (size_t k = 0; k < boundaries_.size(); ++k) boundaries_[k].Found = k;
    std::sort(boundaries_.begin(), boundaries_.end(), [](const Boundary& a, const Boundary& b) {
        return a.Frame != b.Frame ? a.Frame < b.Frame : a.Found < b.Found;
    });

    std::vector<Segment> segments = Segments();
    MergeEqual(segments);
    // A bisection window across a change can read as a third state; the bisection narrows such
    // a stretch down to about the windows that straddle it. Those go to their neighbours first,
    // so that a description-like stretch meets its real neighbours. Longer description-like
    // stretches are decided before any is given away: split at its middle, a stretch that turns
    // out to be stereo would move its change by half its length.
    AbsorbShort(segments, 2 * (uint64_t(probeFrames_) + stopFrames_));
    MergeEqual(segments);
    DecideDescriptions(segments);
    if (reader_.Lossy()) AbsorbCodedMoments(segments);
    AbsorbShort(segments, uint64_t(options_.MinRegionMs) * rate_ / 1000u);
    MergeEqual(segments);

    bool description = false, seen = false, mixed = false;
    VerdictState only = VerdictState::Silent;
    for (const Segment& s : segments) {
        result.Regions.push_back({s.State, FrameToMs(s.Start, rate_), FrameToMs(s.End, rate_),
                                  RatioDb(s.Sums().Side, s.Sums().Total),
                                  RatioDb(s.Sums().EnergyRight, s.Sums().EnergyLeft)});
        if (s.State == VerdictState::Silent) continue;
        description = description || s.State == VerdictState::Description;
        if (seen && s.State != only) mixed = true;
        seen = true;
        only = s.State;
    }
    result.Verdict = description ? VerdictState::Description
                     : mixed     ? VerdictState::Mixed
                     : seen      ? only
                                 : VerdictState::Silent;
    result.BlockFrames = blockFrames_;
    result.ProbesRead = probes_;
    result.SpansRead = spansRead_;
    result.BytesRead = BytesRead();
    return result;
}

}  // namespace

const char* VerdictStateName(VerdictState state) {
    switch (state) {
        case VerdictState::Stereo:
            return "stereo";
        case VerdictState::Mono:
            return "mono";
        case VerdictState::Inverted:
            return "inverted";
        case VerdictState::LeftOnly:
            return "left-only";
        case VerdictState::RightOnly:
            return "right-only";
        case VerdictState::Silent:
            return "silent";
        case VerdictState::Description:
            return "description";
        case VerdictState::Mixed:
            return "mixed";
    }
    return "";
}

const char* VerdictStateMeaning(VerdictState state) {
    switch (state) {
        case VerdictState::Stereo:
            return "two different signals";
        case VerdictState::Mono:
            return "one signal in both channels";
        case VerdictState::Inverted:
            return "one signal, one channel's polarity flipped";
        case VerdictState::LeftOnly:
            return "only the left channel carries sound";
        case VerdictState::RightOnly:
            return "only the right channel carries sound";
        case VerdictState::Silent:
            return "too quiet to judge";
        case VerdictState::Description:
            return "a mono programme with a narration added on the right";
        case VerdictState::Mixed:
            return "stretches of different kinds";
    }
    return "";
}

uint32_t VerdictStateRgb(VerdictState state) {
    switch (state) {
        case VerdictState::Stereo:
            return 0xffff00;  // yellow
        case VerdictState::Mono:
            return 0x0000ff;  // blue
        case VerdictState::Description:
            return 0xff0000;  // red
        case VerdictState::Inverted:
            return 0xa020f0;  // violet
        case VerdictState::LeftOnly:
            return 0x00a0a0;  // teal
        case VerdictState::RightOnly:
            return 0xff8c00;  // orange
        case VerdictState::Silent:
        case VerdictState::Mixed:
            break;
    }
    return 0x808080;  // grey
}

VerdictResult AnalyseVerdict(FrameReader& reader, const VerdictOptions& options) {
    VerdictRun run(reader, options);
    return run.Run();
}

VerdictResult AnalyseVerdict(FrameReader& reader, const VerdictOptions& options, WorkThreads& threads) {
    VerdictRun run(reader, options, &threads);
    return run.Run();
}

bool VerdictReadsPointBlocks(uint64_t frames, uint32_t rate, const VerdictOptions& options) {
    return frames > 0 &&
           !PointsFromTotals(frames, PointBlockFrames(frames, std::max<uint32_t>(rate, 1), options), options);
}

}  // namespace monodar
