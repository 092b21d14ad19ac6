// Every format a user has: one generated 16-bit recording with a mono, a stereo and a
// description stretch, converted by the ffmpeg program into other widths, containers and codecs.
// monodar-cli must give each the 16-bit file's strip on nearly every column (a decoded point sits
// a few frames from the raw path's word position, and lossy coding moves levels a little), and
// report what it read. Also several streams, damaged files and files without a header.

#include "CliRecordings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t Rate = 44100;
constexpr uint64_t Seconds = 30;

// 0-10 s the same programme in both channels; 10-20 s two different signals; 20-30 s the
// programme on the left and the programme plus a loud narration on the right.
void WriteThreeStretches(const fs::path& path) {
    Noise noise(7), narration(11);
    WriteWav(path, {HeaderKind::Canonical44, 2, Rate, 27}, Seconds * Rate, [&](uint64_t f) {
        const double t = double(f) / Rate;
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
        const double programme =
            swell * (3000 * std::sin(2 * M_PI * 220 * t) + 2000 * std::sin(2 * M_PI * 331 * t) +
                     1500 * std::sin(2 * M_PI * 497 * t)) +
            noise(300);
        if (t < 10) return std::pair<int16_t, int16_t>(int16_t(programme), int16_t(programme));
        if (t < 20)
            return std::pair<int16_t, int16_t>(int16_t(4000 * std::sin(2 * M_PI * 440 * t) + noise(1500)),
                                               int16_t(4000 * std::sin(2 * M_PI * 587 * t) + noise(1500)));
        const double voice = (0.8 + 0.2 * std::sin(2 * M_PI * 3 * t)) * narration(14000);
        return std::pair<int16_t, int16_t>(int16_t(programme),
                                           int16_t(std::clamp(programme + voice, -32000.0, 32000.0)));
    });
}

void Ffmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The strip state of columns 4..556 from a JSON object: 'D', 'S' or 'M'.
std::string Strip(const Json& j) {
    std::string strip;
    for (size_t i = 4; i <= 556; ++i)
        strip += j["description"][i - 1].get<bool>() ? 'D' : j["stereoNear"][i - 4].get<bool>() ? 'S' : 'M';
    return strip;
}

double Agreement(const std::string& a, const std::string& b) {
    size_t same = 0;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) same += a[k] == b[k] ? 1 : 0;
    return double(same) / double(a.size());
}

}  // namespace

TEST(CliFormats, EveryFormatGivesTheSameStrip) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const fs::path source = dir / "source.wav";
    WriteThreeStretches(source);
    const CliRun reference = RunCli({"--json", source.string()});
    ASSERT_EQ(reference.Exit, 0) << reference.Err;
    const Json ref = ParseLine(reference.Out);
    const std::string refStrip = Strip(ref);
    // The source itself is what the three stretches say, or comparing with it proves little.
    EXPECT_EQ(refStrip.substr(20, 150), std::string(150, 'M'));
    EXPECT_EQ(refStrip.substr(210, 150), std::string(150, 'S'));
    EXPECT_EQ(refStrip.substr(390, 150), std::string(150, 'D'));

    struct Row {
        const char* File;
        const char* Options;
        const char* Header;
        double Least;  // share of columns that must agree
    };
    const Row rows[] = {
        {"pcm24.wav", "-c:a pcm_s24le", "wav", 0.95},
        {"float.wav", "-c:a pcm_f32le", "wav", 0.95},
        {"rf64.wav", "-c:a pcm_s16le -rf64 always", "rf64", 0.95},
        {"float.w64", "-c:a pcm_f32le", "w64", 0.95},
        {"pcm.aiff", "", "aiff", 0.95},
        {"lossless.flac", "", "flac", 0.95},
        {"surround.wav", "-af 'pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=0*c0|BL=c0|BR=c1' -c:a pcm_s16le",
         "wav", 0.95},
        {"lame.mp3", "-c:a libmp3lame -b:a 192k", "mp3", 0.90},
        {"layer2.mp2", "-c:a mp2 -b:a 192k", "mpeg-audio", 0.90},
        {"aac.m4a", "-c:a aac -b:a 192k", "mp4", 0.90},
        {"dolby.ac3", "-c:a ac3 -b:a 192k", "ac3", 0.90},
        {"speech.opus", "-c:a libopus -b:a 128k", "ogg", 0.90},
        {"vorbis.ogg", "-c:a libvorbis -q:a 6", "ogg", 0.90},
        {"dvb.ts", "-c:a mp2 -b:a 192k", "mpegts", 0.90},
        {"matroska.mkv", "-c:a aac -b:a 192k", "matroska", 0.90},
        {"movie.mp4", "-c:a aac -b:a 192k", "mp4", 0.90},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.File);
        const fs::path file = dir / row.File;
        Ffmpeg("-i " + source.string() + " " + row.Options + " " + file.string());
        const CliRun run = RunCli({"--json", file.string()});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        const std::vector<Json> objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), 1u) << run.Out;
        const Json& j = objects[0];
        ASSERT_EQ(j["result"], "analysed") << run.Out;
        EXPECT_EQ(j["header"], row.Header);
        EXPECT_EQ(j["stream"], 0);
        // A lossy stream's length is known to a codec frame: its very last block may run short.
        if (row.Least >= 0.95)
            EXPECT_EQ(j["pointsRead"], 559);
        else
            EXPECT_GE(j["pointsRead"].get<int>(), 558);
        EXPECT_NEAR(j["lengthMs"].get<double>(), 30000, 60);
        const std::string strip = Strip(j);
        EXPECT_GE(Agreement(strip, refStrip), row.Least) << strip;
    }
}

TEST(CliFormats, StreamsDamageAndFilesWithoutAHeader) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const fs::path source = dir / "source.wav";
    WriteThreeStretches(source);

    // Two audio streams with their languages: one object each, or the one asked for.
    const fs::path twoStreams = dir / "two.ts";
    Ffmpeg(
        "-i " + source.string() + " -i " + source.string() +
        " -map 0:a -map 1:a -c:a mp2 -b:a 192k -metadata:s:a:0 language=deu -metadata:s:a:1 language=eng " +
        twoStreams.string());
    const std::vector<Json> both = JsonLines(RunCli({"--json", twoStreams.string()}).Out);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["stream"], 0);
    EXPECT_EQ(both[0]["language"], "deu");
    EXPECT_EQ(both[1]["stream"], 1);
    EXPECT_EQ(both[1]["language"], "eng");
    const std::vector<Json> second = JsonLines(RunCli({"--json", "--stream", "1", twoStreams.string()}).Out);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["stream"], 1);
    const CliRun text = RunCli({"--stream", "1", twoStreams.string()});
    // The verdict first (JSON's), then the strip's shares.
    const size_t at =
        text.Out.find("two.ts [stream 1, eng]: " + second[0]["verdict"].get<std::string>() + ", side ");
    EXPECT_NE(at, std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("; stereo ", at), std::string::npos) << text.Out;
    const CliRun none = RunCli({"--json", "--stream", "2", twoStreams.string()});
    EXPECT_EQ(none.Exit, 1);
    const Json noSuch = ParseLine(none.Out);
    EXPECT_EQ(noSuch["result"], "error");
    EXPECT_EQ(noSuch["errorCode"], "no-such-stream");

    // A FLAC cut off after 60 %: the points that decode are analysed, the others counted unread.
    const fs::path flac = dir / "whole.flac";
    Ffmpeg("-i " + source.string() + " " + flac.string());
    const fs::path cut = dir / "cut.flac";
    fs::copy_file(flac, cut);
    fs::resize_file(cut, fs::file_size(flac) * 6 / 10);
    const Json damaged = ParseLine(RunCli({"--json", cut.string()}).Out);
    EXPECT_EQ(damaged["result"], "analysed");
    EXPECT_GT(damaged["pointsRead"].get<int>(), 280);
    EXPECT_LT(damaged["pointsRead"].get<int>(), 400);
    EXPECT_NE(RunCli({cut.string()}).Out.find(" of 559 points read)"), std::string::npos);

    // A header that names a format whose data cannot be decoded: an error, never a verdict.
    const fs::path broken = dir / "broken.flac";
    {
        std::ofstream out(broken, std::ios::binary);
        out << "fLaC" << std::string(5000, '\x55');
    }
    const CliRun brokenRun = RunCli({"--json", broken.string()});
    EXPECT_EQ(brokenRun.Exit, 1);
    const Json err = ParseLine(brokenRun.Out);
    EXPECT_EQ(err["result"], "error");
    EXPECT_EQ(err["error"], "Unbekanntes Dateiformat");
    EXPECT_EQ(err["errorCode"], "undecodable");
    EXPECT_FALSE(err["message"].get<std::string>().empty());
    EXPECT_FALSE(err.contains("pointY"));

    // No audio header at all: read as raw words, as the window does, and said so.
    const fs::path textFile = dir / "notes.wav";
    {
        std::ofstream out(textFile);
        for (int k = 0; k < 3000; ++k) out << "this is a text file and no recording at all\n";
    }
    const Json raw = ParseLine(RunCli({"--json", textFile.string()}).Out);
    EXPECT_EQ(raw["result"], "analysed");
    EXPECT_EQ(raw["header"], "none");
    EXPECT_EQ(RunCli({textFile.string()}).Out,
              textFile.string() + ": no audio header; read as raw 16-bit words, length unknown\n");
}
