#pragma once
// The state of one block of frames on its own, decided by one table of rules (BlockClassifier.cpp):
// each rule looks at the block's measure, and some also at its samples (the tile tests), and the
// first rule that holds names the state. A new per-block measure is a field in BlockEvidence's
// results (or in BlockMeasure), its computation, and one row of the table;
// docs/verdict-method.md gives each row's reason and numbers.

#include "analysis/BlockCoherence.h"
#include "analysis/Verdict.h"

#include <optional>
#include <vector>
#include <span>

namespace monodar {

// The state of one block on its own, with the measures it was decided on. Description here means
// "could be a description": whether it is depends on its stretch (AnalyseVerdict decides).
struct BlockVerdict {
    VerdictState State = VerdictState::Silent;
    BlockMeasure Measure;
    double DominantDifferenceShare = 0;  // filled only when the lossy-coding test ran
    RightExtraMeasure Extra;             // filled only when the description test ran
    const char* Rule = "";               // the name of the rule that decided
    // With `defer`: the lossy-coding test was left out because either of its outcomes, mono or
    // stereo, leaves the block undecided (between the one-signal level and the stretch test's
    // upper level, gain positive, the right not louder), so its stretch decides. Reads stereo.
    bool Deferred = false;
};

class BlockClassifier {
public:
    // `options` must outlive the classifier.
    explicit BlockClassifier(const VerdictOptions& options);
    // `defer`: the caller judges undecided blocks by their stretch and takes a Deferred verdict
    // as undecided (see BlockVerdict::Deferred).
    BlockVerdict Classify(std::span<const double> left, std::span<const double> right, bool defer = false);
    // Classify's verdict on `n` 16-bit stereo frames as a WAV file stores them
    // (FrameReader::ReadStereo16), to the last bit: the measure's sums are taken from the frames
    // as integers, and the frames are decoded into left[0..n) and right[0..n) only when a rule
    // needs the samples or the integers cannot be taken; `decoded` tells which.
    BlockVerdict ClassifyStereo16(const uint8_t* frames, size_t n, double* left, double* right, bool& decoded,
                                  bool defer = false);
    // The same decision from the block's measure alone, when no rule reached needs the samples:
    // empty when one does.
    std::optional<BlockVerdict> ClassifyMeasure(const BlockMeasure& measure, bool defer = false) const;

    // The options with the decibel thresholds as energy ratios, for the rules.
    struct Limits {
        const VerdictOptions& Options;
        double MonoRatio, CodedRatio, CodedDominant, SpectralRatio;
    };
    // A block's samples for the rules that need them: Left and Right, or with Raw (and *Decoded
    // false) Raw's 16-bit stereo frames, decoded into LeftOut and RightOut when first needed.
    struct Samples {
        std::span<const double> Left, Right;
        const uint8_t* Raw = nullptr;
        double* LeftOut = nullptr;
        double* RightOut = nullptr;
        bool* Decoded = nullptr;
    };

private:
    // Walks the rules with the samples (none: tiles null), filling `v`; false when a rule
    // reached needs samples and there are none.
    bool Decide(BlockVerdict& v, const Samples& samples, TileAnalyser* tiles, bool defer) const;

    Limits limits_;
    TileAnalyser tiles_;
    std::vector<int16_t> left16_, right16_;  // ClassifyStereo16's scratch
};

}  // namespace monodar
