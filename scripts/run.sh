#!/usr/bin/env bash
# Installs what is missing, builds Monodar and runs it on FILE, or on the built-in demo recording.
# With a display it opens the window; without one it prints monodar-cli's report.
set -euo pipefail
# A file named relative to where the user stands, before we move to the project folder.
file=""
if [ $# -gt 0 ]; then
  file=$(realpath -m -- "$1")
fi
cd "$(dirname "$0")/.."
scripts/deps.sh build
# Tests are left out here: they need packages that only scripts/test.sh installs.
cmake -S . -B build -G Ninja -Wno-dev -DMONODAR_TESTS=OFF >/dev/null
cmake --build build
[ -n "$file" ] || file=build/share/monodar/demo.wav
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/bin/monodar ]; then
  exec build/bin/monodar "$file"
fi
exec build/bin/monodar-cli "$file"
