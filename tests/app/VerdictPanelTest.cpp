// The verdict under the slider: its line in words, the regions band (hover, click) and the
// mono copy saved from the window, which must be --write-mono's copy byte for byte.

#include "AppTestSupport.h"
#include "app/VerdictPanel.h"
#include "graph/GraphPainter.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <string>

using namespace monodar;
using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

VerdictResult Result(VerdictState verdict, std::vector<std::pair<VerdictState, int64_t>> stretches) {
    VerdictResult r;
    r.Verdict = verdict;
    int64_t start = 0;
    for (const auto& [state, end] : stretches) {
        r.Regions.push_back({state, start, end, -30, 0});
        start = end;
    }
    r.LengthMs = start;
    return r;
}

// A music-like programme: three tones under a slow swell, a little hiss.
int16_t Programme(uint64_t f) {
    const double t = double(f) / 44100;
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
    const double hiss = double(int((f * 2654435761u) >> 20 & 255) - 128);
    return int16_t(
        std::lround(swell * (6000 * std::sin(2 * M_PI * 220 * t) + 4000 * std::sin(2 * M_PI * 331 * t) +
                             3000 * std::sin(2 * M_PI * 497 * t)) +
                    hiss));
}

fs::path DemoRecording() {
    return fs::path(MONODAR_BIN_DIR) / ".." / "share" / "monodar" / "demo.wav";
}

void Ffmpeg(const fs::path& in, const std::string& options, const fs::path& out) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -i '" + in.string() + "' " + options + " '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

TEST(VerdictLine, SaysTheVerdictInWords) {
    const struct {
        const char* Name;
        VerdictResult Verdict;
        QString Detail;
        QString Line;
    } rows[] = {
        {"one stretch with the copy's reason", Result(VerdictState::Mono, {{VerdictState::Mono, 60000}}),
         QStringLiteral("the channels are identical"),
         QStringLiteral("mono: one signal in both channels (the channels are identical)")},
        {"one state over silence",
         Result(VerdictState::Stereo, {{VerdictState::Silent, 2000}, {VerdictState::Stereo, 9000}}),
         QString(), QStringLiteral("stereo: two different signals")},
        {"stretches with their times",
         Result(VerdictState::Mixed, {{VerdictState::Stereo, 20000}, {VerdictState::Mono, 60000}}), QString(),
         QStringLiteral("mixed: stereo 0:00:00–0:00:20, mono 0:00:20–0:01:00")},
        {"more stretches than the line holds",
         Result(VerdictState::Description, {{VerdictState::Mono, 1000 * 10},
                                            {VerdictState::Description, 1000 * 20},
                                            {VerdictState::Mono, 1000 * 30},
                                            {VerdictState::Description, 1000 * 40},
                                            {VerdictState::Mono, 1000 * 3700},
                                            {VerdictState::Description, 1000 * 3720}}),
         QString(),
         QStringLiteral(
             "description: mono 0:00:00–0:00:10, description 0:00:10–0:00:20, mono 0:00:20–0:00:30, "
             "description 0:00:30–0:00:40 and 2 more stretches")},
        {"silent throughout", Result(VerdictState::Silent, {{VerdictState::Silent, 5000}}), QString(),
         QStringLiteral("silent: too quiet to judge")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(VerdictLineText(row.Verdict, row.Detail, QLatin1Char(':')), row.Line);
    }
}

// The band's colours: the strip's for the states it shares, colours of their own for the rest,
// all different, and each in the legend.
TEST(VerdictLine, EveryStateHasItsOwnColourAndLegend) {
    FormUnderTest f;
    const VerdictState states[] = {VerdictState::Stereo,   VerdictState::Mono,     VerdictState::Description,
                                   VerdictState::Inverted, VerdictState::LeftOnly, VerdictState::RightOnly,
                                   VerdictState::Silent};
    ASSERT_EQ(f->PanelVerdict->LegendSwatches.size(), std::size(states));
    for (size_t k = 0; k < std::size(states); ++k) {
        SCOPED_TRACE(VerdictStateName(states[k]));
        EXPECT_EQ(f->PanelVerdict->LegendNames[k]->text(), QString::fromLatin1(VerdictStateName(states[k])));
        EXPECT_EQ(f->PanelVerdict->LegendSwatches[k]->palette().color(QPalette::Window).rgb(),
                  VerdictColor(states[k]).ToRgb());
        for (size_t j = 0; j < k; ++j)
            EXPECT_NE(VerdictColor(states[k]).ToRgb(), VerdictColor(states[j]).ToRgb());
    }
    for (const StripState s : {StripState::Stereo, StripState::Mono, StripState::Description})
        for (const VerdictState own :
             {VerdictState::Inverted, VerdictState::LeftOnly, VerdictState::RightOnly, VerdictState::Silent})
            EXPECT_NE(VerdictColor(own).ToRgb(), StateColor(s).ToRgb());
    // Below the surface: the graph area and the controls above stay where they were.
    EXPECT_EQ(f->PanelVerdict->geometry(), QRect(0, 306, 592, VerdictPanel::PanelHeight));
    EXPECT_EQ(f->PanelVerdict->Band->geometry().left(), f->GraphLeft);
    EXPECT_EQ(f->PanelVerdict->Band->geometry().right(), f->GraphRight - 1);
}

// The demo recording: stereo, then mono, then a narration on the right in phrases. The band shows
// each stretch, hovering names it, a click plays from its start; no copy is offered.
TEST(WindowVerdict, DemoShowsEachStretchAndPlaysFromAClickedOne) {
    ASSERT_TRUE(fs::exists(DemoRecording()));
    FormUnderTest f;
    f.OpenFile(DemoRecording());
    ASSERT_TRUE(f->AnalysisDone);
    ASSERT_TRUE(f->Verdict());
    const VerdictResult& v = *f->Verdict();
    EXPECT_EQ(v.Verdict, VerdictState::Description);
    // The narration's pauses (2.5 s) lie inside its region, from its first phrase (42.5 s) to the end.
    ASSERT_EQ(v.Regions.size(), 3u);
    EXPECT_EQ(v.Regions[0].State, VerdictState::Stereo);
    EXPECT_EQ(v.Regions[1].State, VerdictState::Mono);
    EXPECT_EQ(v.Regions[2].State, VerdictState::Description);
    EXPECT_NEAR(double(v.Regions[0].EndMs), 20000, 100);
    EXPECT_NEAR(double(v.Regions[2].StartMs), 42500, 1000);
    EXPECT_EQ(v.Regions[2].EndMs, v.LengthMs);
    EXPECT_TRUE(f->PanelVerdict->VerdictLine->text().startsWith(
        QStringLiteral("description: stereo 0:00:00–0:00:20, mono 0:00:20–0:00:4")))
        << f->PanelVerdict->VerdictLine->text().toStdString();
    EXPECT_FALSE(f->PanelVerdict->ButtonSaveMonoCopy->isEnabled());

    RegionsBand& band = *f->PanelVerdict->Band;
    ASSERT_EQ(band.Regions().size(), v.Regions.size());
    const int monoX = band.RegionLeft(1) + 2;
    EXPECT_EQ(band.RegionAt(monoX), 1u);
    EXPECT_TRUE(band.ToolTipAt(monoX).startsWith(QStringLiteral("mono 0:00:20–")))
        << band.ToolTipAt(monoX).toStdString();
    EXPECT_EQ(band.ToolTipAt(-1), QString());
    // The band's pixels: each region in its colour.
    const QImage shown = band.grab().toImage();
    EXPECT_EQ(shown.pixel(band.RegionLeft(0) + 2, 4), VerdictColor(VerdictState::Stereo).ToRgb());
    EXPECT_EQ(shown.pixel(monoX, 4), VerdictColor(VerdictState::Mono).ToRgb());
    EXPECT_EQ(shown.pixel(band.RegionLeft(2) + 2, 4), VerdictColor(VerdictState::Description).ToRgb());

    QTest::mouseClick(&band, Qt::LeftButton, {}, QPoint(monoX, 4));
    const int expected = int((v.Regions[1].StartMs * 600 + v.LengthMs - 1) / v.LengthMs);
    EXPECT_EQ(f->TrackBarPos->Position(), expected);

    // A new analysis starts from an empty panel; one that fails leaves it empty.
    ErrorBoxSpy errors;
    TempDir dir;
    f.OpenFile(dir / "missing.wav");
    EXPECT_FALSE(f->Verdict());
    EXPECT_TRUE(band.Regions().empty());
    EXPECT_EQ(f->PanelVerdict->VerdictLine->text(), QString());
    EXPECT_EQ(errors.Texts.size(), 1);
}

// One programme copied into both channels, as WAV, FLAC and MP2 in MPEG-TS: the verdict line says
// mono; where a copy is offered, the window's is --write-mono's byte for byte.
TEST(WindowVerdict, SavedMonoCopyIsWriteMonosCopy) {
    TempDir dir;
    const fs::path wav = dir / "dual.wav";
    WriteWav(wav, WavSpec{}, 44100 * 12, [](uint64_t f) {
        const int16_t v = Programme(f);
        return std::pair<int16_t, int16_t>{v, v};
    });
    Ffmpeg(wav, "", dir / "dual.flac");
    Ffmpeg(wav, "-c:a mp2 -b:a 256k", dir / "dual.ts");
    for (const char* name : {"dual.wav", "dual.flac", "dual.ts"}) {
        SCOPED_TRACE(name);
        const fs::path input = dir / name;
        FormUnderTest f;
        f.OpenFile(input);
        ASSERT_TRUE(f->Verdict());
        const QString line = f->PanelVerdict->VerdictLine->text();
        EXPECT_TRUE(line.startsWith(QStringLiteral("mono: one signal in both channels")))
            << line.toStdString();
        EXPECT_FALSE(f->PanelVerdict->Band->Regions().empty());
        if (!f->PanelVerdict->ButtonSaveMonoCopy->isEnabled()) {
            ADD_FAILURE() << "no copy offered";
            continue;
        }
        QString suggested;
        const fs::path saved = dir / "saved" / name;
        fs::create_directories(saved.parent_path());
        f->SaveDialog = [&](QWidget*, const QString& s) {
            suggested = s;
            return QString::fromStdString(saved.string());
        };
        ErrorBoxSpy errors;
        FormUnderTest::Click(f->PanelVerdict->ButtonSaveMonoCopy);
        EXPECT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join(QLatin1Char('\n')).toStdString();
        const std::string copyName = std::string(name) == "dual.wav" ? "dual.mono.wav" : "dual.mono.flac";
        EXPECT_EQ(suggested.toStdString(), (dir / copyName).string());

        const fs::path out = dir / ("cli-" + std::string(name));
        const std::string command = std::string(MONODAR_CLI) + " --write-mono '" + out.string() + "' '" +
                                    input.string() + "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ASSERT_TRUE(fs::exists(saved));
        EXPECT_EQ(ReadAll(saved), ReadAll(out / copyName));

        // Never over an existing file: a second save to the same place is refused.
        FormUnderTest::Click(f->PanelVerdict->ButtonSaveMonoCopy);
        ASSERT_EQ(errors.Texts.size(), 1);
        EXPECT_TRUE(errors.Texts.front().contains(QStringLiteral("exists")))
            << errors.Texts.front().toStdString();
    }
}
