#pragma once
// Writes small WAV files for tests, with a choice of header layout, and makes temporary folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace monodar::test {

enum class HeaderKind {
    Canonical44,  // RIFF, fmt (16 bytes), data: samples start at byte 44
    Extended46,   // fmt chunk of 18 bytes (cbSize): samples start at byte 46
    WithList,     // a LIST chunk of odd length (padded) between fmt and data
    None          // raw interleaved words, no header at all
};

struct WavSpec {
    HeaderKind Header = HeaderKind::Canonical44;
    uint16_t Channels = 2;  // written into the fmt chunk (bytes 22..23 for the 44-byte form)
    uint32_t SampleRate = 44100;
    uint32_t ListPayload = 27;  // bytes of LIST payload for WithList (odd, to test the pad byte)
};

// Interleaved frames: frame f gives (left, right).
using FrameFn = std::function<std::pair<int16_t, int16_t>(uint64_t frame)>;

// The header bytes for `dataBytes` bytes of sample data.
std::vector<uint8_t> WavHeader(const WavSpec& spec, uint32_t dataBytes);

// Writes a stereo file of `frames` frames. Returns the byte offset where the samples start.
uint64_t WriteWav(const std::filesystem::path& path, const WavSpec& spec, uint64_t frames,
                  const FrameFn& frame);

// Writes raw bytes.
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Makes a sparse file of `size` bytes whose first bytes are `head` (rest reads as zeros).
void WriteSparse(const std::filesystem::path& path, uint64_t size, const std::vector<uint8_t>& head);

std::vector<uint8_t> ReadAll(const std::filesystem::path& path);

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace monodar::test
