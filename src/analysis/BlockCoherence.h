#pragma once
// The measures of one block of sample frames that the verdict is built from, as pure functions
// over two channels of samples on the 16-bit scale (full scale 32768): energies, the share of
// identical pairs, the incoherent energy left after the best gain and a small lag are taken out,
// and measures over the block's time-frequency tiles. No file; the tile analyser keeps its work
// buffers between blocks. One thread per object.

#include "analysis/Fft.h"

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include "analysis/FrameReader.h"

#include <span>
#include <vector>

namespace monodar {

struct BlockMeasure {
    size_t Frames = 0;
    double EnergyLeft = 0;      // sum of L^2 over the block (16-bit units squared)
    double EnergyRight = 0;     // sum of R^2
    double IdenticalShare = 0;  // share of frames with L == R, 0..1
    int Lag = 0;                // R[n] is compared with L[n - Lag]
    double Gain = 0;            // least-squares gain of R on the lagged L, sign included
    // Over the compared frames n (maxLag <= n < Frames - maxLag, the same for every lag):
    double Residual = 0;      // sum of (R[n] - Gain * L[n - Lag])^2, the incoherent energy
    double Total = 0;         // sum of L[n - Lag]^2 + R[n]^2
    double ResidualLeft = 0;  // the same the other way round: L on R at the same lag
    // What neither channel explains of the other, whichever way round leaves less: the side
    // energy reported for a stretch (a silent channel leaves none either way round).
    double SideEnergy() const { return Residual < ResidualLeft ? Residual : ResidualLeft; }
};

// Tries lag 0 and then the lags +-1..+-maxLag, and keeps the one that leaves the least
// incoherent energy relative to the total; a lag other than 0 must leave at least 1 dB less
// than the best before it. Blocks of up to 2 * maxLag frames compare at lag 0 only. The sums are
// taken four frames at a time on a processor with AVX2 when `wideVectors` (the same sums to the
// last bit, whatever the samples; false only to compare the two).
BlockMeasure MeasureBlock(std::span<const double> left, std::span<const double> right, int maxLag,
                          bool wideVectors = true);

// The sums MeasureBlock takes of a block [0, Frames), when they are known without the samples
// (from running totals over the recording). Lags is the lag span MeasureBlockLags gives;
// Identical, EnergyLeft and EnergyRight are over the whole block; over the compared frames
// Lags .. Frames - Lags - 1: RightCompared = sum R[i]^2, LeftAt[lag + Lags] = sum L[i - lag]^2 and
// Cross[lag + Lags] = sum R[i] L[i - lag], for lag = -Lags .. Lags.
struct BlockSums {
    static constexpr int MaxLags = 16;
    size_t Frames = 0;
    int Lags = 0;
    size_t Identical = 0;
    double EnergyLeft = 0, EnergyRight = 0, RightCompared = 0;
    double LeftAt[2 * MaxLags + 1] = {};
    double Cross[2 * MaxLags + 1] = {};
};
// 16-bit stereo frames as a WAV file stores them (little-endian left, right; FrameReader::
// ReadStereo16) into doubles on the 16-bit scale: the values FrameReader::Read hands.
void DecodeStereo16(const uint8_t* frames, size_t n, double* left, double* right);
// MeasureBlock's sums of the block of `n` such frames, taken in 32- and 64-bit integers straight
// from the frames (sixteen pairs per instruction): every sum is exact, so they are MeasureBlock's
// to the last bit. False when the processor has no AVX2, the block spans more than 2^18 frames or
// compares more than 3 lags, or a sample is -32768 (a pair of its products would overflow the
// 32-bit lanes): the caller then decodes and takes MeasureBlock. `left` and `right` are scratch
// of at least `n` samples each.
bool SumsStereo16(const uint8_t* frames, size_t n, int maxLag, BlockSums& sums, int16_t* left, int16_t* right);
// The lag span MeasureBlock uses for a block of `frames` frames and a wanted `maxLag`.
int MeasureBlockLags(size_t frames, int maxLag);
// MeasureBlock's result from the block's sums: the same to the last bit when the sums are the
// same (for 16-bit samples every sum of a block is an exact integer, whatever the order). The
// cross sums and RightCompared are not used when every pair is identical.
BlockMeasure MeasureFromSums(const BlockSums& sums);

// Short recordings: the 559 point blocks of the verdict overlap, and reading each would read the
// recording many times over. One pass over the recording instead keeps running totals of what
// MeasureBlock sums and notes them at two places in each block, where its compared frames begin
// and end, with the few frames around them that the lags reach; a block's sums are then
// differences of those totals, its edges' frames added or taken away. They are exact, and
// MeasureFromSums gives MeasureBlock's result to the last bit, when every sample is a whole
// number within the 16-bit range (16-bit and 8-bit PCM): each product is then an exact integer
// of at most 2^30, and every sum the pass takes between two notes (in doubles, several frames at
// a time) an exact integer below 2^53. Any other sample ends the pass. Lags up to MaxLags.
class BlockTotals {
public:
    static constexpr int MaxLags = 3;

    // One pass over `reader`, read in pieces of `pieceFrames` frames, for blocks of `blockFrames`
    // frames starting at `starts` (ascending, each at most Frames() - blockFrames) compared over
    // `lags` (MeasureBlockLags). The samples are checked piece by piece unless the reader vouches
    // for them (FrameReader::WholeSixteenBit); the pass stops at the first piece that holds one
    // that is no whole 16-bit number. True when the totals are exact and Ready. The pass sums
    // two frames at a time, or with `wideVectors` as many as the processor's widest vectors hold
    // (the same sums; false only to compare the two).
    bool Build(FrameReader& reader, std::span<const uint64_t> starts, uint64_t blockFrames, int lags,
               size_t pieceFrames, bool wideVectors = true);
    bool Ready() const { return ready_; }
    // The sums of the block [start, start + blockFrames) for start = starts[block] as Build was
    // given them.
    BlockSums SumsAt(size_t block) const;

    // The running totals over frames [0, p) at a place p. Left uninitialised by default
    // (Totals{} is all zeros): the pass writes every note's.
    struct Totals {
        int64_t Identical, LeftEnergy, RightEnergy;
        int64_t Past[MaxLags + 1];    // sum of R[i] L[i - d]
        int64_t Future[MaxLags + 1];  // sum of L[i] R[i - d] (d >= 1)
    };

private:
    // What the pass notes at a place p: the totals, and frames p - MaxLags .. p + MaxLags - 1 (0
    // outside the recording).
    struct Note {
        Totals Sums;
        int32_t Left[2 * MaxLags], Right[2 * MaxLags];
    };

    bool ready_ = false;
    uint64_t n_ = 0;
    int lags_ = 0;
    std::vector<uint64_t> places_;   // ascending, each once
    std::unique_ptr<Note[]> notes_;  // one per place
    std::vector<uint64_t> starts_;   // the blocks' starts, ascending, each once
    std::vector<uint32_t> blockOf_;  // per start as given, its index in starts_
    // Per start, the notes at its block's places lo and hi, where its compared frames begin and
    // end.
    std::vector<std::array<uint32_t, 2>> notesOf_;
    std::vector<double> left_, right_;  // a piece, behind the three frames before it
};

// 10 log10(numerator / denominator), held within [-120, +120] dB; 0/0 is 0 dB.
double RatioDb(double numerator, double denominator);
// 10^(db / 10): a decibel threshold as an energy ratio.
double DbToRatio(double db);
// The RMS level of `energy` spread over `frames` samples, in dB relative to full scale (32768),
// -120 for silence.
double LevelDbfs(double energy, size_t frames);

// What the right-extra test found (see TileAnalyser::RightExtra).
struct RightExtraMeasure {
    int InformativeTiles = 0;  // tiles loud enough to resolve CoherentTileDb above 16-bit noise
    int CoherentTiles = 0;
    double CoherentShare = 0;   // CoherentTiles / InformativeTiles
    double Gain = 0;            // k: right on left over the coherent tiles (the block's gain without)
    double GainAgreement = 0;   // coherent tiles' left energy whose own gain is within 10 % of k
    double RestGain = 0;        // right on left over the other informative tiles
    double RestGainError = 0;   // its standard error if the right's extra is independent of the left
    double LeftOwnShare = 0;    // left energy in bands whose gain falls clearly short of k
    double LeftOwnZ = 0;        // the bands' shortfalls of gain together, in standard errors
    double GainSpread = 0;      // mean square of the bands' gain differences in standard errors
    bool Contradicted = false;  // something in the left that the right lacks, or gains that differ
};

struct RightExtraOptions {
    double CoherentTileDb = -40;
    // Coherent tiles' left energy that must agree with k to within 10 %.
    double MinGainAgreement = 0.8;
    // The rest's gain may differ from k by this many standard errors, and by at least
    // MinRestTolerance of k (below that, left-only content is not told from coding noise).
    double RestSigmas = 3;
    double MinRestTolerance = 0.05;
    // A band whose own gain falls short of k by more than LeftOwnSigmas standard errors has left
    // content of its own; more than MaxLeftOwnShare of the left's energy in such bands
    // contradicts.
    double LeftOwnSigmas = 4;
    double MaxLeftOwnShare = 0.1;
    // The shortfalls of all bands together (each in standard errors, summed and divided by the
    // root of the count): left content spread thinly over many bands.
    double MaxLeftOwnZ = 6;
    // The mean square of the bands' gain differences (about 1 when only chance moves them):
    // more means gains that differ band by band, sources panned to different places.
    double MaxGainSpread = 4;
    // Relative precision of a band's gain however clean the band: k comes from tiles that are
    // coherent only to within CoherentTileDb, and coding noise moves gains too.
    double GainPrecision = 0.05;
};

// The block's time-frequency plane: slices of up to 1024 frames (23 ms at 44.1 kHz), Hann
// window, bands of 4 bins of 43 Hz (at 44.1 kHz), the channels aligned by a lag first. Per
// tile it keeps the left and right energy and the real part of their cross sum.
class TileAnalyser {
public:
    struct Tile {
        double A, B, Cr;  // left energy, right energy, real part of the cross sum
    };

    // With `wideVectors` the slices are windowed and their tiles summed several values at a
    // time on a processor with AVX2 (the same tiles to the last bit; false only to compare).
    explicit TileAnalyser(bool wideVectors = true);

    // Splits the block into tiles with R[n] against L[n - lag]. Blocks shorter than 64 frames
    // (after the lag) give no tiles.
    void Compute(std::span<const double> left, std::span<const double> right, int lag);
    size_t Slices() const { return bands_ ? tiles_.size() / bands_ : 0; }
    size_t Bands() const { return bands_; }
    // Slice by slice, band by band.
    std::span<const Tile> Tiles() const { return tiles_; }

    // The difference R - gain L summed over the bands (each over all slices) where it carries
    // more than `dominantDb` of the band's energy, relative to the whole block's energy. Coding
    // noise stays under the signal of its band; the side of a real stereo mix has bands of its
    // own. Bands within 10 dB of 16-bit noise are left out.
    double DominantDifferenceShare(double gain, double dominantDb) const;

    // Whether the right channel is k times the left plus a signal the left does not carry.
    // A tile is coherent when the right equals a positive real multiple of the left in it to
    // within CoherentTileDb. Under a right-only extra signal, a mono programme shows through in
    // the tiles the extra leaves free, all with the same gain k; in every other tile the right
    // still carries k times the left on average, and nowhere does the left carry something the
    // right lacks. A stereo mix either has no coherent tiles (a diffuse side), or coherent tiles
    // with differing gains, or bands where the left has content of its own (sources panned
    // apart): that contradicts the right-extra reading. `blockGain` (MeasureBlock's) stands in
    // for k when no tile is coherent.
    RightExtraMeasure RightExtra(double blockGain, const RightExtraOptions& options) const;

private:
    // One band's tile sums over all slices.
    Tile BandSum(size_t band) const;

    bool wide_;
    RealFft fftLeft_, fftRight_;
    size_t slice_ = 0;
    size_t bands_ = 0;
    std::vector<double> window_;
    std::vector<Tile> tiles_;  // slice by slice, band by band
};

}  // namespace monodar
