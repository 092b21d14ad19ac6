// What monodar-cli says must be true of the file it names: a folder that is a file is not "a
// copy that exists", a FLAC whose header overstates its length is not "undecodable", digital
// silence is the silent verdict, a one-stream WAV has stream 0 whatever its width, two names that
// differ print differently, and a file with no audio header says why it gets no copy.

#include "CliRecordings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

bool HaveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

// `text` with every "%D" replaced by `dir`.
std::string In(const std::string& text, const std::string& dir) {
    std::string out = text;
    for (size_t at; (at = out.find("%D")) != std::string::npos;) out.replace(at, 2, dir);
    return out;
}

}  // namespace

TEST(CliMessages, EveryMessageIsTrue) {
    TempDir dir;
    const std::string d = dir.Path().string();
    Noise noise(41);
    WriteWav(dir / "a.wav", {}, 2 * 44100, [&](uint64_t f) {
        const auto v = int16_t(Programme(f, noise));
        return std::pair<int16_t, int16_t>(v, v);
    });
    WriteWav(dir / "silent.wav", {}, 44100, [](uint64_t) { return std::pair<int16_t, int16_t>(0, 0); });
    WriteBytes(dir / "a-file", {'x'});
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    {  // no audio header: noise bytes
        Noise bytes(7);
        std::vector<uint8_t> b;
        for (int i = 0; i < 100000; ++i) b.push_back(uint8_t(bytes(127) + 128));
        WriteBytes(dir / "noise.bin", b);
    }
    // Two names: one with the byte 0xE9, one with the four characters \xe9.
    fs::copy_file(dir / "a.wav", dir / "n\xe9.wav");
    fs::copy_file(dir / "a.wav", dir / "n\\xe9.wav");
    const bool ffmpeg = HaveFfmpeg();
    if (ffmpeg) {
        const std::string quiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
        ASSERT_EQ(std::system((quiet + "-i " + d + "/a.wav -c:a pcm_s24le " + d + "/a24.wav").c_str()), 0);
        ASSERT_EQ(
            std::system((quiet + "-i " + d + "/silent.wav -c:a pcm_s24le " + d + "/silent24.wav").c_str()),
            0);
        // 5 s of FLAC whose STREAMINFO claims 2^36 - 1 samples (bytes 18..25: rate, channels,
        // bits, then the 36-bit sample count).
        ASSERT_EQ(
            std::system((quiet + "-f lavfi -i sine=f=440:d=5 -ac 2 -ar 44100 " + d + "/five.flac").c_str()),
            0);
        std::vector<uint8_t> flac = ReadAll(dir / "five.flac");
        ASSERT_GT(flac.size(), 26u);
        flac[21] |= 0x0F;
        for (size_t k = 22; k < 26; ++k) flac[k] = 0xFF;
        WriteBytes(dir / "huge-header.flac", flac);
    }

    struct Row {
        const char* Name;
        bool NeedsFfmpeg;
        std::vector<std::string> Args;  // "%D": the folder
        int Exit;
        std::vector<std::string> OutHas;  // each in stdout
        std::string OutLacks;             // never in stdout ("" for no such check)
    };
    const std::vector<Row> rows = {
        {"--write-mono into a file",
         false,
         {"--write-mono", "%D/a-file", "%D/a.wav"},
         1,
         {"; not written: cannot make the folder %D/a-file: %D/a-file is a file, not a folder"},
         "exists"},
        {"--write-mono into a dangling link",
         false,
         {"--write-mono", "%D/dangling", "%D/a.wav"},
         1,
         {"; not written: cannot make the folder %D/dangling: %D/dangling is a link to a path that does not "
          "exist"},
         "exists"},
        {"a FLAC header that claims 2^36 - 1 samples",
         true,
         {"--json", "%D/huge-header.flac"},
         0,
         {"\"result\":\"analysed\"", "\"lengthMs\":5000,", "\"verdict\":\"mono\""},
         "undecodable"},
        {"digital silence, 16-bit",
         false,
         {"--fail-on", "silent", "%D/silent.wav"},
         3,
         {"%D/silent.wav: silent, side 0.0 dB, balance 0.0 dB; no points (peak 0), length 0:00:01\n"},
         "error"},
        {"digital silence, JSON",
         false,
         {"--json", "%D/silent.wav"},
         0,
         {"\"result\":\"analysed\",\"samplesPerPoint\":50,\"peak\":0,\"lengthMs\":1000,\"schema\":1,"
          "\"verdict\":\"silent\""},
         "errorCode"},
        {"digital silence, 24-bit",
         true,
         {"--fail-on", "silent", "%D/silent24.wav"},
         3,
         {"%D/silent24.wav [stream 0]: silent, side 0.0 dB, balance 0.0 dB; no points (peak 0), length "
          "0:00:01\n"},
         "error"},
        {"digital silence gets no copy",
         false,
         {"--write-mono", "%D/out", "%D/silent.wav"},
         0,
         {"; not written: silent: nothing to keep"},
         ""},
        {"--stream 1 of a 16-bit WAV",
         false,
         {"--stream", "1", "%D/a.wav"},
         1,
         {"%D/a.wav: error (no-such-stream)\n"},
         ""},
        {"--stream 1 of a 24-bit WAV",
         true,
         {"--stream", "1", "%D/a24.wav"},
         1,
         {"%D/a24.wav: error (no-such-stream)\n"},
         ""},
        {"--stream 0 of a 16-bit WAV", false, {"--stream", "0", "%D/a.wav"}, 0, {"%D/a.wav: mono,"}, ""},
        {"a byte 0xE9 and the characters \\xe9",
         false,
         {"%D/n\xe9.wav", "%D/n\\xe9.wav"},
         0,
         {"%D/n\\xe9.wav: mono,", "%D/n\\\\xe9.wav: mono,"},
         ""},
        {"no audio header, text",
         false,
         {"--write-mono", "%D/out", "%D/noise.bin"},
         0,
         {"%D/noise.bin: no audio header; read as raw 16-bit words, length unknown; not written: no "
          "verdict\n"},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.NeedsFfmpeg && !ffmpeg) continue;
        std::vector<std::string> args;
        for (const std::string& a : row.Args) args.push_back(In(a, d));
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.Exit, row.Exit) << run.Err;
        for (const std::string& has : row.OutHas)
            EXPECT_NE(run.Out.find(In(has, d)), std::string::npos) << In(has, d) << "\n"
                                                                   << run.Out.substr(0, 600);
        if (!row.OutLacks.empty()) {
            EXPECT_EQ(run.Out.find(row.OutLacks), std::string::npos) << run.Out.substr(0, 600);
        }
    }
}
