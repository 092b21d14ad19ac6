#!/usr/bin/env bash
# Builds the Debian package in a configured and built build directory (default build-plain) and
# checks it: it holds exactly the files a user needs, its Depends name Qt 6, SDL2, libsndfile and
# FFmpeg, and the programs run from an unpacked copy, finding their modules there.
# Usage: scripts/check-deb.sh [BUILD_DIR]        (needs cpack, dpkg-deb, dpkg-shlibdeps, ffmpeg)
set -euo pipefail
build=$(realpath -- "${1:-build-plain}")
cd "$(dirname "$0")/.."

fail() { echo "check-deb: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/monodar_${version}_$(dpkg --print-architecture).deb
rm -f "$build"/monodar_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack -G DEB failed"; }
[ -f "$deb" ] || fail "cpack wrote no $(basename "$deb")"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# The files, exactly: a missing file fails, and so does one nobody meant to ship.
expected="./usr/bin/monodar
./usr/bin/monodar-cli
./usr/lib/monodar/monodar_decode.so
./usr/lib/monodar/monodar_png.so
./usr/share/applications/monodar.desktop
./usr/share/bash-completion/completions/monodar-cli
./usr/share/doc/monodar/Monodar.html
./usr/share/doc/monodar/README.md
./usr/share/doc/monodar/copyright
./usr/share/doc/monodar/verdict-method.md
./usr/share/icons/hicolor/16x16/apps/monodar.png
./usr/share/icons/hicolor/32x32/apps/monodar.png
./usr/share/man/man1/monodar-cli.1.gz
./usr/share/man/man1/monodar.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") >&2 || true
  fail "the package's files differ from the expected list ('<' missing, '>' unexpected)"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = monodar ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for p in libqt6core6 libqt6gui6 libqt6widgets6 libsdl2-2.0-0 libsndfile1 \
         libavformat59 libavcodec59 libswresample4 libavutil57 fonts-liberation2; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
echo "Depends: $depends"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# Nothing may point back into the build tree: no RPATH or RUNPATH in any ELF file.
for elf in "$root"/usr/bin/* "$root"/usr/lib/monodar/*; do
  ! readelf -d "$elf" | grep -Eq 'R(UN)?PATH' || fail "$elf has an RPATH: $(readelf -d "$elf" | grep -E 'R(UN)?PATH')"
done
# The menu entry's icon is one the package installs.
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/monodar.desktop")
[ -f "$root/usr/share/icons/hicolor/32x32/apps/$icon.png" ] || fail "the menu entry's icon '$icon' is not installed"
for page in monodar-cli monodar; do
  gzip -t "$root/usr/share/man/man1/$page.1.gz" || fail "the man page $page.1 is not gzip"
  # man's own formatter finds no fault in the page (with -ww it warns of any).
  [ -z "$(zcat "$root/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)" ] ||
    fail "the man page $page.1 has faults: $(zcat "$root/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)"
done
grep -q "Monodar" "$root/usr/share/doc/monodar/Monodar.html" || fail "Monodar.html is empty"

# The unpacked programs run and find their modules beside them, not the build tree's.
cli=$root/usr/bin/monodar-cli
[ "$("$cli" --version)" = "monodar-cli $version" ] || fail "monodar-cli --version: $("$cli" --version)"
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/monodar" --version)" = "monodar $version" ] ||
  fail "monodar --version failed"
ffmpeg -v error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=5" \
  -c:a pcm_s24le "$root/mono-24bit.wav"
ffmpeg -v error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=48000:d=5" \
  -c:a flac "$root/stereo.flac"
out=$("$cli" --json "$root/mono-24bit.wav" "$root/stereo.flac")
grep -q '"file":"[^"]*mono-24bit.wav".*"header":"wav".*"verdict":"mono"' <<<"$out" ||
  fail "the 24-bit WAV was not decoded to mono: ${out:0:300}"
grep -q '"file":"[^"]*stereo.flac".*"header":"flac".*"verdict":"stereo"' <<<"$out" ||
  fail "the FLAC was not decoded to stereo: ${out:0:300}"
QT_QPA_PLATFORM=offscreen "$cli" --png "$root/graph.png" "$root/stereo.flac" >/dev/null
[ "$(head -c 8 "$root/graph.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "--png wrote no PNG"
# And it was the unpacked decoder: without it the same run fails.
mv "$root/usr/lib/monodar/monodar_decode.so" "$root/decode.so.away"
if err=$("$cli" --json "$root/stereo.flac" 2>&1); then
  fail "monodar-cli decoded without the unpacked module (from where?)"
fi
grep -q "cannot load the decoder" <<<"$err" || fail "unexpected failure without the module: ${err:0:300}"
echo "the unpacked monodar-cli ran: --version, --json (24-bit WAV, FLAC) through its own decoder, --png"
