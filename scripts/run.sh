#!/usr/bin/env bash
# Installs what is missing, builds Monodar and runs it on FILE, or on the built-in demo recording.
# With a display it opens the window; without one it prints monodar-cli's report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build
file=${1:-build/share/monodar/demo.wav}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/bin/monodar ]; then
  exec build/bin/monodar "$file"
fi
exec build/bin/monodar-cli "$file"
