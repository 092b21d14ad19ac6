# The documents installed with the programs, and the Debian package: `cpack -G DEB` in a build
# directory (or `cmake --build <dir> --target package`) writes monodar_<version>_<arch>.deb from
# the install rules, with the prefix /usr. scripts/check-deb.sh builds and checks it.
set(MONODAR_PACKAGE_MAINTAINER "Monodar maintainers <maintainers@monodar.invalid>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

# Debian's copyright file (machine-readable format 1.0). The licence's text is Debian's own copy
# in /usr/share/common-licenses, as Debian wants; LICENSE in the sources is the same text.
set(monodar_copyright ${CMAKE_BINARY_DIR}/share/doc/monodar/copyright)
file(WRITE ${monodar_copyright}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Monodar
Upstream-Contact: ${MONODAR_PACKAGE_MAINTAINER}
Source: ${MONODAR_WEB_URL}

Files: *
Copyright: 2026 the Monodar authors
License: GPL-3+
 Monodar is free software: you can redistribute it and/or modify it under the
 terms of the GNU General Public License as published by the Free Software
 Foundation, either version 3 of the License, or (at your option) any later
 version.
 .
 Monodar is distributed in the hope that it will be useful, but WITHOUT ANY
 WARRANTY; without even the implied warranty of MERCHANTABILITY or FITNESS FOR
 A PARTICULAR PURPOSE. See the GNU General Public License for more details.
 .
 On Debian systems, the full text of the GNU General Public License version 3
 can be found in /usr/share/common-licenses/GPL-3.
")

install(FILES README.md docs/verdict-method.md ${monodar_copyright} DESTINATION ${MONODAR_INSTALL_DOCDIR})

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME monodar)
set(CPACK_PACKAGE_VENDOR Monodar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${MONODAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tells dual mono from real stereo recordings")
set(CPACK_PACKAGE_DESCRIPTION "\
Monodar samples a recording at 559 evenly spaced points and measures how far
its two channels differ after scaling to full range: it tells a real stereo
recording from one mono signal copied into both channels, as TV stations often
send over DVB, and finds audio-description tracks (a much louder right
channel).

The window (monodar) draws the result and plays the recording from any point,
and monodar-cli analyses whole collections in batch and writes text, JSON
Lines, CSV or PNG. 16-bit PCM WAV is read directly, every other format (FLAC,
MP3, MP2, AAC, AC-3, Opus, Vorbis, also inside MPEG-TS, Matroska and MP4)
through FFmpeg's libraries.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # monodar_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MONODAR_WEB_URL})
# Depends: dpkg-shlibdeps reads every ELF file in the package, the modules under <libdir>/monodar
# included, so FFmpeg (only monodar_decode.so links it) and Qt Gui (monodar_png.so) are named
# although the programs open those modules with dlopen. The window is laid out for Liberation
# Sans, which no library names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-liberation2)
# Without dpkg-shlibdeps CPack would quietly write a package that depends on the font alone.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(MONODAR_SHLIBDEPS dpkg-shlibdeps)
  if(NOT MONODAR_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (package dpkg-dev): the package's Depends cannot be found")
  endif()
endif()
]])
include(CPack)
