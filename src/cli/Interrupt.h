#pragma once
// How a run ends early: SIGINT, SIGTERM or SIGHUP, or a stdout whose reader has gone (EPIPE; a
// pipe into `head`). Every temporary file is removed first (convert::DiscardAllTemporaryFiles),
// then the reports that were finished are printed where stdout still takes them, and the process
// exits with 128 + the signal's number. The signals are taken by a thread of their own with
// sigwait, so that nothing runs in a signal handler.

#include <functional>

namespace monodar::cli {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, ignores SIGPIPE (a write to a closed
// pipe fails with EPIPE instead), and starts the thread that waits for the three. Call it in main
// before any other thread starts: threads inherit the blocked signals.
void WatchInterrupts();

// What an interruption does, after the temporary files are gone and before the exit, in the
// thread that stops the run: print the finished reports. Replaces the one before; an empty
// function removes it. Returns after a running handler has finished.
void SetInterruptHandler(std::function<void()> handler);

// Stops the run for `signal` in the calling thread, as the watching thread does: removes the
// temporary files, runs the handler when `print` (not when stdout is the thing that failed, or
// the calling thread holds what the handler needs), flushes stdout and exits with 128 + signal.
// A second stop waits for the first to exit.
[[noreturn]] void StopRun(int signal, bool print);

}  // namespace monodar::cli
