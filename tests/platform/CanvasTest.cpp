// Pixel tests of the drawing surface: lines without their end pixel, rectangles without their
// right and bottom edge, clipping at the image border, and text on an opaque cell.
#include "platform/Canvas.h"

#include <gtest/gtest.h>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace monodar;

namespace {

using Pixel = std::pair<int, int>;    // (x, y)
constexpr Color Background{1, 2, 3};  // a colour nothing draws, to see what changed

QImage MakeImage(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Background.ToRgb());
    return image;
}

std::set<Pixel> PixelsOf(const QImage& image, Color c) {
    std::set<Pixel> out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == c.ToRgb()) out.insert({x, y});
    return out;
}

struct LineCase {
    const char* Name;
    Pixel From, To;
    std::vector<Pixel> Expected;
};

const LineCase LineCases[] = {
    {"right", {2, 5}, {7, 5}, {{2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}}},
    {"left", {7, 5}, {2, 5}, {{7, 5}, {6, 5}, {5, 5}, {4, 5}, {3, 5}}},
    {"down", {4, 1}, {4, 5}, {{4, 1}, {4, 2}, {4, 3}, {4, 4}}},
    {"up", {4, 5}, {4, 1}, {{4, 5}, {4, 4}, {4, 3}, {4, 2}}},
    {"one pixel long", {3, 3}, {4, 3}, {{3, 3}}},
    {"zero length", {3, 3}, {3, 3}, {}},
    {"diagonal down right", {1, 1}, {5, 5}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
    {"diagonal up left", {5, 5}, {1, 1}, {{5, 5}, {4, 4}, {3, 3}, {2, 2}}},
    {"diagonal up right", {1, 6}, {4, 3}, {{1, 6}, {2, 5}, {3, 4}}},
    // Shallow: exact y = x / 2; halves go to the smaller y in both directions.
    {"shallow", {0, 0}, {4, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
    {"shallow reversed", {4, 2}, {0, 0}, {{4, 2}, {3, 1}, {2, 1}, {1, 0}}},
    // Steep: exact x = 1 + y / 3 -> 1, 1.33, 1.67, 2, 2.33, 2.67 rounded.
    {"steep", {1, 0}, {3, 6}, {{1, 0}, {1, 1}, {2, 2}, {2, 3}, {2, 4}, {3, 5}}},
};

class LineTest : public testing::TestWithParam<LineCase> {};

TEST_P(LineTest, DrawsExactlyTheBresenhamPixelsWithoutTheEnd) {
    const LineCase& c = GetParam();
    QImage image = MakeImage(10, 10);
    Canvas canvas(image);
    canvas.SetPenColor(Colors::Red);
    canvas.MoveTo(c.From.first, c.From.second);
    canvas.LineTo(c.To.first, c.To.second);
    EXPECT_EQ(PixelsOf(image, Colors::Red), std::set<Pixel>(c.Expected.begin(), c.Expected.end()));
    EXPECT_EQ(PixelsOf(image, Background).size(), 100u - c.Expected.size()) << "only pen pixels change";
}

INSTANTIATE_TEST_SUITE_P(Cases, LineTest, testing::ValuesIn(LineCases), [](const auto& row) {
    std::string name = row.param.Name;
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

// The graph frame is drawn as four LineTo calls from one MoveTo: the end point of each line
// becomes the start of the next, so the closed outline has every pixel, corners included.
TEST(CanvasTest, PolylineCarriesTheCurrentPointAndClosesTheOutline) {
    QImage image = MakeImage(10, 8);
    Canvas canvas(image);
    canvas.MoveTo(1, 1);
    canvas.LineTo(7, 1);
    canvas.LineTo(7, 5);
    canvas.LineTo(1, 5);
    canvas.LineTo(1, 1);
    std::set<Pixel> outline;
    for (int x = 1; x <= 7; ++x) outline.insert({x, 1}), outline.insert({x, 5});
    for (int y = 1; y <= 5; ++y) outline.insert({1, y}), outline.insert({7, y});
    EXPECT_EQ(PixelsOf(image, Colors::Black), outline);
}

TEST(CanvasTest, LinesAreClippedToTheImage) {
    QImage image = MakeImage(6, 6);
    Canvas canvas(image);
    canvas.SetPenColor(Colors::Blue);
    canvas.MoveTo(-4, 2);
    canvas.LineTo(20, 2);  // crosses the whole image
    canvas.MoveTo(3, -10);
    canvas.LineTo(3, -1);  // entirely above
    canvas.MoveTo(-3, -3);
    canvas.LineTo(2, 2);  // enters at the top-left corner
    std::set<Pixel> expected{{0, 0}, {1, 1}};
    for (int x = 0; x < 6; ++x) expected.insert({x, 2});
    EXPECT_EQ(PixelsOf(image, Colors::Blue), expected);
}

struct RectCase {
    const char* Name;
    int L, T, R, B;
    int ExpectL, ExpectT, ExpectR, ExpectB;  // filled x = ExpectL..ExpectR-1, y = ExpectT..ExpectB-1
};

TEST(CanvasTest, FillRectLeavesRightAndBottomEdgeAndClips) {
    const RectCase cases[] = {
        {"inside", 2, 3, 6, 5, 2, 3, 6, 5},
        {"one pixel", 4, 4, 5, 5, 4, 4, 5, 5},
        {"empty width", 4, 2, 4, 6, 0, 0, 0, 0},
        {"reversed", 6, 5, 2, 3, 0, 0, 0, 0},
        {"over top-left", -5, -2, 3, 2, 0, 0, 3, 2},
        {"over bottom-right", 7, 6, 30, 30, 7, 6, 10, 8},
        {"whole and more", -1, -1, 11, 9, 0, 0, 10, 8},
        {"outside", 12, 0, 15, 8, 0, 0, 0, 0},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QImage image = MakeImage(10, 8);
        Canvas canvas(image);
        canvas.SetBrushColor(Colors::Silver);
        canvas.FillRect(c.L, c.T, c.R, c.B);
        std::set<Pixel> expected;
        for (int y = c.ExpectT; y < c.ExpectB; ++y)
            for (int x = c.ExpectL; x < c.ExpectR; ++x) expected.insert({x, y});
        EXPECT_EQ(PixelsOf(image, Colors::Silver), expected);
        EXPECT_EQ(PixelsOf(image, Background).size(), 80u - expected.size());
    }
}

TEST(CanvasTest, RejectsImagesThatAreNot32BitRgb) {
    QImage indexed(4, 4, QImage::Format_Indexed8);
    EXPECT_THROW(Canvas{indexed}, std::invalid_argument);
    QImage argb(4, 4, QImage::Format_ARGB32);
    EXPECT_NO_THROW(Canvas{argb});
}

TEST(CanvasTest, FontsAreTheInstalledSansFace) {
    const QFontInfo window(WindowFont());
    EXPECT_EQ(window.family(), "Liberation Sans");
    EXPECT_EQ(window.pixelSize(), 11);
    EXPECT_FALSE(window.bold());
    const QFontInfo bold(BoldLabelFont());
    EXPECT_EQ(bold.family(), "Liberation Sans");
    EXPECT_EQ(bold.pixelSize(), 13);
    EXPECT_TRUE(bold.bold());
}

// A time label as the graph draws it: the cell (advance width x line height) is filled with the
// brush, the glyphs are in the font colour inside it, and nothing outside the cell changes.
TEST(CanvasTest, TextOutDrawsOnAnOpaqueCellAtItsTopLeft) {
    struct TextCase {
        QFont Font;
        QString Text;
    };
    const TextCase cases[] = {{WindowFont(), "0:01:20"}, {BoldLabelFont(), "0:05:00"}, {WindowFont(), "Wj|"}};
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.Text.toStdString());
        QImage image = MakeImage(120, 40);
        Canvas canvas(image);
        canvas.SetFont(c.Font);
        canvas.SetBrushColor(Colors::Silver);
        canvas.SetFontColor(Colors::Blue);
        const int x0 = 10, y0 = 7;
        canvas.TextOut(x0, y0, c.Text);

        const QFontMetrics metrics(c.Font, &image);
        const int w = metrics.horizontalAdvance(c.Text), h = metrics.height();
        ASSERT_GT(w, 10);
        ASSERT_GE(h, c.Font.pixelSize());
        int glyphPixels = 0, glyphTop = h, glyphBottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                const bool inCell = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                if (!inCell) {
                    ASSERT_EQ(p, Background.ToRgb()) << "outside the cell at " << x << "," << y;
                } else if (p == Colors::Blue.ToRgb()) {
                    ++glyphPixels;
                    glyphTop = std::min(glyphTop, y - y0);
                    glyphBottom = std::max(glyphBottom, y - y0);
                } else {
                    ASSERT_EQ(p, Colors::Silver.ToRgb())
                        << "neither brush nor font colour at " << x << "," << y;
                }
            }
        }
        EXPECT_GT(glyphPixels, 20);
        // The cell's corners are brush, so the brush covers the whole advance box.
        EXPECT_EQ(image.pixel(x0, y0), Colors::Silver.ToRgb());
        EXPECT_EQ(image.pixel(x0 + w - 1, y0 + h - 1), Colors::Silver.ToRgb());
        // The glyphs hang from the top: digits start within the top rows of the cell (the ascent
        // holds only a little room above the digit height) and end at the baseline or below.
        EXPECT_LE(glyphTop, h / 3);
        EXPECT_GE(glyphBottom, metrics.ascent() - 1);
    }
}

TEST(CanvasTest, EmptyTextChangesNoPixel) {
    QImage image = MakeImage(20, 20);
    Canvas canvas(image);
    canvas.SetFont(WindowFont());
    canvas.TextOut(2, 2, QString());
    EXPECT_EQ(PixelsOf(image, Background).size(), 400u);
}

}  // namespace

// Text needs the font database, which only exists with a QGuiApplication; the tests draw on
// images, so the offscreen platform is enough.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
