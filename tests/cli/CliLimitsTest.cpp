// monodar-cli when the system runs short: descriptors. What runs short is lowered for the child
// only (prlimit); the program must tell an error from a result and never pass one off as the
// other.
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
        bool SomeFail;    // true: too few for the workers, some file must fail
    };
    const std::vector<Case> cases = {
        {1, 4, false}, {4, 4, true}, {8, 6, true}, {8, 10, false}, {16, 12, false}, {16, 5, true},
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
        if (c.SomeFail) {
            EXPECT_GT(failed, 0u);
        } else if (c.Jobs == 1) {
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

}  // namespace
