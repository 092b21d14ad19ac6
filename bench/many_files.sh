#!/usr/bin/env bash
# monodar-cli over a folder of many short recordings: 100 sub-folders of 1,000 files each, every
# file 1 s of 16-bit stereo at 44.1 kHz (176,444 bytes; 17.6 GB in all), in the page cache. For
# 1,000, 10,000 and 100,000 files (the first 1, 10 and 100 sub-folders) it measures
#   - the bare-read floor (many_files_floor: the same walk and, per file, the same open, fstat,
#     header read and positioned reads of the point blocks as the analysis, nothing computed),
#   - `monodar-cli --json`, `--format text` and `--format csv` to /dev/null: files per second, and
#     the peak RSS from /usr/bin/time, which should stay flat apart from the list of names.
# Target: monodar-cli's files per second at least half of the floor's (both with the same number
# of threads: monodar-cli's default --jobs, the number of cores).
#
# Usage: bench/many_files.sh [BUILD_DIR]   (default: build-bench; configured and built when missing,
#        as a Release build with -DMONODAR_BENCH=ON)
# MONODAR_BENCH_SIZES (default "1 10 100") picks the sub-folder counts to measure and
# MONODAR_BENCH_FORMATS (default "json text csv") the output formats; the files go to
# $MONODAR_BENCH_DIR/many-files (default: /tmp/monodar-bench) and are removed at the end unless
# MONODAR_BENCH_KEEP is set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
dir=${MONODAR_BENCH_DIR:-/tmp/monodar-bench}
tree=$dir/many-files
sizes=${MONODAR_BENCH_SIZES:-1 10 100}
formats=${MONODAR_BENCH_FORMATS:-json text csv}
results=$(mktemp -d)

scripts/deps.sh bench
if [ ! -x "$build/bench/many_files_floor" ] || [ ! -x "$build/bin/monodar-cli" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DMONODAR_BENCH=ON >/dev/null
  cmake --build "$build" --target monodar-cli many_files_floor write_wav_tree
fi
cli=$(realpath "$build/bin/monodar-cli")
floor=$(realpath "$build/bench/many_files_floor")
jobs=$(nproc)

cleanup() {
  rm -rf "$results"
  [ -n "${MONODAR_BENCH_KEEP:-}" ] || rm -rf "$tree"
}
trap cleanup EXIT

largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
echo "writing $((largest * 1000)) files into $tree (kept ones are not rewritten) ..."
"$build/bench/write_wav_tree" "$tree" "$largest" 1000 44100

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-8s %-28s %10s %12s %10s\n' files command "files/s" "peak RSS" "vs floor"
for n in $sizes; do
  folders=()
  for ((d = 0; d < n; d++)); do folders+=("$(printf '%s/%03d' "$tree" "$d")"); done
  files=$((n * 1000))
  runs=$((n >= 10 ? 1 : 5))
  # The floor reads every byte the analysis reads, so its warm-up run also warms the page cache
  # for monodar-cli.
  hyperfine -N --warmup 1 --runs "$((runs > 1 ? runs : 2))" --export-json "$results/floor.json" \
    "$floor -j $jobs ${folders[*]}" >/dev/null
  floor_rate=$(jq ".results[0].median | $files / ." "$results/floor.json")
  printf '%-8s %-28s %10.0f %12s %10s\n' "$files" "floor (-j $jobs)" "$floor_rate" - -
  for format in $formats; do
    cmd="$cli --format $format ${folders[*]}"
    # One run under /usr/bin/time for the peak RSS (and the time, when that is the only run); the
    # output is thrown away like the timed runs'.
    /usr/bin/time -f '%e %M' -o "$results/time" $cmd >/dev/null
    read -r seconds rss_kb < <(tail -1 "$results/time")
    if [ "$runs" -gt 1 ]; then
      hyperfine -N --warmup 0 --runs "$runs" --output=null --export-json "$results/cli.json" "$cmd" >/dev/null
      seconds=$(jq '.results[0].median' "$results/cli.json")
    fi
    rate=$(jq -n "$files / $seconds")
    printf '%-8s %-28s %10.0f %9.1f MB %9.2fx\n' "$files" "monodar-cli --format $format" "$rate" \
      "$(jq -n "$rss_kb / 1024")" "$(jq -n "$rate / $floor_rate")"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "target: monodar-cli at least 0.50x the floor's files/s; peak RSS flat apart from the names"
