#pragma once
// Checks of a mono copy before a run counts it. CompareCopy: whether a copy holds exactly the
// audio the verdict judged, the copy's one channel read back as any recording is read, against
// the chosen channel of the input as the verdict's frame reader hands it (OpenRecording, the same
// frames from the same first to the same last); every copy is checked so after it is written,
// before it gets its name. CopyIsComplete: whether a copy an earlier run left in place is the
// copy this run would write, for a resume (--skip-done), which then counts it as written instead
// of refusing it as existing; a run killed after a copy was complete but before its line was
// printed leaves exactly such copies.

#include "analysis/InputFile.h"

#include <functional>
#include <string>

namespace monodar::cli {

// Empty when the copy at `copyPath` holds every frame of channel `side` (0 left, 1 right) of
// audio stream `stream` (0 for a raw WAV) of `input`, sample for sample (a WAV copy bit for bit,
// a FLAC copy on the 24-bit grid it stores); else why not, for a person. Throws std::bad_alloc;
// any other failure to read either file is a reason.
std::string CompareCopy(const InputFile& input, int stream, int side, bool wav, const std::string& copyPath);

// Whether `target` is a regular file holding exactly the bytes `write` writes: the copy is made
// again into an unnamed file in the target's folder (O_TMPFILE, which nothing can leave behind;
// a registered temporary file where the file system lacks it) and the two are compared byte for
// byte. `write` gets a new empty file and throws for any failure (which counts as "not the same").
// Throws std::bad_alloc, and std::system_error (EINTR) once the run is being stopped
// (convert::DiscardAllTemporaryFiles).
bool CopyIsComplete(const std::string& target, const std::function<void(int fd)>& write);

}  // namespace monodar::cli
