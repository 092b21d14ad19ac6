// Loading the decoding module. It happens once per process, so each case runs in a fresh one:
// a death test that re-executes this program and checks how the child exits. Nothing of FFmpeg is
// mapped before a decoder opens; a missing, broken or foreign module gives a message that names it.

#include "DecodeTestSupport.h"
#include "decode/Decoder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace monodar::test {
namespace {

using decode::DecodeError;
using decode::Decoder;

bool Mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// Exit codes of the child, so that a failure says which check failed.
enum Exit { Fine = 0, MappedEarly = 1, OpenFailed = 2, NotMapped = 3, WrongMessage = 4, Accepted = 5 };

// Runs `check` with a fresh folder and ends the child with its code once the folder is removed
// (_exit skips destructors).
[[noreturn]] void ExitWith(const std::function<Exit(const TempDir&)>& check) {
    Exit code = Fine;
    {
        TempDir dir;
        code = check(dir);
    }
    _exit(code);
}

TEST(LoadTest, FfmpegIsMappedOnlyWhenADecoderOpens) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWith([](const TempDir& dir) {
                    if (Mapped("libavformat") || Mapped("libavcodec") || Mapped("monodar_decode"))
                        return MappedEarly;
                    WriteSourceWav(dir / "a.wav", MakeSource(8000, 800));
                    ReadOnlyFd fd(dir / "a.wav");
                    try {
                        const Decoder d = Decoder::Open(fd.Get());
                        if (d.Streams().size() != 1) return OpenFailed;
                    } catch (const DecodeError& e) {
                        std::fprintf(stderr, "%s\n", e.what());
                        return OpenFailed;
                    }
                    return Mapped("libavformat") && Mapped("monodar_decode.so") ? Fine : NotMapped;
                }),
                ::testing::ExitedWithCode(Fine), "");
}

// The file of the C library: a real shared library without the module's entry point.
std::string LibcPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&std::fopen), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

struct BadModule {
    const char* Name;
    std::string Path;      // empty: a text file written as monodar_decode.so
    const char* Expected;  // part of the message, besides the module's name
};

TEST(LoadTest, ExplainsAModuleThatCannotBeUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BadModule cases[] = {
        {"missing", "/nonexistent-monodar/monodar_decode.so", "does not exist"},
        {"not a library", "", "invalid ELF header"},
        {"no entry point", LibcPath(), "lacks MonodarDecodeGetApi"},
    };
    for (const BadModule& c : cases) {
        EXPECT_EXIT(ExitWith([&c](const TempDir& dir) {
                        std::string path = c.Path;
                        if (path.empty()) {
                            path = (dir / "monodar_decode.so").string();
                            const std::string text(200, 'x');
                            WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
                        }
                        decode::SetDecodeModulePath(path);
                        WriteSourceWav(dir / "a.wav", MakeSource(8000, 800));
                        ReadOnlyFd fd(dir / "a.wav");
                        // Twice: the second attempt gives the same answer without loading again.
                        for (int attempt = 0; attempt < 2; ++attempt) {
                            try {
                                Decoder::Open(fd.Get());
                                return Accepted;
                            } catch (const DecodeError& e) {
                                const std::string m = e.what();
                                std::fprintf(stderr, "%s\n", e.what());
                                if (m.find("monodar_decode.so") == std::string::npos ||
                                    m.find(c.Expected) == std::string::npos)
                                    return WrongMessage;
                            }
                        }
                        return Mapped("libavformat") ? MappedEarly : Fine;
                    }),
                    ::testing::ExitedWithCode(Fine), "")
            << c.Name;
    }
}

}  // namespace
}  // namespace monodar::test
