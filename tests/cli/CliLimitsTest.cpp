// monodar-cli when the system runs short: descriptors, threads, memory, stack. What runs short is
// lowered for the child only (prlimit); the program must tell an error from a result, never pass
// one off as the other, and never die without a word.
#include "CliRecordings.h"
#include "CliRunner.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

// A few descriptors free beyond stdin, stdout and stderr, and more workers than that. A file
// that cannot be opened is an error with no length; a file that is analysed was opened and has
// its length, however many descriptors the other workers hold at the time.
TEST(CliLimits, RunningOutOfDescriptorsIsAnError) {
    TempDir dir;
    std::vector<std::string> files;
    for (uint32_t k = 0; k < 40; ++k) {
        files.push_back((dir / ("f" + std::to_string(k) + ".wav")).string());
        WriteStereoNoise(files.back(), k);
    }
    struct Case {
        unsigned Jobs;
        int Descriptors;  // RLIMIT_NOFILE: 3 + the free ones
    };
    // With a few descriptors free, whether the workers run short depends on how their opens
    // overlap (the loader needs one at start, so none free is not possible): every row checks
    // that whatever ran short is reported as an error, and never as an analysis without length.
    const std::vector<Case> cases = {
        {1, 4}, {4, 4}, {8, 6}, {8, 10}, {16, 12}, {16, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("jobs " + std::to_string(c.Jobs) + ", descriptors " + std::to_string(c.Descriptors));
        std::vector<std::string> args{"--json", "-j", std::to_string(c.Jobs)};
        for (int round = 0; round < 5; ++round) args.insert(args.end(), files.begin(), files.end());
        const CliRun run =
            RunCli(args, false, {}, {}, {.Prlimit = {"--nofile=" + std::to_string(c.Descriptors)}});
        const auto objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), 5 * files.size()) << run.Err;
        size_t failed = 0;
        for (size_t k = 0; k < objects.size(); ++k) {
            const Json& j = objects[k];
            EXPECT_EQ(j["file"], files[k % files.size()]);
            if (j["result"] == "analysed") {
                EXPECT_EQ(j["lengthMs"], 453) << "input " << k;
            } else {
                ++failed;
                EXPECT_EQ(j["result"], "error") << "input " << k;
                EXPECT_EQ(j["error"], "Zu viele geöffnete Dateien") << "input " << k;
                EXPECT_EQ(j["lengthMs"], nullptr) << "input " << k;
            }
        }
        EXPECT_EQ(run.Exit, failed > 0 ? 1 : 0);
        if (c.Jobs == 1) {
            EXPECT_EQ(failed, 0u);  // one descriptor is all a file needs
        }
    }
}

// A folder tree 2,000 levels deep (a path of about 4,030 bytes, within PATH_MAX), walked with a
// 512 KiB stack and 64 descriptors: the walk holds one folder open at a time and keeps no frame
// per level.
TEST(CliLimits, DeepFolderTreeIsWalkedWithLittleStackAndFewDescriptors) {
    TempDir dir;
    const fs::path root = dir / "r";
    fs::path deepest = root;
    fs::create_directory(root);
    for (int level = 0; level < 2000; ++level) fs::create_directory(deepest /= "d");
    WriteStereoNoise(deepest / "deep.wav", 1);
    WriteStereoNoise(root / "top.wav", 2);

    const CliRun run = RunCli({root.string()}, false, {}, {}, {.Prlimit = {"--stack=524288", "--nofile=64"}});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    std::vector<std::string> files;
    for (const std::string& line : Lines(run.Out)) files.push_back(line.substr(0, line.find(": ")));
    EXPECT_EQ(files,
              (std::vector<std::string>{(deepest / "deep.wav").string(), (root / "top.wav").string()}));
    EXPECT_LT(run.PeakKb, 32 * 1024) << "KiB";

    // Bottom up, one level at a time: the folder's own clean-up would hold every level open.
    fs::remove(deepest / "deep.wav");
    for (fs::path p = deepest; p != root; p = p.parent_path()) fs::remove(p);
}

// Missing files: each is a quick error, so many inputs cost little time.
std::vector<std::string> MissingFiles(const fs::path& folder, size_t count) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < count; ++k) paths.push_back((folder / (std::to_string(k) + ".wav")).string());
    return paths;
}

// The reports are printed as they come and then dropped: what the program holds grows with the
// number of inputs only by their names (a few hundred bytes each), not by a report (over 4 KB)
// each.
TEST(CliLimits, MemoryDoesNotGrowWithTheInputs) {
    TempDir dir;
    const size_t few = 2000, many = 22000;
    std::vector<long> peakKb;
    for (const size_t count : {few, many}) {
        std::vector<std::string> args{"--json", "-j", "2"};
        const auto paths = MissingFiles(dir / "m", count);
        args.insert(args.end(), paths.begin(), paths.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.Exit, 1);
        EXPECT_EQ(Lines(run.Out).size(), count);
        peakKb.push_back(run.PeakKb);
    }
    ASSERT_GT(peakKb[1], 0) << "the run ended before its memory could be seen";
    // A missed peak for the few inputs only makes the growth look larger.
    const double bytesPerInput = double(peakKb[1] - peakKb[0]) * 1024 / double(many - few);
    EXPECT_LT(bytesPerInput, 1536) << "peak " << peakKb[0] << " KiB for " << few << " inputs, " << peakKb[1]
                                   << " KiB for " << many;
}

// Threads the system will not start: each worker's stack is as large as the stack limit, so
// under an address-space limit only so many fit. The run goes on with the workers it got, or
// in the main thread alone, and says so.
TEST(CliLimits, WorkerThreadsThatCannotStart) {
    TempDir dir;
    std::vector<std::string> files;
    for (uint32_t k = 0; k < 10; ++k) {
        files.push_back((dir / ("f" + std::to_string(k) + ".wav")).string());
        WriteStereoNoise(files.back(), k);
    }
    struct Case {
        const char* Name;
        std::vector<std::string> Limits;
        std::string ErrHas;
    };
    const std::vector<Case> cases = {
        {"none", {"--stack=1073741824", "--as=536870912"}, "started 0 of 256 worker threads"},
        {"a few", {"--stack=67108864", "--as=536870912"}, "going on with those"},
    };
    std::vector<std::string> args{"--json", "-j", "256"};
    for (int round = 0; round < 30; ++round) args.insert(args.end(), files.begin(), files.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CliRun run = RunCli(args, false, {}, {}, {.Prlimit = c.Limits});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
        const auto objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), 300u);
        for (size_t k = 0; k < objects.size(); ++k) {
            EXPECT_EQ(objects[k]["file"], files[k % files.size()]);
            EXPECT_EQ(objects[k]["result"], "analysed");
            EXPECT_EQ(objects[k]["lengthMs"], 453);
        }
    }
}

// Address-space limits from too small to start at all to enough: every run either finishes
// (every input reported) or stops with a message; none is killed by an uncaught std::bad_alloc.
TEST(CliLimits, RunningOutOfMemoryIsReported) {
    TempDir dir;
    std::vector<std::string> args{"-j", "2"};
    const size_t count = 20000;
    const auto paths = MissingFiles(dir / "m", count);
    args.insert(args.end(), paths.begin(), paths.end());
    int outOfMemory = 0, finished = 0;
    for (const long mib : {8, 10, 12, 14, 16, 20, 24, 32, 48, 64, 128}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const CliRun run = RunCli(args, false, {}, {}, {.Prlimit = {"--as=" + std::to_string(mib << 20)}});
        if (run.Exit == 127 && run.Err.find("error while loading shared libraries") != std::string::npos)
            continue;                       // the loader could not map the program: nothing of ours ran
        EXPECT_EQ(run.Exit, 1) << run.Err;  // every input is missing, so 1 either way
        const bool complete = Lines(run.Out).size() == count;
        finished += complete;
        if (run.Err.find("monodar-cli: out of memory\n") != std::string::npos) {
            ++outOfMemory;
        } else {
            EXPECT_TRUE(complete) << Lines(run.Out).size() << " lines; " << run.Err;
        }
        for (const std::string& line : Lines(run.Err)) EXPECT_EQ(line.rfind("monodar-cli: ", 0), 0u) << line;
    }
    EXPECT_GT(outOfMemory, 0) << "no limit was tight enough to run out";
    EXPECT_GT(finished, 0) << "no limit was loose enough to finish";
}

}  // namespace
