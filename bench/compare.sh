#!/usr/bin/env bash
# Times `monodar-cli --json FILE` against two tools that read the whole recording to judge its
# channels: ffmpeg's aphasemeter and sox's stats of the side signal (left minus right), on the same
# recording of about 2 GB, with the file in the page cache. Target: monodar-cli at least 300 times
# faster than the faster of the two. Also beside the bare-read floor as a whole process
# (bench/read_floor.cpp, compiled here): the same open, size query and block reads, nothing
# computed; once with the reads of the window's analysis only, once with the verdict's as well.
#
# Usage: bench/compare.sh [BUILD_DIR]   (default: build; monodar-cli is built there when missing)
# The recording goes to $MONODAR_BENCH_DIR (default: /tmp/monodar-bench) and is removed at the end
# unless MONODAR_BENCH_KEEP is set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dir=${MONODAR_BENCH_DIR:-/tmp/monodar-bench}
file=$dir/compare-2GB.wav
results=$(mktemp -d)

scripts/deps.sh bench
if [ ! -x "$build/bin/monodar-cli" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
  cmake --build "$build" --target monodar-cli
fi
cli=$(realpath "$build/bin/monodar-cli")

cleanup() {
  rm -rf "$results"
  [ -n "${MONODAR_BENCH_KEEP:-}" ] || rm -f "$file"
}
trap cleanup EXIT

# 500,000,000 frames of 16-bit stereo at 44.1 kHz behind a 44-byte header: 2,000,000,044 bytes,
# 3 h 9 min, just under the analysis' limit of 2,100,000,000 bytes. Different tones left and right.
bytes=2000000044
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$bytes" ]; then
  mkdir -p "$dir"
  echo "writing $file ..."
  sox -r 44100 -c 2 -n -b 16 "$file" synth 500000000s sine 440 sine 554.37 vol 0.8
fi
[ "$(stat -c %s "$file")" = "$bytes" ] || { echo "unexpected size of $file" >&2; exit 1; }

echo "warming the page cache ..."
cat "$file" >/dev/null

c++ -O2 -Wall -Wextra -o "$results/read_floor" bench/read_floor.cpp

cli_cmd="$cli --json $file"
floor_cmd="$results/read_floor $file"
floor_verdict_cmd="$results/read_floor --verdict $file"
ffmpeg_cmd="ffmpeg -hide_banner -nostats -loglevel error -i $file -af aphasemeter=video=0:phasing=1 -f null -"
sox_cmd="sox $file -n remix 1,2i stats"

hyperfine -N --warmup 5 --runs 100 --export-json "$results/cli.json" "$cli_cmd"
hyperfine -N --warmup 5 --runs 100 --export-json "$results/floor.json" "$floor_cmd"
hyperfine -N --warmup 5 --runs 100 --export-json "$results/floor-verdict.json" "$floor_verdict_cmd"
hyperfine --warmup 1 --runs 5 --export-json "$results/ffmpeg.json" "$ffmpeg_cmd"
hyperfine --warmup 1 --runs 5 --export-json "$results/sox.json" "$sox_cmd"

mean() { jq '.results[0].mean' "$1"; }
cli_s=$(mean "$results/cli.json")
floor_s=$(mean "$results/floor.json")
floor_verdict_s=$(mean "$results/floor-verdict.json")
ffmpeg_s=$(mean "$results/ffmpeg.json")
sox_s=$(mean "$results/sox.json")
echo
echo "file: $file ($bytes bytes)"
awk -v c="$cli_s" -v r="$floor_s" -v v="$floor_verdict_s" -v f="$ffmpeg_s" -v s="$sox_s" 'BEGIN {
  best = f < s ? f : s
  printf "monodar-cli --json  %10.1f ms\n", c * 1000
  printf "bare-read floor     %10.1f ms  (analysis reads; monodar-cli takes %.1fx)\n", r * 1000, c / r
  printf "  with the verdict  %10.1f ms  (all its reads; monodar-cli takes %.1fx)\n", v * 1000, c / v
  printf "ffmpeg aphasemeter  %10.1f ms  (%.0fx monodar-cli)\n", f * 1000, f / c
  printf "sox remix 1,2i stats%10.1f ms  (%.0fx monodar-cli)\n", s * 1000, s / c
  printf "monodar-cli is %.0fx faster than the faster of the two (target >= 300)\n", best / c
}'
