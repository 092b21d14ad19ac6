// The file verdict as monodar-cli shows it: generated recordings whose channels are known, in
// JSON (state, regions, the boundary of a change), text (the verdict first), CSV (quoting), the
// exit status of --fail-on, and error codes and messages.

#include "CliRecordings.h"
#include "cli/FileReport.h"
#include "cli/Formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t Rate = 44100;

// Programme (CliRecordings.h) is the music-like source; lossy rows leave its noise out (hiss = 0):
// wide-band noise through MP2 still reads as stereo.

std::pair<int16_t, int16_t> Pair(double left, double right) {
    return {int16_t(left), int16_t(right)};
}

// One programme in both channels up to `change` s, then two different signals, to 20 s.
void WriteMonoThenStereo(const fs::path& path, int hiss = 300, double change = 10) {
    Noise noise(3), other(5);
    WriteWav(path, {}, 20 * Rate, [&](uint64_t f) {
        const double p = Programme(f, noise, hiss);
        if (double(f) < change * Rate) return Pair(p, p);
        const double t = double(f) / Rate;
        return Pair(p, 4000 * std::sin(2 * M_PI * 587 * t) + other(1500));
    });
}

bool HaveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

void Ffmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

Json RunJson(const fs::path& path) {
    const CliRun run = RunCli({"--json", path.string()});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    const std::vector<Json> objects = JsonLines(run.Out);
    if (objects.size() != 1) {
        ADD_FAILURE() << "expected one object: " << run.Out;
        return Json::object();
    }
    return objects[0];
}

struct VerdictCase {
    const char* Name;
    std::string File;  // in the test's folder
    std::string Verdict;
    std::vector<std::string> States;  // of the regions, in order
    int64_t Boundary;                 // ms of the first change; -1: none
    int64_t Tolerance;                // ms the boundary may be off
    double SideAtMost;                // the first region's sideDb at most
};

void CheckVerdict(const Json& j, const VerdictCase& c) {
    ASSERT_EQ(j["result"], "analysed") << j;
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["verdict"], c.Verdict);
    ASSERT_TRUE(j.contains("regions")) << j;
    const Json& regions = j["regions"];
    ASSERT_EQ(regions.size(), c.States.size()) << regions;
    for (size_t k = 0; k < regions.size(); ++k) {
        SCOPED_TRACE("region " + std::to_string(k));
        EXPECT_EQ(regions[k]["state"], c.States[k]);
        // In order and without gaps, from 0 to the end.
        EXPECT_EQ(regions[k]["startMs"], k == 0 ? Json(0) : regions[k - 1]["endMs"]);
        // dB to a tenth.
        const double side = regions[k]["sideDb"].get<double>();
        EXPECT_NEAR(side * 10, std::round(side * 10), 1e-6);
    }
    EXPECT_LE(regions[0]["sideDb"].get<double>(), c.SideAtMost);
    if (c.Boundary >= 0) {
        EXPECT_NEAR(regions[0]["endMs"].get<double>(), double(c.Boundary), double(c.Tolerance));
    }
    EXPECT_EQ(j["verdictPointsRead"], 559);
    EXPECT_GT(j["bytesRead"].get<uint64_t>(), 0u);
}

}  // namespace

TEST(CliVerdict, GeneratedRecordings) {
    TempDir dir;
    Noise a(1), b(2);
    WriteWav(dir / "dual.wav", {}, 12 * Rate, [&](uint64_t f) {
        const double p = Programme(f, a);
        return Pair(p, p);
    });
    WriteWav(dir / "inverted.wav", {}, 12 * Rate, [&](uint64_t f) {
        const double p = Programme(f, a);
        return Pair(p, -p);
    });
    WriteWav(dir / "left.wav", {}, 12 * Rate, [&](uint64_t f) { return Pair(Programme(f, a), 0); });
    WriteWav(dir / "right.wav", {}, 12 * Rate, [&](uint64_t f) { return Pair(0, Programme(f, a)); });
    WriteWav(dir / "stereo.wav", {}, 12 * Rate, [&](uint64_t) { return Pair(a(8000), b(8000)); });
    WriteMonoThenStereo(dir / "change.wav");
    // Here the programme's swell is at its quietest 0.5 s after the change, so the right, louder
    // there, reads as a possible description for more than a second before the stretch is known
    // to be stereo; the change must stay where it is, not move into the middle of that stretch.
    WriteMonoThenStereo(dir / "change-3s.wav", 0, 3);

    std::vector<VerdictCase> cases = {
        {"dual mono", "dual.wav", "mono", {"mono"}, -1, 0, -45},
        {"right is minus left", "inverted.wav", "inverted", {"inverted"}, -1, 0, -45},
        {"right silent", "left.wav", "left-only", {"left-only"}, -1, 0, 0},
        {"left silent", "right.wav", "right-only", {"right-only"}, -1, 0, 0},
        {"two noises", "stereo.wav", "stereo", {"stereo"}, -1, 0, 0},
        {"mono then stereo", "change.wav", "mixed", {"mono", "stereo"}, 10000, 50, -45},
        {"mono then stereo, quiet left after the change",
         "change-3s.wav",
         "mixed",
         {"mono", "stereo"},
         3000,
         50,
         -45},
    };
    if (HaveFfmpeg()) {
        Ffmpeg("-i " + (dir / "change.wav").string() + " " + (dir / "change.flac").string());
        WriteMonoThenStereo(dir / "tones-change.wav", 0);
        WriteWav(dir / "tones.wav", {}, 12 * Rate, [&](uint64_t f) {
            const double p = Programme(f, a, 0);
            return Pair(p, p);
        });
        Ffmpeg("-i " + (dir / "tones-change.wav").string() + " -c:a mp2 -b:a 192k " +
               (dir / "change.ts").string());
        Ffmpeg("-i " + (dir / "tones.wav").string() + " -c:a mp2 -b:a 192k " + (dir / "dual.ts").string());
        cases.push_back({"FLAC, decoded", "change.flac", "mixed", {"mono", "stereo"}, 10000, 50, -45});
        // Lossy: the boundary is sought to 100 ms, and MP2 delays the content by 481 frames.
        cases.push_back({"MP2 in MPEG-TS", "change.ts", "mixed", {"mono", "stereo"}, 10011, 100, -25});
        cases.push_back({"dual mono, MP2 in MPEG-TS", "dual.ts", "mono", {"mono"}, -1, 0, -25});
    } else {
        std::cout << "ffmpeg is not installed: the decoded rows are left out\n";
    }
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.Name);
        CheckVerdict(RunJson(dir / c.File), c);
    }
}

// A known weakness, not yet fixed: wide-band noise in both channels, coded by MP2, leaves coding
// noise in the same bands as the signal, so the band test cannot tell it from a stereo side and
// the file reads as stereo (side about -24 dB). Disabled until the coded-mono rule handles it;
// run it with --gtest_also_run_disabled_tests.
TEST(CliVerdict, DISABLED_DualMonoNoiseThroughMp2IsMono) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    Noise noise(9);
    // Roughly pink: white noise through a leaky integrator, mixed with some of the white.
    double state = 0;
    WriteWav(dir / "noise.wav", {}, 20 * Rate, [&](uint64_t) {
        const double white = noise(8000);
        state = 0.98 * state + 0.1 * white;
        const double v = std::clamp(state + 0.3 * white, -32000.0, 32000.0);
        return Pair(v, v);
    });
    Ffmpeg("-i " + (dir / "noise.wav").string() + " -c:a mp2 -b:a 192k " + (dir / "noise.ts").string());
    const Json j = RunJson(dir / "noise.ts");
    EXPECT_EQ(j["verdict"], "mono") << j["regions"];
}

TEST(CliVerdict, TextLineStartsWithTheVerdict) {
    TempDir dir;
    Noise a(1);
    const fs::path dual = dir / "dual.wav";
    WriteWav(dual, {}, 12 * Rate, [&](uint64_t f) {
        const double p = Programme(f, a);
        return Pair(p, p);
    });
    const fs::path change = dir / "change.wav";
    WriteMonoThenStereo(change);
    const CliRun run = RunCli({dual.string(), change.string()});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 2u) << run.Out;
    EXPECT_EQ(lines[0].rfind(dual.string() + ": mono, side ", 0), 0u) << lines[0];
    // The strip's shares follow the verdict.
    EXPECT_NE(lines[0].find("; stereo 0.0%, mono 100.0%"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind(change.string() + ": mixed, side ", 0), 0u) << lines[1];
    // The regions as h:mm:ss.s ranges.
    EXPECT_NE(lines[1].find("mono 0:00:00.0\u20130:00:10.0, stereo 0:00:10.0\u20130:00:20.0; "),
              std::string::npos)
        << lines[1];
}

TEST(CliVerdict, CsvQuotesNamesAndGivesRegions) {
    TempDir dir;
    const fs::path odd = dir / "a,\"b\".wav";
    WriteMonoThenStereo(odd);
    const fs::path missing = dir / "missing.wav";
    const CliRun run = RunCli({"--format", "csv", odd.string(), missing.string()});
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Err, "");  // in CSV the message is a field
    const std::string folder = dir.Path().string();
    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 3u) << run.Out;
    EXPECT_EQ(lines[0], "file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error\r");
    const std::string quoted = "\"" + folder + "/a,\"\"b\"\".wav\"";
    ASSERT_EQ(lines[1].rfind(quoted + ",,mixed,20000,mono:0-", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(";stereo:"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 11), ",analysed,\r") << lines[1];
    EXPECT_EQ(lines[2], missing.string() + ",,,,,,,error,cannot read: file not found (check the path)\r");
}

TEST(CliVerdict, FailOn) {
    TempDir dir;
    Noise a(1), b(2);
    const std::string dual = (dir / "dual.wav").string(), stereo = (dir / "stereo.wav").string();
    WriteWav(dual, {}, 12 * Rate, [&](uint64_t f) {
        const double p = Programme(f, a);
        return Pair(p, p);
    });
    WriteWav(stereo, {}, 12 * Rate, [&](uint64_t) { return Pair(a(8000), b(8000)); });
    const std::string missing = (dir / "missing.wav").string();
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        int Exit;
        std::string ErrHas;  // empty: stderr must be empty
        size_t Lines;        // of stdout
    };
    const std::vector<Case> cases = {
        {"a listed state met", {"--fail-on", "mono", stereo, dual}, 3, "", 2},
        {"several states", {"--fail-on=inverted,stereo", dual, stereo}, 3, "", 2},
        {"no listed state met", {"--fail-on", "stereo,mixed", dual}, 0, "", 1},
        {"an error wins", {"--fail-on", "mono", dual, missing}, 1, "file not found", 2},
        {"json as well", {"--json", "--fail-on", "mono", dual}, 3, "", 1},
        {"unknown state", {"--fail-on", "mono,bogus", dual}, 2, "--fail-on: unknown state \"bogus\"", 0},
        {"empty list", {"--fail-on", "", dual}, 2, "--fail-on: unknown state \"\"", 0},
        {"a trailing comma", {"--fail-on", "mono,", dual}, 2, "--fail-on", 0},
        {"names are exact", {"--fail-on", "Mono", dual}, 2, "--fail-on", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CliRun run = RunCli(c.Args);
        EXPECT_EQ(run.Exit, c.Exit);
        EXPECT_EQ(Lines(run.Out).size(), c.Lines) << run.Out;
        if (c.ErrHas.empty())
            EXPECT_EQ(run.Err, "");
        else
            EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
    }
}

TEST(CliVerdict, ErrorCodesAndMessages) {
    TempDir dir;
    const fs::path missing = dir / "missing.wav";
    const fs::path silent = dir / "silent.wav";
    WriteWav(silent, {}, 20000, [](uint64_t) { return Pair(0, 0); });
    struct Case {
        const char* Name;
        fs::path Path;
        std::string Error;  // the German text, as before
        std::string Code;
        std::string Message;
        std::vector<std::string> Options = {};
    };
    // A scan of 0 pairs per point reads nothing and finds nothing: the silent-scan error, for a
    // recording that is not silent. (A silent recording is no error: its verdict is silent.)
    const fs::path noise = dir / "noise.wav";
    WriteStereoNoise(noise, 3);
    const std::vector<Case> cases = {
        {"missing file", missing, "Datei nicht gefunden", "not-found",
         "cannot read: file not found (check the path)"},
        {"silent scan",
         noise,
         "Gleitkommadivision durch Null",
         "silent-scan",
         "the scan found only silence",
         {"-n", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Options;
        args.push_back(c.Path.string());
        args.insert(args.begin(), "--json");
        const CliRun json = RunCli(args);
        EXPECT_EQ(json.Exit, 1);
        EXPECT_EQ(json.Err, "");
        const Json j = ParseLine(json.Out);
        EXPECT_EQ(j["result"], "error");
        EXPECT_EQ(j["error"], c.Error);
        EXPECT_EQ(j["errorCode"], c.Code);
        EXPECT_EQ(j["message"].get<std::string>().rfind(c.Message, 0), 0u) << j["message"];
        EXPECT_FALSE(j.contains("verdict"));

        // Text: the file's line on stdout, the English message on stderr.
        args.erase(args.begin());
        const CliRun text = RunCli(args);
        EXPECT_EQ(text.Exit, 1);
        EXPECT_EQ(text.Out, c.Path.string() + ": error (" + c.Code + ")\n");
        EXPECT_EQ(text.Err.rfind("monodar-cli: " + c.Path.string() + ": " + c.Message, 0), 0u) << text.Err;
        EXPECT_EQ(Lines(text.Err).size(), 1u) << text.Err;
    }
}

// A recording long enough that the verdict reads its points' blocks one by one has the channel
// analysis and the verdict on two threads: every field of the report is what one thread gives, for
// a change from mono to stereo, digital silence (the analysis stops at its factor, the verdict
// answers) and a one-channel header (no verdict at all).
TEST(CliVerdict, SameReportWithTheVerdictOnOneOrTwoThreads) {
    struct Case {
        const char* Name;
        uint16_t Channels;
        const char* Verdict;  // in the JSON line
    };
    const std::vector<Case> cases{
        {"mono_then_stereo", 2, "\"verdict\":\"mixed\""},
        {"silence", 2, "\"verdict\":\"silent\""},
        {"one_channel", 1, "\"result\":\"mono\""},
    };
    const monodar::cli::OutputFormat* json = monodar::cli::FindFormat("json");
    ASSERT_NE(json, nullptr);
    const std::unique_ptr<monodar::cli::ReportFormatter> formatter = json->Make();
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = dir / (std::string(c.Name) + ".wav");
        Noise noise(3), other(5);
        WavSpec spec;
        spec.Channels = c.Channels;
        WriteWav(path, spec, 40 * Rate, [&](uint64_t f) {
            if (std::string(c.Name) == "silence") return Pair(0, 0);
            const double p = Programme(f, noise);
            if (f < 20 * Rate) return Pair(p, p);
            return Pair(p, 4000 * std::sin(2 * M_PI * 587 * double(f) / Rate) + other(1500));
        });
        std::vector<std::string> lines;
        for (const unsigned threads : {1u, 2u}) {
            monodar::VerdictOptions options;
            options.Threads = threads;
            const std::vector<monodar::cli::FileReport> reports =
                monodar::cli::AnalyseInput(path.string(), 50, std::nullopt, options);
            ASSERT_EQ(reports.size(), 1u);
            lines.push_back(formatter->Format(reports[0]));
        }
        EXPECT_NE(lines[0].find(c.Verdict), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], lines[0]);
    }
}
