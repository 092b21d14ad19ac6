// The source handle of the C table: Open, Close, StreamCount, GetStream and ReadFrames, the block
// reads the analysis makes.

#include "decode/FfmpegInternal.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <exception>
#include <utility>

// A source keeps one reader per audio stream, made on first use.
struct MonodarDecodeSource {
    // Declared before Readers so that it is destroyed after them: members go in reverse order, and
    // each reader is built on *Src.
    std::unique_ptr<monodar::decode::ffmpeg::Source> Src;
    // Indexed by audio index, not container index; Open gives it one slot per audio stream, null
    // until Activate fills it.
    std::vector<std::unique_ptr<monodar::decode::ffmpeg::StreamReader>> Readers;
    int Active = -1;         // audio index of the reader that last used the demuxer
    bool KeepFrames = true;  // readers keep the codec frames they decode
};

namespace monodar::decode::ffmpeg {
namespace {

// ReadFrames handles End itself, so what it passes here is Damaged or Error.
int32_t Status(StreamReader::Step s) {
    switch (s) {
        case StreamReader::Step::Ok:
            return MonodarDecodeOk;
        case StreamReader::Step::End:
            return MonodarDecodePastEnd;
        case StreamReader::Step::Damaged:
            return MonodarDecodeDamaged;
        case StreamReader::Step::Error:
            return MonodarDecodeError;
    }
    return MonodarDecodeError;
}

// The reader of `audioIndex`, made on first use; the demuxer now serves it alone.
StreamReader* Activate(MonodarDecodeSource* source, int32_t audioIndex, std::string& message) {
    auto& slot = source->Readers[size_t(audioIndex)];
    if (!slot) {
        auto reader =
            std::make_unique<StreamReader>(*source->Src, source->Src->Streams()[size_t(audioIndex)]);
        // The slot is filled only after a successful open, so a failed one is tried again at the
        // next read.
        if (!reader->Open(message)) return nullptr;
        reader->KeepFrames(source->KeepFrames);
        slot = std::move(reader);
    }
    if (source->Active != audioIndex) {
        // Another reader has moved the shared demuxer, so this one drops its packet, decoder state
        // and position and must seek; its kept frames survive. With Active still -1 no reader has
        // used the demuxer yet, and the first may decode on from the file's start without a seek.
        if (source->Active >= 0) slot->Invalidate();
        source->Src->Focus(slot->Meta().ContainerIndex);
        source->Active = audioIndex;
    }
    return slot.get();
}

}  // namespace

// The function-level try turns exceptions, such as the std::bad_alloc that Source throws, into a
// message and a null handle, so none of them reaches the caller of the C table.
MonodarDecodeSource* Open(int fd, char* error, size_t errorSize) try {
    std::string message;
    auto src = Source::Open(fd, message);
    if (!src) {
        PutMessage(error, errorSize, message);
        return nullptr;
    }
    auto* handle = new MonodarDecodeSource();
    // Must come before the move below, which leaves src null.
    handle->Readers.resize(src->Streams().size());
    handle->Src = std::move(src);
    return handle;
} catch (const std::exception& e) {
    PutMessage(error, errorSize, std::string("cannot open the recording: ") + e.what());
    return nullptr;
}

void Close(MonodarDecodeSource* source) {
    delete source;
}

int32_t StreamCount(const MonodarDecodeSource* source) {
    return source ? int32_t(source->Src->Streams().size()) : 0;
}

int32_t GetStream(const MonodarDecodeSource* source, int32_t audioIndex, MonodarDecodeStream* out) {
    if (!source || !out || audioIndex < 0 || size_t(audioIndex) >= source->Src->Streams().size()) return 0;
    *out = source->Src->Streams()[size_t(audioIndex)].Info;
    return 1;
}

// Fills left and right from kept codec frames where it can and from the decoder otherwise, one
// piece per turn of the loop. The two mix freely within a read, since both are addressed by
// startFrame + done.
int32_t ReadFrames(MonodarDecodeSource* source, int32_t audioIndex, int64_t startFrame, int64_t count,
                   double* left, double* right, int64_t* delivered, char* error, size_t errorSize) try {
    int64_t done = 0;
    if (delivered) *delivered = 0;
    std::string message;
    // Captures done by reference, so a failure partway still reports how many leading frames are
    // valid.
    auto fail = [&](int32_t status, const std::string& text) {
        PutMessage(error, errorSize, StreamText(audioIndex) + ": " + text);
        if (delivered) *delivered = done;
        return status;
    };
    if (!source || audioIndex < 0 || size_t(audioIndex) >= source->Src->Streams().size())
        return fail(MonodarDecodeError, "no such stream");
    if (startFrame < 0 || count < 0 || (count > 0 && (!left || !right)))
        return fail(MonodarDecodeError, "invalid read of " + std::to_string(count) + " frames at frame " +
                                            std::to_string(startFrame));
    // An empty read succeeds without making a reader or taking the demuxer from the active one.
    if (count == 0) return MonodarDecodeOk;
    StreamReader* reader = Activate(source, audioIndex, message);
    if (!reader) return fail(MonodarDecodeError, message);

    StreamReader::Step s = StreamReader::Step::Ok;
    bool sought = false;  // the reader stands at startFrame + done
    while (s == StreamReader::Step::Ok && done < count) {
        int64_t first = 0;
        if (const StreamReader::KeptFrame* k = reader->KeptAt(startFrame + done, first)) {
            // For a kept frame of 4096 samples at 4096 and a read at 5000, from is 904 and at most
            // 3192 samples are taken.
            const int64_t from = startFrame + done - first;
            const int64_t take = std::min(k->Count - from, count - done);
            std::copy_n(k->Left.data() + from, take, left + done);
            std::copy_n(k->Right.data() + from, take, right + done);
            done += take;
            // The copy moved done but not the reader's cursor, so the next decode has to seek
            // first.
            sought = false;
            continue;
        }
        if (!sought) {
            s = reader->Seek(startFrame + done, message);
            sought = true;
            if (s != StreamReader::Step::Ok) break;
        }
        StreamReader::Chunk chunk;
        s = reader->Peek(chunk, message);
        if (s != StreamReader::Step::Ok) break;
        // Keep has already converted this frame to doubles, so converting it here would do the
        // work twice.
        if (reader->KeptAt(startFrame + done, first)) continue;  // just decoded and kept: copied above
        const int64_t take = std::min(chunk.Count, count - done);
        if (!ConvertPair(chunk.Frame, chunk.Offset, take, left + done, right + done))
            return fail(MonodarDecodeError, std::string("unsupported sample format ") +
                                                av_get_sample_fmt_name(AVSampleFormat(chunk.Frame->format)));
        reader->Consume(take);
        done += take;
    }
    if (done == count) s = StreamReader::Step::Ok;
    if (s == StreamReader::Step::End) {
        const MonodarDecodeStream& info = reader->Meta().Info;
        const int64_t reached = reader->DecodedEnd().value_or(startFrame + done);
        // Running out before an exact length is damage, not a normal end. If 100000 frames are
        // promised and decoding ends at 90000, a read at 95000 gives Damaged, one at 100000
        // PastEnd.
        if (info.DurationExact && reached < info.DurationFrames && startFrame + done < info.DurationFrames)
            return fail(MonodarDecodeDamaged, "the recording ends at frame " + std::to_string(reached) +
                                                  " of " + std::to_string(info.DurationFrames));
        if (delivered) *delivered = done;
        return MonodarDecodePastEnd;
    }
    if (s != StreamReader::Step::Ok) return fail(Status(s), message);
    if (delivered) *delivered = done;
    return MonodarDecodeOk;
} catch (const std::exception& e) {
    // done is out of scope here, so delivered stays at the 0 set on entry, even if some samples
    // were written.
    PutMessage(error, errorSize, StreamText(audioIndex) + ": " + e.what());
    return MonodarDecodeError;
}

void KeepFrames(MonodarDecodeSource* source, int32_t on) {
    if (!source) return;
    // Remembered for readers that Activate makes later; the loop tells those that exist, and
    // turning it off empties their stores.
    source->KeepFrames = on != 0;
    for (auto& reader : source->Readers)
        if (reader) reader->KeepFrames(on != 0);
}

int64_t FramesKept(const MonodarDecodeSource* source, int32_t audioIndex) {
    if (!source || audioIndex < 0 || size_t(audioIndex) >= source->Readers.size()) return 0;
    const auto& reader = source->Readers[size_t(audioIndex)];
    // A stream that has not been read has no reader yet and counts as 0.
    return reader ? reader->FramesKept() : 0;
}

}  // namespace monodar::decode::ffmpeg
