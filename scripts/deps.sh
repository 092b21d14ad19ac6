#!/usr/bin/env bash
# Installs the Debian packages Monodar needs to build, test and run; only what is missing.
# Usage: scripts/deps.sh [build|test|bench]   (each set includes the ones before it)
set -euo pipefail
set_name=${1:-test}

build_pkgs=(g++ cmake ninja-build pkg-config
            qt6-base-dev libsdl2-dev libsndfile1-dev nlohmann-json3-dev libcli11-dev
            libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
            libfftw3-dev  # the verdict's spectra (single-precision real plans)
            fonts-liberation2 xvfb xauth
            dpkg-dev file)  # cpack -G DEB: dpkg-shlibdeps names the package's Depends, file finds its ELF files
test_pkgs=(libgtest-dev libgmock-dev clang libclang-rt-14-dev xdotool x11-apps ffmpeg
           groff-base  # scripts/check-deb.sh checks the man pages with groff
           # bench/verdict_corpus.sh (its short run is a test): a coder and real recordings
           twolame python3 fretsonfire-songs-muldjord fretsonfire-songs-sectoid drascula-music
           asc-music fb-music-high fillets-ng-data
           mkvtoolnix  # mkvmerge reads the Matroska chapters --regions-out writes
           chromium)  # the report page (--format html) tried in a real browser
bench_pkgs=(libbenchmark-dev hyperfine ffmpeg sox jq time)

want=("${build_pkgs[@]}")
case "$set_name" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
