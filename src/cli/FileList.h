#pragma once
// Turns monodar-cli's PATH arguments into the list of inputs, in output order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monodar::cli {

// What identifies one version of a file for --skip-done: its size in bytes and its modification
// time in nanoseconds since 1970-01-01 00:00:00 UTC (st_mtim), symbolic links followed.
struct FileStamp {
    uint64_t SizeBytes = 0;
    int64_t MtimeNs = 0;
};
std::optional<FileStamp> StampOf(const std::string& path);

struct Input {
    std::string Path;
    // Set when the input is a folder that could not be read: the I/O error number (InOutError) to
    // report for it.
    std::optional<int> ListError;
    // Taken before the analysis when the run needs it early (--skip-done); else by the worker.
    std::optional<FileStamp> Stamp = std::nullopt;
    // Found by walking a folder: the path below that folder ("sub/a.wav"); else empty.
    std::string Relative = {};
};

// The extensions a folder walk takes, lower case with the dot, in the program's order: every
// recording the program reads (".wav", ".rf64", ..., ".mp4").
std::vector<std::string> WalkedExtensions();

// Each argument that names a folder (symbolic links to folders included) is replaced by the files
// below it whose names end in one of WalkedExtensions() in any case, in sorted order (paths compared
// component by component, bytewise); symbolic links to folders inside a walked folder are not followed, and
// files or folders that vanish while the walk passes are skipped. A folder that cannot be read
// becomes one input with ListError. Any other argument is kept as it is, whatever it is, and the
// analysis reports on it.
std::vector<Input> ExpandPaths(const std::vector<std::string>& args);

}  // namespace monodar::cli
