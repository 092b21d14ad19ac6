// The program as a user starts it, on a real X server: `monodar FILE` under xvfb-run analyses the
// file by itself, shows the graph the painter defines, plays the recording from its middle into
// SDL's disk driver, and ends with exit code 1 on Esc.
//
// The outer test starts this test program again under xvfb-run; the inner test, registered only
// there, drives the real monodar binary with xdotool and reads the window back with xwd.

#include "AppTestSupport.h"
#include "analysis/ChannelAnalysis.h"
#include "graph/GraphPainter.h"
#include "platform/RecordingLength.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QtEndian>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

using namespace monodar;
using namespace monodar::test;

namespace {

// Runs a tool to its end and returns its standard output; nothing when it failed.
std::optional<QByteArray> RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

// An X window dump (xwd's format) of a TrueColor visual, as an RGB32 image; null when the dump
// is of a kind this reader does not know.
QImage ReadXwd(const QByteArray& dump) {
    if (dump.size() < 100) return {};
    const auto field = [&](int i) { return qFromBigEndian<quint32>(dump.constData() + 4 * i); };
    const quint32 headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
    const quint32 bitsPerPixel = field(11), bytesPerLine = field(12), visualClass = field(13);
    const quint32 redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
    if (field(1) != 7 || bitsPerPixel != 32 || (visualClass != 4 && visualClass != 5)) return {};
    const qsizetype start = qsizetype(headerSize) + qsizetype(colours) * 12;
    if (dump.size() < start + qsizetype(bytesPerLine) * height) return {};
    const auto channel = [](quint32 pixel, quint32 mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return int((pixel >> shift) & mask);
    };
    QImage image(int(width), int(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const char* row = dump.constData() + start + qsizetype(y) * bytesPerLine;
        for (quint32 x = 0; x < width; ++x) {
            const quint32 pixel = byteOrder == 0 ? qFromLittleEndian<quint32>(row + 4 * x)
                                                 : qFromBigEndian<quint32>(row + 4 * x);
            image.setPixel(
                int(x), int(y),
                qRgb(channel(pixel, redMask), channel(pixel, greenMask), channel(pixel, blueMask)));
        }
    }
    return image;
}

void EndToEnd() {
    for (const char* tool : {"xdotool", "xwd"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            << tool << " is missing (scripts/deps.sh test installs it)";

    constexpr uint32_t rate = 8000;
    constexpr uint64_t frames = 40 * rate;
    TempDir dir;
    const auto wav = dir / "end to end Ä.wav";
    WriteIndexedWav(wav, rate, frames);
    const auto audio = dir / "audio.raw";

    // What the window must show: the painter's drawing of the analysis of this file.
    AnalysisRecord record;
    AnalyseFile(wav.string(), 50, record);
    record.AnalysisDone = true;
    const int64_t lengthMs = RecordingLengthMs(wav.string()).value_or(-1);
    ASSERT_EQ(lengthMs, 40'000);
    const QImage expected = ReferenceDrawing(record, lengthMs);

    QProcess monodar;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("disk"));
    env.insert(QStringLiteral("SDL_DISKAUDIOFILE"), QString::fromStdString(audio.string()));
    monodar.setProcessEnvironment(env);
    monodar.setProcessChannelMode(QProcess::ForwardedChannels);
    monodar.start(QStringLiteral(MONODAR_BIN), {QString::fromStdString(wav.string())});
    ASSERT_TRUE(monodar.waitForStarted());

    QString window;
    ASSERT_TRUE(WaitFor([&] {
        window =
            QString::fromLatin1(RunTool(QStringLiteral("xdotool"), {"search", "--name", "^Monodar V1\\.2"})
                                    .value_or(QByteArray()))
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                .value(0);
        return !window.isEmpty();
    })) << "no window";

    // The graph as the X server shows it, once the deferred start has run.
    QImage shown;
    int differences = -1;
    QString where;
    const bool graphShown = WaitFor([&] {
        shown = ReadXwd(RunTool(QStringLiteral("xwd"), {"-silent", "-id", window}).value_or(QByteArray()));
        if (shown.size() != WindowSize) return false;
        where.clear();
        differences = CountDifferences(shown, expected, GraphArea, &where);
        return differences == 0;
    });
    if (const char* shots = std::getenv("MONODAR_SCREENSHOT_DIR"))
        shown.save(QString::fromLocal8Bit(shots) + QStringLiteral("/monodar-analysed.png"));
    EXPECT_TRUE(graphShown) << "size " << shown.width() << "x" << shown.height() << ", " << differences
                            << " pixels differ: " << where.toStdString();

    // The audio output: silence until playback starts, then the recording from its middle
    // (L / 600 x 300 = 20,000 ms), sample for sample.
    const auto readAudio = [&] {
        std::vector<std::pair<int16_t, int16_t>> sound;
        const QByteArray raw = [&] {
            QFile f(QString::fromStdString(audio.string()));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        for (qsizetype i = 0; i + 4 <= raw.size(); i += 4) {
            const int16_t l = qFromLittleEndian<qint16>(raw.constData() + i);
            const int16_t r = qFromLittleEndian<qint16>(raw.constData() + i + 2);
            if (l != 0 || r != 0) sound.emplace_back(l, r);
        }
        return sound;
    };
    constexpr size_t heard = 16000;  // 2 s
    ASSERT_TRUE(WaitFor([&] { return readAudio().size() >= heard; })) << "no sound reached the output";
    const auto sound = readAudio();
    const uint64_t middle = uint64_t(std::nearbyint(lengthMs / 600.0L * 300)) * rate / 1000;
    for (size_t i = 0; i < heard; ++i)
        ASSERT_EQ(sound[i], IndexFrame(middle + i)) << "output frame " << i << " of the sound";

    ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"windowfocus", "--sync", window}));
    ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"key", "Escape"}));
    ASSERT_TRUE(monodar.waitForFinished(30000)) << "Esc did not end the program";
    EXPECT_EQ(monodar.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(monodar.exitCode(), 1);
}

// The first visible window whose title matches `titlePattern`; empty when there is none.
QString FindWindow(const char* titlePattern) {
    return QString::fromLatin1(RunTool(QStringLiteral("xdotool"),
                                       {"search", "--onlyvisible", "--name", QLatin1String(titlePattern)})
                                   .value_or(QByteArray()))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
        .value(0);
}

// Starts the real program on `file` on this X server; its sound goes to SDL's disk driver and
// `audio` when that is given, else to the dummy driver.
void StartProgram(QProcess& monodar, const std::filesystem::path& file, const std::filesystem::path& audio) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"),
               audio.empty() ? QStringLiteral("dummy") : QStringLiteral("disk"));
    if (!audio.empty())
        env.insert(QStringLiteral("SDL_DISKAUDIOFILE"), QString::fromStdString(audio.string()));
    monodar.setProcessEnvironment(env);
    monodar.setProcessChannelMode(QProcess::ForwardedChannels);
    monodar.start(QStringLiteral(MONODAR_BIN), {QString::fromStdString(file.string())});
}

// Lime columns in the status strip of the window as the X server shows it: the progress ticks.
int LimeColumns(const QImage& shown) {
    constexpr int StripY = 255 + 11;  // GraphBottom + 11, inside the strip's rows
    int count = 0;
    for (int x = 16; x <= 574; ++x) count += shown.pixel(x, StripY) == qRgb(0, 255, 0) ? 1 : 0;
    return count;
}

// A run that fails during or right after the peak scan leaves all its ticks on the screen, while
// the error box is up and after it closes: a silent recording (553 ticks, then the division by
// zero), a 560-word file (ticks of points 4..461, then reading past the end) and the count "abc"
// typed into the field after a good analysis (553 ticks of empty blocks).
void TicksStayOnScreen() {
    struct Row {
        const char* Name;
        std::function<void(const std::filesystem::path&)> Make;
        bool TypeAbc;
        int Ticks;
    };
    const Row rows[] = {
        {"silent",
         [](const std::filesystem::path& p) {
             WavSpec spec;
             spec.SampleRate = 8000;
             WriteWav(p, spec, 80000, [](uint64_t) { return std::pair<int16_t, int16_t>(0, 0); });
         },
         false, 553},
        {"560words",
         [](const std::filesystem::path& p) {
             // No RIFF header, so the blocks are not frame-aligned: block 461 spans words 461..560.
             WavSpec spec;
             spec.Header = HeaderKind::None;
             WriteWav(p, spec, 280, [](uint64_t f) { return IndexFrame(f); });
         },
         false, 458},
        {"countAbc", [](const std::filesystem::path& p) { WriteIndexedWav(p, 8000, 80000); }, true, 553},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TempDir dir;
        const auto wav = dir / "ticks.wav";
        row.Make(wav);
        QProcess monodar;
        StartProgram(monodar, wav, {});
        ASSERT_TRUE(monodar.waitForStarted());
        QString window;
        ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("^Monodar V1\\.2")).isEmpty(); }))
            << "no window";
        const auto grab = [&] {
            return ReadXwd(RunTool(QStringLiteral("xwd"), {"-silent", "-id", window}).value_or(QByteArray()));
        };
        if (row.TypeAbc) {
            // Wait for the analysis of the good file to show its strip, then type into the count
            // field and start again.
            ASSERT_TRUE(WaitFor([&] {
                const QImage shown = grab();
                return shown.size() == WindowSize && shown.pixel(300, 266) != qRgb(0, 0, 0);
            }));
            ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"windowfocus", "--sync", window}));
            ASSERT_TRUE(RunTool(QStringLiteral("xdotool"),
                                {"mousemove", "--window", window, "552", "26", "click", "1"}));
            ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"key", "ctrl+a"}));
            ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"type", "abc"}));
            ASSERT_TRUE(RunTool(QStringLiteral("xdotool"),
                                {"mousemove", "--window", window, "128", "28", "click", "1"}));
        }
        QString box;
        ASSERT_TRUE(WaitFor([&] { return !(box = FindWindow("^Monodar$")).isEmpty(); })) << "no error box";
        int ticks = -1;
        WaitFor([&] { return (ticks = LimeColumns(grab())) == row.Ticks; }, 3000);
        EXPECT_EQ(ticks, row.Ticks) << "while the error box is up";

        ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"windowfocus", "--sync", box}));
        ASSERT_TRUE(RunTool(QStringLiteral("xdotool"), {"key", "Return"}));
        ASSERT_TRUE(WaitFor([&] { return FindWindow("^Monodar$").isEmpty(); })) << "the error box stays";
        WaitFor([] { return false; }, 300);  // let the window repaint what the box covered
        EXPECT_EQ(LimeColumns(grab()), row.Ticks) << "after the error box closed";

        monodar.kill();
        monodar.waitForFinished(10000);
        // The next row must not find this window while the X server still lists it.
        ASSERT_TRUE(WaitFor([&] { return FindWindow("^Monodar V1\\.2").isEmpty(); })) << "the window stays";
    }
}

// Recordings that take the decoded path open, analyse and play in the real window just as a WAV
// does: the strip appears, the verdict under the slider, no error box, and sound reaches the
// output.
void DecodedFilesOpenAnalyseAndPlay() {
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is missing";
    TempDir dir;
    const auto source = dir / "source.wav";
    WriteIndexedWav(source, 44100, 44100 * 20);
    struct Row {
        const char* File;
        const char* Options;
    };
    const Row rows[] = {
        {"tv.ts", "-c:a mp2 -b:a 192k"}, {"lossless.flac", ""}, {"wide.wav", "-c:a pcm_s24le"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.File);
        const auto file = dir / row.File;
        const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + source.string() + "' " +
                                    row.Options + " '" + file.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto audio = dir / (std::string(row.File) + ".raw");
        QProcess monodar;
        StartProgram(monodar, file, audio);
        ASSERT_TRUE(monodar.waitForStarted());
        QString window;
        ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("^Monodar V1\\.2")).isEmpty(); }))
            << "no window";
        // The strip is drawn once the analysis is through (the middle column is no longer black).
        EXPECT_TRUE(WaitFor([&] {
            const QImage shown =
                ReadXwd(RunTool(QStringLiteral("xwd"), {"-silent", "-id", window}).value_or(QByteArray()));
            return shown.size() == WindowSize && shown.pixel(300, 266) != qRgb(0, 0, 0);
        })) << "no strip";
        EXPECT_TRUE(FindWindow("^Monodar$").isEmpty()) << "an error box";
        // Under the slider, the verdict: the band in a state's colour where the strip's middle
        // column is, and a line of text.
        EXPECT_TRUE(WaitFor([&] {
            const QImage shown =
                ReadXwd(RunTool(QStringLiteral("xwd"), {"-silent", "-id", window}).value_or(QByteArray()));
            if (shown.size() != WindowSize) return false;
            const QRgb pixel = shown.pixel(300, 306 + 8);
            const QRgb band = qRgb(qRed(pixel), qGreen(pixel), qBlue(pixel));
            bool stateColour = false;
            for (const VerdictState state :
                 {VerdictState::Stereo, VerdictState::Mono, VerdictState::Inverted, VerdictState::LeftOnly,
                  VerdictState::RightOnly, VerdictState::Silent, VerdictState::Description})
                stateColour = stateColour || band == VerdictColor(state).ToRgb();
            int ink = 0;  // dark pixels of the verdict line's text
            for (int y = 306 + 38; y < 306 + 57; ++y)
                for (int x = 15; x < 300; ++x) ink += qGray(shown.pixel(x, y)) < 96 ? 1 : 0;
            return stateColour && ink > 20;
        })) << "no verdict band or line";
        const auto heard = [&] {
            QFile f(QString::fromStdString(audio.string()));
            if (!f.open(QIODevice::ReadOnly)) return qsizetype(0);
            const QByteArray raw = f.readAll();
            qsizetype loud = 0;
            for (qsizetype i = 0; i + 2 <= raw.size(); i += 2)
                loud += qFromLittleEndian<qint16>(raw.constData() + i) != 0;
            return loud;
        };
        EXPECT_TRUE(WaitFor([&] { return heard() > 44100; })) << "no sound reached the output";
        monodar.kill();
        monodar.waitForFinished(10000);
        ASSERT_TRUE(WaitFor([&] { return FindWindow("^Monodar V1\\.2").isEmpty(); })) << "the window stays";
    }
}

}  // namespace

namespace monodar::test {

// Called by main when running under xvfb-run.
void RegisterXServerTests() {
    testing::RegisterTest("XServerInner", "AnalysesPlaysFromTheMiddleAndEndsWithEsc", nullptr, nullptr,
                          __FILE__, __LINE__, []() -> testing::Test* {
                              struct Inner : testing::Test {
                                  void TestBody() override { EndToEnd(); }
                              };
                              return new Inner;
                          });
    testing::RegisterTest("XServerInner", "DecodedFilesOpenAnalyseAndPlay", nullptr, nullptr, __FILE__,
                          __LINE__, []() -> testing::Test* {
                              struct Inner : testing::Test {
                                  void TestBody() override { DecodedFilesOpenAnalyseAndPlay(); }
                              };
                              return new Inner;
                          });
    testing::RegisterTest("XServerInner", "ProgressTicksStayOnScreenAfterAFailedScan", nullptr, nullptr,
                          __FILE__, __LINE__, []() -> testing::Test* {
                              struct Inner : testing::Test {
                                  void TestBody() override { TicksStayOnScreen(); }
                              };
                              return new Inner;
                          });
}

}  // namespace monodar::test

// Starts this test program again on a fresh X server and runs the inner test there.
TEST(XServer, ProgramUnderXvfb) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MONODAR_UNDER_XVFB"), QStringLiteral("1"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(xvfbRun, {"-a", "-s", "-screen 0 1024x768x24", QCoreApplication::applicationFilePath(),
                          "--gtest_filter=XServerInner.*"});
    ASSERT_TRUE(inner.waitForStarted());
    ASSERT_TRUE(inner.waitForFinished(300000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 3 tests"))) << output.toStdString();
}
