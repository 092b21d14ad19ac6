#pragma once
// What kind of file a recording is, decided in one place: which names the folder walk of
// monodar-cli takes and which file types the window's open dialog offers. A new input format is
// a new row here (and a block source that reads it).

#include <string>
#include <vector>

namespace monodar {

struct RecordingFileType {
    std::string Name;                     // as the open dialog shows it
    std::vector<std::string> Extensions;  // lower case, with the dot: ".wav"
};

// The types the program opens, the first one offered first: "stereo WAV" (.wav).
const std::vector<RecordingFileType>& RecordingFileTypes();

// True when `name` ends in one of the extensions above, in any case (".WAV", ".Wav", ...).
bool HasRecordingExtension(const std::string& name);

// The open dialog's filter: "stereo WAV (*.wav)", types separated by ";;" as Qt takes them.
std::string OpenDialogFilter();

}  // namespace monodar
