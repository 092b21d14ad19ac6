#pragma once
// One channel of a two-channel RIFF/WAVE file as a one-channel WAV, without any audio library.
// Every chunk but fmt and data is copied byte for byte, in order, with its pad byte; fmt gets one
// channel (channels, block align, byte rate; an extensible fmt's channel mask becomes front
// centre), data gets the chosen channel's samples exactly as they were (any integer width,
// float, extensible). Reads and writes go in blocks of a few hundred KiB, whatever the size.

#include "analysis/InputFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace monodar::convert {

struct WavChunk {
    char Id[4] = {};
    uint64_t Offset = 0;  // of the chunk header in the file
    uint32_t Size = 0;    // as the header says (data: see WavLayout::DataBytes)
};

struct WavLayout {
    bool IsWave = false;  // a RIFF/WAVE file: its fields below say the rest
    // Empty when WriteMonoWav can write it; else why not. A WAV of a codec other than PCM or
    // float (MP3, ADPCM in WAV) has CodecOnly set: its audio must be decoded instead.
    std::string Refusal;
    bool CodecOnly = false;
    uint16_t Channels = 0;
    uint16_t BlockAlign = 0;  // bytes per frame
    uint32_t SampleRate = 0;
    std::vector<WavChunk> Chunks;  // in file order, fmt and data among them
    size_t FmtIndex = 0, DataIndex = 0;
    // The data chunk's bytes as DataChunkBytes reads them (as the verdict's frame reader does):
    // its size clipped to what the file holds, or to the file's end for an unset size (0 or
    // 0xFFFFFFFF), whatever the RIFF size says.
    uint64_t DataBytes = 0;
    uint64_t Frames = 0;  // whole frames in DataBytes
};

// Walks the chunks of `file` to its end. After the data chunk, chunks at or past the end the
// RIFF size names are left out (bytes appended to the file); an unset RIFF size (0, 0xFFFFFFFF)
// names none. Throws InOutError when reading fails.
WavLayout ReadWavLayout(const InputFile& file);

// Writes the mono file to `out` (a new, empty file): `channel` 0 is the left, 1 the right.
// The layout must have no Refusal. Throws InOutError (reading) or std::system_error (writing).
void WriteMonoWav(const InputFile& file, const WavLayout& layout, int channel, int out);

}  // namespace monodar::convert
