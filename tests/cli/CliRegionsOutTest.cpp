// --regions-out: the verdict's regions as chapter files and WebVTT cues. Each file is read back by
// the tools it is for: the FFMETADATA file muxed by ffmpeg, the Matroska chapters by mkvmerge,
// both read back with ffprobe; the WebVTT file parsed by ffmpeg (and written out again as SRT).
// Times (ms) and titles must be the regions of the JSON report. Then names: sub-folders, streams,
// names that XML, WebVTT and FFMETADATA would misread; existing files, --force, --dry-run.

#include "CliRecordings.h"
#include "cli/RegionFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t Rate = 44100;

bool Have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A path as one word for sh.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What `command` prints on stdout; a failed command fails the test.
std::string Capture(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return text;
}

void Shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A chapter or cue: times in ms and its title (a cue's text, its lines joined by "\n").
struct Chapter {
    int64_t StartMs = 0;
    int64_t EndMs = 0;
    std::string Title;
    bool operator==(const Chapter&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Chapter& c) {
    return os << "{" << c.StartMs << ".." << c.EndMs << " \"" << c.Title << "\"}";
}

// dB as the cues show them: to a tenth, never "-0.0".
std::string Db(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", db == 0 ? 0.0 : db);
    return text;
}

// The report's regions as chapters, titled by state, or with `figures` as the cues' text.
std::vector<Chapter> Expected(const Json& report, bool figures) {
    std::vector<Chapter> chapters;
    for (const Json& r : report["regions"]) {
        std::string title = r["state"].get<std::string>();
        if (figures)
            title += "\nside " + Db(r["sideDb"].get<double>()) + " dB, balance " +
                     Db(r["balanceDb"].get<double>()) + " dB";
        chapters.push_back({r["startMs"].get<int64_t>(), r["endMs"].get<int64_t>(), title});
    }
    return chapters;
}

// The chapters of a media file as ffprobe reads them, and its title tag.
struct Probed {
    std::vector<Chapter> Chapters;
    std::string Title;
};
Probed ProbeChapters(const fs::path& media) {
    const Json j = Json::parse(
        Capture("ffprobe -v error -show_chapters -show_entries format_tags=title -of json " + Quote(media)));
    Probed p;
    for (const Json& c : j["chapters"]) {
        // time_base "1/1000000000": the times in ns.
        const std::string base = c["time_base"].get<std::string>();
        const double num = std::stod(base.substr(0, base.find('/')));
        const double den = std::stod(base.substr(base.find('/') + 1));
        const auto ms = [&](const Json& t) { return std::llround(t.get<double>() * num * 1000 / den); };
        p.Chapters.push_back({ms(c["start"]), ms(c["end"]), c["tags"].value("title", std::string())});
    }
    if (j.contains("format") && j["format"].contains("tags"))
        p.Title = j["format"]["tags"].value("title", std::string());
    return p;
}

// "00:01:02,345" (SRT) in ms.
int64_t SrtMs(const std::string& t) {
    return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 +
            std::stoll(t.substr(6, 2))) *
               1000 +
           std::stoll(t.substr(9, 3));
}

// The cues of a WebVTT file as ffmpeg reads them: written out again as SRT and split into blocks.
std::vector<Chapter> VttCues(const fs::path& vtt) {
    const std::string srt =
        Capture("ffmpeg -nostdin -hide_banner -loglevel error -i " + Quote(vtt) + " -f srt -");
    std::vector<Chapter> cues;
    std::vector<std::string> block;
    const auto flush = [&] {
        if (block.size() >= 3 && block[1].size() == 29 && block[1].substr(12, 5) == " --> ") {
            Chapter c{SrtMs(block[1].substr(0, 12)), SrtMs(block[1].substr(17)), block[2]};
            for (size_t k = 3; k < block.size(); ++k) c.Title += "\n" + block[k];
            cues.push_back(c);
        } else if (!block.empty()) {
            ADD_FAILURE() << "not an SRT block: " << srt;
        }
        block.clear();
    };
    for (std::string line : Lines(srt)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty())
            flush();
        else
            block.push_back(line);
    }
    flush();
    return cues;
}

std::pair<int16_t, int16_t> Pair(double left, double right) {
    return {int16_t(left), int16_t(right)};
}

// One programme in both channels for 8 s, then two different signals, to 16 s: mixed, two regions.
void WriteMonoThenStereo(const fs::path& path) {
    Noise noise(3), other(5);
    WriteWav(path, {}, 16 * Rate, [&](uint64_t f) {
        const double p = Programme(f, noise, 0);
        if (f < 8 * Rate) return Pair(p, p);
        return Pair(p, 4000 * std::sin(2 * M_PI * 587 * double(f) / Rate) + other(1500));
    });
}

void WriteDualMono(const fs::path& path, uint32_t seconds = 6) {
    Noise noise(1);
    WriteWav(path, {}, seconds * Rate, [&](uint64_t f) {
        const double p = Programme(f, noise);
        return Pair(p, p);
    });
}

std::vector<std::string> FilesBelow(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Paths(const std::string& base) {
    std::vector<std::string> paths;
    for (const char* ext : monodar::cli::RegionFileExtensions) paths.push_back(base + ext);
    return paths;
}

}  // namespace

// Every report's three files, read back through the tools, hold the report's regions; the names
// follow --write-mono's (sub-folders, streams) and survive characters the formats treat specially.
TEST(CliRegionsOut, ChaptersAndCuesReadBackThroughTheTools) {
    if (!Have("ffmpeg") || !Have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const bool mkvmerge = Have("mkvmerge");
    if (!mkvmerge)
        std::cout << "mkvmerge is not installed (mkvtoolnix): the Matroska chapters are not muxed\n";
    TempDir dir;
    const fs::path in = dir / "in", out = dir / "out", work = dir / "work";
    fs::create_directories(in / "sub" / "deeper");
    fs::create_directories(in / "tv");
    fs::create_directories(work);
    WriteMonoThenStereo(in / "change.wav");
    WriteDualMono(in / "sub" / "deeper" / "dual.wav");
    Noise a(7), b(8);
    WriteWav(in / "sub" / "a&b<c>.wav", {}, 5 * Rate, [&](uint64_t) { return Pair(a(8000), b(8000)); });
    WriteDualMono(in / "x=1;#\\ 'y'.wav", 4);
    // Two MP2 streams of the mixed programme: one set of files each.
    Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + Quote(in / "change.wav") +
          " -map 0:a -map 0:a -c:a mp2 -b:a 192k " + Quote(in / "tv" / "dvb.ts"));

    struct Row {
        const char* Relative;  // the input below `in`
        int Stream;            // -1: the only one
        std::string Base;      // the files' path below `out`, without the extension
        std::string Verdict;
    };
    const std::vector<Row> rows = {
        {"change.wav", -1, "change", "mixed"},
        {"sub/a&b<c>.wav", -1, "sub/a&b<c>", "stereo"},
        {"sub/deeper/dual.wav", -1, "sub/deeper/dual", "mono"},
        {"tv/dvb.ts", 0, "tv/dvb.stream0", "mixed"},
        {"tv/dvb.ts", 1, "tv/dvb.stream1", "mixed"},
        {"x=1;#\\ 'y'.wav", -1, "x=1;#\\ 'y'", "mono"},
    };
    const CliRun run = RunCli({"--json", "--regions-out", out.string(), in.string()});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const std::vector<Json> reports = JsonLines(run.Out);
    ASSERT_EQ(reports.size(), rows.size()) << run.Out;
    std::vector<std::string> expectedFiles;
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        const Json& j = reports[k];
        SCOPED_TRACE(row.Base);
        ASSERT_EQ(j["file"], (in / row.Relative).string());
        if (row.Stream >= 0) {
            ASSERT_EQ(j["stream"], row.Stream);
        }
        ASSERT_EQ(j["verdict"], row.Verdict) << j["regions"];
        if (row.Verdict == "mixed") {
            ASSERT_GE(j["regions"].size(), 2u) << j["regions"];
        }
        const std::string base = (out / row.Base).string();
        ASSERT_EQ(j["regionFiles"], Json(Paths(base)));
        EXPECT_FALSE(j.contains("regionFilesNotWritten"));
        for (const std::string& path : Paths(base)) expectedFiles.push_back(fs::relative(path, out).string());

        // FFMETADATA through ffmpeg, as the help shows it.
        const fs::path mka = work / ("ff" + std::to_string(k) + ".mka");
        Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + Quote(in / row.Relative) + " -i " +
              Quote(base + ".ffmetadata") + " -map 0:a:" + std::to_string(std::max(row.Stream, 0)) +
              " -map_metadata 1 -map_chapters 1 -c copy " + Quote(mka));
        const Probed ff = ProbeChapters(mka);
        EXPECT_EQ(ff.Chapters, Expected(j, false)) << "ffmetadata";
        EXPECT_EQ(ff.Title, fs::path(row.Relative).filename().string());

        if (mkvmerge) {
            const fs::path mkv = work / ("mkv" + std::to_string(k) + ".mka");
            Shell("mkvmerge -q -o " + Quote(mkv) + " --chapters " + Quote(base + ".chapters.xml") + " -a " +
                  std::to_string(std::max(row.Stream, 0)) + " " + Quote(in / row.Relative));
            EXPECT_EQ(ProbeChapters(mkv).Chapters, Expected(j, false)) << "chapters.xml";
        }

        EXPECT_EQ(VttCues(base + ".vtt"), Expected(j, true)) << "vtt";
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    // Nothing else: no temporary file left behind.
    EXPECT_EQ(FilesBelow(out), expectedFiles);
}

// What each format would misread, and what it gets instead.
TEST(CliRegionsOut, EscapedText) {
    using namespace monodar::cli;
    const struct {
        std::string Text, Xml, Vtt, FfMetadata;
    } cases[] = {
        {"mono", "mono", "mono", "mono"},
        {"a&b<c>.wav", "a&amp;b&lt;c&gt;.wav", "a&amp;b&lt;c&gt;.wav", "a&b<c>.wav"},
        {"say \"it's\"", "say &quot;it&apos;s&quot;", "say \"it's\"", "say \"it's\""},
        {"a --> b", "a --&gt; b", "a --&gt; b", "a --> b"},
        {"&amp;", "&amp;amp;", "&amp;amp;", "&amp\\;"},
        {"k=v;#c\\d\ne", "k=v;#c\\d\ne", "k=v;#c\\d\ne", "k\\=v\\;\\#c\\\\d\\\ne"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(XmlText(c.Text), c.Xml);
        EXPECT_EQ(VttText(c.Text), c.Vtt);
        EXPECT_EQ(FfMetadataText(c.Text), c.FfMetadata);
    }
}

// An existing file is refused, and then none of the three is written; --force replaces regular
// files only; --dry-run writes nothing. Reports without a verdict get no files and are no failure.
TEST(CliRegionsOut, ExistingFilesForceAndDryRun) {
    TempDir dir;
    const fs::path wav = dir / "a.wav", out = dir / "out";
    WriteDualMono(wav, 3);
    const fs::path one = dir / "one.wav";
    WriteWav(one, {.Channels = 1}, 20000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f), 5); });
    const std::vector<std::string> files = Paths((out / "a").string());

    // A dry run first: nothing written, not even the folder.
    const CliRun dry = RunCli({"--json", "--regions-out", out.string(), "--dry-run", wav.string()});
    ASSERT_EQ(dry.Exit, 0) << dry.Err;
    EXPECT_EQ(JsonLines(dry.Out).at(0)["regionFilesWouldWrite"], Json(files));
    EXPECT_FALSE(fs::exists(out));

    const CliRun first = RunCli({"--json", "--regions-out", out.string(), wav.string(), one.string()});
    ASSERT_EQ(first.Exit, 0) << first.Err;
    const std::vector<Json> reports = JsonLines(first.Out);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["regionFiles"], Json(files));
    EXPECT_EQ(reports[1]["regionFilesNotWritten"], "no verdict (one channel)");
    EXPECT_FALSE(reports[1].contains("regionFiles"));
    std::vector<std::string> fresh;
    for (const std::string& f : files) fresh.push_back(ReadText(f));

    // The .vtt is someone's own now: kept, and the other two are not written either.
    {
        std::ofstream(files[2], std::ios::trunc) << "mine";
        fs::remove(files[0]);
        fs::remove(files[1]);
        const CliRun again = RunCli({"--json", "--regions-out", out.string(), wav.string()});
        EXPECT_EQ(again.Exit, 1);
        const Json j = JsonLines(again.Out).at(0);
        EXPECT_EQ(j["regionFilesNotWritten"], files[2] + " exists");
        EXPECT_FALSE(j.contains("regionFiles"));
        EXPECT_EQ(ReadText(files[2]), "mine");
        EXPECT_FALSE(fs::exists(files[0]));
        EXPECT_FALSE(fs::exists(files[1]));
        const CliRun text = RunCli({"--regions-out", out.string(), wav.string()});
        EXPECT_EQ(text.Exit, 1);
        EXPECT_NE(text.Out.find("; regions not written: " + files[2] + " exists\n"), std::string::npos)
            << text.Out;
    }
    // --force: all three as a first run writes them.
    {
        const CliRun forced = RunCli({"--regions-out", out.string(), "--force", wav.string()});
        EXPECT_EQ(forced.Exit, 0) << forced.Err;
        EXPECT_NE(forced.Out.find("; regions: wrote " + files[0] + ", " + files[1] + ", " + files[2] + "\n"),
                  std::string::npos)
            << forced.Out;
        for (size_t k = 0; k < files.size(); ++k) EXPECT_EQ(ReadText(files[k]), fresh[k]) << files[k];
    }
    // Not even --force puts a file in the place of a folder or a FIFO.
    for (const char* what : {"folder", "fifo"}) {
        SCOPED_TRACE(what);
        fs::remove(files[1]);
        if (std::string(what) == "folder")
            fs::create_directory(files[1]);
        else
            ASSERT_EQ(::mkfifo(files[1].c_str(), 0600), 0);
        const CliRun refused = RunCli({"--json", "--regions-out", out.string(), "--force", wav.string()});
        EXPECT_EQ(refused.Exit, 1);
        EXPECT_EQ(JsonLines(refused.Out).at(0)["regionFilesNotWritten"],
                  files[1] + " exists and is not a regular file");
        fs::remove(files[1]);
    }
    // A folder that cannot be made: the report says why.
    {
        const CliRun blocked = RunCli({"--json", "--regions-out", (wav / "x").string(), wav.string()});
        EXPECT_EQ(blocked.Exit, 1);
        const std::string why = JsonLines(blocked.Out).at(0)["regionFilesNotWritten"].get<std::string>();
        EXPECT_EQ(why.rfind("cannot make the folder " + (wav / "x").string(), 0), 0u) << why;
    }
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"a.ffmetadata", "a.vtt"}));
}

// The new fields come last: everything before them is what the run without the option prints.
// CSV gets its columns only with --regions-out. Options that need --regions-out, and an empty DIR,
// are usage errors.
TEST(CliRegionsOut, ReportFieldsAndOptions) {
    TempDir dir;
    const fs::path wav = dir / "a.wav", out = dir / "out";
    WriteDualMono(wav, 3);
    const CliRun plain = RunCli({"--json", wav.string()});
    const CliRun with = RunCli({"--json", "--regions-out", out.string(), wav.string()});
    ASSERT_EQ(with.Exit, 0) << with.Err;
    const std::string a = Lines(plain.Out).at(0), b = Lines(with.Out).at(0);
    ASSERT_EQ(a.back(), '}');
    EXPECT_EQ(b.substr(0, a.size() - 1), a.substr(0, a.size() - 1));
    const std::vector<std::string> files = Paths((out / "a").string());
    EXPECT_EQ(b.substr(a.size() - 1),
              ",\"regionFiles\":[\"" + files[0] + "\",\"" + files[1] + "\",\"" + files[2] + "\"]}");

    const CliRun csv = RunCli({"--format", "csv", "--regions-out", out.string(), "--dry-run", wav.string()});
    EXPECT_EQ(csv.Exit, 1);  // the files exist from the run above
    const std::vector<std::string> rows = Lines(csv.Out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              "file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error,regionFilesWouldWrite,"
              "regionFilesNotWritten\r");
    EXPECT_NE(rows[1].find(",," + files[0] + " exists\r"), std::string::npos) << rows[1];

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--force", wav.string()},
          {"--regions-out", "", wav.string()},
          {"--write-mono", (dir / "m").string(), "--force", wav.string()}}) {
        const CliRun bad = RunCli(args);
        EXPECT_EQ(bad.Exit, 2) << bad.Err;
        EXPECT_TRUE(bad.Out.empty());
    }
}

// Times past a minute and an hour in each format's own notation; a region without length (which
// the tools would refuse or show as nothing) is left out.
TEST(CliRegionsOut, TimesInEachFormat) {
    using namespace monodar;
    const std::vector<VerdictRegion> regions = {
        {VerdictState::Mono, 0, 61'005, -120, 0},
        {VerdictState::Stereo, 61'005, 61'005, -3, 0},
        {VerdictState::LeftOnly, 61'005, 3'723'456, -20.04, -120},
    };
    const std::string ff = cli::FfMetadataFile(regions, "t");
    EXPECT_EQ(ff,
              ";FFMETADATA1\ntitle=t\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=61005\ntitle=mono\n\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=61005\nEND=3723456\ntitle=left-only\n");
    const std::string xml = cli::MatroskaChaptersFile(regions);
    for (const char* time : {"<ChapterTimeStart>00:00:00.000000000</ChapterTimeStart>",
                             "<ChapterTimeEnd>00:01:01.005000000</ChapterTimeEnd>",
                             "<ChapterTimeStart>00:01:01.005000000</ChapterTimeStart>",
                             "<ChapterTimeEnd>01:02:03.456000000</ChapterTimeEnd>"})
        EXPECT_NE(xml.find(time), std::string::npos) << time << "\n" << xml;
    EXPECT_EQ(xml.find("stereo"), std::string::npos) << xml;
    EXPECT_EQ(cli::WebVttFile(regions),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:01:01.005\nmono\nside -120.0 dB, balance 0.0 dB\n\n"
              "2\n00:01:01.005 --> 01:02:03.456\nleft-only\nside -20.0 dB, balance -120.0 dB\n");
}

// "a.WAV" and "a.wav" share their NAME. The first of them to be written takes the files (the two
// run in parallel), the other is refused and writes none: without --force because they exist, with --force
// because this run wrote them, while files from before the run are replaced.
TEST(CliRegionsOut, InputsOfTheSameName) {
    TempDir dir;
    const fs::path in = dir / "in", out = dir / "out";
    fs::create_directories(in);
    WriteDualMono(in / "a.WAV", 3);
    WriteDualMono(in / "a.wav", 3);
    const std::vector<std::string> files = Paths((out / "a").string());
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "without --force");
        std::vector<std::string> args = {"--json", "-j", "2", "--regions-out", out.string(), in.string()};
        if (force) args.insert(args.begin(), "--force");
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.Exit, 1);
        const std::vector<Json> reports = JsonLines(run.Out);
        ASSERT_EQ(reports.size(), 2u) << run.Out;
        const bool firstWon = reports[0].contains("regionFiles");
        const Json& won = reports[firstWon ? 0 : 1];
        const Json& lost = reports[firstWon ? 1 : 0];
        EXPECT_EQ(won["regionFiles"], Json(files));
        EXPECT_FALSE(lost.contains("regionFiles"));
        // The loser names the first of the three it found taken: which one depends on how far
        // the winner had got when it looked.
        const std::string why = lost["regionFilesNotWritten"].get<std::string>();
        const std::string because =
            force ? " was written during this run (for another input of the same name)" : " exists";
        EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                [&](const std::string& f) { return why == f + because; }))
            << why;
        // The files are the winner's: its name is the FFMETADATA title.
        EXPECT_NE(ReadText(files[0]).find(
                      "\ntitle=" + fs::path(won["file"].get<std::string>()).filename().string() + "\n"),
                  std::string::npos);
    }
}
