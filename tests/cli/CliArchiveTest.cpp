// monodar-cli over large collections: a run split into shards, and a run resumed from an earlier
// run's JSON Lines output (--skip-done), which reads back each object's sizeBytes and mtimeNs.
#include "CliRecordings.h"
#include "CliRunner.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

// Ten recordings in a folder and a subfolder, and a file the walk leaves out.
std::vector<std::string> WriteCollection(const fs::path& root) {
    fs::create_directories(root / "sub");
    const std::vector<std::string> names = {"a.wav",     "b.wav",     "c.WAV", "d.wav", "sub/e.wav",
                                            "sub/f.wav", "sub/g.wav", "x.wav", "y.wav", "z.wav"};
    uint32_t seed = 1;
    for (const std::string& name : names) {
        WriteStereoNoise(root / name, seed);
        ++seed;
    }
    WriteBytes(root / "notes.txt", {'x'});
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back((root / name).string());
    return paths;
}

std::vector<std::string> Files(const std::string& out) {
    std::vector<std::string> files;
    for (const Json& j : JsonLines(out)) files.push_back(j.value("file", std::string("?")));
    return files;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(CliShard, MalformedValuesAreUsageErrors) {
    TempDir dir;
    const std::string wav = (dir / "a.wav").string();
    WriteStereoNoise(wav, 1);
    for (const std::string value : {"", "3", "0/3", "4/3", "1/0", "0/0", "-1/3", "+1/3", "1/-3", "a/b",
                                    "1/3x", "1//3", "/3", "1/", "1 /3", "1/1000001", "0x1/2", "1/3/3"}) {
        SCOPED_TRACE("--shard \"" + value + "\"");
        const CliRun run = RunCli({"--shard", value, wav});
        EXPECT_EQ(run.Exit, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find("--shard"), std::string::npos) << run.Err;
    }
    // The bounds themselves are accepted.
    for (const std::string value : {"1/1", "1/1000000", "007/07"}) {
        SCOPED_TRACE("--shard " + value);
        const CliRun run = RunCli({"--json", "--shard", value, wav});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_EQ(Files(run.Out).size(), value == "007/07" ? 0u : 1u);  // the one input is at k = 0
    }
}

// Shards 1/3..3/3 of a folder: each non-empty, each keeping the whole run's order at the positions
// k % 3 == I - 1, together the whole run line for line.
TEST(CliShard, ShardsTogetherAreTheWholeRun) {
    TempDir dir;
    const std::vector<std::string> paths = WriteCollection(dir / "archive");
    const std::string root = (dir / "archive").string();
    const CliRun whole = RunCli({"--json", "-j", "2", root});
    ASSERT_EQ(whole.Exit, 0) << whole.Err;
    const std::vector<std::string> wholeFiles = Files(whole.Out);
    ASSERT_EQ(wholeFiles.size(), paths.size());

    std::vector<std::string> joined;
    for (unsigned shard = 1; shard <= 3; ++shard) {
        SCOPED_TRACE("shard " + std::to_string(shard));
        const CliRun run = RunCli({"--json", "--shard", std::to_string(shard) + "/3", root});
        ASSERT_EQ(run.Exit, 0) << run.Err;
        const std::vector<std::string> lines = Lines(run.Out);
        EXPECT_FALSE(lines.empty());
        std::vector<std::string> expected;
        for (size_t k = shard - 1; k < wholeFiles.size(); k += 3) expected.push_back(wholeFiles[k]);
        EXPECT_EQ(Files(run.Out), expected);
        joined.insert(joined.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(Sorted(joined), Sorted(Lines(whole.Out)));
}

int64_t MtimeNs(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(CliSkipDone, EveryStatedInputCarriesItsSizeAndTime) {
    TempDir dir;
    const std::string wav = (dir / "a.wav").string(), missing = (dir / "missing.wav").string();
    WriteStereoNoise(wav, 1);
    const CliRun run = RunCli({"--json", wav, missing});
    ASSERT_EQ(run.Exit, 1);
    const auto objects = JsonLines(run.Out);
    ASSERT_EQ(objects.size(), 2u);
    // The last two fields, after everything that was there before.
    auto last = std::prev(objects[0].end());
    EXPECT_EQ(last.key(), "mtimeNs");
    EXPECT_EQ(std::prev(last).key(), "sizeBytes");
    EXPECT_EQ(objects[0]["sizeBytes"], fs::file_size(wav));
    EXPECT_EQ(objects[0]["mtimeNs"], MtimeNs(wav));
    EXPECT_FALSE(objects[1].contains("sizeBytes"));
    EXPECT_FALSE(objects[1].contains("mtimeNs"));
}

// A first run, then one file touched (new mtime, same size and bytes) and one added: the resumed
// run analyses only those two, and says how many it skipped.
TEST(CliSkipDone, ResumesWithWhatChangedOrIsNew) {
    TempDir dir;
    const std::vector<std::string> paths = WriteCollection(dir / "archive");
    const std::string root = (dir / "archive").string(), first = (dir / "first.jsonl").string();
    const CliRun run1 = RunCli({"--json", root});
    ASSERT_EQ(run1.Exit, 0) << run1.Err;
    WriteText(first, run1.Out);

    const std::string touched = paths[4], added = (dir / "archive" / "sub" / "new.wav").string();
    const auto when = fs::last_write_time(touched);
    fs::last_write_time(touched, when + std::chrono::seconds(5));
    WriteStereoNoise(added, 99);

    const CliRun run2 = RunCli({"--json", "--skip-done", first, root});
    EXPECT_EQ(run2.Exit, 0) << run2.Err;
    EXPECT_EQ(Files(run2.Out), (std::vector<std::string>{touched, added}));
    EXPECT_NE(run2.Err.find("skipped 9 of 11 inputs"), std::string::npos) << run2.Err;

    // The two outputs together are complete: a third run skips everything and prints nothing.
    WriteText(first, run1.Out + run2.Out);
    const CliRun run3 = RunCli({"--json", "--skip-done", first, root});
    EXPECT_EQ(run3.Exit, 0) << run3.Err;
    EXPECT_EQ(run3.Out, "");
    EXPECT_NE(run3.Err.find("skipped 11 of 11 inputs"), std::string::npos) << run3.Err;
}

// What in the earlier output does not count as done, line by line.
TEST(CliSkipDone, OnlyWholeObjectsWithoutErrorCount) {
    TempDir dir;
    const std::vector<std::string> paths = WriteCollection(dir / "archive");
    const std::string root = (dir / "archive").string(), earlier = (dir / "earlier.jsonl").string();
    const CliRun run1 = RunCli({"--json", root});
    ASSERT_EQ(run1.Exit, 0) << run1.Err;
    std::vector<std::string> lines = Lines(run1.Out);
    ASSERT_EQ(lines.size(), paths.size());

    // The same file and stamp in one report of two streams, the second reported as failed.
    Json firstStream = ParseLine(lines[1]);
    firstStream["stream"] = 0;
    Json failed = ParseLine(lines[1]);
    failed["stream"] = 1;
    failed["result"] = "error";
    Json otherSize = ParseLine(lines[2]);
    otherSize["sizeBytes"] = otherSize["sizeBytes"].get<uint64_t>() + 1;
    Json otherTime = ParseLine(lines[3]);
    otherTime["mtimeNs"] = otherTime["mtimeNs"].get<int64_t>() - 1;
    Json noStamp = ParseLine(lines[5]);
    noStamp.erase("mtimeNs");
    std::string text = "not json\n[1,2]\n\n" + lines[0] + "\n" + firstStream.dump() + "\n" + failed.dump() +
                       "\n" + otherSize.dump() + "\n" + otherTime.dump() + "\n" + lines[4] + "\n" +
                       noStamp.dump() + "\n" + lines[6] + "\n" + lines[7] + "\n" + lines[8] + "\n" +
                       lines[9].substr(0, lines[9].size() / 2);  // cut short, no newline
    WriteText(earlier, text);

    const CliRun run2 = RunCli({"--json", "--skip-done", earlier, root});
    EXPECT_EQ(run2.Exit, 0) << run2.Err;
    EXPECT_EQ(Files(run2.Out), (std::vector<std::string>{paths[1], paths[2], paths[3], paths[5], paths[9]}));
    EXPECT_NE(run2.Err.find("skipped 5 of 10 inputs"), std::string::npos) << run2.Err;
}

TEST(CliSkipDone, AnUnreadableListIsAUsageError) {
    TempDir dir;
    const std::string wav = (dir / "a.wav").string(), missing = (dir / "none.jsonl").string();
    WriteStereoNoise(wav, 1);
    fs::create_directories(dir / "folder.jsonl");
    struct Case {
        const char* Name;
        std::string List, ErrHas;
    };
    const std::vector<Case> cases = {
        {"missing", missing, "--skip-done: cannot read " + missing + ": No such file or directory"},
        {"a folder", (dir / "folder.jsonl").string(), "--skip-done: cannot read"},
        {"empty name", "", "--skip-done: the file name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CliRun run = RunCli({"--json", "--skip-done", c.List, wav});
        EXPECT_EQ(run.Exit, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
    }
}

}  // namespace
