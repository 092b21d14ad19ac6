#!/usr/bin/env bash
# monodar-cli's verdict on real recordings: builds a labelled corpus from recorded music and speech
# in Debian packages, runs BUILD_DIR/bin/monodar-cli --json on it and scores the verdicts.
#
# Usage: bench/verdict_corpus.sh BUILD_DIR [OUT_DIR] [--quick | --second-cut | --long]
#   OUT_DIR   where the audio goes (default /tmp/monodar-corpus; never in git). A case whose file
#             exists there is not made again; delete the folder after changing the cases.
#   --quick   10 s excerpts, one or two cases per chain (about half a minute on 2 cores): exits
#             with 1 when a case of the must-pass list (MUST_PASS in bench/verdict_corpus.py:
#             cases the program gets right today) is wrong, so CI catches regressions.
#   --second-cut  the same chains cut anew: excerpts of 24 s (descriptions 30 s from 9 s on,
#             other narrations; mixed files 24 or 28.5 s), so other passages and boundaries, in
#             OUT_DIR/second-cut: to check that a change tried on the first cut holds elsewhere.
#   --long    recordings of 5, 15 and 45 minutes, in OUT_DIR/long (30 files, 1.9 GB; about 4
#             minutes to make on 3 cores, seconds to run): a mono programme (eight excerpts of
#             60 s of the mono programmes, one after the other, looped) in both channels with four
#             narrations in phrases (8-14 s, 0.4 s or 2-2.5 s between phrases) added on the right
#             at -6, 0, +3 and +9 dB at 12, 37, 62 and 87 % of the recording, ducked by 9 dB or
#             not, as FLAC, AC-3 192k and AAC in MPEG-TS 192k (expected description: each
#             narration one description region, its edges within 1 s of the first and last
#             words, and no other description region); and per length the negatives stereo music
#             (a loop of eight stereo excerpts, each with its side at -22 dB or more), dual mono
#             (the mono loop), mixed (the stereo loop with every other 45 s its downmix) and a
#             dialogue (two voices placed apart, 60 s looped; expected: no description), each in
#             one of the three codecs. Also prints how many narration passages are right and, per
#             length, the bytes monodar-cli read against the files' bytes. monodar-cli runs
#             with --long-narrations here (without it, such narrations go unseen).
# Exit status: 0 whatever the score (it is a benchmark), 1 only for a failed must-pass case in
# quick mode, 2 when it cannot run (no monodar-cli, missing packages or tools).
# Needs: scripts/deps.sh test (ffmpeg, twolame, python3) and the recordings: the Debian packages
# fretsonfire-songs-muldjord, fretsonfire-songs-sectoid (songs as stems: guitar and the rest),
# drascula-music, asc-music, fb-music-high (stereo music), fillets-ng-data (mono music and
# recorded voices in Russian, German and Czech).
#
# Sources. Every excerpt is 20 s (10 s with --quick; descriptions 26 s, mixed files 20 or 24 s)
# where the recording plays: each of its seconds lies within 12 dB of the recording's overall
# level. Mono programmes are mono recordings (fillets-ng music), downmixes of the stereo ones and
# voices (clips trimmed of silence, one after the other). Stereo programmes are the recordings as
# they are (the Frets on Fire songs with their two stems added back), or the stems panned apart.
#
# Chains, each case labelled by how it is made (the label is the truth):
#   coded-mono         one mono programme in both channels          expected mono
#   coded-wide         a stereo recording as it is, or the guitar stem mostly left and the
#                      rest mostly right                            expected stereo
#   coded-narrow       a stereo programme with its side scaled to -14, -17 or -20 dB against its
#                      mid (M = (L+R)/2, S = (L-R)/2)               expected stereo
#     each of the three through every codec: WAV, FLAC, MP2 (ffmpeg 192/384k stereo; twolame
#     256k stereo, 128k and 224k joint stereo), AAC (ADTS 128k; MPEG-TS 192k; LATM in MPEG-TS
#     160k), AC-3 (192k, 384k), E-AC-3 192k, MP3 (64k, 128k, 320k joint stereo), Opus 96k,
#     Vorbis q4; two sources per codec.
#   transfer-mono      a mono programme through a two-track transfer: independent white hiss
#                      40-65 dB under the programme per channel, one channel delayed by 1/4 to
#                      2 samples (8x upsampled, delayed, downsampled), low-passes at different
#                      frequencies (9-18 kHz), 0.5-1 dB between the channels; some then coded
#                                                                   expected mono
#   transfer-stereo    stereo recordings through the same transfers  expected stereo
#   rate-conversion    mono or stereo, 44.1 -> 48 kHz before coding (pre), after coding and
#                      decoding (post, kept as FLAC), or 48 kHz around the codec and back to
#                      44.1 kHz (both); AC-3 and ADTS AAC             expected as the source
#   description        mono music in both channels, a narration (a voice from fillets-ng-data,
#                      5-11 s from 7 s on) added on the right at -6, 0, +3 and +9 dB against the
#                      programme over the narration, the right channel's programme ducked by 9 dB
#                      or not, as FLAC, AC-3 or AAC in MPEG-TS    expected description
#   inverted-one-sided a mono programme with R = -L, or one channel silent, as WAV, MP2, MP3,
#                      AAC, AC-3, Opus                 expected inverted, left-only, right-only
#   mixed              one continuous programme (music, or two voices placed apart), its downmix
#                      in both channels for 10 s then as it is for 10 s, the other way round, or
#                      mono-stereo-mono for 8 s each; through 8 codecs  expected mixed
#                      (with voices a boundary that falls in a pause, digital silence, is moved
#                      up to 1.5 s to where they speak)
# A stereo label needs the side at -22 dB or more against the mid, measured on the file before
# coding (the stereo stretches of a mixed one); a narrower case is left out and listed.
#
# Scoring. Right when the file's verdict is the expected one; for mixed files also the regions
# (neighbours of one state merged) must have the expected states in order and each boundary must
# lie within 50 ms (WAV, FLAC) or 100 ms (lossy) of the truth; for descriptions the first and
# last description regions must start and end within 1 s of the narration's edges. The truth is
# moved by the codec's delay as ffmpeg's decoders leave it, measured once per codec with a 2 ms
# burst (cached in OUT_DIR/*/codec-delays.json): raw MP2 (481 samples), AC-3 and E-AC-3 (256) and
# ADTS AAC (1024) keep the encoder's delay, MP3 (LAME header), Opus and Vorbis remove theirs.
# The table gives per chain the cases, right and wrong, and the largest boundary error over the
# cases with known boundaries whose regions had the expected states; then the overall score, the
# cases left out, and each wrong case with what it expected and got. OUT_DIR/{full,quick}/
# results.jsonl has every case.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [OUT_DIR] [--quick | --second-cut | --long]" >&2
  exit 2
fi
build=$1
shift
out=/tmp/monodar-corpus
quick=()
for a in "$@"; do
  case "$a" in
    --quick) quick=(--quick) ;;
    --second-cut) quick=(--second-cut) ;;
    --long) quick=(--long) ;;
    -*) echo "unknown option $a" >&2; exit 2 ;;
    *) out=$a ;;
  esac
done
cli="$build/bin/monodar-cli"
if [ ! -x "$cli" ]; then
  echo "no $cli: build the monodar-cli target first" >&2
  exit 2
fi
for tool in ffmpeg ffprobe twolame python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh bench)" >&2; exit 2; }
done
for p in fretsonfire-songs-muldjord fretsonfire-songs-sectoid drascula-music asc-music \
  fb-music-high fillets-ng-data; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "the recordings of Debian package $p are missing (scripts/deps.sh bench)" >&2; exit 2; }
done
mkdir -p "$out"
rc=0
python3 "$here/verdict_corpus.py" "$(realpath "$cli")" "$(realpath "$out")" "${quick[@]}" || rc=$?
# 0: scored; 1: a must-pass case failed (quick); anything else: it could not run.
case $rc in
  0 | 1) exit $rc ;;
  *) exit 2 ;;
esac
