#!/usr/bin/env bash
# One generated recording in every format monodar-cli decodes: its text line (verdict, regions
# and the strip's shares) and the whole process's time, beside the 16-bit WAV it was made from.
# The source is 60 s at 48 kHz: 20 s of one signal in both channels, 20 s of two different
# signals, 20 s of the first signal with the right channel 8 dB louder (a right-louder strip).
#
# Usage: bench/formats.sh [BUILD_DIR]   (default: build)
# Files go to a temporary folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$(realpath "$build/bin/monodar-cli")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

sox -n -r 48000 -c 2 -b 16 mono.wav synth 20 sine 220 sine 220 tremolo 0.5 40 vol 0.4
sox -n -r 48000 -c 2 -b 16 stereo.wav synth 20 sine 220 sine 587 tremolo 0.5 40 vol 0.4
sox -n -r 48000 -c 2 -b 16 louder.wav synth 20 sine 220 sine 220 tremolo 0.5 40 vol 0.25 remix 1 1v2.5
sox mono.wav stereo.wav louder.wav source.wav

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y -i source.wav "$@"; }
ff -c:a pcm_s24le s24.wav
ff -c:a pcm_f32le float.wav
ff -c:a pcm_s16le -rf64 always rf64.wav
ff -c:a pcm_s24le w64.w64
ff -c:a pcm_s16be aiff.aiff
ff -c:a flac flac.flac
# 5.1 with the pair in front and something else in the other four channels.
ff -filter_complex "[0:a]pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=0.1*c0|BL=0.3*c1|BR=0.3*c0[a]" -map "[a]" -c:a pcm_s16le surround.wav
ff -c:a libmp3lame -b:a 192k mp3.mp3
ff -c:a mp2 -b:a 192k mp2.mp2
ff -c:a aac -b:a 192k aac.m4a
ff -c:a ac3 -b:a 192k ac3.ac3
ff -c:a eac3 -b:a 192k eac3.eac3
ff -c:a libopus -b:a 128k opus.opus
ff -c:a libvorbis -q:a 6 vorbis.ogg
ff -c:a mp2 -b:a 192k mpegts.ts
ff -c:a aac -b:a 192k matroska.mkv
ff -c:a aac -b:a 192k mp4.mp4

printf '%-14s %9s  %s\n' file "time (ms)" "monodar-cli FILE"
for f in source.wav s24.wav float.wav rf64.wav w64.w64 aiff.aiff flac.flac surround.wav mp3.mp3 mp2.mp2 \
         aac.m4a ac3.ac3 eac3.eac3 opus.opus vorbis.ogg mpegts.ts matroska.mkv mp4.mp4; do
  best=""
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    line=$("$cli" "$f" 2>&1 || true)
    t=$(( ($(date +%s%N) - t0) / 1000 ))
    [ -z "$best" ] || [ "$t" -lt "$best" ] && best=$t
  done
  printf '%-14s %9.1f  %s\n' "$f" "$(echo "$best / 1000" | bc -l)" "${line#*: }"
done
