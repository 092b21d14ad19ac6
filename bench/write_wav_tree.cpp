// Writes a collection of many short 16-bit stereo WAV files for bench/many_files.sh, laid out like
// an archive: FOLDERS sub-folders named 000, 001, ... with FILES files each, clip-00000.wav, ...,
// every file FRAMES frames at 44.1 kHz behind a 44-byte header. Files already there with the right
// size are kept, so an interrupted run goes on where it stopped.
//
// The clips differ from one another (a phase and a noise seed per file) and come in four kinds,
// in turn: two different tones (stereo), one tone in both channels (mono), the same with the
// right channel inverted, and mono for the first half then stereo (a change the verdict narrows
// down by bisection).
//
// Usage: write_wav_tree DIR FOLDERS FILES FRAMES

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t Rate = 44100;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// One period of each tone, so a file is filled by table look-ups rather than sin() per sample.
struct Tone {
    std::vector<int16_t> Period;
    explicit Tone(uint32_t samples, double amplitude) : Period(samples) {
        for (uint32_t k = 0; k < samples; ++k)
            Period[k] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * double(k) / double(samples))));
    }
    int At(uint64_t n) const { return Period[n % Period.size()]; }
};

void Fill(std::vector<uint8_t>& bytes, uint64_t fileIndex, uint32_t frames, const Tone& a, const Tone& b) {
    uint32_t noise = uint32_t(fileIndex * 2654435761u + 1);
    const uint64_t phase = fileIndex * 37;
    const int kind = int(fileIndex % 4);
    uint8_t* out = bytes.data() + 44;
    for (uint32_t f = 0; f < frames; ++f) {
        noise = noise * 1664525u + 1013904223u;
        const int jitter = int(noise >> 26) - 32;
        const int left = a.At(phase + f) + jitter;
        int right = 0;
        switch (kind) {
            case 0:
                right = b.At(phase + f) - jitter;
                break;
            case 1:
                right = left;
                break;
            case 2:
                right = -left;
                break;
            default:
                right = f < frames / 2 ? left : b.At(phase + f) - jitter;
                break;
        }
        Put16(out + 4 * size_t(f), uint16_t(int16_t(left)));
        Put16(out + 4 * size_t(f) + 2, uint16_t(int16_t(right)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DIR FOLDERS FILES FRAMES\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const long folders = std::atol(argv[2]);
    const long files = std::atol(argv[3]);
    const long frames = std::atol(argv[4]);
    if (folders < 1 || folders > 1000 || files < 1 || files > 100000 || frames < 1 || frames > 100'000'000) {
        std::fprintf(stderr, "%s: FOLDERS 1..1000, FILES 1..100000, FRAMES 1..100000000\n", argv[0]);
        return 2;
    }
    const uint32_t dataBytes = uint32_t(frames) * 4;
    std::vector<uint8_t> bytes(44 + size_t(dataBytes));
    uint8_t* h = bytes.data();
    std::copy_n("RIFF", 4, h);
    Put32(h + 4, 36 + dataBytes);
    std::copy_n("WAVEfmt ", 8, h + 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);  // integer PCM
    Put16(h + 22, 2);  // channels
    Put32(h + 24, Rate);
    Put32(h + 28, Rate * 4);
    Put16(h + 32, 4);
    Put16(h + 34, 16);
    std::copy_n("data", 4, h + 36);
    Put32(h + 40, dataBytes);

    const Tone a(100, 9000), b(147, 7000);  // 441 Hz and 300 Hz
    ::mkdir(dir.c_str(), 0755);
    long written = 0;
    for (long d = 0; d < folders; ++d) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "/%03ld", d);
        const std::string sub = dir + folder;
        if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(sub.c_str());
            return 1;
        }
        for (long f = 0; f < files; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "/clip-%05ld.wav", f);
            const std::string path = sub + name;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == bytes.size()) continue;
            Fill(bytes, uint64_t(d * files + f), uint32_t(frames), a, b);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
                std::perror(path.c_str());
                return 1;
            }
            ::close(fd);
            ++written;
        }
    }
    std::printf("%ld files written, %ld kept\n", written, folders * files - written);
    return 0;
}
