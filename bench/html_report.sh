#!/usr/bin/env bash
# How long the report page of monodar-cli --format html takes to load in a browser, for a run over
# 10,000 files (or N): headless Chromium parses, runs the page's script (counts, filter) and lays
# out and paints the page into a screenshot. The figure is the median of 5 such runs less the
# median of 5 runs on an empty page (Chromium's own start), and the script's own time from the
# start of navigation to the end of the page's script (performance.now()).
#
# Usage: bench/html_report.sh BUILD_DIR [N]   (BUILD_DIR configured with -DMONODAR_BENCH=ON)
# Needs: chromium (scripts/deps.sh test).
set -euo pipefail
build=$(realpath "$1")
n=${2:-10000}
cmake --build "$build" --target monodar-cli write_wav_tree >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# N recordings of 0.1 s in 10 folders (kept for the next run): the page's size depends on the
# rows, not on the audio.
tree=${TMPDIR:-/tmp}/monodar-bench/html-$n
mkdir -p "$tree"
"$build/bench/write_wav_tree" "$tree" 10 $((n / 10)) 4410
"$build/bin/monodar-cli" --format html -j 2 "$tree" > "$work/report.html" || true
rows=$(grep -c '^<div class=row role=row' "$work/report.html")
echo "<!DOCTYPE html><title>empty</title>" > "$work/empty.html"
# The page with a probe after its script: the time from navigation to that point.
sed 's|</body>|<script>document.title = "ready " + performance.now().toFixed(0)</script></body>|' \
  "$work/report.html" > "$work/probed.html"

chrome=(chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run
        --disable-background-networking --disable-component-update --disable-sync
        --window-size=1280,800)
shot() {  # wall time in ms of one start, load, layout and screenshot of $1
  local start end
  start=$(date +%s%N)
  "${chrome[@]}" --user-data-dir="$work/profile" --screenshot="$work/shot.png" "file://$1" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
empty=$(for _ in 1 2 3 4 5; do shot "$work/empty.html"; done | median)
page=$(for _ in 1 2 3 4 5; do shot "$work/report.html"; done | median)
script=$("${chrome[@]}" --user-data-dir="$work/profile" --dump-dom "file://$work/probed.html" 2>/dev/null |
  grep -o '<title>ready [0-9]*' | grep -o '[0-9]*$')
printf 'rows %s, page %s bytes\n' "$rows" "$(stat -c %s "$work/report.html")"
printf 'screenshot: empty page %s ms, report %s ms: the report loads in %s ms\n' "$empty" "$page" $((page - empty))
printf 'navigation to the end of the page script: %s ms\n' "$script"
