#!/usr/bin/env bash
# One signal copied into both channels with a gain, then lossy-coded, against narrow stereo with
# the same gain and coding: what monodar-cli's verdict makes of each. A known limit of the
# verdict (docs/verdict-method.md, "Limits"): without bit-identical pairs the coder's noise looks
# like a narrow stereo side, so the copies are not always told from narrow stereo.
# The sources (bench/write_coded_cases.cpp) are 20 s at 48 kHz, music-like and speech-like, with
# gains of 1, 3 and 6 dB; the codecs and rates are the test corpus's.
#
# Usage: bench/coded_gain.sh [BUILD_DIR]   (default: build-bench; configured and built when
#        missing, as a Release build with -DMONODAR_BENCH=ON). Needs ffmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bench/write_coded_cases" ] || [ ! -x "$build/bin/monodar-cli" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DMONODAR_BENCH=ON >/dev/null
  cmake --build "$build" --target monodar-cli write_coded_cases
fi
cli=$(realpath "$build/bin/monodar-cli")
writer=$(realpath "$build/bench/write_coded_cases")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$writer"

codecs=("mp2:-c:a mp2 -b:a 192k" "mp3:-c:a libmp3lame -b:a 128k" "m4a:-c:a aac -b:a 128k"
        "ac3:-c:a ac3 -b:a 192k" "opus:-c:a libopus -b:a 128k" "ogg:-c:a libvorbis -q:a 6")
right=0 total=0
printf '%-22s %-5s %-9s %s\n' source codec wanted "monodar-cli"
for source in mono-*.wav narrow-*.wav; do
  wanted=stereo
  [[ $source == mono-* ]] && wanted=mono
  for codec in "${codecs[@]}"; do
    ext=${codec%%:*}
    coded=${source%.wav}.$ext
    # shellcheck disable=SC2086  # the encoder's arguments are words on purpose
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$source" ${codec#*:} "$coded"
    line=$("$cli" "$coded" | sed 's/^[^:]*: //; s/;.*//')
    verdict=${line%%,*}
    total=$((total + 1))
    [ "$verdict" = "$wanted" ] && right=$((right + 1))
    printf '%-22s %-5s %-9s %s\n' "${source%.wav}" "$ext" "$wanted" "$line"
  done
done
echo "right: $right of $total"
