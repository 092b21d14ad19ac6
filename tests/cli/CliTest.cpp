// Black-box tests of monodar-cli: the built program runs on generated recordings, and its stdout,
// stderr and exit status are checked. Expected rows are worked out from the signals by hand: the
// recordings are piecewise constant, so every block of a point lies in one piece.
#include "CliRecordings.h"
#include "CliRunner.h"
#include "cli/Options.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

constexpr int Points = 559;

std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Point i at i × lengthMs / 560, halves to even: only used with values worked out below.
struct Segment {
    std::string State;
    int64_t StartMs, EndMs;
};
void ExpectSegments(const Json& j, const std::vector<Segment>& expected) {
    ASSERT_TRUE(j.contains("segments"));
    ASSERT_EQ(j["segments"].size(), expected.size()) << j["segments"];
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("segment " + std::to_string(k));
        EXPECT_EQ(j["segments"][k]["state"], expected[k].State);
        EXPECT_EQ(j["segments"][k]["startMs"], expected[k].StartMs);
        EXPECT_EQ(j["segments"][k]["endMs"], expected[k].EndMs);
    }
}

// ---- exit codes ------------------------------------------------------------------------------

TEST(CliExitCodes, Table) {
    TempDir dir;
    const std::string good = (dir / "good.wav").string(), good2 = (dir / "good2.wav").string();
    WriteStereoNoise(good, 1);
    WriteStereoNoise(good2, 2);
    const std::string mono = (dir / "mono.wav").string();
    WriteWav(mono, {.Channels = 1}, 20000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f), 5); });
    // 1,050,000,001 words: one word more than the analysis accepts.
    const std::string big = (dir / "big.wav").string();
    WriteSparse(big, 2'100'000'002, WavHeader({}, 2'000'000'000));
    const std::string missing = (dir / "missing.wav").string();

    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        int Exit;
        std::string OutHas;  // empty: stdout must be empty
        std::string ErrHas;  // empty: stderr must be empty
    };
    const std::vector<Case> cases = {
        {"every file gives a result", {good, mono, big, good2}, 0, good + ": stereo, side ", ""},
        {"mono is a result", {mono}, 0, mono + ": mono (one channel)\n", ""},
        {"too big is a result", {big}, 0, big + ": too big\n", ""},
        {"one missing file fails",
         {good, missing, good2},
         1,
         missing + ": error (not-found)\n",
         "monodar-cli: " + missing + ": cannot read: file not found (check the path)\n"},
        {"a folder on the path missing",
         {(dir / "nowhere" / "x.wav").string()},
         1,
         "x.wav: error (path-not-found)\n",
         "a folder on the path does not exist"},
        {"count 0 divides by zero",
         {"-n", "0", good},
         1,
         good + ": error (silent-scan)\n",
         good + ": the scan found only silence"},
        {"largest count",
         {"--samples=2000", good},
         1,
         good + ": error (read-past-end)\n",
         "the file ends before"},
        {"count above 2000",
         {"-n", "2001", good},
         2,
         "",
         "Samples per Point of Analysis must not exceed 2000"},
        {"count far above 2000", {"-n", "99999999999999999999", good}, 2, "", "must not exceed 2000"},
        {"count with leading zeros", {"-n", "000000000007", good}, 0, good + ": stereo, side ", ""},
        {"jobs with leading zeros", {"-j", "00000000002", good, good2}, 0, good2 + ": stereo, side ", ""},
        {"count not a number", {"-n", "abc", good}, 2, "", "--samples"},
        {"count with trailing text", {"-n", "50x", good}, 2, "", "--samples"},
        {"negative count", {"-n", "-1", good}, 2, "", "--samples"},
        {"hex count", {"-n", "0x10", good}, 2, "", "--samples"},
        {"empty count", {"-n", "", good}, 2, "", "--samples"},
        {"no value for -n", {good, "-n"}, 2, "", "--samples"},
        {"jobs 0", {"-j", "0", good}, 2, "", "--jobs"},
        {"empty jobs", {"-j", "", good}, 2, "", "--jobs: expected a whole number from 1 to 256, got \"\""},
        {"empty jobs after =", {good, "--jobs="}, 2, "", "--jobs"},
        {"empty count after =", {good, "--samples="}, 2, "", "--samples"},
        {"jobs not a number", {"--jobs", "two", good}, 2, "", "--jobs"},
        {"unknown option", {"--bogus", good}, 2, "", "--bogus"},
        {"no path", {}, 2, "", "PATH is required"},
        {"no path with options", {"--json", "-n", "7"}, 2, "", "PATH is required"},
        {"version", {"--version"}, 0, "monodar-cli 1.2\n", ""},
        {"help", {"--help"}, 0, "Usage: monodar-cli [OPTIONS] PATH...", ""},
        {"help names the formats", {"--help"}, 0, "Output format: text (default), json, csv", ""},
        {"format text", {"--format", "text", good}, 0, good + ": stereo, side ", ""},
        {"format json", {"--format=json", good}, 0, "{\"file\":\"" + good + "\",\"result\":\"analysed\"", ""},
        {"json flag with format json", {"--json", "--format", "json", good}, 0, "{\"file\":", ""},
        {"unknown format",
         {"--format", "xml", good},
         2,
         "",
         "unknown format \"xml\"; one of text, json, csv"},
        {"format names are exact", {"--format", "JSON", good}, 2, "", "unknown format"},
        {"empty format", {"--format", "", good}, 2, "", "unknown format \"\""},
        {"json flag against format text", {"--json", "--format", "text", good}, 2, "", "--json"},
        {"no value for --format", {good, "--format"}, 2, "", "--format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CliRun run = RunCli(c.Args);
        EXPECT_EQ(run.Exit, c.Exit);
        if (c.OutHas.empty()) {
            EXPECT_EQ(run.Out, "");
        } else {
            EXPECT_NE(run.Out.find(c.OutHas), std::string::npos) << run.Out;
        }
        if (c.ErrHas.empty()) {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
        }
        // Every file named gets exactly one line, whatever happened to it.
        if (c.Exit != 2 && c.Args.size() > 0 && c.Args[0][0] != '-') {
            EXPECT_EQ(Lines(run.Out).size(), c.Args.size()) << run.Out;
        }
    }
}

// --json is --format json, and no --format is --format text, byte for byte.
TEST(CliExitCodes, FormatAliasesGiveTheSameOutput) {
    TempDir dir;
    const std::string a = (dir / "a.wav").string(), mono = (dir / "mono.wav").string();
    WriteStereoNoise(a, 1);
    WriteWav(mono, {.Channels = 1}, 20000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f), 5); });
    const std::vector<std::vector<std::vector<std::string>>> groups = {
        {{"--json", a, mono}, {"--format", "json", a, mono}, {"--format=json", "--json", a, mono}},
        {{a, mono}, {"--format", "text", a, mono}},
    };
    for (const auto& group : groups) {
        const CliRun first = RunCli(group[0]);
        EXPECT_EQ(first.Exit, 0);
        EXPECT_EQ(Lines(first.Out).size(), 2u) << first.Out;
        for (const auto& args : group) {
            SCOPED_TRACE(testing::PrintToString(args));
            const CliRun run = RunCli(args);
            EXPECT_EQ(run.Exit, 0);
            EXPECT_EQ(run.Out, first.Out);
        }
    }
}

// Output that cannot be written is a failure, also when the lines are longer than the stream's
// buffer and go out before the final flush (JSON lines are about 12 KB each).
TEST(CliExitCodes, OutputThatCannotBeWrittenFails) {
    TempDir dir;
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
    WriteStereoNoise(a, 1);
    WriteStereoNoise(b, 2);
    const std::vector<std::vector<std::string>> cases = {
        {a}, {"--json", a}, {"--json", "-j", "1", a, b, a}, {"--json", "-j", "2", a, b, a}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const CliRun run = RunCli(args, false, {}, "/dev/full");
        EXPECT_EQ(run.Exit, 1);
        EXPECT_NE(run.Err.find("writing the output"), std::string::npos) << run.Err;
    }
}

// ---- JSON fields -----------------------------------------------------------------------------

// 56,000 frames behind a 44-byte header: 112,022 words, BlockWords 200, so point i reads frames
// 100 i - 11 .. 100 i + 38 with 50 pairs. Three pieces, split between blocks:
//   points   1..200 (frames < 20045):  L = 100, R = -100   stereo, level 36 -> PointY 218
//   points 201..400 (frames < 40045):  L = R = 1000         mono, PointY 254
//   points 401..559:                   L = 500, R = 2000    right louder, PointY 103
// Peak 2000, NormFactor 32767 / 2000 = 16.3835. At 50,000 Hz the length is 1120 ms, so point i
// lies at exactly 2 i ms.
std::pair<int16_t, int16_t> ThreePieces(uint64_t frame) {
    if (frame < 20045) return {100, -100};
    if (frame < 40045) return {1000, 1000};
    return {500, 2000};
}

TEST(CliJson, ThreePieceRecordingGivesExactFields) {
    TempDir dir;
    const fs::path path = dir / "three pieces.wav";
    WriteWav(path, {.SampleRate = 50000}, 56000, ThreePieces);
    const auto before = ReadAll(path);
    const auto mtimeBefore = fs::last_write_time(path);

    const CliRun run = RunCli({"--json", path.string()});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    const auto lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 1u);
    const Json j = ParseLine(lines[0]);

    EXPECT_EQ(
        Keys(j),
        (std::vector<std::string>{
            "file",      "result", "samplesPerPoint", "peak",       "normFactor",        "normFactorText",
            "lengthMs",  "pointY", "stereo",          "stereoNear", "description",       "strip",
            "segments",  "schema", "verdict",         "regions",    "verdictPointsRead", "bytesRead",
            "sizeBytes", "mtimeNs"}));
    EXPECT_EQ(j["file"], path.string());
    EXPECT_EQ(j["result"], "analysed");
    EXPECT_EQ(j["samplesPerPoint"], 50);
    EXPECT_EQ(j["peak"], 2000);
    EXPECT_EQ(j["normFactor"].get<double>(), double(32767.0L / 2000));
    EXPECT_EQ(j["normFactorText"], "16.4");
    EXPECT_EQ(j["lengthMs"], 1120);

    ASSERT_EQ(j["pointY"].size(), size_t(Points));
    ASSERT_EQ(j["stereo"].size(), size_t(Points));
    ASSERT_EQ(j["description"].size(), size_t(Points));
    ASSERT_EQ(j["stereoNear"].size(), 553u);
    for (size_t i = 1; i <= size_t(Points); ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        const size_t piece = i <= 200 ? 0 : i <= 400 ? 1 : 2;
        EXPECT_EQ(j["pointY"][i - 1], (std::array{218, 254, 103}[piece]));
        EXPECT_EQ(j["stereo"][i - 1], piece != 1);
        EXPECT_EQ(j["description"][i - 1], piece == 2);
        // Stereo within three points: all of pieces 1 and 3, and 3 points either side of them.
        if (i >= 4 && i <= 556) {
            EXPECT_EQ(j["stereoNear"][i - 4], i <= 203 || i >= 398);
        }
    }
    // Points 4..203 and 398..400 stereo, 204..397 mono, 401..556 description (red beats yellow).
    EXPECT_EQ(j["strip"], (Json{{"stereo", 203}, {"mono", 194}, {"description", 156}}));
    ExpectSegments(
        j, {{"stereo", 8, 408}, {"mono", 408, 796}, {"stereo", 796, 802}, {"description", 802, 1114}});

    // The file is read, never written.
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(fs::last_write_time(path), mtimeBefore);

    // Text mode: shares of the 553 columns, the factor and the length.
    const CliRun text = RunCli({path.string()});
    EXPECT_EQ(text.Exit, 0);
    // The verdict first: every piece is one signal (an inverted, a plain and a gained copy), each
    // shorter than 2 s, so they merge into one mono region without any side.
    EXPECT_EQ(j["verdict"], "mono");
    EXPECT_EQ(text.Out.rfind(path.string() + ": mono, side -120.0 dB, balance ", 0), 0u) << text.Out;
    const std::string shares = "; stereo 36.7%, mono 35.1%, description 28.2%, factor 16.4, length 0:00:01\n";
    ASSERT_GE(text.Out.size(), shares.size());
    EXPECT_EQ(text.Out.substr(text.Out.size() - shares.size()), shares);
}

// Files that read the same at every point, with other headers and counts.
TEST(CliJson, UniformRecordings) {
    struct Case {
        const char* Name;
        WavSpec Spec;
        uint64_t Frames;
        std::function<std::pair<int16_t, int16_t>(Noise&)> Frame;
        std::string Count;
        int PointY;  // every point
        bool Stereo, Description;
        Json Strip;
        Json LengthMs;
        std::vector<Segment> Segments;  // only when the length is known
    };
    const std::vector<Case> cases = {
        // The same noise in both channels: no difference anywhere, behind a 46-byte header.
        {"dual mono noise",
         {.Header = HeaderKind::Extended46},
         88200,
         [](Noise& n) {
             auto v = n(20000);
             return std::pair{v, v};
         },
         "7",
         254,
         false,
         false,
         {{"stereo", 0}, {"mono", 553}, {"description", 0}},
         2000,
         // 4 × 2000 / 560 = 14.29 -> 14; 557 × 2000 / 560 = 1989.29 -> 1989.
         {{"mono", 14, 1989}}},
        // Right four times louder and of the opposite sign, behind a LIST chunk (samples from word
        // 40). 12,600 frames at 45,000 Hz: BlockWords 45, so the blocks of odd points start an
        // odd number of words into the data and must move back one word onto a left sample; with
        // one pair per point a swapped pair would read as left louder. 280 ms: 557 × 280 / 560 =
        // 278.5, which goes to the even 278.
        {"right louder, one pair",
         {.Header = HeaderKind::WithList, .SampleRate = 45000},
         12600,
         [](Noise& n) {
             auto v = int16_t(2000 + n(1000));
             return std::pair{v, int16_t(-4 * v)};
         },
         "1",
         103,
         true,
         true,
         {{"stereo", 0}, {"mono", 0}, {"description", 553}},
         280,
         {{"description", 2, 278}}},
        // No header at all: libsndfile cannot open it, the analysis can.
        {"headerless anti-phase",
         {.Header = HeaderKind::None},
         30000,
         [](Noise& n) {
             auto v = n(12000);
             return std::pair{v, int16_t(-v)};
         },
         "50",
         103,
         true,
         false,
         {{"stereo", 553}, {"mono", 0}, {"description", 0}},
         nullptr,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const fs::path path = dir / "uniform.wav";
        Noise noise(7);
        WriteWav(path, c.Spec, c.Frames, [&](uint64_t) { return c.Frame(noise); });

        const CliRun run = RunCli({"--json", "-n", c.Count, path.string()});
        ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
        const Json j = ParseLine(run.Out);
        EXPECT_EQ(j["result"], "analysed");
        EXPECT_EQ(j["samplesPerPoint"], std::stoi(c.Count));
        EXPECT_EQ(j["pointY"], Json(std::vector<int>(Points, c.PointY)));
        EXPECT_EQ(j["stereo"], Json(std::vector<bool>(Points, c.Stereo)));
        EXPECT_EQ(j["description"], Json(std::vector<bool>(Points, c.Description)));
        EXPECT_EQ(j["stereoNear"], Json(std::vector<bool>(553, c.Stereo)));
        EXPECT_EQ(j["strip"], c.Strip);
        EXPECT_EQ(j["lengthMs"], c.LengthMs);
        if (c.LengthMs.is_null()) {
            EXPECT_FALSE(j.contains("segments"));
        } else {
            ExpectSegments(j, c.Segments);
        }
    }
}

// Results without rows: which fields each carries.
TEST(CliJson, ResultsWithoutRows) {
    TempDir dir;
    // Channel field 1: mono, whatever the data. 20,000 "frames" of 4 bytes are 40,000 mono frames.
    const fs::path mono = dir / "mono.wav";
    WriteWav(mono, {.Channels = 1, .SampleRate = 8000}, 20000,
             [](uint64_t) { return std::pair<int16_t, int16_t>(9, -9); });
    const fs::path big = dir / "big.wav";
    WriteSparse(big, 2'100'000'002, WavHeader({}, 2'000'000'000));
    // 56,000 words: BlockWords 100. With 100 pairs the peak scan (up to point 556) fits, the
    // point measures fail at point 559.
    const fs::path shortTail = dir / "short tail.wav";
    WriteWav(shortTail, {}, (112000 - 44) / 4,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f % 604), 0); });
    const fs::path missing = dir / "missing.wav";
    // Silence everywhere: the peak scan finishes with peak 0, and the factor is never reached; the
    // verdict still judges it.
    const fs::path silent = dir / "silent.wav";
    WriteWav(silent, {}, 20000, [](uint64_t) { return std::pair<int16_t, int16_t>(0, 0); });

    struct Case {
        const char* Name;
        std::string Path;
        std::string Count;
        std::string Result;
        std::vector<std::string> Keys;
        Json Error, LengthMs;
    };
    const std::vector<Case> cases = {
        {"mono",
         mono.string(),
         "50",
         "mono",
         {"file", "result", "samplesPerPoint", "lengthMs", "schema", "sizeBytes", "mtimeNs"},
         nullptr,
         5000},
        {"too big",
         big.string(),
         "50",
         "too-big",
         {"file", "result", "samplesPerPoint", "lengthMs", "schema", "sizeBytes", "mtimeNs"},
         nullptr,
         11337868},
        {"fails after the peak scan",
         shortTail.string(),
         "100",
         "error",
         {"file", "result", "error", "samplesPerPoint", "peak", "normFactor", "normFactorText", "lengthMs",
          "errorCode", "message", "schema", "sizeBytes", "mtimeNs"},
         "Versuch hinter dem Dateiende zu lesen",
         634},
        {"missing",
         missing.string(),
         "50",
         "error",
         {"file", "result", "error", "samplesPerPoint", "lengthMs", "errorCode", "message", "schema"},
         "Datei nicht gefunden",
         nullptr},
        // Digital silence has no factor and no points, but a verdict: silent, not an error.
        {"silent",
         silent.string(),
         "50",
         "analysed",
         {"file", "result", "samplesPerPoint", "peak", "lengthMs", "schema", "verdict", "regions",
          "verdictPointsRead", "bytesRead", "sizeBytes", "mtimeNs"},
         nullptr,
         453},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CliRun run = RunCli({"--json", "-n", c.Count, c.Path});
        EXPECT_EQ(run.Exit, c.Result == "error" ? 1 : 0);
        const Json j = ParseLine(run.Out);
        EXPECT_EQ(Keys(j), c.Keys);
        EXPECT_EQ(j["file"], c.Path);
        EXPECT_EQ(j["result"], c.Result);
        EXPECT_EQ(j["samplesPerPoint"], std::stoi(c.Count));
        EXPECT_EQ(j["lengthMs"], c.LengthMs);
        if (!c.Error.is_null()) {
            EXPECT_EQ(j["error"], c.Error);
        }
    }
    EXPECT_EQ(ParseLine(RunCli({"--json", silent.string()}).Out)["peak"], 0);
    // The peak reached before the failure: samples 0..603 give 603, factor 32767 / 603.
    const Json j = ParseLine(RunCli({"--json", "-n", "100", shortTail.string()}).Out);
    EXPECT_EQ(j["peak"], 603);
    EXPECT_EQ(j["normFactor"].get<double>(), double(32767.0L / 603));
    EXPECT_EQ(j["normFactorText"], "54.3");
}

// ---- inputs ----------------------------------------------------------------------------------

TEST(CliInputs, FolderWalkIsRecursiveSortedAndCaseInsensitive) {
    TempDir dir;
    const fs::path root = dir / "music";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty");
    uint32_t seed = 10;
    for (const char* name : {"b.WAV", "a.wav", "Z.wav", "sub/c.Wav", "sub/deeper/d.wav", "sub/aa.wAv"})
        WriteStereoNoise(root / name, seed++);
    // Not ".wav" at the end: skipped.
    for (const char* name : {"notes.txt", "e.wave", "f.wav.bak", "wav"}) WriteBytes(root / name, {1, 2, 3});
    const fs::path single = dir / "single.wav";
    WriteStereoNoise(single, 99);

    // A file before and after the folder: arguments keep their order, the folder expands in place.
    const CliRun run = RunCli({single.string(), root.string(), single.string()});
    ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
    std::vector<std::string> files;
    for (const std::string& line : Lines(run.Out)) files.push_back(line.substr(0, line.find(": ")));
    const std::string r = root.string() + "/";
    EXPECT_EQ(files, (std::vector<std::string>{single.string(), r + "Z.wav", r + "a.wav", r + "b.WAV",
                                               r + "sub/aa.wAv", r + "sub/c.Wav", r + "sub/deeper/d.wav",
                                               single.string()}));

    // A folder without any recording gives no line and is no failure.
    const CliRun empty = RunCli({(root / "empty").string()});
    EXPECT_EQ(empty.Exit, 0);
    EXPECT_EQ(empty.Out, "");
}

TEST(CliInputs, ParallelJobsKeepInputOrder) {
    TempDir dir;
    std::vector<std::string> args{"--json"};
    // Large files first, so that with two jobs the later, smaller ones finish first.
    for (int k = 0; k < 8; ++k) {
        const fs::path path = dir / ("f" + std::to_string(k) + ".wav");
        WriteStereoNoise(path, uint32_t(k), 400000 - 45000 * uint64_t(k));
        args.push_back(path.string());
    }
    args.push_back((dir / "missing.wav").string());  // a failure in the middle of the output
    args.push_back(args[1]);

    const CliRun one = RunCli([&] {
        auto a = args;
        a.insert(a.begin(), {"-j", "1"});
        return a;
    }());
    const CliRun two = RunCli([&] {
        auto a = args;
        a.insert(a.begin(), {"-j", "2"});
        return a;
    }());
    const CliRun many = RunCli([&] {
        auto a = args;
        a.insert(a.begin(), {"--jobs", "16"});
        return a;
    }());
    EXPECT_EQ(one.Exit, 1);
    EXPECT_EQ(two.Exit, 1);
    EXPECT_EQ(many.Exit, 1);
    const auto objects = JsonLines(one.Out);
    ASSERT_EQ(objects.size(), args.size() - 1);
    for (size_t k = 0; k < objects.size(); ++k) EXPECT_EQ(objects[k]["file"], args[k + 1]);
    EXPECT_EQ(two.Out, one.Out);
    EXPECT_EQ(many.Out, one.Out);
}

TEST(CliInputs, ProgressOnlyOnATerminalWithSeveralFiles) {
    TempDir dir;
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
    WriteStereoNoise(a, 1);
    WriteStereoNoise(b, 2);

    const CliRun several = RunCli({a, b}, /*stderrTerminal=*/true);
    EXPECT_EQ(several.Exit, 0);
    EXPECT_NE(several.Err.find("[1/2]"), std::string::npos) << several.Err;
    EXPECT_NE(several.Err.find("[2/2]"), std::string::npos) << several.Err;
    EXPECT_EQ(Lines(several.Out).size(), 2u);  // stdout is untouched by the progress

    // The last draw: the bar full, the rate and the time left.
    const std::string last = several.Err.substr(several.Err.rfind("\r\x1b[K|"));
    EXPECT_EQ(last.find("\r\x1b[K|####################| "), 0u) << last;
    EXPECT_NE(last.find(" files/s, 0:00:00 left [2/2] " + b), std::string::npos) << last;

    const CliRun single = RunCli({a}, true);
    EXPECT_EQ(single.Exit, 0);
    EXPECT_EQ(single.Err, "");

    const CliRun notTerminal = RunCli({a, b}, false);
    EXPECT_EQ(notTerminal.Err, "");
}

// Many quick files: the bar is redrawn at most ten times a second, the first and last file always.
TEST(CliInputs, ProgressRedrawsAtMostTenTimesASecond) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int k = 0; k < 60; ++k) {
        paths.push_back((dir / ("f" + std::to_string(100 + k) + ".wav")).string());
        WriteStereoNoise(paths.back(), uint32_t(k + 1));
    }
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = RunCli(paths, /*stderrTerminal=*/true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.Exit, 0);
    std::vector<size_t> drawnAt;  // the file count of each draw
    for (size_t at = 0; (at = run.Err.find("\r\x1b[K|", at)) != std::string::npos; ++at) {
        const size_t open = run.Err.find('[', at + 4);
        ASSERT_NE(open, std::string::npos);
        drawnAt.push_back(std::stoul(run.Err.substr(open + 1)));
    }
    ASSERT_GE(drawnAt.size(), 2u) << run.Err;
    EXPECT_EQ(drawnAt.front(), 1u);
    EXPECT_EQ(drawnAt.back(), paths.size());
    EXPECT_TRUE(std::is_sorted(drawnAt.begin(), drawnAt.end()));
    // Draws after the first come at least 100 ms apart, but for the last.
    EXPECT_LE(double(drawnAt.size()), 2 + seconds * 10) << seconds << " s, " << drawnAt.size() << " draws";
    EXPECT_LT(drawnAt.size(), paths.size()) << "every file redrawn: not limited (" << seconds << " s)";
}

}  // namespace

#if defined(__linux__)
// Without --jobs, as many workers as the cores the process may run on: under taskset or a batch
// scheduler's allocation that is fewer than the machine has.
TEST(CliInputs, DefaultJobsFollowTheCoresAllowed) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());

    for (const size_t count : {size_t{1}, std::min<size_t>(2, allowed.size())}) {
        SCOPED_TRACE("cores allowed: " + std::to_string(count));
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t k = 0; k < count; ++k) CPU_SET(allowed[k], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        std::array<char*, 2> argv{const_cast<char*>("monodar-cli"), const_cast<char*>("x.wav")};
        const auto parsed = monodar::cli::ParseOptions(int(argv.size()), argv.data());
        sched_setaffinity(0, sizeof saved, &saved);
        ASSERT_TRUE(parsed.Options);
        EXPECT_EQ(parsed.Options->Jobs, count);
    }
}
#endif
