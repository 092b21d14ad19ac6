#pragma once
// Turns monodar-cli's PATH arguments into the list of inputs, in output order.

#include <optional>
#include <string>
#include <vector>

namespace monodar::cli {

struct Input {
    std::string Path;
    // Set when the input is a folder that could not be read; the message to report for it.
    std::optional<std::string> ListError;
};

// Each argument that names a folder (symbolic links to folders included) is replaced by the files
// below it whose names end in ".wav" in any case, in sorted order (paths compared component by
// component, bytewise); symbolic links to folders inside a walked folder are not followed, and
// files or folders that vanish while the walk passes are skipped. A folder that cannot be read
// becomes one input with ListError. Any other argument is kept as it is, whatever it is, and the
// analysis reports on it.
std::vector<Input> ExpandPaths(const std::vector<std::string>& args);

}  // namespace monodar::cli
