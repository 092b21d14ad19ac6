// The main window: start-up with and without a file, the controls' places and states, focus and
// tab order, the About panel and its links, Esc and closing, the icon, file names.

#include "AppTestSupport.h"
#include "analysis/ChannelAnalysis.h"
#include "app/IconTable.h"
#include "platform/RecordingLength.h"
#include "platform/Toolkit.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <map>

using namespace monodar;
using namespace monodar::test;

namespace {

const QString Prompt =
    QStringLiteral("select file or start this prog with file as parameter on command line");

void ExpectPlace(const QWidget* w, QRect place) {
    EXPECT_EQ(w->geometry(), place) << w->objectName().toStdString();
}

// Open descriptors of this process that point at `path`.
int OpenDescriptorsOn(const std::filesystem::path& path) {
    int count = 0;
    const std::filesystem::path canonical = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == canonical) ++count;
    }
    return count;
}

}  // namespace

// Started with and without a file: what the user sees before anything has been analysed.
TEST(MainWindow, InitialStateWithAndWithoutFile) {
    TempDir dir;
    const auto wav = dir / "ten seconds.wav";
    WriteIndexedWav(wav, 8000, 80000);
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with a file" : "without a file");
        TForm1 form(withFile ? wav.string() : std::string());

        // Straight after creation, before the event loop runs the deferred start.
        EXPECT_TRUE(form.Timer1->Enabled());
        EXPECT_EQ(form.Timer1->Interval(), 10);
        EXPECT_TRUE(form.TimerActPosHideLabel->Enabled());
        EXPECT_EQ(form.TimerActPosHideLabel->Interval(), 2000);
        form.Timer1->SetEnabled(false);

        EXPECT_EQ(Form1, &form);
        EXPECT_EQ(ApplicationTitle(), QStringLiteral("Monodar"));
        EXPECT_TRUE(form.windowTitle().startsWith(QStringLiteral("Monodar V1.2")));
        EXPECT_GT(form.windowTitle().size(), QStringLiteral("Monodar V1.2").size());
        EXPECT_EQ(form.size(), WindowSize);
        EXPECT_EQ(form.minimumSize(), form.maximumSize());
        EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
        EXPECT_EQ(form.palette().color(QPalette::Window).rgb(), Colors::ButtonFace.ToRgb());

        EXPECT_EQ(form.ProgramDir, QCoreApplication::applicationDirPath() + QLatin1Char('/'));
        EXPECT_EQ(form.LabelHtmlDoc->toolTip(), form.ProgramDir + QStringLiteral("Monodar.html"));

        EXPECT_EQ(form.GraphLeft, 15);
        EXPECT_EQ(form.GraphRight, 575);
        EXPECT_EQ(form.GraphTop, 102);
        EXPECT_EQ(form.GraphBottom, 255);
        EXPECT_EQ(form.StereoLevelY, 220);
        EXPECT_FALSE(form.AnalysisDone);
        EXPECT_FALSE(form.FileIsMono);

        EXPECT_EQ(form.EditDatei->text(), withFile ? QString::fromStdString(wav.string()) : Prompt);
        EXPECT_EQ(form.MediaPlayer1.FileName(), withFile ? wav.string() : std::string());
        EXPECT_FALSE(form.MediaPlayer1.IsOpen());
        EXPECT_TRUE(form.EditDatei->isReadOnly());
        EXPECT_EQ(form.EditSamples->text(), QStringLiteral("50"));
        EXPECT_FALSE(form.EditSamples->isReadOnly());
        EXPECT_EQ(form.EditNormalizeFactor->text(), QStringLiteral("0"));
        EXPECT_TRUE(form.EditNormalizeFactor->isReadOnly());
        EXPECT_EQ(form.EditDatei->palette().color(QPalette::Base).rgb(), Colors::InfoBackground.ToRgb());

        EXPECT_TRUE(form.ButtonDateiOeffnen->isEnabled());
        EXPECT_TRUE(form.ButtonHelp->isEnabled());
        EXPECT_EQ(form.ButtonStartAnalyse->isEnabled(), withFile);
        EXPECT_EQ(form.ButtonStopPlayback->isEnabled(), withFile);
        EXPECT_EQ(form.TrackBarPos->isEnabled(), withFile);
        EXPECT_EQ(form.TrackBarPos->minimum(), 0);
        EXPECT_EQ(form.TrackBarPos->maximum(), 600);
        EXPECT_EQ(form.TrackBarPos->Position(), 0);
        EXPECT_EQ(form.TrackBarPos->tickPosition(), QSlider::NoTicks);
        EXPECT_TRUE(form.LabelMonoWarnung->isHidden());
        EXPECT_TRUE(form.LabelActPos->isHidden());
        EXPECT_TRUE(form.PanelHelp->isHidden());

        EXPECT_EQ(form.ButtonDateiOeffnen->text(), QStringLiteral("&Open File"));
        EXPECT_EQ(form.ButtonStartAnalyse->text(), QStringLiteral("&Start Analysis"));
        EXPECT_EQ(form.ButtonStopPlayback->text(), QStringLiteral("Stop &Playback"));
        EXPECT_EQ(form.ButtonHelp->text(), QStringLiteral("&About"));
        ExpectPlace(form.ButtonDateiOeffnen, {16, 16, 65, 25});
        ExpectPlace(form.ButtonStartAnalyse, {88, 16, 81, 25});
        ExpectPlace(form.ButtonStopPlayback, {176, 16, 81, 25});
        ExpectPlace(form.ButtonHelp, {264, 16, 41, 25});
        ExpectPlace(form.EditSamples, {528, 16, 49, 21});
        ExpectPlace(form.EditDatei, {40, 56, 361, 21});
        ExpectPlace(form.EditNormalizeFactor, {528, 56, 49, 21});
        ExpectPlace(form.TrackBarPos, {3, 280, 582, 21});
        ExpectPlace(form.PanelHelp, {64, 120, 465, 129});
        ExpectPlace(form.Label5, {24, 48, 409, 26});
    }
}

// Labels fit their captions: left-aligned ones keep their left edge, right-aligned ones their
// right edge; colours as the legend needs them.
TEST(MainWindow, LabelsFitTheirCaptions) {
    FormUnderTest f;
    struct Row {
        AutoLabel* Label;
        QString Text;
        int Left;   // -1: right-aligned, see Right; -2: on the link line
        int Right;  // one past the last pixel, for right-aligned labels
        int Top;
        int Height;
        std::optional<Color> TextColor;
    };
    const Row rows[] = {
        {f->LabelBlock, QStringLiteral("Samples per Point of Analysis (max. 1000)"), -1, 517, 20, 13, {}},
        {f->LabelDatei, QStringLiteral("File"), 16, 0, 60, 13, {}},
        {f->Label3, QStringLiteral("Normalisation Factor"), -1, 517, 60, 13, {}},
        {f->Label1, QStringLiteral("probably stereo"), 24, 0, 88, 13, Colors::Yellow},
        {f->Label2, QStringLiteral("probably mono"), 168, 0, 88, 13, Colors::Blue},
        {f->LabelBeschreibung, QStringLiteral("probably description for blind people on right channel"), 312,
         0, 88, 13, Colors::Red},
        {f->LabelMonoWarnung, QStringLiteral("File is too big or is mono and cannot be analyzed"), 128, 0,
         136, 16, Colors::Red},
        {f->Label4,
         QStringLiteral(
             "This prog analyzes a stereo WAV file to discover if it is effectively stereo or only mono."),
         24,
         0,
         24,
         13,
         {}},
        {f->Label6, QStringLiteral("To learn more, look into the"), 24, 0, 88, 13, {}},
        {f->LabelHtmlDoc, QStringLiteral("html documentation"), -2, 0, 88, 13, Colors::Blue},
        {f->Label9, QStringLiteral("or visit"), -2, 0, 88, 13, {}},
        {f->LabelWwwLink, WebAddressText(), -2, 0, 88, 13, Colors::Blue},
    };
    // The link line: each label at its place, or where the caption before it ends plus the gap
    // the two had between them, whichever lies further right.
    const auto after = [](const QWidget* w, int gap) { return w->x() + w->width() + gap; };
    const std::map<const QWidget*, int> linkLine = {
        {f->LabelHtmlDoc, std::max(159, after(f->Label6, 6))},
        {f->Label9, std::max(256, after(f->LabelHtmlDoc, 5))},
        {f->LabelWwwLink, std::max(292, after(f->Label9, 6))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Label->objectName().toStdString());
        EXPECT_EQ(row.Label->text(), row.Text);
        EXPECT_EQ(row.Label->width(), row.Label->fontMetrics().horizontalAdvance(row.Text));
        EXPECT_EQ(row.Label->y(), row.Top);
        EXPECT_EQ(row.Label->height(), row.Height);
        if (row.Left >= 0) {
            EXPECT_EQ(row.Label->x(), row.Left);
        } else if (row.Left == -2) {
            EXPECT_EQ(row.Label->x(), linkLine.at(row.Label));
        } else {
            EXPECT_EQ(row.Label->x() + row.Label->width(), row.Right);
        }
        if (row.TextColor) {
            EXPECT_EQ(row.Label->palette().color(QPalette::WindowText).rgb(), row.TextColor->ToRgb());
        }
    }
    EXPECT_TRUE(f->LabelMonoWarnung->font().bold());
    EXPECT_EQ(f->LabelMonoWarnung->palette().color(QPalette::Window).rgb(), Colors::Silver.ToRgb());
    EXPECT_TRUE(f->LabelActPos->font().bold());
    EXPECT_EQ(f->LabelActPos->palette().color(QPalette::Window).rgb(), Colors::Lime.ToRgb());
    EXPECT_TRUE(f->LabelHtmlDoc->font().underline());
    EXPECT_TRUE(f->LabelWwwLink->font().underline());
    EXPECT_EQ(f->LabelHtmlDoc->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(f->LabelWwwLink->cursor().shape(), Qt::PointingHandCursor);
    // The legend and the link line must not run into each other.
    EXPECT_LT(f->Label1->geometry().right(), f->Label2->x());
    EXPECT_LT(f->Label2->geometry().right(), f->LabelBeschreibung->x());
    EXPECT_LE(f->LabelBeschreibung->geometry().right(), 591);
    EXPECT_LT(f->Label6->geometry().right(), f->LabelHtmlDoc->x());
    EXPECT_LT(f->LabelHtmlDoc->geometry().right(), f->Label9->x());
    EXPECT_LT(f->Label9->geometry().right(), f->LabelWwwLink->x());
    EXPECT_LT(f->LabelWwwLink->geometry().right(), f->PanelHelp->width());
    EXPECT_LT(f->Label4->geometry().right(), f->PanelHelp->width());
    EXPECT_LT(f->ButtonHelp->geometry().right(), f->LabelBlock->x());
}

// Started without a file, the deferred start fires once, finds Start Analysis disabled and
// leaves everything as it was; the window shows the empty frame.
TEST(MainWindow, DeferredStartWithoutFileDoesNothing) {
    FormUnderTest f({}, /*autoStart=*/true);
    ASSERT_TRUE(WaitFor([&] { return !f->Timer1->Enabled(); }));
    EXPECT_FALSE(f->AnalysisDone);
    EXPECT_FALSE(f->ButtonStartAnalyse->isEnabled());
    EXPECT_EQ(f->EditDatei->text(), Prompt);
    AnalysisRecord empty;
    QString where;
    EXPECT_EQ(CountDifferences(f->Surface(), ReferenceDrawing(empty, 0), GraphArea, &where), 0)
        << where.toStdString();
    const QImage onScreen = f->grab().toImage();
    EXPECT_EQ(CountDifferences(onScreen, ReferenceDrawing(empty, 0), GraphArea, &where), 0)
        << where.toStdString();
}

// Started with a file whose name has blanks and letters beyond ASCII, or bytes that are no
// UTF-8 at all: the deferred start analyses it and the player opens it.
TEST(MainWindow, CommandLineFileNamesAnalyseByThemselves) {
    TempDir dir;
    const std::string names[] = {"Mein Stück mit Leerzeichen.wav", "\xe9t\xe9 latin-1 \xfc.wav"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir.Path().string() + "/" + name;
        WriteIndexedWav(path, 8000, 80000);
        FormUnderTest f(path, /*autoStart=*/true);
        EXPECT_EQ(f->EditDatei->text(), QFile::decodeName(QByteArray::fromStdString(path)));
        EXPECT_EQ(f->FileNameBytes(), path);
        ASSERT_TRUE(WaitFor([&] { return f->AnalysisDone; }));
        EXPECT_FALSE(f->Timer1->Enabled());
        EXPECT_TRUE(f->MediaPlayer1.IsOpen());
        EXPECT_EQ(f->MediaPlayer1.FileName(), path);
        EXPECT_EQ(f->TrackBarPos->Position(), 300);
    }
}

// Focus starts on Open File; Tab walks the controls in the order of their tab numbers.
TEST(MainWindow, FocusAndTabOrder) {
    TempDir dir;
    WriteIndexedWav(dir / "a.wav", 8000, 80000);
    FormUnderTest f((dir / "a.wav").string());  // every control enabled
    f->activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() != nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), f->ButtonDateiOeffnen);

    const QWidget* expected[] = {f->ButtonStartAnalyse,  f->ButtonDateiOeffnen, f->EditDatei,
                                 f->EditSamples,         f->TrackBarPos,        f->ButtonStopPlayback,
                                 f->EditNormalizeFactor, f->ButtonHelp};
    f->ButtonStartAnalyse->setFocus();
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(QApplication::focusWidget(), expected[i]) << "tab step " << i;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(QApplication::focusWidget(), f->ButtonStartAnalyse) << "the chain closes";
}

// About toggles the panel; clicks on the panel and its plain labels hide it, "or visit" does
// nothing, and the links hand their hint to the desktop and leave the panel open.
TEST(MainWindow, AboutPanelAndLinks) {
    FormUnderTest f;
    FormUnderTest::Click(f->ButtonHelp);
    EXPECT_TRUE(f->PanelHelp->isVisible());
    FormUnderTest::Click(f->ButtonHelp);
    EXPECT_FALSE(f->PanelHelp->isVisible());

    EXPECT_FALSE(f->LabelWwwLink->text().contains(QStringLiteral("://")));
    EXPECT_TRUE(QStringLiteral(MONODAR_WEB_URL).contains(f->LabelWwwLink->text()));
    EXPECT_FALSE(f->LabelWwwLink->text().isEmpty());
    EXPECT_EQ(f->LabelWwwLink->toolTip(), QStringLiteral(MONODAR_WEB_URL));

    struct Row {
        QWidget* Target;
        QPoint At;  // inside the target
        bool PanelStaysOpen;
        std::optional<QUrl> Opens;
    };
    const Row rows[] = {
        {f->Label9, f->Label9->rect().center(), true, {}},
        {f->LabelHtmlDoc, f->LabelHtmlDoc->rect().center(), true,
         QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/Monodar.html"))},
        {f->LabelWwwLink, f->LabelWwwLink->rect().center(), true, QUrl(QStringLiteral(MONODAR_WEB_URL))},
        {f->Label4, f->Label4->rect().center(), false, {}},
        {f->Label5, f->Label5->rect().center(), false, {}},
        {f->Label6, f->Label6->rect().center(), false, {}},
        {f->PanelHelp, QPoint(5, 120), false, {}},  // the panel itself, below its labels
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Target->objectName().toStdString());
        f.OpenedUrls.clear();
        FormUnderTest::Click(f->ButtonHelp);
        ASSERT_TRUE(f->PanelHelp->isVisible());
        ASSERT_EQ(f->PanelHelp->childAt(row.At + row.Target->pos()) == row.Target,
                  row.Target != f->PanelHelp);
        QTest::mouseClick(row.Target, Qt::LeftButton, {}, row.At);
        EXPECT_EQ(f->PanelHelp->isVisible(), row.PanelStaysOpen);
        if (row.Opens) {
            ASSERT_EQ(f.OpenedUrls.size(), 1u);
            EXPECT_EQ(f.OpenedUrls[0], *row.Opens);
        } else {
            EXPECT_TRUE(f.OpenedUrls.empty());
        }
        if (f->PanelHelp->isVisible()) FormUnderTest::Click(f->ButtonHelp);
    }
}

// Key preview: Esc reaches the window's key handler whatever control has the focus, also with
// the About panel open; other keys go on to the focused control.
TEST(MainWindow, EscEndsTheProgramOtherKeysReachTheControl) {
    FormUnderTest f;
    f->activateWindow();
    f->EditSamples->setFocus();
    f->EditSamples->setCursorPosition(2);
    QTest::keyClicks(f->EditSamples, QStringLiteral("7"));
    EXPECT_EQ(f->EditSamples->text(), QStringLiteral("507"));
    EXPECT_TRUE(f.ExitRequests.empty());

    QWidget* focusTargets[] = {f->EditSamples, f->ButtonHelp, f->ButtonDateiOeffnen};
    for (QWidget* target : focusTargets) {
        SCOPED_TRACE(target->objectName().toStdString());
        f.ExitRequests.clear();
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        EXPECT_EQ(f.ExitRequests, std::vector<int>{1});
    }
    FormUnderTest::Click(f->ButtonHelp);
    f.ExitRequests.clear();
    QTest::keyClick(f->ButtonHelp, Qt::Key_Escape);
    EXPECT_EQ(f.ExitRequests, std::vector<int>{1});
    EXPECT_EQ(f->EditSamples->text(), QStringLiteral("507")) << "Esc never reached the field";
}

// The event loop's exit code: 1 after Esc, 0 after closing the window. Afterwards the window
// goes, and with it the player's hold on the analysed file.
TEST(MainWindow, ExitCodesAndShutdown) {
    TempDir dir;
    const auto wav = dir / "exit.wav";
    WriteIndexedWav(wav, 8000, 80000);
    struct Row {
        const char* Name;
        std::function<void(TForm1&)> End;
        int ExitCode;
    };
    const Row rows[] = {
        {"Esc", [](TForm1& form) { QTest::keyClick(form.EditSamples, Qt::Key_Escape); }, 1},
        {"close", [](TForm1& form) { form.close(); }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        auto form = std::make_unique<TForm1>(wav.string());  // the real exit request
        form->show();
        ASSERT_TRUE(WaitFor([&] { return form->AnalysisDone; }));
        EXPECT_GT(OpenDescriptorsOn(wav), 0) << "the player holds the file";

        QTimer::singleShot(0, form.get(), [&] { row.End(*form); });
        QTimer guard;  // ends a loop that would never end, with a code no row expects
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(30000);
        EXPECT_EQ(QCoreApplication::exec(), row.ExitCode);
        guard.stop();

        form.reset();
        EXPECT_EQ(OpenDescriptorsOn(wav), 0) << "the player closed the file";
        EXPECT_EQ(Form1, nullptr);
    }
}

// The window icon and the icon theme's PNGs show the pixel table: 16 x 16, and 32 x 32 with
// every pixel doubled.
TEST(MainWindow, Icon) {
    const QImage table = IconImage();
    ASSERT_EQ(table.size(), QSize(16, 16));
    // Pixels read straight off the table: silver ground, yellow and navy bars.
    EXPECT_EQ(table.pixel(0, 0) & 0xffffff, 0xc0c0c0u);
    EXPECT_EQ(table.pixel(5, 0) & 0xffffff, 0xffff00u);
    EXPECT_EQ(table.pixel(1, 3) & 0xffffff, 0xffff00u);
    EXPECT_EQ(table.pixel(11, 6) & 0xffffff, 0x000080u);
    EXPECT_EQ(table.pixel(9, 13) & 0xffffff, 0x000080u);
    EXPECT_EQ(table.pixel(8, 13) & 0xffffff, 0xc0c0c0u);
    EXPECT_EQ(table.pixel(0, 15) & 0xffffff, 0x000080u);
    EXPECT_EQ(table.pixel(15, 15) & 0xffffff, 0x000080u);
    EXPECT_EQ(table.pixel(15, 14) & 0xffffff, 0xc0c0c0u);

    FormUnderTest f;
    const QImage windowIcon = f->windowIcon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(windowIcon, table.convertToFormat(QImage::Format_RGB32));

    const QImage png16(QStringLiteral(MONODAR_ICON_DIR "/16x16/apps/monodar.png"));
    const QImage png32(QStringLiteral(MONODAR_ICON_DIR "/32x32/apps/monodar.png"));
    ASSERT_EQ(png16.size(), QSize(16, 16));
    ASSERT_EQ(png32.size(), QSize(32, 32));
    EXPECT_FALSE(png16.hasAlphaChannel());
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(png32.pixel(x, y) & 0xffffff, table.pixel(x / 2, y / 2) & 0xffffff) << x << "," << y;
            if (x < 16 && y < 16) {
                ASSERT_EQ(png16.pixel(x, y) & 0xffffff, table.pixel(x, y) & 0xffffff) << x << "," << y;
            }
        }
}

// In the build tree the documentation page lies beside the program the link opens it from.
TEST(MainWindow, DocumentationPageBesideTheProgram) {
    const QString page = QStringLiteral(MONODAR_BIN_DIR "/Monodar.html");
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
    const QString html = QString::fromUtf8(file.readAll());
    for (const char* topic : {"Threshold", "2000", "monodar-cli", "Normalisation Factor", "16-bit"})
        EXPECT_TRUE(html.contains(QLatin1String(topic))) << topic;
}

// Installed, the page lies in <datadir>/doc/monodar, found from the program's folder; a page
// beside the program (the build tree) comes first; with neither, the link names the installed place.
TEST(MainWindow, DocumentationPageInstalledOrBesideTheProgram) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString programDir = root.path() + QStringLiteral("/usr/bin/");
    const QString installed =
        QDir::cleanPath(programDir + QStringLiteral(MONODAR_DOC_RELDIR "/Monodar.html"));
    const QString beside = programDir + QStringLiteral("Monodar.html");
    ASSERT_TRUE(installed.startsWith(root.path() + QStringLiteral("/usr/")));
    ASSERT_TRUE(QDir().mkpath(programDir));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(installed).path()));
    const auto touch = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };

    EXPECT_EQ(DocumentationPagePath(programDir), installed);
    ASSERT_TRUE(touch(installed));
    EXPECT_EQ(DocumentationPagePath(programDir), installed);
    ASSERT_TRUE(touch(beside));
    EXPECT_EQ(DocumentationPagePath(programDir), beside);
}

// --help and --version answer and exit without a window (no display is needed); any other
// argument is a file name, as before.
TEST(MainWindow, HelpAndVersionPrintAndExit) {
    struct Row {
        const char* Argument;
        const char* Starts;
    };
    const Row rows[] = {{"--help", "Usage: monodar [FILE]\n"}, {"--version", "monodar 1.2\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Argument);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("minimal-that-does-not-exist"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MONODAR_BIN), {QLatin1String(row.Argument)});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardOutput().startsWith(row.Starts));
        EXPECT_TRUE(p.readAllStandardError().isEmpty());
    }
    FormUnderTest f("--helpful.wav");
    EXPECT_EQ(f->EditDatei->text(), QStringLiteral("--helpful.wav"));
    EXPECT_TRUE(f->ButtonStartAnalyse->isEnabled());
}
