#!/usr/bin/env bash
# The fault-injection loop of --write-mono at full length: cli_tests'
# CliInterrupt.KilledAndResumedRunsLoseNothingAndLeaveNothing with 200 stops instead of the 40 a
# test run makes. Each run over a folder of 14 short recordings (12 dual mono, in two folders) is
# stopped at a random moment with SIGKILL, SIGINT or SIGTERM, the next resumes with --skip-done
# from the whole lines of all the runs before, and a last one runs to the end. It fails on any
# finding: a temporary file of a run the program saw stopped, a copy on disk that is not byte for
# byte what an uninterrupted run writes, a temporary file left after the last run, a copy
# missing, or an input told as done in no run's output or in more than one.
#
# Usage: bench/kill_resume.sh [BUILD_DIR] [KILLS]   (defaults: build-plain, 200; the plain preset
#        is configured and cli_tests built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-plain}
kills=${2:-200}
if [ ! -x "$build/bin/cli_tests" ] || [ ! -x "$build/bin/monodar-cli" ]; then
  cmake --preset plain >/dev/null
  cmake --build --preset plain --target cli_tests monodar-cli
fi
MONODAR_FAULT_KILLS=$kills QT_QPA_PLATFORM=offscreen \
  "$build/bin/cli_tests" --gtest_filter='CliInterrupt.KilledAndResumedRunsLoseNothingAndLeaveNothing'
