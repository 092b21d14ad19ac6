// The analysis command: the outcomes too big, mono, error and success with what each changes
// and leaves alone, the count refused before the file is opened, a second run of the same file,
// Open File cancelled, and the graph it leaves on the window.

#include "AppTestSupport.h"
#include "analysis/ChannelAnalysis.h"
#include "graph/GraphPainter.h"
#include "platform/RecordingLength.h"
#include "platform/Toolkit.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QPaintEvent>
#include <QTest>
#include <memory>

using namespace monodar;
using namespace monodar::test;

namespace {

constexpr uint32_t Rate = 8000;
constexpr uint64_t Frames = 30 * Rate;

// Stereo everywhere, loudest sample 604 in every block: factor 32767 / 604 = 54.25.
std::pair<int16_t, int16_t> Peak604Frame(uint64_t f) {
    return {int16_t(f % 2 ? 604 : -300), int16_t(f % 3 == 0 ? -604 : 100)};
}

enum class Kind { Good, Mono, TooBig, Silent, Missing, NoHeader };

std::filesystem::path MakeFile(const TempDir& dir, Kind kind) {
    WavSpec spec;
    spec.SampleRate = Rate;
    switch (kind) {
        case Kind::Good:
            WriteWav(dir / "good.wav", spec, Frames, Peak604Frame);
            return dir / "good.wav";
        case Kind::Mono:  // stereo samples under a header that says one channel
            spec.Channels = 1;
            WriteWav(dir / "mono.wav", spec, Frames, Peak604Frame);
            return dir / "mono.wav";
        case Kind::TooBig: {
            // 1,050,000,001 words. Its header says mono: reading it would show.
            spec.Channels = 1;
            WriteSparse(dir / "big.wav", 2'100'000'002ull, WavHeader(spec, 0));
            return dir / "big.wav";
        }
        case Kind::Silent:
            WriteWav(dir / "silent.wav", spec, Frames,
                     [](uint64_t) { return std::pair<int16_t, int16_t>(0, 0); });
            return dir / "silent.wav";
        case Kind::Missing:
            return dir / "missing.wav";
        case Kind::NoHeader:  // analysable words, but no format the player knows
            spec.Header = HeaderKind::None;
            WriteWav(dir / "raw.wav", spec, Frames, Peak604Frame);
            return dir / "raw.wav";
    }
    return {};
}

// What the strip shows when the command ended.
enum class Strip { Empty, LimeTicks, Written, Full };

QImage ExpectedSurface(const std::filesystem::path& analysed, Strip strip) {
    AnalysisRecord record;
    if (strip == Strip::Written || strip == Strip::Full) AnalyseFile(analysed.string(), 50, record);
    record.AnalysisDone = strip == Strip::Full;
    QImage image = ReferenceDrawing(record, RecordingLengthMs(analysed.string()).value_or(0));
    Canvas canvas(image);
    GraphPainter painter(canvas, record, {});
    if (strip == Strip::Written) painter.DrawStrip();
    if (strip == Strip::LimeTicks) {
        canvas.SetPenColor(Colors::Lime);
        for (int i = 4; i <= 556; ++i) painter.ProgressTick(i);
    }
    return image;
}

struct Outcome {
    const char* Name;
    std::optional<Kind> Before;  // analysed first, with its own outcome
    Kind File;
    QString Error;  // as the error box shows it; empty: none
    bool AnalysisDone;
    bool FileIsMono;
    bool WarningVisible;
    bool StartEnabled;
    bool StopEnabled;
    bool PlayerOpen;
    QString Factor;
    Strip Graph;
};

void PrintTo(const Outcome& row, std::ostream* os) {
    *os << row.Name;
}

class AnalysisOutcome : public testing::TestWithParam<Outcome> {};

TEST_P(AnalysisOutcome, ChangesWhatItShouldAndNothingElse) {
    const Outcome& row = GetParam();
    TempDir dir;
    FormUnderTest f;
    ErrorBoxSpy errors;
    if (row.Before) {
        f.OpenFile(MakeFile(dir, *row.Before));
        ASSERT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join(' ').toStdString();
    }
    const auto file = MakeFile(dir, row.File);
    f.OpenFile(file);

    EXPECT_EQ(errors.Texts, row.Error.isEmpty() ? QStringList() : QStringList{row.Error});
    if (!row.Error.isEmpty()) {
        EXPECT_EQ(errors.Captions, QStringList{QStringLiteral("Monodar")});
    }
    EXPECT_EQ(f->AnalysisDone, row.AnalysisDone);
    EXPECT_EQ(f->FileIsMono, row.FileIsMono);
    EXPECT_EQ(f->LabelMonoWarnung->isVisible(), row.WarningVisible);
    EXPECT_EQ(f->ButtonStartAnalyse->isEnabled(), row.StartEnabled);
    EXPECT_EQ(f->ButtonStopPlayback->isEnabled(), row.StopEnabled);
    EXPECT_EQ(f->MediaPlayer1.IsOpen(), row.PlayerOpen);
    EXPECT_EQ(f->EditNormalizeFactor->text(), row.Factor);
    EXPECT_TRUE(f->TrackBarPos->isEnabled()) << "the command never disables the slider";
    EXPECT_EQ(f->EditDatei->text(), QString::fromStdString(file.string()));
    EXPECT_EQ(f->MediaPlayer1.FileName(), file.string());
    if (row.AnalysisDone) {
        EXPECT_EQ(f->TrackBarPos->Position(), 300);
        EXPECT_EQ(f->TrackBarPos->Tag, 1);
        EXPECT_TRUE(f->MediaPlayer1.IsPlaying());
        EXPECT_TRUE(f->LabelActPos->isHidden()) << "the first change plays without the label";
    }

    QString where;
    const QImage expected = ExpectedSurface(file, row.Graph);
    EXPECT_EQ(CountDifferences(f->Surface(), expected, GraphArea, &where), 0) << where.toStdString();
    if (row.AnalysisDone) {
        // The next paint draws the same, now asking the player for the length.
        const QImage painted = f->grab().toImage();
        EXPECT_EQ(CountDifferences(painted, expected, GraphArea, &where), 0) << where.toStdString();
    }
}

const Outcome Outcomes[] = {
    // name, before, file, error, done, mono, warning, start, stop, player, factor, graph
    {"TooBig", {}, Kind::TooBig, {}, false, false, true, false, false, false, "0", Strip::Empty},
    {"TooBigAfterMono",
     Kind::Mono,
     Kind::TooBig,
     {},
     false,
     true,
     true,
     false,
     false,
     false,
     "0",
     Strip::Empty},
    {"Mono", {}, Kind::Mono, {}, false, true, true, false, false, false, "0", Strip::Empty},
    {"MonoAfterStereo",
     Kind::Good,
     Kind::Mono,
     {},
     false,
     true,
     true,
     false,
     false,
     false,
     "54.3",
     Strip::Empty},
    {"SilenceDividesByZero",
     {},
     Kind::Silent,
     "Gleitkommadivision durch Null.",
     false,
     false,
     false,
     true,
     false,
     false,
     "0",
     Strip::LimeTicks},
    {"MissingFileAfterMono", Kind::Mono, Kind::Missing, "Datei nicht gefunden.", false, true, true, true,
     false, false, "0", Strip::Empty},
    {"PlayerCannotOpenAfterStereo", Kind::Good, Kind::NoHeader, "Unbekanntes Dateiformat.", false, false,
     false, true, true, false, "54.3", Strip::Written},
    {"Success", {}, Kind::Good, {}, true, false, false, true, true, true, "54.3", Strip::Full},
    {"SuccessAfterMono",
     Kind::Mono,
     Kind::Good,
     {},
     true,
     false,
     false,
     true,
     true,
     true,
     "54.3",
     Strip::Full},
};

INSTANTIATE_TEST_SUITE_P(Rows, AnalysisOutcome, testing::ValuesIn(Outcomes),
                         [](const testing::TestParamInfo<Outcome>& row) {
                             return std::string(row.param.Name);
                         });

// The count is read with the run-time's integer rule. A count the read buffer cannot hold is
// refused before the file is opened (the mono header below is never read); an empty or
// non-numeric count scans nothing and ends in the division error after the ticks.
TEST(AnalysisCommand, CountField) {
    struct Row {
        QString Count;
        Kind File;
        QString Error;
        bool HeaderRead;
        Strip Graph;
    };
    const Row rows[] = {
        {"3000", Kind::Mono, "Samples per Point of Analysis must not exceed 2000.", false, Strip::Empty},
        {"-1", Kind::Mono, "Samples per Point of Analysis must not exceed 2000.", false, Strip::Empty},
        {"2001", Kind::Missing, "Samples per Point of Analysis must not exceed 2000.", false, Strip::Empty},
        {"abc", Kind::Good, "Gleitkommadivision durch Null.", true, Strip::LimeTicks},
        {"", Kind::Good, "Gleitkommadivision durch Null.", true, Strip::LimeTicks},
        {"$32 pairs", Kind::Good, {}, true, Strip::Full},  // 50
    };
    TempDir dir;
    const auto good = MakeFile(dir, Kind::Good);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Count.toStdString());
        FormUnderTest f;
        ErrorBoxSpy errors;
        f.OpenFile(good);
        ASSERT_TRUE(f->AnalysisDone);
        f->EditSamples->setText(row.Count);
        const auto file = row.File == Kind::Good ? good : MakeFile(dir, row.File);
        f.OpenFile(file);

        EXPECT_EQ(errors.Texts, row.Error.isEmpty() ? QStringList() : QStringList{row.Error});
        EXPECT_EQ(f->AnalysisDone, row.Error.isEmpty());
        EXPECT_EQ(f->MediaPlayer1.IsOpen(), row.Error.isEmpty());
        EXPECT_FALSE(f->FileIsMono) << (row.HeaderRead ? "stereo header" : "the header was not read");
        EXPECT_TRUE(f->ButtonStartAnalyse->isEnabled());
        EXPECT_TRUE(f->ButtonStopPlayback->isEnabled()) << "left as the successful run set it";
        QString where;
        EXPECT_EQ(CountDifferences(f->Surface(), ExpectedSurface(file, row.Graph), GraphArea, &where), 0)
            << where.toStdString();
    }
}

// Analysing the same file again stops playback; the slider already stands at 300, so nothing
// plays and the marker stays 0. The next move plays without the label, the one after shows it.
TEST(AnalysisCommand, SecondRunOfTheSameFile) {
    TempDir dir;
    FormUnderTest f;
    f.OpenFile(MakeFile(dir, Kind::Good));
    ASSERT_TRUE(f->AnalysisDone);
    ASSERT_TRUE(f->MediaPlayer1.IsPlaying());
    ASSERT_EQ(f->TrackBarPos->Tag, 1);

    FormUnderTest::Click(f->ButtonStartAnalyse);
    EXPECT_TRUE(f->AnalysisDone);
    EXPECT_EQ(f->TrackBarPos->Position(), 300);
    EXPECT_EQ(f->TrackBarPos->Tag, 0);
    EXPECT_FALSE(f->MediaPlayer1.IsPlaying());
    EXPECT_EQ(f->MediaPlayer1.PositionMs(), 0) << "reopened, never seeked";

    f->TrackBarPos->setFocus();
    QTest::keyClick(f->TrackBarPos, Qt::Key_Right);
    EXPECT_EQ(f->TrackBarPos->Position(), 301);
    EXPECT_EQ(f->TrackBarPos->Tag, 1);
    EXPECT_TRUE(f->MediaPlayer1.IsPlaying());
    EXPECT_TRUE(f->LabelActPos->isHidden());

    QTest::keyClick(f->TrackBarPos, Qt::Key_Right);
    EXPECT_TRUE(f->LabelActPos->isVisible());
    EXPECT_EQ(f->LabelActPos->text(), QStringLiteral("0:00:15"));  // 30 s x 302 / 600 = 15.1 s
}

// Open File cancelled: no field, button, record or pixel changes.
TEST(AnalysisCommand, OpenFileCancelledChangesNothing) {
    TempDir dir;
    FormUnderTest f;
    f.OpenFile(MakeFile(dir, Kind::Good));
    ASSERT_TRUE(f->AnalysisDone);
    f->EditSamples->setText(QStringLiteral("70"));

    const AnalysisRecord record = *f;
    const QString shown = f->EditDatei->text();
    const QImage surface = f->Surface().copy();
    QString filterAsked;
    f->OpenDialog1.Execute = [&](QWidget* owner, const QString& filter) {
        EXPECT_EQ(owner, f.form.get());
        filterAsked = filter;
        return QString();
    };
    FormUnderTest::Click(f->ButtonDateiOeffnen);

    EXPECT_TRUE(
        filterAsked.startsWith(QStringLiteral("stereo WAV (*.wav);;audio and video recordings (*.wav ")))
        << filterAsked.toStdString();
    EXPECT_EQ(f->EditDatei->text(), shown);
    EXPECT_EQ(f->EditSamples->text(), QStringLiteral("70"));
    EXPECT_EQ(f->EditNormalizeFactor->text(), QStringLiteral("54.3"));
    EXPECT_TRUE(f->AnalysisDone);
    EXPECT_EQ(f->PointY, record.PointY);
    EXPECT_EQ(f->PointStereoNear, record.PointStereoNear);
    EXPECT_EQ(f->PointDescription, record.PointDescription);
    EXPECT_TRUE(f->MediaPlayer1.IsOpen());
    EXPECT_TRUE(f->MediaPlayer1.IsPlaying());
    EXPECT_TRUE(f->ButtonStartAnalyse->isEnabled());
    EXPECT_TRUE(f->ButtonStopPlayback->isEnabled());
    EXPECT_EQ(f->Surface(), surface);
}

// A file picked after a refused one enables Start Analysis again and analyses at once; the
// player control and the slider are enabled by the pick, Stop Playback only by the success.
TEST(AnalysisCommand, OpenFileEnablesAndRuns) {
    TempDir dir;
    FormUnderTest f;
    ErrorBoxSpy errors;
    f.OpenFile(MakeFile(dir, Kind::Missing));
    EXPECT_EQ(errors.Texts, QStringList{QStringLiteral("Datei nicht gefunden.")});
    EXPECT_TRUE(f->ButtonStartAnalyse->isEnabled());
    EXPECT_TRUE(f->TrackBarPos->isEnabled());
    EXPECT_FALSE(f->ButtonStopPlayback->isEnabled());

    f.OpenFile(MakeFile(dir, Kind::Mono));
    EXPECT_FALSE(f->ButtonStartAnalyse->isEnabled());
    f.OpenFile(MakeFile(dir, Kind::Good));
    EXPECT_TRUE(f->AnalysisDone);
    EXPECT_TRUE(f->ButtonStartAnalyse->isEnabled());
    EXPECT_TRUE(f->ButtonStopPlayback->isEnabled());
    EXPECT_EQ(errors.Texts.size(), 1);
}

// During the peak scan the ticks go to the screen without waiting for the command to end: the
// first tick is flushed at once (later ones at most every 16 ms), as a paint that only copies
// the surface, so the lime tick is what it shows.
TEST(AnalysisCommand, ProgressTicksReachTheScreenDuringTheScan) {
    TempDir dir;
    FormUnderTest f;
    struct PaintSpy : QObject {
        TForm1* Form = nullptr;
        int StripPaintsWithTick = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint && !Form->AnalysisDone) {
                const QRect r = static_cast<QPaintEvent*>(e)->rect();
                if (r.contains(QPoint(19, 266)) && Form->Surface().pixel(19, 266) == Colors::Lime.ToRgb())
                    ++StripPaintsWithTick;
            }
            return false;
        }
    } spy;
    spy.Form = f.form.get();
    f->installEventFilter(&spy);
    f.OpenFile(MakeFile(dir, Kind::Good));
    f->removeEventFilter(&spy);
    ASSERT_TRUE(f->AnalysisDone);
    EXPECT_GE(spy.StripPaintsWithTick, 1);
    EXPECT_LE(spy.StripPaintsWithTick, 553);
}

}  // namespace

// The open dialog names its file types without showing the patterns behind them, stereo WAV first.
TEST(AnalysisCommand, OpenDialogShowsTheFilterNameOnly) {
    FormUnderTest f;
    std::unique_ptr<QFileDialog> dialog(MakeOpenFileDialog(f.form.get(), f->OpenDialog1.Filter));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    const auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    ASSERT_EQ(types->count(), 2);
    EXPECT_EQ(types->itemText(0), QStringLiteral("stereo WAV"));
    EXPECT_EQ(types->itemText(1), QStringLiteral("audio and video recordings"));
    EXPECT_EQ(dialog->nameFilters().value(0), QStringLiteral("stereo WAV (*.wav)"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
}

// A file dropped onto the window is analysed as if chosen with Open File; a drop of anything else
// (two files, a web address) is not taken.
TEST(AnalysisCommand, DroppedFileIsOpenedAndAnalysed) {
    TempDir dir;
    const auto good = MakeFile(dir, Kind::Good);
    const auto other = MakeFile(dir, Kind::Mono);
    struct Row {
        const char* Name;
        QList<QUrl> Urls;
        bool Taken;
    };
    const Row rows[] = {
        {"oneFile", {QUrl::fromLocalFile(QString::fromStdString(good.string()))}, true},
        {"twoFiles",
         {QUrl::fromLocalFile(QString::fromStdString(good.string())),
          QUrl::fromLocalFile(QString::fromStdString(other.string()))},
         false},
        {"webAddress", {QUrl(QStringLiteral("https://example.invalid/a.wav"))}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        FormUnderTest f;
        const QString before = f->EditDatei->text();
        QMimeData mime;
        mime.setUrls(row.Urls);
        const QPoint at(200, 150);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.form.get(), &enter);
        EXPECT_EQ(enter.isAccepted(), row.Taken);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.form.get(), &drop);
        if (row.Taken) {
            EXPECT_EQ(f->EditDatei->text(), QString::fromStdString(good.string()));
            EXPECT_EQ(f->MediaPlayer1.FileName(), good.string());
            EXPECT_TRUE(f->AnalysisDone);
            EXPECT_TRUE(f->MediaPlayer1.IsOpen());
            EXPECT_TRUE(f->ButtonStartAnalyse->isEnabled());
            EXPECT_TRUE(f->TrackBarPos->isEnabled());
        } else {
            EXPECT_EQ(f->EditDatei->text(), before);
            EXPECT_FALSE(f->AnalysisDone);
            EXPECT_FALSE(f->ButtonStartAnalyse->isEnabled());
        }
    }
}
