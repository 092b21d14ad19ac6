// --format html: one self-contained page, tried in a real browser (Chromium, headless): it
// renders a row per file, sorts by a heading and filters by verdict, and no file name can change
// the page.

#include "CliRecordings.h"
#include "cli/HtmlFormatter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string and no error. In this file that surfaces
// later: an empty DOM makes Result return "(no result)", which the test then prints.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page after its scripts ran, as Chromium serialises it.
std::string DumpDom(const fs::path& page, const fs::path& profile) {
    // The DOM goes into a file beside the page, and Chromium's stderr is dropped, so a failed
    // start shows only as the non-zero status checked below.
    const fs::path out = page.string() + ".dom";
    // Paths stand in single quotes for the shell, so neither may contain one. The profile folder
    // passed in keeps the run apart from the user's own browser profile.
    const std::string command =
        "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --user-data-dir='" +
        profile.string() + "' --dump-dom 'file://" + page.string() + "' > '" + out.string() + "' 2>/dev/null";
    // EXPECT, as gtest's ASSERT macros work only in functions returning void; the caller still
    // gets whatever was dumped.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadText(out);
}

// The page with a script of the test's own run after the page's: it clicks and reads back.
fs::path WithProbe(const fs::path& page, const std::string& probe) {
    std::string html = ReadText(page);
    // The last "</body>" is taken, so the probe stands after the page's own scripts and finds
    // their handlers in place. Without a match, insert would throw std::out_of_range.
    const size_t end = html.rfind("</body>");
    EXPECT_NE(end, std::string::npos);
    html.insert(end, "<script>" + probe + "</script>");
    const fs::path probed = page.parent_path() / ("probed-" + page.filename().string());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Chromium opens it.
    std::ofstream(probed, std::ios::binary) << html;
    return probed;
}

// The text between <pre id="result"> and </pre>.
std::string Result(const std::string& dom) {
    // The dump also holds the probe's source, but that sets the id by assignment and so never
    // matches this tag. The captured text is not unescaped: &, < and > would come back as
    // entities, hence the probe reports the odd file name as a count. The match points into `dom`,
    // which must outlive it.
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(dom, found, std::regex(R"(<pre id="result">([^<]*)</pre>)"));
        return found;
    }();
    return m.empty() ? std::string("(no result)") : m[1].str();
}

}  // namespace

TEST(CliHtmlReport, RendersSortsAndFiltersAThousandFiles) {
    ASSERT_EQ(std::system("command -v chromium > /dev/null"), 0)
        << "chromium is missing (scripts/deps.sh test)";
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    // 1,000 short recordings at 8 kHz: stereo, mono and left-only in turn, and one whose name
    // HTML would misread.
    const WavSpec spec{HeaderKind::Canonical44, 2, 8000};
    // Counted while writing, so the expectations follow the loop: 334 stereo, 333 mono and 333
    // left-only. File 500 is left-only, as 500 % 3 is 2.
    int kinds[3] = {};
    for (int k = 0; k < 1000; ++k) {
        const int kind = k % 3;
        ++kinds[kind];
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.wav", k);
        // The odd name replaces f0500.wav. It starts with "a", so it sorts before the "f" names
        // and f0999.wav stays first in descending order.
        const std::string file = k == 500 ? std::string("a<b>&\"c'd.wav") : std::string(name);
        Noise noise(uint32_t(k + 1));
        WriteWav(in / file, spec, 8000 / 2, [&](uint64_t f) {
            const double t = double(f) / 8000;
            // Both channels draw from one generator in turn, so their noise differs; the mono kind
            // uses `a` twice to get identical samples.
            const auto a = int16_t(4000 * std::sin(2 * M_PI * 330 * t) + noise(200));
            const auto b = int16_t(3000 * std::sin(2 * M_PI * 517 * t) + noise(200));
            return kind == 0   ? std::pair<int16_t, int16_t>{a, b}
                   : kind == 1 ? std::pair<int16_t, int16_t>{a, a}
                               : std::pair<int16_t, int16_t>{a, 0};
        });
    }
    const CliRun run = RunCli({"--format", "html", "-j", "2", in.string()});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const fs::path page = dir / "report.html";
    std::ofstream(page, std::ios::binary) << run.Out;
    // Self-contained: nothing that would load from the network or another file.
    for (const char* outside : {"http:", "https:", " src=", "<link", "@import", "url("})  // no --graphs here
        EXPECT_EQ(run.Out.find(outside), std::string::npos) << outside;
    EXPECT_NE(run.Out.find("a&lt;b&gt;&amp;&quot;c&#39;d.wav"), std::string::npos);

    // The order of steps matters: the file order is read before the click on the side heading
    // rearranges the rows, and rows() queries the page afresh each time. Side cells without a
    // number are left out of the order check. The filter click comes last and must hide the mono
    // rows; the computed style is read too, because a CSS display rule can override the hidden
    // attribute.
    const std::string probe = R"js(
const rows = () => Array.from(document.querySelectorAll("#rows > .row"));
const visible = () => rows().filter(r => !r.hidden);
const out = {};
out.rows = rows().length;
out.verdicts = {};
for (const r of rows()) out.verdicts[r.dataset.verdict] = (out.verdicts[r.dataset.verdict] || 0) + 1;
out.odd = rows().filter(r => r.children[0].textContent.endsWith("a<b>&\"c'd.wav")).length;
const file = document.querySelector("#report .head [data-key=file]");
file.click(); file.click();
out.descending = file.getAttribute("aria-sort");
out.first = rows()[0].children[0].textContent;
out.sorted = rows().every((r, i, all) => i === 0 || all[i - 1].children[0].textContent >= r.children[0].textContent);
const side = document.querySelector("#report .head [data-key=side]");
side.click();
const sides = rows().map(r => parseFloat(r.children[4].textContent)).filter(v => !isNaN(v));
out.sideSorted = sides.length > 0 && sides.every((v, i) => i === 0 || sides[i - 1] <= v);
document.querySelector("#filter input[value=mono]").click();
out.shownWithoutMono = visible().length;
out.monoShown = visible().filter(r => r.dataset.verdict === "mono").length;
out.line = document.getElementById("shown").textContent;
out.hiddenShown = rows().filter(r => r.hidden && getComputedStyle(r).display !== "none").length;
const pre = document.createElement("pre");
pre.id = "result";
pre.textContent = JSON.stringify(out);
document.body.appendChild(pre);
)js";
    const std::string result = Result(DumpDom(WithProbe(page, probe), dir / "profile"));
    // Parsing without exceptions yields a discarded value for bad text, so the assertion below can
    // show what came back.
    const Json got = Json::parse(result, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << result;
    EXPECT_EQ(got["rows"], 1000);
    EXPECT_EQ(got["verdicts"]["stereo"], kinds[0]);
    EXPECT_EQ(got["verdicts"]["mono"], kinds[1]);
    EXPECT_EQ(got["verdicts"]["left-only"], kinds[2]);
    EXPECT_EQ(got["odd"], 1);
    EXPECT_EQ(got["descending"], "descending");
    EXPECT_TRUE(got["sorted"].get<bool>());
    EXPECT_TRUE(got["sideSorted"].get<bool>());
    EXPECT_EQ(got["first"], (in / "f0999.wav").string());
    EXPECT_EQ(got["shownWithoutMono"], 1000 - kinds[1]);
    EXPECT_EQ(got["monoShown"], 0);
    // With 333 mono files hidden this reads "667 of 1000 shown".
    EXPECT_EQ(got["line"], std::to_string(1000 - kinds[1]) + " of 1000 shown");
    EXPECT_EQ(got["hiddenShown"], 0);  // a row filtered out takes no room
}

TEST(CliHtmlReport, Base64OfTheGraphs) {
    // The lengths cover each padding case: one byte left over gives "==", two give "=", none gives
    // nothing. The last two rows hold bytes above 0x7f, which go wrong if a signed char is widened
    // unmasked, and an explicit length keeps the zero byte: ff fe 00 splits into 63, 63, 56, 0,
    // thus "//4A".
    const struct {
        std::string Bytes, Text;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo="},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& row : rows) EXPECT_EQ(monodar::cli::Base64(row.Bytes), row.Text) << row.Text;
}

// --graphs: each analysed row carries its graph inline, as --png draws it; a one-channel file has
// none; the option belongs to the page alone.
TEST(CliHtmlReport, GraphsInlineWhereAsked) {
    TempDir dir;
    Noise noise(7);
    WriteWav(dir / "stereo.wav", WavSpec{}, 44100, [&](uint64_t f) {
        return std::pair<int16_t, int16_t>{int16_t(3000 * std::sin(double(f) * 0.05) + noise(100)),
                                           noise(3000)};
    });
    WriteWav(dir / "one.wav", WavSpec{HeaderKind::Canonical44, 1}, 44100, [&](uint64_t f) {
        return std::pair<int16_t, int16_t>{int16_t(f % 2000), int16_t(f % 2000)};
    });
    const CliRun run =
        RunCli({"--format", "html", "--graphs", (dir / "stereo.wav").string(), (dir / "one.wav").string()});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    // Relies on the page writing a row, its image included, on one line; if a row were split, the
    // search for "<img" below would pass without proving anything.
    const std::vector<std::string> rows = [&] {
        std::vector<std::string> found;
        for (const std::string& line : Lines(run.Out))
            if (line.rfind("<div class=row role=row", 0) == 0) found.push_back(line);
        return found;
    }();
    // Fatal, because the checks below index both rows; they come in argument order, stereo.wav
    // first.
    ASSERT_EQ(rows.size(), 2u);
    // A PNG's signature, base64.
    EXPECT_NE(rows[0].find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_EQ(rows[1].find("<img"), std::string::npos);
    EXPECT_NE(run.Out.find("<span>Graph</span>"), std::string::npos);

    // Without --format html the option is refused as a usage error, with status 2, rather than
    // ignored.
    const CliRun text = RunCli({"--graphs", (dir / "stereo.wav").string()});
    EXPECT_EQ(text.Exit, 2);
    EXPECT_NE(text.Err.find("--graphs: only with --format html"), std::string::npos) << text.Err;
}
