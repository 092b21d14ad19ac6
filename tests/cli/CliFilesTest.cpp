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
    for (int k = 0; k < 200; ++k) args.push_back(path.string());
    // A blocked open never returns; a sanitizer build under load needs far more than the plain
    // build's 2 s for the 200 analyses and verdicts.
    const CliRun run = RunCli(args, false, {}, {}, {.TimeoutSeconds = 90});
    stop = true;
    swapper.join();
    ASSERT_GT(swaps.load(), 0) << "the file system cannot exchange names";

    ASSERT_NE(run.Exit, 128 + SIGKILL) << "blocked until killed";
    const auto objects = JsonLines(run.Out);
    ASSERT_EQ(objects.size(), 200u);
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

// fileBytes read back: "\\" is a backslash, "\xHH" the byte HH.
std::string UnescapeBytes(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// Names are bytes. JSON keeps every name apart (fileBytes, only for names that are not UTF-8);
// a text line and the progress line never carry a raw control character or a stray byte.
TEST(CliFiles, NamesThatAreNotPlainText) {
    TempDir dir;
    struct Case {
        const char* Name;
        std::string FileName;
        Json FileBytes;  // null: no such field
        std::string Printed;
    };
    const std::vector<Case> cases = {
        {"a byte that is not UTF-8", "a\xff.wav", R"(a\xff.wav)", R"(a\xff.wav)"},
        {"another such byte", "a\xfe.wav", R"(a\xfe.wav)", R"(a\xfe.wav)"},
        {"UTF-8", "\xc3\xa9t\xc3\xa9.wav", nullptr, "\xc3\xa9t\xc3\xa9.wav"},
        {"a newline", "new\nline.wav", nullptr, R"(new\nline.wav)"},
        {"an escape sequence", "esc\x1b[31mred.wav", nullptr, R"(esc\x1b[31mred.wav)"},
        {"tab and DEL", "t\tx\x7f.wav", nullptr, R"(t\tx\x7f.wav)"},
        {"a C1 control", "csi\xc2\x9b.wav", nullptr, R"(csi\xc2\x9b.wav)"},
        {"a backslash beside a bad byte", "back\\x41\xff.wav", R"(back\\x41\xff.wav)",
         R"(back\\x41\xff.wav)"},
        {"a backslash alone", "back\\slash.wav", nullptr, R"(back\\slash.wav)"},
        {"an overlong slash", "\xc0\xaf.wav", R"(\xc0\xaf.wav)", R"(\xc0\xaf.wav)"},
        {"a surrogate", "\xed\xa0\x80.wav", R"(\xed\xa0\x80.wav)", R"(\xed\xa0\x80.wav)"},
        {"the last code point", "\xf4\x8f\xbf\xbf.wav", nullptr, "\xf4\x8f\xbf\xbf.wav"},
        {"above the last code point", "\xf4\x90\x80\x80.wav", R"(\xf4\x90\x80\x80.wav)",
         R"(\xf4\x90\x80\x80.wav)"},
        {"a cut sequence", "cut\xe2\x82.wav", R"(cut\xe2\x82.wav)", R"(cut\xe2\x82.wav)"},
    };
    uint32_t seed = 1;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back((dir / c.FileName).string());
        WriteStereoNoise(paths.back(), seed++);
    }
    const std::string prefix = dir.Path().string() + "/";
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.Name);
        const CliRun json = RunCli({"--json", paths[k]});
        EXPECT_EQ(json.Exit, 0) << json.Err;
        const auto objects = JsonLines(json.Out);
        ASSERT_EQ(objects.size(), 1u);
        const Json& j = objects[0];
        EXPECT_EQ(j["result"], "analysed");
        if (c.FileBytes.is_null()) {
            EXPECT_EQ(j["file"], paths[k]);
            EXPECT_FALSE(j.contains("fileBytes"));
        } else if (!j.contains("fileBytes")) {
            ADD_FAILURE() << "no fileBytes: " << j.dump().substr(0, 100);
        } else {
            EXPECT_NE(j["file"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
            EXPECT_EQ(j["fileBytes"], prefix + c.FileBytes.get<std::string>());
            EXPECT_EQ(UnescapeBytes(j["fileBytes"]), paths[k]);
            // Right after "file".
            EXPECT_EQ(std::next(j.begin()).key(), "fileBytes");
        }

        const CliRun text = RunCli({paths[k]});
        EXPECT_EQ(text.Exit, 0);
        EXPECT_EQ(text.Out.substr(0, prefix.size() + c.Printed.size() + 2), prefix + c.Printed + ": ");
        EXPECT_EQ(Lines(text.Out).size(), 1u) << text.Out;
    }

    // The progress line on a terminal: every name printable, no escape sequence but its own. The
    // bar is redrawn at most ten times a second, but always for the first and the last input: each
    // name is given twice so that both draws show it.
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].Name);
        const CliRun progress = RunCli({paths[k], paths[k]}, /*stderrTerminal=*/true);
        EXPECT_EQ(progress.Exit, 0);
        EXPECT_NE(progress.Err.find("] " + prefix + cases[k].Printed), std::string::npos) << progress.Err;
        std::string rest = progress.Err;
        for (size_t at; (at = rest.find("\r\x1b[K")) != std::string::npos;) rest.erase(at, 4);
        for (char ch : rest)
            EXPECT_FALSE((unsigned char)ch < 0x20 || ch == 0x7f) << int(ch) << " in " << rest;
        EXPECT_EQ(rest.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(rest.find("\xff"), std::string::npos);
    }
}

}  // namespace
