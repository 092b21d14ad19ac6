#pragma once
// The length of a recording as the player reports it, for the raw path's files straight from
// their header, so monodar-cli needs no audio library for a 16-bit PCM WAV.

#include "analysis/InputFile.h"

#include <cstdint>
#include <optional>

namespace monodar {

// frames * 1000 / rate, rounded down (0 for no frames or no rate).
int64_t LengthMsFromFrames(int64_t frames, int sampleRate);

// A RIFF/WAVE file with a 16-bit integer PCM fmt chunk and a data chunk: the data chunk's whole
// frames (its size clipped to what the file holds) in ms. nullopt for anything else (no header,
// a broken fmt, no data chunk), which no player would open either. Reads the first 4 KiB, and the
// first MiB only when the chunks before the data chunk are longer than that.
std::optional<int64_t> RawWavLengthMs(const InputFile& file);

}  // namespace monodar
