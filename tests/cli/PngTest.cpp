// monodar-cli --png: the pixels of the written graph against a picture built here from the
// layout rules (frame, background, strip, threshold, grid, bars, strip columns), exact everywhere
// outside the time labels' text cells; the option's usage rules; and that a run without --png
// never loads Qt.
#include "CliRunner.h"
#include "common/WavWriter.h"
#include "platform/Canvas.h"

#include <gtest/gtest.h>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QRect>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

// The fonts for the label cells need a QGuiApplication; one for the whole test program.
void EnsureGuiApplication() {
    static std::unique_ptr<QGuiApplication> app;
    if (QCoreApplication::instance()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "cli_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QGuiApplication>(argc, argv);
}

// The same three pieces as the JSON test (PointY 218 for points 1..200, 254 for 201..400, 103
// for 401..559), at 1000 Hz: 56,000 frames are 56,000 ms, so TickSeconds is 56 div 15 = 3 and
// TickStep 3 / 56 × 560 = 30 pixels: grid lines at x = 45, 75, ..., 555, labels at every second
// one reading 0:00:06 ... 0:00:54.
std::pair<int16_t, int16_t> ThreePieces(uint64_t frame) {
    if (frame < 20045) return {100, -100};
    if (frame < 40045) return {1000, 1000};
    return {500, 2000};
}
int PointY(int i) {
    return i <= 200 ? 218 : i <= 400 ? 254 : 103;
}
Color StripColour(int i) {
    if (i >= 401) return Colors::Red;                 // right louder (and stereo)
    if (i <= 203 || i >= 398) return Colors::Yellow;  // stereo within three points
    return Colors::Blue;
}

class Picture {
public:
    Picture() : image_(592, 306, QImage::Format_RGB32) { image_.fill(Colors::ButtonFace.ToRgb()); }
    void Set(int x, int y, Color c) { image_.setPixel(x, y, c.ToRgb()); }
    void Rect(int x0, int y0, int x1, int y1, Color c) {  // inclusive
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) Set(x, y, c);
    }
    const QImage& Image() const { return image_; }

private:
    QImage image_;
};

QImage ExpectedGraph(std::vector<QRect>& labelCells) {
    Picture p;
    p.Rect(15, 102, 575, 102, Colors::Black);  // frame
    p.Rect(15, 255, 575, 255, Colors::Black);
    p.Rect(15, 102, 15, 255, Colors::Black);
    p.Rect(575, 102, 575, 255, Colors::Black);
    p.Rect(16, 103, 574, 254, Colors::Silver);                                 // graph background
    p.Rect(18, 260, 572, 273, Colors::Black);                                  // strip background
    p.Rect(16, 220, 573, 220, Colors::Gray);                                   // threshold
    for (int x = 45; x <= 555; x += 30) p.Rect(x, 103, x, 253, Colors::Gray);  // grid
    for (int i = 1; i <= 559; ++i)  // bars: from 254 up to, not including, PointY
        if (PointY(i) < 254)
            p.Rect(15 + i, PointY(i) + 1, 15 + i, 254, PointY(i) < 220 ? Colors::Yellow : Colors::Blue);
    for (int i = 4; i <= 556; ++i) p.Rect(15 + i, 261, 15 + i, 272, StripColour(i));

    EnsureGuiApplication();
    QFont font = WindowFont();
    font.setStyleStrategy(QFont::NoAntialias);
    QImage device(1, 1, QImage::Format_RGB32);
    const QFontMetrics metrics(font, &device);
    for (int k = 2; 15 + 30 * k <= 555; k += 2) {
        const QString text = QStringLiteral("0:00:%1").arg(3 * k, 2, 10, QLatin1Char('0'));
        labelCells.emplace_back(15 + 30 * k - 20, 105, metrics.horizontalAdvance(text), metrics.height());
    }
    return p.Image();
}

TEST(CliPng, GraphPixelsAreExactOutsideTheLabels) {
    TempDir dir;
    const fs::path wav = dir / "three pieces.wav", png = dir / "graph.png";
    WriteWav(wav, {.SampleRate = 1000}, 56000, ThreePieces);

    // The C locale gives ':' as the time separator, as the expected labels assume.
    const CliRun run = RunCli({"--png", png.string(), wav.string()}, false, {"LC_ALL=C"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Out.substr(0, wav.string().size() + 14), wav.string() + ": mixed, side ");

    QImage actual(QString::fromStdString(png.string()));
    ASSERT_FALSE(actual.isNull());
    ASSERT_EQ(actual.size(), QSize(592, 306));
    actual = actual.convertToFormat(QImage::Format_RGB32);

    std::vector<QRect> cells;
    const QImage expected = ExpectedGraph(cells);
    ASSERT_EQ(cells.size(), 9u);
    int wrong = 0;
    std::vector<int> inkPerCell(cells.size(), 0);
    for (int y = 0; y < 306; ++y) {
        for (int x = 0; x < 592; ++x) {
            const QRgb got = actual.pixel(x, y) & 0xffffff;
            size_t cell = 0;
            while (cell < cells.size() && !cells[cell].contains(x, y)) ++cell;
            if (cell < cells.size()) {
                // Text in black on the silver brush, nothing else.
                const bool ink = got == (Colors::Black.ToRgb() & 0xffffff);
                inkPerCell[cell] += ink;
                if (!ink && got != (Colors::Silver.ToRgb() & 0xffffff) && ++wrong <= 10)
                    ADD_FAILURE() << "label cell pixel (" << x << ", " << y << ") is " << std::hex << got;
            } else if (got != (expected.pixel(x, y) & 0xffffff) && ++wrong <= 10) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", expected "
                              << (expected.pixel(x, y) & 0xffffff);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    for (size_t c = 0; c < cells.size(); ++c) EXPECT_GT(inkPerCell[c], 10) << "label " << c << " has no text";
}

// A Unix socket bound at `path`, left in place when the descriptor goes.
void MakeSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(CliPng, UsageAndResults) {
    TempDir dir;
    const fs::path a = dir / "a.wav", b = dir / "b.wav", mono = dir / "mono.wav", big = dir / "big.wav";
    WriteWav(a, {}, 30000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f % 500), -int16_t(f % 300)); });
    WriteWav(b, {}, 30000, [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f % 700), 0); });
    WriteWav(mono, {.Channels = 1}, 30000,
             [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f), 1); });
    WriteSparse(big, 2'100'000'002, WavHeader({}, 2'000'000'000));
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    fs::copy_file(a, folder / "one.wav");
    const auto aBytes = ReadAll(a);

    // Targets that are there and are no regular file: the export would rename a new file over them.
    const fs::path fifo = dir / "fifo.png", socketPath = dir / "socket.png",
                   folderTarget = dir / "folder.png";
    const fs::path linkToFifo = dir / "link-to-fifo.png", linkToFile = dir / "link-to-file.png";
    const fs::path linkedFile = dir / "linked.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MakeSocket(socketPath);
    fs::create_directory(folderTarget);
    fs::create_symlink(fifo, linkToFifo);
    WriteBytes(linkedFile, {1, 2, 3});
    fs::create_symlink(linkedFile, linkToFile);

    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        int Exit;
        bool Written;
        std::string ErrHas;
        fs::path Target = {};  // where the PNG goes; empty: out.png
    };
    const std::string out = (dir / "out.png").string();
    const std::vector<Case> cases = {
        {"one file", {"--png", out, a.string()}, 0, true, ""},
        {"with JSON", {"--json", "--png", out, b.string()}, 0, true, ""},
        {"a folder holding one file", {"--png", out, folder.string()}, 0, true, ""},
        {"two files",
         {"--png", out, a.string(), b.string()},
         2,
         false,
         "--png: needs exactly one input file, got 2"},
        {"a folder holding two files", {"--png", out, dir.Path().string()}, 2, false, "--png"},
        {"the input itself", {"--png", a.string(), a.string()}, 2, false, "is the input file"},
        {"empty name", {"--png", "", a.string()}, 2, false, "--png: the file name is empty"},
        {"mono", {"--png", out, mono.string()}, 1, false, "no PNG written: " + mono.string() + ": mono"},
        {"too big", {"--png", out, big.string()}, 1, false, "no PNG written: " + big.string() + ": too big"},
        {"failed analysis", {"-n", "0", "--png", out, a.string()}, 1, false, "no PNG written"},
        {"missing folder",
         {"--png", (dir / "no" / "out.png").string(), a.string()},
         1,
         false,
         "cannot write"},
        {"onto a FIFO", {"--png", fifo.string(), a.string()}, 2, false, "is not a regular file", fifo},
        {"onto a socket",
         {"--png", socketPath.string(), a.string()},
         2,
         false,
         "is not a regular file",
         socketPath},
        {"onto a folder",
         {"--png", folderTarget.string(), a.string()},
         2,
         false,
         "is not a regular file",
         folderTarget},
        {"onto a link to a FIFO",
         {"--png", linkToFifo.string(), a.string()},
         2,
         false,
         "is not a regular file",
         linkToFifo},
        // The link stays; the file it names is replaced.
        {"onto a link to a file", {"--png", linkToFile.string(), a.string()}, 0, true, "", linkedFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(out);
        const fs::path target = c.Target.empty() ? fs::path(out) : c.Target;
        const fs::file_type typeBefore = fs::symlink_status(target).type();
        const CliRun run = RunCli(c.Args);
        EXPECT_EQ(run.Exit, c.Exit) << run.Err;
        if (c.Written) {
            EXPECT_EQ(QImage(QString::fromStdString(target.string())).size(), QSize(592, 306));
        } else {
            EXPECT_EQ(fs::symlink_status(target).type(), typeBefore);  // nothing put in its place
        }
        if (c.ErrHas.empty()) {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
        }
    }
    EXPECT_EQ(ReadAll(a), aBytes);
    EXPECT_TRUE(fs::is_symlink(linkToFile));
    EXPECT_TRUE(fs::is_symlink(linkToFifo));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// The dynamic loader lists every library it maps when LD_DEBUG=files is set. A 16-bit PCM WAV maps
// no audio library at all (its length comes from its header), and no Qt; FFmpeg comes in only for
// a file that needs decoding, Qt only for the PNG.
TEST(CliPng, QtIsLoadedOnlyForThePng) {
    TempDir dir;
    const fs::path wav = dir / "a.wav";
    WriteWav(wav, {}, 30000, [](uint64_t f) { return std::pair<int16_t, int16_t>(int16_t(f % 500), 7); });

    const CliRun plain = RunCli({"--json", wav.string()}, false, {"LD_DEBUG=files"});
    EXPECT_EQ(plain.Exit, 0);
    EXPECT_NE(plain.Err.find("libc.so"), std::string::npos) << "LD_DEBUG shows nothing here";
    EXPECT_EQ(plain.Err.find("libQt6"), std::string::npos);
    EXPECT_EQ(plain.Err.find("libsndfile"), std::string::npos);
    EXPECT_EQ(plain.Err.find("libavcodec"), std::string::npos);
    EXPECT_EQ(plain.Err.find("monodar_decode"), std::string::npos);

    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        const fs::path flac = dir / "a.flac";
        ASSERT_EQ(
            std::system(
                ("ffmpeg -nostdin -loglevel error -y -i " + wav.string() + " " + flac.string()).c_str()),
            0);
        const CliRun decoded = RunCli({"--json", flac.string()}, false, {"LD_DEBUG=files"});
        EXPECT_EQ(decoded.Exit, 0);
        EXPECT_NE(decoded.Err.find("monodar_decode.so"), std::string::npos);
        EXPECT_NE(decoded.Err.find("libavcodec"), std::string::npos);
        EXPECT_EQ(decoded.Err.find("libQt6"), std::string::npos);
    }

    const CliRun png = RunCli({"--png", (dir / "a.png").string(), wav.string()}, false, {"LD_DEBUG=files"});
    EXPECT_EQ(png.Exit, 0);
    EXPECT_NE(png.Err.find("libQt6Gui"), std::string::npos);
    EXPECT_EQ(png.Err.find("libQt6Widgets"), std::string::npos);
}

}  // namespace
