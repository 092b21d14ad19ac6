#include "cli/CopyCheck.h"

#include "convert/ChannelSum.h"
#include "decode/Recording.h"

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace monodar::cli {
namespace {

// A lossy decoder may deliver a little past the end its container counts (AAC in MP4 ends on a
// whole codec frame of 1024): up to this many frames after the judged ones are the codec's
// padding, which the copy keeps as the player plays it. More is audio nobody judged.
constexpr uint64_t LossyPaddingFrames = 4096;

std::unique_ptr<FrameReader> ReaderOf(Recording& recording, size_t stream) {
    std::unique_ptr<FrameReader> reader = recording.OpenFrameReader(stream);
    if (!reader) throw std::runtime_error("no audio header");
    return reader;
}

// The frames `reader` hands from `start` on.
uint64_t FramesFrom(FrameReader& reader, uint64_t start) {
    std::vector<double> left(1 << 16), right(1 << 16);
    for (uint64_t at = start;;) {
        const size_t got = reader.Read(at, left.size(), left.data(), right.data());
        at += got;
        if (got < left.size()) return at - start;
    }
}

}  // namespace

std::string CompareCopy(const InputFile& input, int stream, int side, bool wav, const std::string& copyPath) {
    const convert::SampleGrid grid = wav ? convert::SampleGrid::Exact : convert::SampleGrid::TwentyFourBit;
    convert::ChannelSum want, got;
    bool lossy = false;
    try {
        Recording recording = OpenRecording(input);
        const std::unique_ptr<FrameReader> reader = ReaderOf(recording, size_t(stream));
        lossy = reader->Lossy();
        want = convert::SumChannel(*reader, side, grid);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("the input could not be read again to check the copy: ") + e.what();
    }
    uint64_t more = 0;
    try {
        const InputFile copy = InputFile::Open(copyPath);
        Recording recording = OpenRecording(copy);
        const std::unique_ptr<FrameReader> reader = ReaderOf(recording, 0);
        got = convert::SumChannel(*reader, 0, grid, want.Frames);
        if (got.Frames == want.Frames) more = FramesFrom(*reader, got.Frames);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("the copy could not be read back: ") + e.what();
    }
    if (got.Frames < want.Frames || more > (lossy ? LossyPaddingFrames : 0))
        return "the copy would hold " + std::to_string(got.Frames + more) +
               " frames, but the verdict judged " + std::to_string(want.Frames) +
               " (the file holds audio its header does not count, such as streams joined one after "
               "the other, or less than it counts)";
    if (got.Hash != want.Hash)
        return std::string("the copy's samples differ from the input's ") + (side == 0 ? "left" : "right") +
               " channel";
    return {};
}

}  // namespace monodar::cli
