#!/usr/bin/env bash
# Installs what is missing, builds Monodar and runs every test, one CMake preset after another
# (CMakePresets.json): the analysis core alone (no Qt, no SDL), a short fuzz run, everything under
# ASan/UBSan, the playback device under TSan, and finally the plain build, whose Debian package is
# built and checked (scripts/check-deb.sh). Warnings are errors.
# Any step that cannot run fails the whole run; nothing is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

step() { printf '\n=== %s\n' "$*"; }
preset() {  # configure, build and (unless told otherwise) test one preset
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
    [ "${2:-test}" = test ] && ctest --preset "$1"
    return 0
}

step "analysis core without Qt or SDL"
preset core

step "fuzzing the analysis and the decoder for 20 s each"
preset fuzz build-only
mkdir -p build-fuzz/corpus build-fuzz/corpus-decode
build-fuzz/bin/fuzz_analysis -max_total_time=20 -max_len=300000 -print_final_stats=1 build-fuzz/corpus 2>&1 | tail -n 5
# A fixed seed: the same inputs every run. An input that takes over 25 s is a hang, and fails.
build-fuzz/bin/fuzz_decode -seed=1 -max_total_time=20 -timeout=25 -max_len=65536 -print_final_stats=1 \
  build-fuzz/corpus-decode 2>&1 | tail -n 5

step "ASan + UBSan"
# The CliLimits tests run monodar-cli under tight memory, stack and descriptor limits, which the
# sanitizers' own shadow memory and stacks cannot meet; they run in the plain build below.
echo "(CliLimits.* run in the plain build only: sanitizers need more memory than those limits allow)"
preset asan

step "TSan on the playback device"
preset tsan

step "plain build"
preset plain

step "the verdict on real recordings: one short case per chain (bench/verdict_corpus.sh --quick)"
# Scores every chain; fails only when a case that the verdict is known to get right goes wrong.
corpus=$(mktemp -d)
bench/verdict_corpus.sh build-plain "$corpus" --quick
rm -rf "$corpus"

step "Debian package of the plain build"
scripts/check-deb.sh build-plain
