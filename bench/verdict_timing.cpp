// How long the per-file verdict takes on one recording, the file in the page cache: the
// recording is opened and its header read once, then AnalyseVerdict runs `runs` times on the
// same reader (after one untimed run that warms the cache). Prints every run's time, the
// fastest and the median, and what each run read.
//
// Usage: verdict_timing FILE.wav [runs]   (default 20 runs)
// A 2 GB 16-bit recording for it: sox -r 44100 -c 2 -n -b 16 FILE synth 500000000s sine 440 sine 554.37 vol
// 0.8

#include "analysis/Errors.h"
#include "analysis/FrameReader.h"
#include "analysis/InputFile.h"
#include "analysis/PcmWavFrameReader.h"
#include "analysis/Verdict.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

int main(int argc, char** argv) {
    using namespace monodar;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    try {
        const InputFile file = InputFile::Open(argv[1]);
        PcmWavFrameReader reader(file);
        std::printf("%s: %llu frames at %u Hz, %llu bytes\n", argv[1], (unsigned long long)reader.Frames(),
                    reader.SampleRate(), (unsigned long long)file.Size());
        VerdictResult result = AnalyseVerdict(reader);  // warms the cache
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            const uint64_t before = reader.BytesRead();
            const auto start = std::chrono::steady_clock::now();
            result = AnalyseVerdict(reader);
            const auto end = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            std::printf("run %2d: %7.2f ms, %llu bytes read\n", i + 1, ms.back(),
                        (unsigned long long)(reader.BytesRead() - before));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("verdict %s, %zu regions, block %u frames, %u probes, %u spans\n",
                    VerdictStateName(result.Verdict), result.Regions.size(), result.BlockFrames,
                    result.ProbesRead, result.SpansRead);
        std::printf("fastest %.2f ms, median %.2f ms over %d runs\n", ms.front(), ms[ms.size() / 2], runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
