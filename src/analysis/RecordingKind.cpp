/*
 * Sorts recordings in two independent ways: by the first bytes of the file and by the ending of
 * its name. The header path tries signatures in a fixed order and the first match wins; a
 * RIFF/WAVE header branches off to a chunk walk that looks for the fmt fields. The name path
 * compares against one static table, which also supplies the dialog filter, so a row added there
 * reaches both.
 */
#include "analysis/RecordingKind.h"

#include "analysis/RiffWave.h"

#include <cstring>
#include <string>

namespace monodar {
namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of a non-ASCII name pass through
// unchanged.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Only `name` is folded: a suffix with a capital in it would never match.
bool EndsWithNoCase(const std::string& name, const std::string& lowerSuffix) {
    if (name.size() < lowerSuffix.size()) return false;
    const size_t start = name.size() - lowerSuffix.size();
    for (size_t k = 0; k < lowerSuffix.size(); ++k)
        if (Lower(name[start + k]) != lowerSuffix[k]) return false;
    return true;
}

// Checks the length before comparing, so callers may probe an offset past the end and get false.
// The tag's length stops at its first zero byte, so a signature containing one needs a memcmp of
// its own.
bool Tag(std::span<const uint8_t> h, size_t at, const char* tag) {
    const size_t n = std::char_traits<char>::length(tag);
    return h.size() >= at + n && std::memcmp(h.data() + at, tag, n) == 0;
}

// A RIFF/WAVE file: its fmt chunk decides, when it is among the bytes given and sane. Only the
// chunks before the data chunk are looked at.
RecordingHeader ClassifyWave(std::span<const uint8_t> h) {
    // Stays RawWords unless the visitor reaches the one assignment below; a walk that meets no fmt
    // chunk ends with this value too.
    HeaderFamily family = HeaderFamily::RawWords;
    WalkRiffChunks(h, h.size(), [&](const RiffChunk& chunk) {
        if (!chunk.Is("fmt ")) return chunk.Is("data") ? ChunkStep::Stop : ChunkStep::Next;
        // Makes the dereference below valid: ParseWaveFormat gets exactly 16 bytes. With fmt as
        // the first chunk, its body starts at 20, so 36 bytes are needed.
        if (chunk.Body() + 16 > h.size() || chunk.Size < 16) return ChunkStep::Stop;
        const WaveFormat fmt = *ParseWaveFormat(h.subspan(size_t(chunk.Body()), 16));
        // A broken field keeps the file on the raw path, where the window has always read it.
        if (fmt.Channels == 0 || fmt.Bits == 0 || fmt.SampleRate == 0) return ChunkStep::Stop;
        // The tag must be plain PCM: 16-bit stereo under the extensible tag goes on to Decoded, as
        // does 24-bit PCM.
        if (fmt.Tag == WaveFormatPcm && fmt.Bits == 16 && fmt.Channels <= 2) return ChunkStep::Stop;
        family = HeaderFamily::Decoded;
        return ChunkStep::Stop;
    });
    return {family, "wav"};
}

// MPEG audio (layer I-III) or ADTS AAC: a frame sync with valid fields.
bool MpegAudioSync(std::span<const uint8_t> h) {
    if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int layer = (h[1] >> 1) & 3;
    // The mask leaves the version and protection bits free, so 0xF1 and 0xF9 both pass.
    if (layer == 0) return (h[1] & 0xF6) == 0xF0 && ((h[2] >> 2) & 0xF) < 13;  // ADTS: sampling index
    const int version = (h[1] >> 3) & 3, bitrate = h[2] >> 4, rate = (h[2] >> 2) & 3;
    // Rejects reserved and unusable field values, since the sync alone is weak evidence. FF FB 90
    // gives version 3, layer 1, bitrate 9, rate 0 and passes.
    return version != 1 && bitrate != 0 && bitrate != 15 && rate != 3;
}

}  // namespace

// Longer signatures come before the two-byte AC-3 sync and the MPEG sync, which other data can
// match more easily.
RecordingHeader ClassifyHeader(std::span<const uint8_t> h) {
    if (IsRiffWave(h)) return ClassifyWave(h);
    if ((Tag(h, 0, "RF64") || Tag(h, 0, "BW64")) && Tag(h, 8, "WAVE")) return {HeaderFamily::Decoded, "rf64"};
    static const uint8_t w64Riff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    if (h.size() >= 16 && std::memcmp(h.data(), w64Riff, 16) == 0) return {HeaderFamily::Decoded, "w64"};
    if (Tag(h, 0, "FORM") && (Tag(h, 8, "AIFF") || Tag(h, 8, "AIFC"))) return {HeaderFamily::Decoded, "aiff"};
    if (Tag(h, 0, "fLaC")) return {HeaderFamily::Decoded, "flac"};
    if (Tag(h, 0, "OggS")) return {HeaderFamily::Decoded, "ogg"};
    if (Tag(h, 0, "ID3")) return {HeaderFamily::Decoded, "mp3"};
    if (Tag(h, 4, "ftyp")) return {HeaderFamily::Decoded, "mp4"};
    if (Tag(h, 0, "\x1A\x45\xDF\xA3")) return {HeaderFamily::Decoded, "matroska"};
    // MPEG-TS packets are 188 bytes, each starting with 0x47; M2TS puts 4 bytes before each.
    if (h.size() >= 189 && h[0] == 0x47 && h[188] == 0x47) return {HeaderFamily::Decoded, "mpegts"};
    // The prefix makes the step 192 bytes, so the sync bytes lie at 4 and 196.
    if (h.size() >= 197 && h[4] == 0x47 && h[196] == 0x47) return {HeaderFamily::Decoded, "mpegts"};
    if (h.size() >= 2 && h[0] == 0x0B && h[1] == 0x77) return {HeaderFamily::Decoded, "ac3"};
    if (MpegAudioSync(h)) return {HeaderFamily::Decoded, "mpeg-audio"};
    return {HeaderFamily::None, "none"};
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<RecordingFileType>& RecordingFileTypes() {
    static const std::vector<RecordingFileType> types = {
        {"stereo WAV", {".wav"}},
        {"audio and video recordings",
         {".wav",  ".rf64", ".w64", ".aif",  ".aiff", ".aifc", ".flac", ".mp3",
          ".mp2",  ".mpa",  ".ogg", ".oga",  ".opus", ".m4a",  ".aac",  ".ac3",
          ".eac3", ".ec3",  ".ts",  ".m2ts", ".mts",  ".mkv",  ".mka",  ".mp4"}},
    };
    return types;
}

bool HasRecordingExtension(const std::string& name) {
    for (const RecordingFileType& type : RecordingFileTypes())
        for (const std::string& ext : type.Extensions)
            if (EndsWithNoCase(name, ext)) return true;
    return false;
}

std::string OpenDialogFilter() {
    std::string filter;
    for (const RecordingFileType& type : RecordingFileTypes()) {
        if (!filter.empty()) filter += ";;";
        filter += type.Name + " (";
        // Extensions carry their own dot, so ".wav" becomes "*.wav".
        for (size_t k = 0; k < type.Extensions.size(); ++k) filter += (k ? " *" : "*") + type.Extensions[k];
        filter += ")";
    }
    return filter;
}

}  // namespace monodar
