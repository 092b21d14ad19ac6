#pragma once
// What kind of file a recording is, decided in one place: which names the folder walk of
// monodar-cli takes and which file types the window's open dialog offers. A new input format is
// a new row here (and a block source that reads it).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace monodar {

struct RecordingFileType {
    std::string Name;                     // as the open dialog shows it
    std::vector<std::string> Extensions;  // lower case, with the dot: ".wav"
};

// The types the program opens, the first one offered first: "stereo WAV" (.wav), then "audio and
// video recordings" (every extension the decoded path takes, .wav included).
const std::vector<RecordingFileType>& RecordingFileTypes();

// True when `name` ends in one of the extensions above, in any case (".WAV", ".Wav", ...).
bool HasRecordingExtension(const std::string& name);

// The open dialog's filter: "stereo WAV (*.wav);;audio and video recordings (*.wav *.rf64 ...)",
// types separated by ";;" as Qt takes them.
std::string OpenDialogFilter();

// Which path a file's blocks take, from its first bytes (at least the first 100, better the first
// 512; fewer only when the file is shorter):
// - RawWords: a RIFF/WAVE file whose fmt chunk says 16-bit integer PCM with one or two channels,
//   and every file whose RIFF/WAVE header is broken (no fmt chunk among the bytes given, a channel
//   count of 0, a width of 0): read as 16-bit words from byte 0, as the window always has.
// - Decoded: a header that names another format or layout: WAV of any other width, float,
//   extensible or more than two channels; RF64, W64, AIFF, FLAC, Ogg, MP3/MP2/ADTS (frame sync or
//   ID3), MPEG-TS (also with the 4-byte M2TS prefix), Matroska, MP4/M4A, AC-3/E-AC-3.
// - None: no header this program knows: read as raw 16-bit words all the same, but reported as
//   having no audio header (a text file renamed .wav).
enum class HeaderFamily { RawWords, Decoded, None };
struct RecordingHeader {
    HeaderFamily Family = HeaderFamily::None;
    std::string Name;  // "wav", "rf64", "flac", "mpegts", ...; "none" for no header
};
RecordingHeader ClassifyHeader(std::span<const uint8_t> head);

}  // namespace monodar
