#pragma once
// Runs the built monodar-cli as a child process and collects its stdout, stderr and exit status.

#include <string>
#include <vector>

namespace monodar::test {

struct CliRun {
    int Exit = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string Out, Err;
    // The child's peak resident memory (VmHWM) in KiB as last seen while it ran, looked at about
    // every millisecond; 0 when it ended before the first look.
    long PeakKb = 0;
};

// Resource limits of one run.
struct RunLimits {
    // prlimit(1) options for the child, such as "--nofile=8" or "--as=104857600".
    std::vector<std::string> Prlimit = {};
    // The child is killed after this long (Exit is then 128 + SIGKILL).
    int TimeoutSeconds = 100;
};

// Runs monodar-cli with `args`. With `stderrTerminal` its stderr is a pseudo-terminal, so the
// program believes a person is watching. `env` adds or replaces "NAME=value" entries of this
// process' environment for the child. `stdoutTo` names a file to open as its stdout instead of
// the captured one (such as /dev/full); Out then stays empty.
CliRun RunCli(const std::vector<std::string>& args, bool stderrTerminal = false,
              const std::vector<std::string>& env = {}, const std::string& stdoutTo = {},
              const RunLimits& limits = {});

// Splits text into lines without their "\n".
std::vector<std::string> Lines(const std::string& text);

}  // namespace monodar::test
