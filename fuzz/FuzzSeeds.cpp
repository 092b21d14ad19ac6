// Writes a few small recordings into the fuzz corpus folder given as argument, so that fuzzing
// starts from real WAV layouts (44-byte, 46-byte and LIST headers, mono, raw) instead of having
// to discover "RIFF" and "WAVE" by chance. Existing seeds are left alone.

#include "common/WavWriter.h"

#include <filesystem>
#include <random>
#include <string>

using namespace monodar::test;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    struct Seed {
        const char* Name;
        HeaderKind Header;
        uint16_t Channels;
        uint64_t Frames;
    };
    const Seed seeds[] = {
        {"seed-44-stereo", HeaderKind::Canonical44, 2, 280 * 3 + 1},
        {"seed-46-stereo", HeaderKind::Extended46, 2, 280 * 5},
        {"seed-list-stereo", HeaderKind::WithList, 2, 280 * 9 + 7},
        {"seed-44-mono-field", HeaderKind::Canonical44, 1, 300},
        {"seed-raw", HeaderKind::None, 2, 700},
    };
    std::mt19937 rng(1);
    for (const auto& s : seeds) {
        const auto path = dir / s.Name;
        if (std::filesystem::exists(path)) continue;
        WavSpec spec;
        spec.Header = s.Header;
        spec.Channels = s.Channels;
        WriteWav(path, spec, s.Frames, [&](uint64_t f) {
            const auto v = int16_t(rng() % 2000);
            return std::pair<int16_t, int16_t>(v, f % 3 ? v : int16_t(rng()));
        });
    }
    return 0;
}
