#!/usr/bin/env bash
# Installs what is missing, builds Monodar and runs every test: the analysis core alone (no Qt,
# no SDL), a short fuzz run, everything under ASan/UBSan, the playback device under TSan, and
# finally the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=disk
export SDL_DISKAUDIOFILE=/dev/null
gen=(-G Ninja -Wno-dev)

step() { printf '\n=== %s\n' "$*"; }

step "analysis core without Qt or SDL"
cmake -S . -B build-core "${gen[@]}" -DMONODAR_ANALYSIS_ONLY=ON >/dev/null
cmake --build build-core
ctest --test-dir build-core --output-on-failure

if command -v clang++ >/dev/null && [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzing the analysis for 20 s"
  cmake -S . -B build-fuzz "${gen[@]}" -DCMAKE_CXX_COMPILER=clang++ -DMONODAR_ANALYSIS_ONLY=ON \
        -DMONODAR_TESTS=OFF -DMONODAR_FUZZ=ON >/dev/null
  cmake --build build-fuzz
  mkdir -p build-fuzz/corpus
  build-fuzz/bin/fuzz_analysis -max_total_time=20 -max_len=300000 -print_final_stats=1 build-fuzz/corpus 2>&1 | tail -n 5
fi

step "ASan + UBSan"
cmake -S . -B build-asan "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DMONODAR_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j2

if [ -f tests/platform/CMakeLists.txt ] && grep -q playback tests/platform/CMakeLists.txt; then
  step "TSan on the playback device"
  cmake -S . -B build-tsan "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DMONODAR_SANITIZE=thread >/dev/null
  cmake --build build-tsan --target playback_tests
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -L playback
fi

step "plain build"
cmake -S . -B build-test "${gen[@]}" >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j2
