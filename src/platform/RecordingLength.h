#pragma once
// The recording's length as the playback device reports it, shared by the device and
// monodar-cli so both always agree. Uses libsndfile only (no Qt, no SDL).

#include "analysis/WavLength.h"  // LengthMsFromFrames

#include <cstdint>
#include <optional>
#include <string>

namespace monodar {

// The length in ms of the file libsndfile opens at `path`; nullopt when it cannot open it.
std::optional<int64_t> RecordingLengthMs(const std::string& path);

// The same for a regular file the caller has open for reading as `fd`, which stays open and is
// read from its start whatever its offset (the offset is left moved). Needs no further
// descriptor, and no path, so it works for a path of any length. nullopt when libsndfile cannot
// open the file (or `fd` is no regular file).
std::optional<int64_t> RecordingLengthMs(int fd);

}  // namespace monodar
