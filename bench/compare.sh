#!/usr/bin/env bash
# Times `monodar-cli --json FILE` against two tools that read the whole recording to judge its
# channels: ffmpeg's aphasemeter and sox's stats of the side signal (left minus right), on the same
# recording of about 2 GB, with the file in the page cache. Target: monodar-cli at least 300 times
# faster than the faster of the two. Also beside the bare-read floor as a whole process
# (bench/read_floor.cpp, compiled here): the same open, size query and block reads, nothing
# computed; once with the reads of the window's analysis only, once with the verdict's as well.
# Then the same with a cold page cache: the file's pages dropped before each run (read_floor
# --drop, POSIX_FADV_DONTNEED), monodar-cli against the floor that hands all its ranges to the
# kernel at once before reading (read_floor --verdict --queued).
#
# The recording is real stereo music: the eight songs of Debian's fretsonfire-songs-muldjord and
# fretsonfire-songs-sectoid, decoded by ffmpeg to 44.1 kHz 16-bit stereo, one after the other and
# again from the first until 500,000,000 frames (3 h 9 min; silences between the songs, loud and
# quiet passages, so the verdict finds changes and bisects them as it does on real files).
#
# Usage: bench/compare.sh [BUILD_DIR]   (default: build; monodar-cli is built there when missing)
# The recording is made once and kept in $MONODAR_BENCH_DIR (default: /tmp/monodar-bench) as
# compare-music-2GB.wav. MONODAR_BENCH_TOOLS=0 leaves out ffmpeg and sox (seconds per run);
# MONODAR_BENCH_COLD_RUNS (default 30) sets the cold runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dir=${MONODAR_BENCH_DIR:-/tmp/monodar-bench}
file=$dir/compare-music-2GB.wav
results=$(mktemp -d)

scripts/deps.sh bench
if [ ! -x "$build/bin/monodar-cli" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
  cmake --build "$build" --target monodar-cli
fi
cli=$(realpath "$build/bin/monodar-cli")

cleanup() {
  rm -rf "$results"
}
trap cleanup EXIT

# 500,000,000 frames of 16-bit stereo at 44.1 kHz behind a 44-byte header: 2,000,000,044 bytes,
# just under the analysis' limit of 2,100,000,000 bytes.
bytes=2000000044
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$bytes" ]; then
  songs=(/usr/share/games/fretsonfire/data/songs/*/*/song.ogg)
  [ -f "${songs[0]}" ] || { echo "needs fretsonfire-songs-muldjord and -sectoid" >&2; exit 2; }
  mkdir -p "$dir"
  echo "writing $file from ${#songs[@]} songs ..."
  for song in "${songs[@]}"; do
    ffmpeg -nostdin -hide_banner -loglevel error -i "$song" -f s16le -ac 2 -ar 44100 - >>"$results/songs.raw"
  done
  data=$((bytes - 44))
  repeats=$((data / $(stat -c %s "$results/songs.raw") + 1))
  {
    python3 -c "import struct, sys; d = $data; sys.stdout.buffer.write(b'RIFF' + struct.pack('<I', d + 36)
      + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 2, 44100, 44100 * 4, 4, 16) + b'data' + struct.pack('<I', d))"
    for ((k = 0; k < repeats; k++)); do cat "$results/songs.raw"; done | head -c "$data" || true
  } >"$file.part"
  mv "$file.part" "$file"
  rm -f "$results/songs.raw"
fi
[ "$(stat -c %s "$file")" = "$bytes" ] || { echo "unexpected size of $file" >&2; exit 1; }

echo "warming the page cache ..."
cat "$file" >/dev/null

c++ -O2 -Wall -Wextra -o "$results/read_floor" bench/read_floor.cpp

cli_cmd="$cli --json $file"
floor_cmd="$results/read_floor $file"
floor_verdict_cmd="$results/read_floor --verdict $file"
queued_cmd="$results/read_floor --verdict --queued $file"
drop_cmd="$results/read_floor --drop $file"
ffmpeg_cmd="ffmpeg -hide_banner -nostats -loglevel error -i $file -af aphasemeter=video=0:phasing=1 -f null -"
sox_cmd="sox $file -n remix 1,2i stats"
cold_runs=${MONODAR_BENCH_COLD_RUNS:-30}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 5 --runs 100 --export-json "$results/cli.json" "$cli_cmd"
hyperfine -N --warmup 5 --runs 100 --export-json "$results/floor.json" "$floor_cmd"
hyperfine -N --warmup 5 --runs 100 --export-json "$results/floor-verdict.json" "$floor_verdict_cmd"
hyperfine -N --runs "$cold_runs" --prepare "$drop_cmd" --export-json "$results/cold-cli.json" "$cli_cmd"
hyperfine -N --runs "$cold_runs" --prepare "$drop_cmd" --export-json "$results/cold-queued.json" "$queued_cmd"
cat "$file" >/dev/null
if [ "${MONODAR_BENCH_TOOLS:-1}" != 0 ]; then
  hyperfine --warmup 1 --runs 5 --export-json "$results/ffmpeg.json" "$ffmpeg_cmd"
  hyperfine --warmup 1 --runs 5 --export-json "$results/sox.json" "$sox_cmd"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { jq '.results[0].median' "$1"; }
cpu() { jq '.results[0].user + .results[0].system' "$1"; }  # mean user + system time
cli_s=$(median "$results/cli.json")
floor_s=$(median "$results/floor.json")
floor_verdict_s=$(median "$results/floor-verdict.json")
cold_s=$(median "$results/cold-cli.json")
queued_s=$(median "$results/cold-queued.json")
echo
echo "file: $file ($bytes bytes); medians of the wall time, means of the CPU time (user + system)"
awk -v c="$cli_s" -v r="$floor_s" -v v="$floor_verdict_s" -v k="$cold_s" -v q="$queued_s" \
  -v cc="$(cpu "$results/cli.json")" -v rc="$(cpu "$results/floor.json")" \
  -v vc="$(cpu "$results/floor-verdict.json")" -v kc="$(cpu "$results/cold-cli.json")" \
  -v qc="$(cpu "$results/cold-queued.json")" 'BEGIN {
  printf "warm: monodar-cli --json %8.1f ms (CPU %5.1f ms)\n", c * 1000, cc * 1000
  printf "warm: floor, analysis    %8.1f ms (CPU %5.1f ms)  monodar-cli takes %.1fx (CPU %.1fx)\n", r * 1000, rc * 1000, c / r, cc / rc
  printf "warm: floor with verdict %8.1f ms (CPU %5.1f ms)  monodar-cli takes %.1fx (CPU %.1fx; target <= 3)\n", v * 1000, vc * 1000, c / v, cc / vc
  printf "cold: monodar-cli --json %8.1f ms (CPU %5.1f ms)\n", k * 1000, kc * 1000
  printf "cold: queued floor       %8.1f ms (CPU %5.1f ms)  monodar-cli takes %.1fx (target <= 1.5)\n", q * 1000, qc * 1000, k / q
}'
if [ "${MONODAR_BENCH_TOOLS:-1}" != 0 ]; then
  ffmpeg_s=$(median "$results/ffmpeg.json")
  sox_s=$(median "$results/sox.json")
  awk -v c="$cli_s" -v f="$ffmpeg_s" -v s="$sox_s" 'BEGIN {
    best = f < s ? f : s
    printf "ffmpeg aphasemeter  %10.1f ms  (%.0fx monodar-cli)\n", f * 1000, f / c
    printf "sox remix 1,2i stats%10.1f ms  (%.0fx monodar-cli)\n", s * 1000, s / c
    printf "monodar-cli is %.0fx faster than the faster of the two (target >= 300)\n", best / c
  }'
fi
