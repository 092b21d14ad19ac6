#pragma once
// The per-file verdict: what a stereo recording's two channels carry, stretch by stretch, with
// the exact regions where that changes. 559 points spread over the recording find the changes;
// each change is then narrowed down by bisection with short reads. The method, its thresholds
// and why they are what they are: docs/verdict-method.md. Pure library: a FrameReader in, a
// result out; the reader is only read, from the calling thread, save that the points' blocks may
// be read and judged on a second thread through a twin of the reader (VerdictOptions::Threads)
// and the bisection may read a second reader of the same recording on a second thread
// (VerdictOptions::BisectionThreads): the same result either way.

#include "analysis/BlockCoherence.h"
#include "analysis/FrameReader.h"

#include <cstdint>
#include <vector>

namespace monodar {

class WorkThreads;

enum class VerdictState {
    Stereo,       // two different signals, wide or narrow
    Mono,         // one signal in both channels (gain, a few samples of delay, lossy coding allowed)
    Inverted,     // one signal, one channel's polarity flipped
    LeftOnly,     // the right channel silent
    RightOnly,    // the left channel silent
    Silent,       // too quiet to judge (digital silence, dither)
    Description,  // a mono programme with a narration added on the right
    Mixed         // the file verdict only: stretches of different states
};

// "stereo", "mono", "inverted", "left-only", "right-only", "silent", "description", "mixed".
const char* VerdictStateName(VerdictState state);
// What a state means, in a few words for a person: "one signal in both channels".
const char* VerdictStateMeaning(VerdictState state);
// The one place a verdict's state becomes a colour (0xRRGGBB), for the window's regions band and
// monodar-cli's report page: stereo, mono and description as the strip's yellow, blue and red;
// the other states in colours the strip never shows.
uint32_t VerdictStateRgb(VerdictState state);

struct VerdictOptions {
    // Frames read at each point, ~93 ms at 44.1 kHz: a stable answer for music and speech.
    uint32_t BlockFrames = 4096;
    // For recordings of LongRecordingSeconds or more, the points read at most three quarters of
    // MaxReadShare of the frames, the block shrinking to fit but not below MinBlockFrames; the
    // rest is for the bisection, which is not cut short (a recording with hundreds of changes
    // reads more).
    double MaxReadShare = 0.02;
    double LongRecordingSeconds = 600;
    uint32_t MinBlockFrames = 768;
    // Frames read at each bisection step (never more than the point blocks): RefineWindowFrames
    // (46 ms at 44.1 kHz) at first, shrinking with the interval left to MinRefineWindowFrames.
    // Counted in frames, not time: fewer frames read less steadily, whatever the rate.
    uint32_t RefineWindowFrames = 2048;
    uint32_t MinRefineWindowFrames = 1024;
    // A boundary is narrowed down until it is known to within this (lossy readers: codec frames
    // smear the change).
    int64_t PcmResolutionMs = 50;
    int64_t LossyResolutionMs = 100;
    // A channel whose RMS level is below this is silent (dBFS).
    double SilenceDbfs = -70;
    // One silent channel makes a block left- or right-only when the other is this much louder;
    // two quiet channels closer than that are too quiet to judge.
    double OneSidedGapDb = 20;
    // Largest delay between the channels (samples) that still counts as one signal.
    int MaxLag = 3;
    // Incoherent energy (after gain and lag) relative to the total at or below which a block is
    // one signal.
    double MonoIncoherentDb = -45;
    // Up to this much incoherent energy a block is still one signal through lossy coding when its
    // difference hides under the signal: at least IdenticalSupportShare of its pairs bit-identical,
    // or no more than CodedMaxDominantDb of the block's energy in bands where the difference
    // carries over DominantDifferenceDb of the band (coding noise stays under the signal of its
    // band; a stereo mix's side has bands of its own).
    double CodedMaxIncoherentDb = -25;
    double IdenticalSupportShare = 0.25;
    double DominantDifferenceDb = -10;
    double CodedMaxDominantDb = -45;
    // Incoherent energy per frame that 16-bit rounding and dither alone leave (LSB^2): a block
    // whose leftover is below this cannot tell one signal from two and is too quiet to judge.
    double NoiseFloorPerFrame = 2.0;
    // Description: each block of the stretch not one signal, its right at least
    // DescriptionBlockBalanceDb louder and nothing in its left that the right lacks
    // (TileAnalyser::RightExtra with these options); the right DescriptionBalanceDb louder over
    // the stretch; and a mono neighbour whose gain (right on left) is the stretch's to within
    // DescriptionGainMatch of it.
    double DescriptionBalanceDb = 3.5;
    double DescriptionBlockBalanceDb = 1.0;
    double DescriptionGainMatch = 0.1;
    // A narration at any level: next to a one-signal stretch of MinRegionMs or more, a stretch
    // whose right carries that stretch's programme with one gain in every band (within
    // NarrationGainSpreadDb of the median gain in all but NarrationOffShare of the programme,
    // bands weighted by loudness) plus something of its own: the left from the right gives
    // gains that follow the narration's spectrum (NarrationReverseOffShare or more off their
    // median) and stay NarrationApartDb or more from the forward gain's inverse.
    double NarrationGainSpreadDb = 0.7;
    double NarrationOffShare = 0.25;
    double NarrationReverseOffShare = 0.5;
    double NarrationApartDb = 1.0;
    // The programme on the right of a narration: the median gain of the right on the programme's
    // transfer function of the left at least this. A narration ducks the programme under it (by
    // 9 dB in the long cut, whose narrations gave -13 dB at the least); a mix whose right carries
    // next to nothing of the left is not a programme shown on both sides (the stereo stretches of
    // two hours of music nearest a description gave -22 to -26 dB: a flat gain there is that of
    // a faint leak of the left).
    double NarrationMinGainDb = -20.0;
    // A pause in a narration: a one-signal or silent stretch shorter than this between two
    // descriptions belongs to the description around it.
    int64_t NarrationPauseMs = 5000;
    // The narration test also where the points lie farther apart than its spans (recordings of
    // about 3.5 minutes and more). Off by default: there it reads seconds of spans at every
    // change between two signals and a mono stretch of 10 s or more, so a recording that
    // alternates between stereo and mono pays at every change (15 minutes of music alternating
    // every 20 s: 5.5 -> 28 MB read and 16 -> 73 ms), and the margin is small: through 2 hours
    // of such changes no stereo stretch reads as a description, but the nearest that passes
    // every other bar has its gains off in 0.304 of the programme (0.294 through MPEG-TS) where
    // 0.25 is allowed (narrations of the long cut: up to 0.22). On, narrations at -6 to +9 dB in
    // recordings of 5 to 45 minutes are found (bench/verdict_corpus.sh --long).
    bool NarrationsFarApart = false;
    // Where spans judge undecided points, a point's lossy-coding test is left to its stretch when
    // either outcome leaves it undecided (BlockVerdict::Deferred): the same verdict with less
    // work. False only to compare the two.
    bool DeferToStretch = true;
    RightExtraOptions RightExtra;
    // One signal over seconds (CrossSpectrum.h). A block that is neither clearly one signal
    // (MonoIncoherentDb) nor clearly two (its incoherent energy above SpectralMaxIncoherentDb),
    // mono or stereo on its own, is decided with its neighbours: their cross spectra are summed
    // over StretchMs around it (nothing across a block of another state or a clearly stereo one,
    // nothing around a clearly mono one; at least MinStretchFrames frames of 2048, taking the
    // nearest points up to MaxStretchMs across where points lie far apart, else the block's own
    // state stands),
    // and the stretch is one signal when no more than OneSignalShare of the programme (bands
    // weighted by loudness) lies in critical bands where its transfer function (a delay and a
    // gain per band) leaves more than LeftoverShare of the right, and all it leaves is under
    // OneSignalMaxLeftoverDb of both channels' energy (a narrow mix's side, -22 dB against its
    // mid, leaves more). Across a change, a window is compared
    // with the one-signal side's transfer function the same way.
    double SpectralMaxIncoherentDb = -10;
    int64_t StretchMs = 3000;
    int64_t MaxStretchMs = 12000;  // points far apart: the nearest ones until MinStretchFrames
    uint32_t MinStretchFrames = 8;
    double LeftoverShare = 0.01;
    double OneSignalShare = 0.62;
    double OneSignalMaxLeftoverDb = -20;
    // A stretch that leaves little (everything under HalfStretchMaxLeftoverDb) but too much for
    // one signal is one signal when either half of it, before or after the block, is: near a
    // change from two signals, a part of the other side lies in the stretch (read seconds at a
    // time, recordings under about 3.5 minutes).
    double HalfStretchMaxLeftoverDb = -15;
    // Nothing shorter is reported; it goes to its neighbours.
    int64_t MinRegionMs = 2000;
    // Through a lossy coder (FrameReader::Lossy), a stretch of two signals shorter than
    // CodedMomentMaxMs between two mono ones, whose windows leave CodedMomentMaxSideDb of
    // themselves or less, is mono: dual mono through AAC reads as
    // two signals for 1 to 3 s now and then, its blocks leaving -32 to -42 dB (a narration's
    // phrases leave -6 to -13 dB; a mix narrower than -25 dB side to mid cannot be told from
    // dual mono coded at 64 kbit/s a channel).
    int64_t CodedMomentMaxMs = 4000;
    double CodedMomentMaxSideDb = -25.0;
    // When the point blocks overlap (a recording shorter than half of 559 blocks: 26 s at
    // 44.1 kHz), measure them from running totals taken in one pass over the recording instead
    // of reading each: the same result, the recording read once (and the blocks a test needs the
    // samples of). Off only to compare the two.
    bool RunningTotals = true;
    // Threads the bisection of the changes may take. With 2, where the points lie farther apart
    // than a span (recordings of about 3.5 minutes and more), the reader's frames do not depend
    // on what it read before (FrameReader::ReadsInAnyOrder: PCM, FLAC, MP2) and there are at least
    // 2 x MinChangesPerThread changes, the later half of the changes is searched on a second
    // thread, with a second reader of the recording (FrameReader::OpenAnother, opened on that
    // thread) and scratch of its own, while the calling thread searches the first half. Each half
    // is read as one thread reads it; the result is the same as with 1. Fewer changes do not pay
    // for the thread and the second reader (a second decoder probes the file anew).
    uint32_t BisectionThreads = 2;
    uint32_t MinChangesPerThread = 4;
    // The second thread's decoder keeps what it decodes (as the first does) only for this many
    // changes or more of its own: filling its store of codec frames (up to 16 MiB; 2 MiB for a
    // lossless stream) costs page faults that fewer changes do not win back (measured with the
    // 16 MiB store: FLAC, 15 minutes, 33 changes: 35 ms of bisection keeping, 19 without, 30 on
    // one thread; 5 minutes, 200 changes: 86 keeping, 130 without; two hours, 367 changes: 24 ms
    // less in all keeping). The frames read are the same either way.
    size_t KeepDecodedFromChanges = 64;
    // Threads that read and judge the points' blocks, the calling one among them, where the
    // reader has a twin (FrameReader::Twin) and the blocks are read (not measured from the
    // running totals); no more than the machine's processors. Each point is judged on its own and
    // noted in the points' order: the same result with any number. 1 where the caller keeps the
    // processors busy itself (monodar-cli's workers).
    unsigned Threads = 2;
};

struct VerdictRegion {
    VerdictState State = VerdictState::Silent;
    int64_t StartMs = 0;
    int64_t EndMs = 0;
    // Incoherent (side) energy relative to the total, over the blocks read in the region (dB,
    // -120 when nothing is left over).
    double SideDb = 0;
    // Right energy relative to left energy over the same blocks (dB, +-120 when one is silent).
    double BalanceDb = 0;
};

struct VerdictResult {
    VerdictState Verdict = VerdictState::Silent;
    std::vector<VerdictRegion> Regions;  // in order, without gaps, from 0 to LengthMs
    int64_t LengthMs = 0;
    uint32_t BlockFrames = 0;  // frames read per point
    uint32_t PointsRead = 0;   // points measured (559, or 0 for an empty recording)
    uint32_t ProbesRead = 0;   // bisection windows read
    uint32_t SpansRead = 0;    // spans the stretch test read (each once)
    uint64_t BytesRead = 0;    // the reader's (and its twins') count at the end, header included
    // Each point's block as read on its own, points 1..559 at 0..558, before the stretch rules
    // (Description there: could be one; stretches under 2 s not yet given away; stereo where the
    // lossy-coding test was left to the block's stretch, which then decided).
    std::vector<VerdictState> PointStates;
};

VerdictResult AnalyseVerdict(FrameReader& reader, const VerdictOptions& options = {});
// The same with the points' blocks read on the workers of `threads` (each helper through a twin
// of the reader; options.Threads is not used): the caller's threads, which other batches of its
// own may use before and after.
VerdictResult AnalyseVerdict(FrameReader& reader, const VerdictOptions& options, WorkThreads& threads);

// Whether AnalyseVerdict reads the points' blocks one by one from a recording of `frames` frames
// at `rate` (about 26 s and more at 44.1 kHz), where they can be read side by side, rather than
// measure them in one pass over the recording (the running totals).
bool VerdictReadsPointBlocks(uint64_t frames, uint32_t rate, const VerdictOptions& options = {});

}  // namespace monodar
