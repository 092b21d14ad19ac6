// --write-mono and --dry-run: the one-channel copies monodar-cli writes. WAV files built here
// chunk by chunk (bext and LIST before the data, a chunk after it, odd sizes with pad bytes) must
// come back as exactly the expected mono WAV; FLAC keeps its tags and samples; a lossy stream's
// FLAC is its decoded channel (read back with the project's decoder). Then what is refused and
// why: existing targets, verdicts that are not converted, an unusable folder, files cut short.

#include "CliRecordings.h"
#include "analysis/InputFile.h"
#include "analysis/PcmWavFrameReader.h"
#include "cli/CopyCheck.h"
#include "convert/NewFile.h"
#include "convert/WavMono.h"
#include "decode/Decoder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t Rate = 44100;

bool HaveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

void Ffmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// ---- RIFF files built chunk by chunk -------------------------------------------------------

struct Chunk {
    std::string Id;
    std::vector<uint8_t> Payload;
};

void Put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// RIFF/WAVE of the chunks in order, each padded to an even size with `padByte`.
std::vector<uint8_t> Riff(const std::vector<Chunk>& chunks, uint8_t padByte = 0) {
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        body.insert(body.end(), c.Id.begin(), c.Id.end());
        Put(body, c.Payload.size(), 4);
        body.insert(body.end(), c.Payload.begin(), c.Payload.end());
        if (c.Payload.size() & 1) body.push_back(padByte);
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    Put(file, body.size(), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The sample formats of the table: integer widths, and float in an extensible fmt.
struct Format {
    int Bits;
    bool Float;
    bool Extensible;
};

Chunk Fmt(const Format& f, int channels, uint32_t mask) {
    const int bytes = f.Bits / 8;
    std::vector<uint8_t> p;
    Put(p, f.Extensible ? 0xFFFE : f.Float ? 3 : 1, 2);
    Put(p, uint64_t(channels), 2);
    Put(p, Rate, 4);
    Put(p, uint64_t(Rate) * uint64_t(channels * bytes), 4);
    Put(p, uint64_t(channels * bytes), 2);
    Put(p, uint64_t(f.Bits), 2);
    if (f.Extensible) {
        Put(p, 22, 2);
        Put(p, uint64_t(f.Bits), 2);
        Put(p, mask, 4);
        const uint8_t guid[16] = {
            uint8_t(f.Float ? 3 : 1), 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        p.insert(p.end(), guid, guid + 16);
    }
    return {"fmt ", p};
}

// One sample (on the 16-bit scale, `fine` adding detail below it) in the format's bytes.
void PutSample(std::vector<uint8_t>& b, const Format& f, double v16, int fine) {
    if (f.Float) {
        const float x = float((v16 * 256 + fine) / 8388608.0);
        uint32_t u;
        std::memcpy(&u, &x, 4);
        Put(b, u, 4);
    } else if (f.Bits == 8) {
        b.push_back(uint8_t(int(std::lround(v16 / 256)) + 128));
    } else if (f.Bits == 16) {
        Put(b, uint64_t(int64_t(std::lround(v16))), 2);
    } else {
        Put(b, uint64_t(int64_t(std::lround(v16)) * 256 + fine), 3);
    }
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Where the samples of the first data chunk start, walking the chunks.
size_t DataStart(const std::vector<uint8_t>& riff) {
    for (size_t pos = 12; pos + 8 <= riff.size();) {
        const size_t size =
            size_t(riff[pos + 4] | riff[pos + 5] << 8 | riff[pos + 6] << 16 | riff[pos + 7] << 24);
        if (std::memcmp(&riff[pos], "data", 4) == 0) return pos + 8;
        pos += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk";
    return riff.size();
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t from, size_t n) {
    return {b.begin() + long(from), b.begin() + long(from + n)};
}

// ---- reading back ----------------------------------------------------------------------------

// Every frame of audio stream `stream` through the project's decoder: left and right.
struct Decoded {
    std::vector<double> Left, Right;
};
Decoded DecodeAll(const fs::path& path, int stream = 0) {
    Decoded d;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return d;
    }
    {
        monodar::decode::Decoder decoder = monodar::decode::Decoder::Open(fd);
        constexpr int64_t Block = 1 << 16;
        for (int64_t at = 0;; at += Block) {
            d.Left.resize(size_t(at + Block));
            d.Right.resize(size_t(at + Block));
            const auto r = decoder.ReadFrames(stream, at, Block, d.Left.data() + at, d.Right.data() + at);
            d.Left.resize(size_t(at + r.Frames));
            d.Right.resize(size_t(at + r.Frames));
            EXPECT_NE(r.Status, monodar::decode::ReadStatus::Damaged) << r.Message;
            EXPECT_NE(r.Status, monodar::decode::ReadStatus::Error) << r.Message;
            if (r.Status != monodar::decode::ReadStatus::Ok) break;
        }
    }
    ::close(fd);
    return d;
}

// ffprobe's JSON for `path` with `entries` (its -show_entries) and further `options`.
Json Probe(const fs::path& path, const std::string& entries, const std::string& options = "") {
    const std::string command =
        "ffprobe -v error " + options + " -show_entries " + entries + " -of json '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    pclose(pipe);
    return Json::parse(text);
}

// The format tags as ffprobe shows them, without "encoder" (the muxer's own name).
std::map<std::string, std::string> Tags(const fs::path& path) {
    std::map<std::string, std::string> tags;
    const Json j = Probe(path, "format_tags");
    if (j.contains("format") && j["format"].contains("tags"))
        for (const auto& [k, v] : j["format"]["tags"].items())
            if (k != "encoder") tags[k] = v.get<std::string>();
    return tags;
}

// The tags of the first picture stream, as ffprobe shows them.
std::map<std::string, std::string> PictureTags(const fs::path& path) {
    std::map<std::string, std::string> tags;
    const Json j = Probe(path, "stream_tags", "-select_streams v:0");
    if (j.contains("streams") && !j["streams"].empty() && j["streams"][0].contains("tags"))
        for (const auto& [k, v] : j["streams"][0]["tags"].items()) tags[k] = v.get<std::string>();
    return tags;
}

std::vector<std::string> FilesBelow(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// WAV stays WAV: the expected file is built from the same chunks with fmt set to one channel and
// the chosen channel as data, so the comparison covers chunk order, sizes, pad bytes, the RIFF
// size and the fmt fields at once.
TEST(CliWriteMono, WavKeepsEveryOtherChunkAndTheSamplesExactly) {
    struct Row {
        const char* Name;
        Format Fmt;
        double RightGain;    // right = gain * left (-1: inverted, 0: silent)
        bool SilentLeft;     // right-only
        int Side;            // the channel expected in the copy
        const char* Reason;  // monoChannelReason
        const char* Verdict;
    };
    const Row rows[] = {
        {"pcm16.wav", {16, false, false}, 1, false, 0, "the channels are identical", "mono"},
        {"pcm24.wav", {24, false, false}, 1, false, 0, "the channels are identical", "mono"},
        {"odd8.wav", {8, false, false}, 1, false, 0, "the channels are identical", "mono"},
        {"float-ext.wav", {32, true, true}, 1, false, 0, "the channels are identical", "mono"},
        {"louder-right.wav", {24, false, false}, 2, false, 1, "6.0 dB louder", "mono"},
        {"inverted.wav",
         {16, false, false},
         -1,
         false,
         0,
         "the right channel is the left inverted",
         "inverted"},
        {"left-only.wav", {16, false, false}, 0, false, 0, "the right channel is silent", "left-only"},
        {"right-only.wav", {24, false, false}, 1, true, 1, "the left channel is silent", "right-only"},
    };
    TempDir dir;
    const fs::path in = dir / "in", out = dir / "out";
    fs::create_directories(in);
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const Row& row : rows) {
        const uint64_t frames = 2 * Rate + 1;  // odd: an 8- or 24-bit mono data chunk needs a pad byte
        Noise noise(17), fine(23);
        std::vector<uint8_t> stereo, mono;
        for (uint64_t f = 0; f < frames; ++f) {
            const double p = Programme(f, noise) / (row.RightGain > 1 ? 2 : 1);
            const int detail = fine(127);
            const double l = row.SilentLeft ? 0 : p, r = row.SilentLeft ? p : row.RightGain * p;
            const int dl = row.SilentLeft ? 0 : detail,
                      dr = row.SilentLeft ? detail : int(row.RightGain) * detail;
            PutSample(stereo, row.Fmt, l, dl);
            PutSample(stereo, row.Fmt, r, dr);
            PutSample(mono, row.Fmt, row.Side == 0 ? l : r, row.Side == 0 ? dl : dr);
        }
        const Chunk bext{"bext", Bytes(std::string(603, 'b'))};
        const Chunk list{"LIST", Bytes(std::string("INFOINAM\x08\0\0\0A title\0", 20))};
        const Chunk after{"id3 ", Bytes("TAG12")};
        WriteBytes(in / row.Name, Riff({Fmt(row.Fmt, 2, 0x3), bext, list, {"data", stereo}, after}, 0x5A));
        // The source's pad bytes (0x5A) are copied as they are; the new data chunk's pad is 0.
        std::vector<uint8_t> want = Riff({Fmt(row.Fmt, 1, 0x4), bext, list, {"data", mono}, after}, 0x5A);
        if (mono.size() & 1) want[DataStart(want) + mono.size()] = 0;
        expected[row.Name] = want;
    }

    const CliRun run = RunCli({"--json", "-j", "2", "--write-mono", out.string(), in.string()});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    std::map<std::string, Json> objects;  // by name: the folder walk sorts them
    for (const Json& j : JsonLines(run.Out)) objects[fs::path(j["file"].get<std::string>()).filename()] = j;
    ASSERT_EQ(objects.size(), std::size(rows)) << run.Out;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const Json& j = objects[row.Name];
        EXPECT_EQ(j["verdict"], row.Verdict);
        EXPECT_EQ(j["monoChannel"], row.Side == 0 ? "left" : "right");
        EXPECT_EQ(j["monoChannelReason"], row.Reason);
        const std::string name = fs::path(row.Name).stem().string() + ".mono.wav";
        EXPECT_EQ(j["wrote"], (out / name).string());
        const std::vector<uint8_t> got = ReadAll(out / name);
        EXPECT_TRUE(got == expected[row.Name])
            << got.size() << " bytes, expected " << expected[row.Name].size();

        // The copy's channel put back into both channels gives the input's samples, bit for bit
        // (for the dual mono rows).
        if (row.RightGain == 1 && !row.SilentLeft) {
            const std::vector<uint8_t> input = ReadAll(in / row.Name);
            const size_t bytes = size_t(row.Fmt.Bits / 8);
            const size_t inData = DataStart(input), outData = DataStart(got);
            const size_t frames = 2 * Rate + 1;
            ASSERT_GE(got.size(), outData + frames * bytes);
            size_t differ = 0;
            for (size_t f = 0; f < frames; ++f)
                for (size_t c = 0; c < 2; ++c)
                    differ += Slice(input, inData + (2 * f + c) * bytes, bytes) !=
                              Slice(got, outData + f * bytes, bytes);
            EXPECT_EQ(differ, 0u);
        }
    }
    for (const std::string& name : FilesBelow(out)) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        EXPECT_EQ(monodar::convert::TemporaryNameOwner(fs::path(name).filename().string()), 0) << name;
    }
}

// FLAC stays FLAC with its tags; the samples come back exactly.
TEST(CliWriteMono, FlacKeepsItsTagsAndSamples) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const fs::path wav = dir / "source.wav", flac = dir / "tagged.flac", out = dir / "out";
    Noise noise(9), fine(4);
    std::vector<uint8_t> stereo;
    for (uint64_t f = 0; f < 3 * Rate; ++f) {
        const double p = Programme(f, noise);
        const int d = fine(127);
        PutSample(stereo, {24, false, false}, p, d);
        PutSample(stereo, {24, false, false}, p, d);
    }
    WriteBytes(wav, Riff({Fmt({24, false, false}, 2, 0), {"data", stereo}}));
    // With a cover picture, which FFmpeg shows as a stream of one image.
    const fs::path cover = dir / "cover.png";
    Ffmpeg("-f lavfi -i color=c=0x3366cc:s=24x16 -frames:v 1 " + cover.string());
    Ffmpeg("-i " + wav.string() + " -i " + cover.string() +
           " -map 0 -map 1 -c:v copy -disposition:v attached_pic -metadata:s:v title='Vorne' "
           "-metadata:s:v comment='Cover (front)' -metadata TITLE='Ein Titel' -metadata ARTIST=Someone "
           "-metadata COMMENT='two; lines?' " +
           flac.string());

    const CliRun run = RunCli({"--write-mono", out.string(), flac.string()});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    const fs::path copy = out / "tagged.mono.flac";
    EXPECT_NE(run.Out.find("; wrote " + copy.string() + " (left: the channels are identical)"),
              std::string::npos)
        << run.Out;
    const auto tags = Tags(copy);
    EXPECT_EQ(tags, Tags(flac));
    EXPECT_EQ(tags.count("TITLE") + tags.count("title"), 1u);
    // The picture, byte for byte, with its description and type.
    const fs::path picture = dir / "picture.png";
    Ffmpeg("-i " + copy.string() + " -map 0:v -c copy -f image2 " + picture.string());
    EXPECT_TRUE(ReadAll(picture) == ReadAll(cover));
    EXPECT_EQ(PictureTags(copy), PictureTags(flac));
    EXPECT_EQ(PictureTags(copy).count("title"), 1u) << "no description came along";
    const Decoded a = DecodeAll(flac), b = DecodeAll(copy);
    ASSERT_EQ(a.Left.size(), 3 * Rate);
    EXPECT_TRUE(a.Left == b.Left);
    EXPECT_TRUE(b.Left == b.Right);  // one channel, read as both
}

// A lossy stream becomes FLAC of its decoded channel: an integer decoder's (IMA ADPCM) at 16 bits
// exactly, a float decoder's (MP2's, AAC's) at 24 bits, each sample rounded to the nearest 24-bit
// step. Several audio streams get one file each.
TEST(CliWriteMono, LossyStreamsBecomeFlacOfTheDecodedChannel) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const fs::path wav = dir / "source.wav", out = dir / "out";
    Noise noise(3);
    WriteWav(wav, {}, 6 * Rate, [&](uint64_t f) {
        const auto v = int16_t(Programme(f, noise, 0));
        return std::pair<int16_t, int16_t>(v, v);
    });
    struct Row {
        const char* File;
        const char* Options;
        int Streams;
        int Bits;
    };
    const Row rows[] = {
        {"dvb.ts", "-map 0:a -map 0:a -c:a mp2 -b:a 192k", 2, 24},
        {"aac.m4a", "-c:a aac -b:a 192k", 1, 24},
        {"adpcm.wav", "-c:a adpcm_ima_wav", 1, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.File);
        const fs::path file = dir / row.File;
        Ffmpeg("-i " + wav.string() + " " + row.Options + " " + file.string());
        const CliRun run = RunCli({"--json", "--write-mono", out.string(), file.string()});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        const std::vector<Json> objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), size_t(row.Streams)) << run.Out;
        for (int s = 0; s < row.Streams; ++s) {
            const Json& j = objects[size_t(s)];
            ASSERT_EQ(j["verdict"], "mono") << j["regions"];
            const std::string stem = fs::path(row.File).stem().string();
            const fs::path copy =
                out / (stem + (row.Streams > 1 ? ".stream" + std::to_string(s) : "") + ".mono.flac");
            ASSERT_EQ(j["wrote"], copy.string());
            const Decoded in = DecodeAll(file, s), mono = DecodeAll(copy);
            const std::vector<double>& channel = j["monoChannel"] == "left" ? in.Left : in.Right;
            ASSERT_GT(channel.size(), 5 * Rate);
            ASSERT_EQ(mono.Left.size(), channel.size());
            // On the 16-bit scale; a 24-bit step is 1/256.
            const double step = row.Bits == 16 ? 1.0 : 1.0 / 256;
            size_t differ = 0;
            for (size_t i = 0; i < channel.size(); ++i) {
                const double want =
                    std::clamp(std::nearbyint(channel[i] / step), -8388608.0, 8388607.0) * step;
                differ += mono.Left[i] != want;
            }
            EXPECT_EQ(differ, 0u);
        }
    }
}

// What is not written, and why; the run goes on with the rest and exits with 1 when a copy a
// verdict asked for is missing. A dry run says the same and writes nothing, not even DIR.
TEST(CliWriteMono, RefusalsAndDryRun) {
    TempDir dir;
    const fs::path in = dir / "in", out = dir / "out";
    fs::create_directories(in / "sub");
    Noise noise(5), other(6);
    auto dual = [&](const fs::path& p) {
        WriteWav(p, {}, 2 * Rate, [&](uint64_t f) {
            const auto v = int16_t(Programme(f, noise));
            return std::pair<int16_t, int16_t>(v, v);
        });
    };
    dual(in / "a.wav");
    dual(in / "exists.wav");
    dual(in / "sub" / "nested.wav");
    WriteWav(in / "mixed.wav", {}, 8 * Rate, [&](uint64_t f) {
        const auto v = int16_t(Programme(f, noise));
        const auto w =
            f < 4 * Rate ? v : int16_t(4000 * std::sin(2 * M_PI * 587.0 * double(f) / Rate) + other(1500));
        return std::pair<int16_t, int16_t>(v, w);
    });
    WriteWav(in / "silent.wav", {}, 2 * Rate, [&](uint64_t) {  // dither, far below -70 dBFS
        return std::pair<int16_t, int16_t>(noise(3), noise(3));
    });
    WriteStereoNoise(in / "stereo.wav", 8, 2 * Rate);
    {  // six channels, the first two the same
        std::vector<uint8_t> data;
        for (uint64_t f = 0; f < 2 * Rate; ++f) {
            const double p = Programme(f, noise);
            for (int c = 0; c < 6; ++c) PutSample(data, {16, false, false}, c < 2 ? p : p / 2, 0);
        }
        WriteBytes(in / "surround.wav", Riff({Fmt({16, false, false}, 6, 0), {"data", data}}));
    }
    fs::create_directories(out);
    WriteBytes(out / "exists.mono.wav", Bytes("keep me"));

    struct Want {
        const char* File;
        const char* Wrote;       // below out; "" when nothing
        std::string NotWritten;  // the start of the reason
    };
    const Want wants[] = {
        {"a.wav", "a.mono.wav", ""},
        {"exists.wav", "", (out / "exists.mono.wav").string() + " exists"},
        {"mixed.wav", "", "mixed: "},
        {"silent.wav", "", "silent: "},
        {"stereo.wav", "", "stereo: "},
        {"sub/nested.wav", "sub/nested.mono.wav", ""},
        {"surround.wav", "", "6 channels: the others would be lost"},
    };
    auto check = [&](const CliRun& run, bool dryRun) {
        EXPECT_EQ(run.Exit, 1) << run.Err;
        const std::vector<Json> objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), std::size(wants)) << run.Out;
        for (size_t k = 0; k < std::size(wants); ++k) {
            SCOPED_TRACE(wants[k].File);
            const Json& j = objects[k];
            EXPECT_EQ(j["file"], (in / wants[k].File).string());
            if (*wants[k].Wrote) {
                EXPECT_EQ(j[dryRun ? "wouldWrite" : "wrote"], (out / wants[k].Wrote).string())
                    << j["notWritten"];
                EXPECT_FALSE(j.contains("notWritten"));
            } else {
                ASSERT_TRUE(j.contains("notWritten")) << j["result"];
                EXPECT_EQ(j["notWritten"].get<std::string>().rfind(wants[k].NotWritten, 0), 0u)
                    << j["notWritten"];
                EXPECT_FALSE(j.contains("wrote") || j.contains("wouldWrite"));
            }
        }
    };

    const CliRun dry = RunCli({"--json", "--write-mono", out.string(), "--dry-run", in.string()});
    check(dry, true);
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"exists.mono.wav"});
    const fs::path fresh = dir / "never";
    const CliRun dryFresh = RunCli({"--write-mono", fresh.string(), "--dry-run", (in / "a.wav").string()});
    EXPECT_EQ(dryFresh.Exit, 0) << dryFresh.Err;
    EXPECT_NE(dryFresh.Out.find("; would write " + (fresh / "a.mono.wav").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(fresh));

    const CliRun real = RunCli({"--json", "-j", "3", "--write-mono", out.string(), in.string()});
    check(real, false);
    EXPECT_EQ(FilesBelow(out),
              (std::vector<std::string>{"a.mono.wav", "exists.mono.wav", "sub", "sub/nested.mono.wav"}));
    EXPECT_EQ(ReadAll(out / "exists.mono.wav"), Bytes("keep me"));

    // Again: now every copy exists, and none is touched.
    const auto before = fs::last_write_time(out / "a.mono.wav");
    const CliRun again = RunCli({"--write-mono", out.string(), (in / "a.wav").string()});
    EXPECT_EQ(again.Exit, 1);
    EXPECT_NE(again.Out.find("; not written: " + (out / "a.mono.wav").string() + " exists"),
              std::string::npos)
        << again.Out;
    EXPECT_EQ(fs::last_write_time(out / "a.mono.wav"), before);

    // A folder that cannot be made (a file is in the way): each copy says why; the verdicts that
    // ask for none say what they always say.
    WriteBytes(dir / "file", Bytes("x"));
    const CliRun blocked = RunCli({"--write-mono", (dir / "file" / "out").string(), (in / "a.wav").string(),
                                   (in / "stereo.wav").string()});
    EXPECT_EQ(blocked.Exit, 1);
    const std::vector<std::string> lines = Lines(blocked.Out);
    ASSERT_EQ(lines.size(), 2u) << blocked.Out;
    EXPECT_NE(lines[0].find("; not written: cannot make the folder " + (dir / "file" / "out").string()),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("; not written: stereo: the channels carry different signals"),
              std::string::npos);
}

// A lossless file cut short is not copied (the copy would be short yet claim to be exact), and
// its temporary file does not stay behind.
TEST(CliWriteMono, CutShortFlacLeavesNothing) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const fs::path wav = dir / "source.wav", flac = dir / "whole.flac", cut = dir / "cut.flac",
                   out = dir / "out";
    Noise noise(12);
    WriteWav(wav, {}, 20 * Rate, [&](uint64_t f) {
        const auto v = int16_t(Programme(f, noise, 2000));
        return std::pair<int16_t, int16_t>(v, v);
    });
    Ffmpeg("-i " + wav.string() + " " + flac.string());
    std::vector<uint8_t> bytes = ReadAll(flac);
    bytes.resize(bytes.size() * 2 / 3);
    WriteBytes(cut, bytes);
    const CliRun run = RunCli({"--json", "--write-mono", out.string(), cut.string()});
    EXPECT_EQ(run.Exit, 1) << run.Err;
    const Json j = ParseLine(run.Out);
    EXPECT_EQ(j["verdict"], "mono") << j["result"];
    EXPECT_NE(j["notWritten"].get<std::string>().find("the recording ends at frame"), std::string::npos)
        << j["notWritten"];
    EXPECT_TRUE(FilesBelow(out).empty());
}

// The new fields come last; everything before them is what the run without --write-mono prints.
// CSV gets its columns only with --write-mono. --dry-run alone is a usage error.
TEST(CliWriteMono, ReportFieldsAndOptions) {
    TempDir dir;
    const fs::path wav = dir / "a.wav";
    Noise noise(2);
    WriteWav(wav, {}, 2 * Rate, [&](uint64_t f) {
        const auto v = int16_t(Programme(f, noise));
        return std::pair<int16_t, int16_t>(v, v);
    });
    const CliRun plain = RunCli({"--json", wav.string()});
    const CliRun with = RunCli({"--json", "--write-mono", (dir / "out").string(), wav.string()});
    ASSERT_EQ(with.Exit, 0) << with.Err;
    const std::string a = Lines(plain.Out).at(0), b = Lines(with.Out).at(0);
    ASSERT_EQ(a.back(), '}');
    EXPECT_EQ(b.substr(0, a.size() - 1), a.substr(0, a.size() - 1));
    EXPECT_EQ(b.substr(a.size() - 1),
              ",\"monoChannel\":\"left\",\"monoChannelReason\":\"the channels are identical\","
              "\"wrote\":\"" +
                  (dir / "out" / "a.mono.wav").string() + "\"}");

    const CliRun csvPlain = RunCli({"--format", "csv", wav.string()});
    EXPECT_EQ(Lines(csvPlain.Out).at(0),
              "file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error\r");
    const CliRun csv =
        RunCli({"--format", "csv", "--write-mono", (dir / "out").string(), "--dry-run", wav.string()});
    EXPECT_EQ(csv.Exit, 1);  // the copy exists from the run above
    const std::vector<std::string> rows = Lines(csv.Out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              "file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error,monoChannel,wouldWrite,"
              "notWritten\r");
    EXPECT_NE(rows[1].find(",left,," + (dir / "out" / "a.mono.wav").string() + " exists\r"),
              std::string::npos)
        << rows[1];

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dry-run", wav.string()}, {"--write-mono", "", wav.string()}}) {
        const CliRun bad = RunCli(args);
        EXPECT_EQ(bad.Exit, 2) << bad.Err;
        EXPECT_TRUE(bad.Out.empty());
    }
}

// ---- the copy is the judged audio, or there is none -----------------------------------------

namespace {

// A dual mono (or, with `stereo`, two-signal) recording through ffmpeg's lavfi, `seconds` long.
void MakeFfmpeg(const fs::path& path, double seconds, bool stereo, const std::string& codec) {
    const std::string d = std::to_string(seconds);
    Ffmpeg(stereo ? "-f lavfi -i sine=f=440:d=" + d + " -f lavfi -i anoisesrc=d=" + d + ":a=0.3" +
                        " -filter_complex [0][1]amerge=inputs=2 " + codec + " " + path.string()
                  : "-f lavfi -i sine=f=440:d=" + d + " -ac 2 " + codec + " " + path.string());
}

void Concatenate(const fs::path& to, const std::vector<fs::path>& parts) {
    std::vector<uint8_t> all;
    for (const fs::path& p : parts) {
        const std::vector<uint8_t> b = ReadAll(p);
        all.insert(all.end(), b.begin(), b.end());
    }
    WriteBytes(to, all);
}

void Poke32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

// Recordings joined one after the other: chained Ogg links (Vorbis, Opus) are refused whole,
// with the reason; a FLAC stream followed by another gets no copy of the first stream's length
// with the second's audio after it. A file of one link is judged and copied as before.
TEST(CliWriteMono, JoinedRecordingsAreNeverCopiedAsOne) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const fs::path out = dir / "out";
    struct Row {
        const char* Name;
        const char* Codec;
        const char* Ext;
        const char* Result;      // "error" for a refused file
        const char* NotWritten;  // in the reason; "" when written
    };
    const Row rows[] = {
        {"vorbis", "-c:a libvorbis -ar 44100", ".ogg", "error", "no verdict (the analysis failed)"},
        {"opus", "-c:a libopus -ar 48000", ".opus", "error", "no verdict (the analysis failed)"},
        {"flac", "-c:a flac -ar 44100", ".flac", "analysed", "but the verdict judged 441000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const fs::path a = dir / (std::string(row.Name) + "-a" + row.Ext),
                       b = dir / (std::string(row.Name) + "-b" + row.Ext),
                       joined = dir / (std::string(row.Name) + "-joined" + row.Ext);
        MakeFfmpeg(a, 10, false, row.Codec);
        MakeFfmpeg(b, 20, true, row.Codec);
        Concatenate(joined, {a, b});
        const CliRun run = RunCli({"--json", "--write-mono", out.string(), joined.string(), a.string()});
        EXPECT_EQ(run.Exit, 1) << run.Err;
        const std::vector<Json> objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), 2u) << run.Out;
        const Json& j = objects[0];
        EXPECT_EQ(j["result"], row.Result);
        ASSERT_TRUE(j.contains("notWritten")) << j["wrote"];
        EXPECT_NE(j["notWritten"].get<std::string>().find(row.NotWritten), std::string::npos)
            << j["notWritten"];
        if (std::string(row.Result) == "error") {
            EXPECT_EQ(j["errorCode"], "undecodable");
            EXPECT_NE(j["message"].get<std::string>().find("a chained Ogg file: 2 recordings"),
                      std::string::npos)
                << j["message"];
        }
        EXPECT_FALSE(fs::exists(out / (std::string(row.Name) + "-joined.mono.flac")));
        // The first link alone: judged and copied.
        EXPECT_EQ(objects[1]["verdict"], "mono");
        EXPECT_TRUE(objects[1].contains("wrote")) << objects[1]["notWritten"];
    }
    for (const std::string& name : FilesBelow(out)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// WAV headers that disagree with the data they hold: a RIFF size smaller than the data, a data
// size of 0 (a recording never finished) or all ones (streamed). Length, verdict and copy take
// one reading, the data to the end of the file: the copy holds every frame, and the length is
// the whole recording's.
TEST(CliWriteMono, WavSizeFieldsGiveTheCopyEveryJudgedFrame) {
    struct Row {
        const char* Name;
        int Bits;
        bool RiffHalf;      // the RIFF size counts half the data
        int64_t DataField;  // the data size field; -1: the true size
        int64_t RiffField;  // the RIFF size field; -1: the true one (or half)
    };
    const Row rows[] = {
        {"riff-short16.wav", 16, true, -1, -1},         {"riff-short24.wav", 24, true, -1, -1},
        {"data-zero16.wav", 16, false, 0, -1},          {"data-zero24.wav", 24, false, 0, -1},
        {"data-zero-riff-zero16.wav", 16, false, 0, 0}, {"streamed24.wav", 24, false, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    constexpr uint64_t Frames = 3 * Rate;
    TempDir dir;
    const fs::path out = dir / "out";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const Format format{row.Bits, false, false};
        Noise noise(31);
        std::vector<uint8_t> stereo, mono;
        for (uint64_t f = 0; f < Frames; ++f) {
            const double p = Programme(f, noise);
            PutSample(stereo, format, p, 0);
            PutSample(stereo, format, p, 0);
            PutSample(mono, format, p, 0);
        }
        std::vector<uint8_t> file = Riff({Fmt(format, 2, 0), {"data", stereo}});
        const size_t data = DataStart(file);
        if (row.RiffHalf) Poke32(file, 4, uint32_t(data - 8 + stereo.size() / 2));
        if (row.DataField >= 0) Poke32(file, data - 4, uint32_t(row.DataField));
        if (row.RiffField >= 0) Poke32(file, 4, uint32_t(row.RiffField));
        WriteBytes(dir / row.Name, file);

        const CliRun run = RunCli({"--json", "--write-mono", out.string(), (dir / row.Name).string()});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        const Json j = ParseLine(run.Out);
        EXPECT_EQ(j["verdict"], "mono") << j["result"];
        EXPECT_EQ(j["lengthMs"], 3000);
        ASSERT_TRUE(j.contains("wrote")) << j["notWritten"];
        const std::vector<uint8_t> copy = ReadAll(j["wrote"].get<std::string>());
        const std::vector<uint8_t> want = Riff({Fmt(format, 1, 0x4), {"data", mono}});
        EXPECT_EQ(copy.size(), want.size());
        EXPECT_TRUE(copy == want);
    }
}

// A 24-bit WAV over 4 GiB as FFmpeg writes it, both size fields all ones: the copy's layout, the
// raw frame reader and the decoder all count every frame to the file's end. The file is sparse
// (a header, then a hole), so it costs next to no disk.
TEST(CliWriteMono, WavOverFourGiBCountsEveryFrame) {
    TempDir dir;
    const fs::path path = dir / "long24.wav";
    constexpr uint64_t Frames = 800'000'000;  // 6 bytes each: 4.8 GB, past 0xFFFFFFFF
    for (const int bits : {24, 16}) {
        SCOPED_TRACE(bits);
        const Format format{bits, false, false};
        std::vector<uint8_t> head = Riff({Fmt(format, 2, 0), {"data", {}}});
        Poke32(head, 4, 0xFFFFFFFF);
        Poke32(head, head.size() - 4, 0xFFFFFFFF);
        WriteBytes(path, head);
        const uint64_t frameBytes = uint64_t(bits / 8) * 2;
        fs::resize_file(path, head.size() + Frames * frameBytes);

        const monodar::InputFile file = monodar::InputFile::Open(path.string());
        const monodar::convert::WavLayout layout = monodar::convert::ReadWavLayout(file);
        EXPECT_EQ(layout.Refusal, "");
        EXPECT_EQ(layout.Frames, Frames);
        EXPECT_EQ(monodar::PcmWavFrameReader(file).Frames(), Frames);
        const monodar::decode::Decoder decoder = monodar::decode::Decoder::Open(file.Fd());
        EXPECT_EQ(decoder.Streams().at(0).DurationFrames, int64_t(Frames));
    }
}

// The check every copy passes before it gets its name (and that a later run can make of a copy
// it finds): frame count and checksum of the chosen channel against the input's.
TEST(CliWriteMono, CopyCheckFindsEveryDifference) {
    TempDir dir;
    const Format format{24, false, false};
    constexpr uint64_t Frames = Rate;
    Noise noise(8);
    std::vector<double> left, right;
    std::vector<uint8_t> stereo;
    for (uint64_t f = 0; f < Frames; ++f) {
        left.push_back(Programme(f, noise));
        right.push_back(left.back() / 2);
        PutSample(stereo, format, left.back(), 0);
        PutSample(stereo, format, right.back(), 0);
    }
    WriteBytes(dir / "in.wav", Riff({Fmt(format, 2, 0), {"data", stereo}}));
    // A copy of one channel, `frames` long (silence after the channel's end), with sample `at` (none
    // when -1) `steps` 24-bit steps off.
    auto copy = [&](const std::vector<double>& channel, uint64_t frames, int64_t at, int steps) {
        std::vector<uint8_t> mono;
        for (uint64_t f = 0; f < frames; ++f)
            PutSample(mono, format, f < channel.size() ? channel[f] : 0, int64_t(f) == at ? steps : 0);
        const fs::path path = dir / "copy.wav";
        WriteBytes(path, Riff({Fmt(format, 1, 0x4), {"data", mono}}));
        return path.string();
    };
    struct Row {
        const char* Name;
        int Side;
        const std::vector<double>& Channel;
        uint64_t Frames;
        int64_t At;
        int Steps;         // 24-bit steps
        const char* Want;  // "" for a match, else the start of the reason
    };
    const Row rows[] = {
        {"the left channel", 0, left, Frames, -1, 0, ""},
        {"the right channel", 1, right, Frames, -1, 0, ""},
        {"the other channel", 0, right, Frames, -1, 0, "the copy's samples differ from the input's left"},
        {"one 24-bit step off", 1, right, Frames, 4711, 1,
         "the copy's samples differ from the input's right"},
        {"the last sample off", 0, left, Frames, int64_t(Frames) - 1, -1, "the copy's samples differ"},
        {"one frame short", 0, left, Frames - 1, -1, 0,
         "the copy would hold 44099 frames, but the verdict judged 44100"},
        {"one frame more", 0, left, Frames + 1, -1, 0,
         "the copy would hold 44101 frames, but the verdict judged 44100"},
    };
    const monodar::InputFile input = monodar::InputFile::Open((dir / "in.wav").string());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string path = copy(row.Channel, row.Frames, row.At, row.Steps);
        const std::string got = monodar::cli::CompareCopy(input, 0, row.Side, /*wav=*/true, path);
        if (*row.Want) {
            EXPECT_EQ(got.substr(0, std::strlen(row.Want)), row.Want);
        } else {
            EXPECT_EQ(got, "");
        }
    }
}
