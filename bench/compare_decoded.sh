#!/usr/bin/env bash
# Times `monodar-cli --json FILE` on two-hour recordings that take the decoded path (MP2 at
# 192 kbit/s in MPEG-TS, as DVB delivers it, and FLAC) against ffmpeg's aphasemeter mono
# detection over the whole stream, with the files in the page cache. Target: monodar-cli takes at
# most 1/20 of aphasemeter's time. Also the cold-cache run of the raw path against its queued floor
# is in analysis_bench (BM_QueuedFloor/cold).
#
# Usage: bench/compare_decoded.sh [BUILD_DIR]   (default: build)
# The recordings go to $MONODAR_BENCH_DIR (default: /tmp/monodar-bench) and are removed at the end
# unless MONODAR_BENCH_KEEP is set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dir=${MONODAR_BENCH_DIR:-/tmp/monodar-bench}
results=$(mktemp -d)
scripts/deps.sh bench
if [ ! -x "$build/bin/monodar-cli" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
  cmake --build "$build" --target monodar-cli
fi
cli=$(realpath "$build/bin/monodar-cli")
cleanup() {
  rm -rf "$results"
  [ -n "${MONODAR_BENCH_KEEP:-}" ] || rm -f "$dir/tv-2h.ts" "$dir/archive-2h.flac"
}
trap cleanup EXIT
mkdir -p "$dir"
# Two hours at 48 kHz: different tones left and right with a little noise, so every block differs.
src=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=7200" -f lavfi -i "sine=frequency=554.37:sample_rate=48000:duration=7200"
     -filter_complex "[0:a][1:a]amerge=inputs=2,volume=0.8[a]" -map "[a]")
[ -s "$dir/tv-2h.ts" ] || ffmpeg -nostdin -loglevel error -y "${src[@]}" -c:a mp2 -b:a 192k "$dir/tv-2h.ts"
[ -s "$dir/archive-2h.flac" ] || ffmpeg -nostdin -loglevel error -y "${src[@]}" -c:a flac "$dir/archive-2h.flac"
for f in "$dir/tv-2h.ts" "$dir/archive-2h.flac"; do
  cat "$f" >/dev/null  # into the page cache
  name=$(basename "$f")
  hyperfine -N --warmup 3 --runs 20 --export-json "$results/cli-$name.json" "$cli --json $f" >/dev/null
  hyperfine --warmup 1 --runs 3 --export-json "$results/ff-$name.json" \
    "ffmpeg -hide_banner -nostats -loglevel error -i $f -af aphasemeter=video=0:phasing=1 -f null -" >/dev/null
  c=$(jq '.results[0].mean * 1000' "$results/cli-$name.json")
  a=$(jq '.results[0].mean * 1000' "$results/ff-$name.json")
  printf '%s: monodar-cli %.1f ms, aphasemeter %.0f ms, ratio 1/%.0f (target at most 1/20)\n' "$name" "$c" "$a" \
    "$(jq -n "$a / $c")"
done
