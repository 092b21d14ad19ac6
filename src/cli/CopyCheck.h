#pragma once
// Whether a copy an earlier run left in place is the copy this run would write: for a resume
// (--skip-done), which then counts it as written instead of refusing it as existing. A run killed
// after a copy was complete but before its line was printed leaves exactly such copies.

#include <functional>
#include <string>

namespace monodar::cli {

// Whether `target` is a regular file holding exactly the bytes `write` writes: the copy is made
// again into an unnamed file in the target's folder (O_TMPFILE, which nothing can leave behind;
// a registered temporary file where the file system lacks it) and the two are compared byte for
// byte. `write` gets a new empty file and throws for any failure (which counts as "not the same").
// Throws std::bad_alloc, and std::system_error (EINTR) once the run is being stopped
// (convert::DiscardAllTemporaryFiles).
bool CopyIsComplete(const std::string& target, const std::function<void(int fd)>& write);

}  // namespace monodar::cli
