#pragma once
// Whether a mono copy holds exactly the audio the verdict judged: the copy's one channel, read
// back as any recording is read, against the chosen channel of the input as the verdict's frame
// reader hands it (OpenRecording, the same frames from the same first to the same last). Checked
// after every copy is written, before it gets its name; a run that finds an existing copy can
// check it the same way.

#include "analysis/InputFile.h"

#include <string>

namespace monodar::cli {

// Empty when the copy at `copyPath` holds every frame of channel `side` (0 left, 1 right) of
// audio stream `stream` (0 for a raw WAV) of `input`, sample for sample (a WAV copy bit for bit,
// a FLAC copy on the 24-bit grid it stores); else why not, for a person. Throws std::bad_alloc;
// any other failure to read either file is a reason.
std::string CompareCopy(const InputFile& input, int stream, int side, bool wav, const std::string& copyPath);

}  // namespace monodar::cli
