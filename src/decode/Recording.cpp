#include "decode/Recording.h"

#include "analysis/OggLinks.h"
#include "analysis/PcmWavFrameReader.h"
#include "analysis/RawWordSource.h"
#include "decode/DecodedSource.h"

#include <span>
#include <string>

namespace monodar {

Recording OpenRecording(const InputFile& file) {
    Recording recording(file);
    // 512 bytes hold the headers of every format the decoder is asked for; the raw path then
    // reads its own header as it always has (the same cached page), so its reads and results
    // stay exactly as they were.
    uint8_t head[512];
    recording.header_ = ClassifyHeader(std::span<const uint8_t>(head, file.ReadUpTo(0, head, sizeof head)));
    if (recording.header_.Family == HeaderFamily::Decoded) {
        // FFmpeg reads a chained Ogg file only as far as its first link, and takes its length
        // from the last: the verdict, the length and a mono copy would each cover other audio,
        // and the links may differ in rate, channels or content. Such a file is refused whole.
        if (recording.header_.Name == "ogg")
            if (const uint64_t links = CountOggLinks(file); links > 1)
                throw UndecodableRecording(
                    decode::DecodeError(
                        "a chained Ogg file: " + std::to_string(links) +
                        " recordings one after the other, which are not read as one; split it "
                        "into one file per recording to analyse them"),
                    recording.header_);
        try {
            recording.decoder_.emplace(decode::Decoder::Open(file.Fd()));
        } catch (const decode::DecodeError& e) {
            throw UndecodableRecording(e, recording.header_);
        }
    }
    return recording;
}

const decode::StreamInfo* Recording::StreamInfoOf(size_t stream) const {
    return decoder_ && stream < decoder_->Streams().size() ? &decoder_->Streams()[stream] : nullptr;
}

size_t Recording::DefaultStream() const {
    if (!decoder_) return 0;
    const auto& streams = decoder_->Streams();
    for (size_t k = 0; k < streams.size(); ++k)
        if (streams[k].IsDefault) return k;
    return 0;
}

std::unique_ptr<BlockSource> Recording::OpenBlockSource(size_t stream) {
    if (decoder_) return std::make_unique<DecodedSource>(*decoder_, int(stream));
    return std::make_unique<RawWordSource>(*file_);
}

std::unique_ptr<FrameReader> Recording::OpenFrameReader(size_t stream) {
    if (decoder_) return std::make_unique<DecodedFrameReader>(*decoder_, int(stream), file_->Size());
    if (header_.Family == HeaderFamily::None) return nullptr;
    return std::make_unique<PcmWavFrameReader>(*file_);
}

std::optional<decode::PlaybackReader> Recording::OpenPlayback(size_t stream) const {
    if (!decoder_) return std::nullopt;
    return decoder_->OpenPlayback(int(stream));
}

}  // namespace monodar
