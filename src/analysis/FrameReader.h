#pragma once
// Where the verdict gets its sample frames from: a recording seen as frames of (left, right)
// with random access. Samples are scaled to the 16-bit full scale, so a 16-bit sample v reads as
// exactly v, full scale is 32768 whatever the source's format, and a decoded float sample of 1.0
// reads as 32768. A reader of a one-channel recording hands the same sample to both sides; one of
// more channels hands channels 0 and 1 (the front pair). One thread; one reader reads one file
// (a second thread reads with a reader of its own, OpenAnother, or through a twin, Twin).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace monodar {

// Frames [Start, Start + Count) of a recording.
struct FrameRange {
    uint64_t Start = 0;
    uint64_t Count = 0;
    bool operator==(const FrameRange&) const = default;
};

class FrameReader {
public:
    virtual ~FrameReader() = default;

    virtual uint64_t Frames() const = 0;      // frames in the recording
    virtual uint32_t SampleRate() const = 0;  // frames per second, never 0
    // True when the samples went through lossy coding (MP2, MP3, AAC, ...): the channels of a dual
    // mono recording then differ by coding noise, and boundaries are only as sharp as the codec's
    // frames.
    virtual bool Lossy() const = 0;
    // Up to `count` frames from `startFrame` on into left[0..) and right[0..); fewer only at the
    // end of the recording (0 from Frames() on). Throws InOutError when the file cannot be read.
    virtual size_t Read(uint64_t startFrame, size_t count, double* left, double* right) = 0;
    // A reader whose frames are stored as two little-endian 16-bit samples each (the commonest
    // WAV) hands up to `count` of them from `startFrame` on as they lie in the file, left then
    // right, valid until its next call: the frames Read would hand, not yet decoded
    // (DecodeStereo16 in BlockCoherence.h decodes them as Read does), counted in BytesRead the
    // same. `got`: the frames handed, fewer only at the end. nullptr from any other reader, and
    // for more frames than the reader buffers at once: the caller then takes Read.
    virtual const uint8_t* ReadStereo16(uint64_t /*startFrame*/, size_t /*count*/, size_t& got) {
        got = 0;
        return nullptr;
    }
    // The ranges the caller is about to Read: a reader of a file asks the system for them all at
    // once, so that a disk serves them side by side instead of one after another. Only a hint:
    // nothing is read or counted, nothing is thrown, ranges past the end are left out. Returns
    // true when reading them will not wait for a disk (the reader found them in memory, or has
    // no disk behind it), false when it asked the system for them.
    virtual bool WillRead(std::span<const FrameRange> /*ranges*/) { return true; }
    // True when Read hands the same frames for a range whatever was read before (a file's stored
    // samples), so that a caller may read in the order that suits the disk. A decoder that seeks
    // may hand a lossy stream's frames differently after one seek than after another, and what it
    // keeps of earlier reads depends on their order: there the caller reads in its own fixed order.
    virtual bool ReadsInAnyOrder() const { return false; }
    // Bytes read from the file so far, header included.
    virtual uint64_t BytesRead() const = 0;
    // A second reader of the same recording for another thread, which may read while this one
    // does: the same Frames(), SampleRate() and Lossy(), positioned reads or a decoder of its own,
    // its own buffers, its BytesRead counting from 0 (no header read again). Empty when the reader
    // has none. May be called from the other thread while this reader reads. `keep`: whether a
    // reader that can keep what it decoded for later reads near it (a decoder) does, as this one
    // does; else it decodes each read as asked, for reads too few to pay for the memory kept.
    // Throws as opening the recording would (a second decoder that cannot open).
    virtual std::unique_ptr<FrameReader> OpenAnother(bool /*keep*/) const { return nullptr; }
    // Whether OpenAnother makes one (it may still fail to open it), without opening it.
    virtual bool CanOpenAnother() const { return false; }
    // Adds what `other`, a reader OpenAnother of this one made, has read to this reader's
    // BytesRead, as if this reader had read it (called after other's last read).
    virtual void AddCounts(const FrameReader& /*other*/) {}
    // True when every sample Read hands is a whole number within -32768..32768 by the source's
    // format (16-bit and 8-bit PCM), so that a caller that needs such samples need not check.
    virtual bool WholeSixteenBit() const { return false; }
    // Another reader of the same recording with buffers of its own, which a second thread may read
    // from while this one is read: the same frames for every range, its own reads counted in its
    // own BytesRead (the header is this reader's). Empty (the default) when the reader cannot be
    // read from two threads: the caller then reads from one.
    virtual std::unique_ptr<FrameReader> Twin() const { return nullptr; }
};

// A recording the reader cannot take: not RIFF/WAVE, no fmt or data chunk, or a sample format
// other than integer PCM of 8, 16, 24 or 32 bits or float of 32 or 64 bits.
class UnsupportedFormatError : public std::runtime_error {
public:
    explicit UnsupportedFormatError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace monodar
