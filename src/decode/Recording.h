#pragma once
// A recording as the window, monodar-cli and the player see it: which path its header takes,
// and for each audio stream the analysis' block source, the verdict's frame reader and the
// player's reader. This is the one place that turns a header into sources: a 16-bit PCM WAV (and
// a file with no header this program knows) is read as raw words, with no audio library at all;
// every other recording goes through the decoder, which is loaded only then.
// One thread; the InputFile must outlive the Recording, and the Recording every source, reader
// and player's reader made from it.

#include "analysis/BlockSource.h"
#include "analysis/FrameReader.h"
#include "analysis/InputFile.h"
#include "analysis/RecordingKind.h"
#include "decode/Decoder.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace monodar {

class Recording {
public:
    const InputFile& File() const { return *file_; }
    const RecordingHeader& Header() const { return header_; }
    // True when the decoder reads the recording (every header but 16-bit PCM WAV and none).
    bool Decoded() const { return decoder_.has_value(); }

    // Audio streams: the decoder's, or the one stream of the raw words.
    size_t StreamCount() const { return decoder_ ? decoder_->Streams().size() : 1; }
    // What the decoder knows of stream `stream`; nullptr on the raw path.
    const decode::StreamInfo* StreamInfoOf(size_t stream) const;
    // The stream the window and the player take: the container's default, else the first.
    size_t DefaultStream() const;

    // The analysis' blocks of `stream`.
    std::unique_ptr<BlockSource> OpenBlockSource(size_t stream);
    // The verdict's frames of `stream`; empty for a file with no audio header, which has no
    // verdict. Throws decode::DecodeError (a decoded stream of unknown length or rate 0) or
    // UnsupportedFormatError (a WAV header the frame reader cannot take).
    std::unique_ptr<FrameReader> OpenFrameReader(size_t stream);
    // The player's reader of a decoded `stream`, from its first frame; empty on the raw path,
    // whose words the player reads itself. Throws decode::DecodeError.
    std::optional<decode::PlaybackReader> OpenPlayback(size_t stream) const;

private:
    friend Recording OpenRecording(const InputFile& file);
    explicit Recording(const InputFile& file) : file_(&file) {}

    const InputFile* file_;
    RecordingHeader header_;
    std::optional<decode::Decoder> decoder_;
};

// The decoder could not read a recording whose header asked for it; what() says why.
class UndecodableRecording : public decode::DecodeError {
public:
    UndecodableRecording(const decode::DecodeError& error, RecordingHeader header)
        : decode::DecodeError(error), Header(std::move(header)) {}
    RecordingHeader Header;
};

// Reads the first bytes of `file` and, when they name a format the raw words do not read, opens
// the decoder on it. Throws InOutError when the header cannot be read, UndecodableRecording when
// the decoder cannot read a file whose header asked for it, or when it is a chained Ogg file of
// several links (CountOggLinks), which the decoder would read only in part.
Recording OpenRecording(const InputFile& file);

}  // namespace monodar
