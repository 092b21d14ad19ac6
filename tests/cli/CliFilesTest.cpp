// monodar-cli against what the file system holds: paths that are long or not what they were a
// moment ago. Each input is opened once, and the analysis and the length both read that one
// descriptor.
#include "CliRecordings.h"
#include "CliRunner.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

// What each kind of input gives, one file at a time.
TEST(CliFiles, WhatThePathNames) {
    TempDir dir;
    const fs::path wav = dir / "a.wav";
    WriteStereoNoise(wav, 1);
    // libsndfile refuses to open a path of 1,024 bytes or more by name; through the descriptor
    // the length is known.
    fs::path deep = dir.Path();
    while (deep.string().size() < 1100) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    const fs::path longPath = deep / "long.wav";
    fs::copy_file(wav, longPath);
    const fs::path fifo = dir / "fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir / "link.wav";
    fs::create_symlink(wav, link);

    struct Case {
        const char* Name;
        std::string Path;
        std::string Result;
        Json Error, LengthMs;
    };
    const std::vector<Case> cases = {
        {"a regular file", wav.string(), "analysed", nullptr, 453},
        {"a path of 1,100 bytes", longPath.string(), "analysed", nullptr, 453},
        {"a link to a file", link.string(), "analysed", nullptr, 453},
        // Neither may block: the FIFO has no writer, /dev/zero never ends.
        {"a FIFO", fifo.string(), "error", "Dateizugriff verweigert", nullptr},
        {"a character device", "/dev/zero", "error", "Dateizugriff verweigert", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CliRun run = RunCli({"--json", c.Path}, false, {}, {}, {.TimeoutSeconds = 20});
        EXPECT_EQ(run.Exit, c.Result == "error" ? 1 : 0) << run.Err;
        const Json j = ParseLine(run.Out);
        EXPECT_EQ(j["file"], c.Path);
        EXPECT_EQ(j["result"], c.Result);
        EXPECT_EQ(j.value("error", Json(nullptr)), c.Error);
        EXPECT_EQ(j["lengthMs"], c.LengthMs);
    }
}

// One name that is a recording one moment and a FIFO the next, swapped atomically all the time
// the program runs. Whatever it finds when it opens the name, it must neither block on the FIFO
// nor mix the two: a recording it analyses gets its length, the FIFO is refused.
TEST(CliFiles, PathSwappedForAFifoNeverBlocks) {
    TempDir dir;
    const fs::path path = dir / "swapped.wav", other = dir / "other";
    WriteStereoNoise(path, 3);
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    std::vector<std::string> args{"--json", "-j", "2"};
    for (int k = 0; k < 400; ++k) args.push_back(path.string());
    const CliRun run = RunCli(args, false, {}, {}, {.TimeoutSeconds = 20});
    stop = true;
    swapper.join();
    ASSERT_GT(swaps.load(), 0) << "the file system cannot exchange names";

    ASSERT_NE(run.Exit, 128 + SIGKILL) << "blocked until killed";
    const auto objects = JsonLines(run.Out);
    ASSERT_EQ(objects.size(), 400u);
    size_t analysed = 0;
    for (const Json& j : objects) {
        if (j["result"] == "analysed") {
            ++analysed;
            EXPECT_EQ(j["lengthMs"], 453) << j.dump().substr(0, 200);
        } else {
            EXPECT_EQ(j["result"], "error");
            EXPECT_EQ(j["error"], "Dateizugriff verweigert");
            EXPECT_EQ(j["lengthMs"], nullptr);
        }
    }
    EXPECT_EQ(run.Exit, analysed == objects.size() ? 0 : 1);
}

// Files and folders come and go in a folder while it is walked. What vanishes between being
// listed and being looked at is skipped; it never turns the folder into one error.
TEST(CliFiles, EntriesVanishingDuringTheWalkAreSkipped) {
    TempDir dir;
    const fs::path root = dir / "busy";
    fs::create_directories(root / "sub");
    const std::vector<std::string> stable = {"a.wav", "m.wav", "sub/z.wav"};
    uint32_t seed = 1;
    for (const std::string& name : stable) WriteStereoNoise(root / name, seed++);
    // Many names, so that listing takes a while.
    for (int k = 0; k < 3000; ++k) WriteBytes(root / ("filler-" + std::to_string(k) + ".txt"), {});

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::vector<std::string> files, folders;
        for (int k = 0; k < 64; ++k) {
            files.push_back((root / ("churn-" + std::to_string(k) + ".txt")).string());
            folders.push_back((root / ("churn-" + std::to_string(k) + ".d")).string());
        }
        for (size_t k = 0; !stop; k = (k + 1) % files.size()) {
            close(open(files[k].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            mkdir(folders[k].c_str(), 0700);
            unlink(files[k].c_str());
            rmdir(folders[k].c_str());
        }
    });
    std::vector<std::string> expected;
    for (const std::string& name : stable) expected.push_back((root / name).string());
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const CliRun run = RunCli({root.string()});
        EXPECT_EQ(run.Exit, 0) << run.Out;
        std::vector<std::string> files;
        for (const std::string& line : Lines(run.Out)) files.push_back(line.substr(0, line.find(": ")));
        EXPECT_EQ(files, expected) << run.Out;
    }
    stop = true;
    churn.join();
}

}  // namespace
