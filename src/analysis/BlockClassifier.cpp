#include "analysis/BlockClassifier.h"

#include <algorithm>
#include <cmath>

namespace monodar {
namespace {

// What the rules look at: the block's measure and levels, and the tests over its tiles, each
// taken once and only when a rule asks for it.
class BlockEvidence {
public:
    BlockEvidence(const BlockClassifier::Limits& limits, BlockVerdict& v, const BlockClassifier::Samples& samples,
                  TileAnalyser* tiles)
        : L(limits),
          O(limits.Options),
          M(v.Measure),
          LevelLeft(LevelDbfs(M.EnergyLeft, M.Frames)),
          LevelRight(LevelDbfs(M.EnergyRight, M.Frames)),
          v_(v),
          samples_(samples),
          tiles_(tiles) {}

    const BlockClassifier::Limits& L;
    const VerdictOptions& O;
    const BlockMeasure& M;
    const double LevelLeft, LevelRight;  // dBFS

    double Loud() const { return std::max(LevelLeft, LevelRight); }
    double Quiet() const { return std::min(LevelLeft, LevelRight); }
    // One signal, its polarity by the gain's sign.
    VerdictState OneSignal() const { return M.Gain < 0 ? VerdictState::Inverted : VerdictState::Mono; }
    // The frames the residual was summed over.
    size_t Compared() const {
        const size_t lags = size_t(2 * O.MaxLag);
        return M.Frames > lags ? M.Frames - lags : M.Frames;
    }
    bool WithinCodingNoise() const { return M.Residual <= L.CodedRatio * M.Total; }
    // Mono or stereo, and undecided either way: the one-signal rule did not hold, the stretch
    // test takes blocks up to SpectralMaxIncoherentDb, and the right-extra rule cannot hold.
    bool UndecidedEitherWay() const {
        return M.Gain > 0 && M.Residual <= L.SpectralRatio * M.Total &&
               RatioDb(M.EnergyRight, M.EnergyLeft) < O.DescriptionBlockBalanceDb;
    }

    bool HasSamples() const { return tiles_ != nullptr; }
    // The share of the block's energy in bands where the difference stands out (lossy-coding test).
    double DominantDifferenceShare() {
        v_.DominantDifferenceShare = Tiles().DominantDifferenceShare(M.Gain, O.DominantDifferenceDb);
        return v_.DominantDifferenceShare;
    }
    // Whether the right is the left times k plus something of its own (description test).
    const RightExtraMeasure& RightExtra() {
        v_.Extra = Tiles().RightExtra(M.Gain, O.RightExtra);
        return v_.Extra;
    }

private:
    const TileAnalyser& Tiles() {
        BlockClassifier::Samples& s = samples_;
        if (s.Raw != nullptr && !*s.Decoded) {
            DecodeStereo16(s.Raw, M.Frames, s.LeftOut, s.RightOut);
            s.Left = {s.LeftOut, M.Frames};
            s.Right = {s.RightOut, M.Frames};
            *s.Decoded = true;
        }
        if (!tilesReady_) tiles_->Compute(s.Left, s.Right, M.Lag);
        tilesReady_ = true;
        return *tiles_;
    }

    BlockVerdict& v_;
    BlockClassifier::Samples samples_;
    TileAnalyser* tiles_;
    bool tilesReady_ = false;
};

// One row: when `Holds` (on the measure) and, for a rule that needs the samples, `Confirms`, the
// block is `State`. The first row that holds decides; the last always holds.
struct BlockRule {
    const char* Name;
    bool (*Holds)(const BlockEvidence&);
    bool (*Confirms)(BlockEvidence&);  // nullptr: the measure is enough
    VerdictState (*State)(const BlockEvidence&);
    // With `defer`, a block whose outcome here leaves it undecided either way skips the test.
    bool LeftToStretch = false;
};

template <VerdictState S>
VerdictState Always(const BlockEvidence&) {
    return S;
}

// In order. docs/verdict-method.md has each threshold's measurements.
constexpr BlockRule Rules[] = {
    // Both channels below the silence level: nothing to judge (digital silence, dither).
    {"silent", [](const BlockEvidence& e) { return e.Loud() < e.O.SilenceDbfs; }, nullptr,
     Always<VerdictState::Silent>},
    // One channel silent and the other clearly louder: one-sided.
    {"one-sided",
     [](const BlockEvidence& e) {
         return e.Quiet() < e.O.SilenceDbfs && e.Loud() - e.Quiet() >= e.O.OneSidedGapDb;
     },
     nullptr,
     [](const BlockEvidence& e) {
         return e.LevelLeft > e.LevelRight ? VerdictState::LeftOnly : VerdictState::RightOnly;
     }},
    // One channel silent, the other too quiet to tell from it.
    {"too-quiet", [](const BlockEvidence& e) { return e.Quiet() < e.O.SilenceDbfs; }, nullptr,
     Always<VerdictState::Silent>},
    // What gain and lag leave over is no more than a copy leaves: one signal.
    {"one-signal", [](const BlockEvidence& e) { return e.M.Residual <= e.L.MonoRatio * e.M.Total; }, nullptr,
     [](const BlockEvidence& e) { return e.OneSignal(); }},
    // The leftover is no more than 16-bit rounding and dither leave: too quiet to judge.
    {"noise-floor",
     [](const BlockEvidence& e) { return e.M.Residual <= e.O.NoiseFloorPerFrame * double(e.Compared()); },
     nullptr, Always<VerdictState::Silent>},
    // Coding noise on a copy: many pairs still bit-identical.
    {"bit-identical",
     [](const BlockEvidence& e) {
         return e.WithinCodingNoise() && e.M.IdenticalShare >= e.O.IdenticalSupportShare;
     },
     nullptr, [](const BlockEvidence& e) { return e.OneSignal(); }},
    // Coding noise on a copy: the difference stays under the signal band by band.
    {"coding-noise", [](const BlockEvidence& e) { return e.WithinCodingNoise(); },
     [](BlockEvidence& e) { return e.DominantDifferenceShare() <= e.L.CodedDominant; },
     [](const BlockEvidence& e) { return e.OneSignal(); }, true},
    // A louder right that is the left times k plus something the left lacks: could be a
    // description (its stretch decides).
    {"right-extra",
     [](const BlockEvidence& e) {
         return e.M.Gain > 0 && RatioDb(e.M.EnergyRight, e.M.EnergyLeft) >= e.O.DescriptionBlockBalanceDb;
     },
     [](BlockEvidence& e) { return !e.RightExtra().Contradicted; }, Always<VerdictState::Description>},
    {"stereo", [](const BlockEvidence&) { return true; }, nullptr, Always<VerdictState::Stereo>},
};

}  // namespace

BlockClassifier::BlockClassifier(const VerdictOptions& options)
    : limits_{options, DbToRatio(options.MonoIncoherentDb), DbToRatio(options.CodedMaxIncoherentDb),
              DbToRatio(options.CodedMaxDominantDb), DbToRatio(options.SpectralMaxIncoherentDb)} {}

bool BlockClassifier::Decide(BlockVerdict& v, const Samples& samples, TileAnalyser* tiles, bool defer) const {
    BlockEvidence e(limits_, v, samples, tiles);
    for (const BlockRule& rule : Rules) {
        if (!rule.Holds(e)) continue;
        if (defer && rule.LeftToStretch && e.UndecidedEitherWay()) {
            v.State = VerdictState::Stereo;
            v.Rule = rule.Name;
            v.Deferred = true;
            return true;
        }
        if (rule.Confirms) {
            if (!e.HasSamples()) return false;
            if (!rule.Confirms(e)) continue;
        }
        v.State = rule.State(e);
        v.Rule = rule.Name;
        return true;
    }
    return true;  // not reached: the last rule always holds
}

std::optional<BlockVerdict> BlockClassifier::ClassifyMeasure(const BlockMeasure& measure, bool defer) const {
    BlockVerdict v;
    v.Measure = measure;
    if (!Decide(v, Samples{}, nullptr, defer)) return std::nullopt;
    return v;
}

BlockVerdict BlockClassifier::Classify(std::span<const double> left, std::span<const double> right,
                                       bool defer) {
    const size_t n = std::min(left.size(), right.size());
    left = left.first(n);
    right = right.first(n);
    BlockVerdict v;
    v.Measure = MeasureBlock(left, right, limits_.Options.MaxLag);
    Decide(v, Samples{left, right}, &tiles_, defer);
    return v;
}

BlockVerdict BlockClassifier::ClassifyStereo16(const uint8_t* frames, size_t n, double* left, double* right,
                                               bool& decoded, bool defer) {
    if (left16_.size() < n) {
        left16_.resize(n);
        right16_.resize(n);
    }
    BlockSums sums;
    decoded = false;
    if (!SumsStereo16(frames, n, limits_.Options.MaxLag, sums, left16_.data(), right16_.data())) {
        DecodeStereo16(frames, n, left, right);
        decoded = true;
        return Classify({left, n}, {right, n}, defer);
    }
    BlockVerdict v;
    v.Measure = MeasureFromSums(sums);
    Decide(v, Samples{{}, {}, frames, left, right, &decoded}, &tiles_, defer);
    return v;
}

}  // namespace monodar
