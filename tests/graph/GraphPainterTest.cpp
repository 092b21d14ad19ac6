// Pixel-exact drawings of the graph area on a 592 x 306 surface. The expected picture is built
// here from the layout of the graph (frame, background, strip, threshold, grid columns, bars,
// strip columns), with the grid positions and label texts written out per case; only the glyphs
// of the time labels come from the Canvas, drawn with the literal expected texts.
#include "graph/GraphPainter.h"

#include <gtest/gtest.h>
#include <QFontMetrics>
#include <QImage>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace monodar {
namespace {

// The surface reaches beyond the frame (x 15..575) and the strip (down to y 273), so a stray pixel
// outside either one also shows up in Diff.
constexpr int Width = 592, Height = 306;
constexpr Color Face = Colors::ButtonFace;

QImage FaceImage() {
    QImage image(Width, Height, QImage::Format_RGB32);
    image.fill(Face.ToRgb());
    return image;
}

// Works on the colour channels only, so the unused top byte of an RGB32 pixel never counts as a
// difference.
Color At(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return Color{uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))};
}

// Makes failure messages readable. A colour outside the table comes back as its three channel
// numbers, which shows a blended or wrong shade at once.
std::string Name(Color c) {
    const std::pair<Color, const char*> names[] = {{Colors::Black, "black"},   {Colors::Silver, "silver"},
                                                   {Colors::Gray, "gray"},     {Colors::Lime, "lime"},
                                                   {Colors::Yellow, "yellow"}, {Colors::Blue, "blue"},
                                                   {Colors::Red, "red"},       {Face, "face"}};
    for (const auto& [colour, name] : names)
        if (colour == c) return name;
    std::ostringstream s;
    s << '(' << int(c.R) << ',' << int(c.G) << ',' << int(c.B) << ')';
    return s.str();
}

// Inclusive ranges, drawn straight into the expected picture.
void Fill(QImage& image, int x0, int x1, int y0, int y1, Color c) {
    // Both ends are drawn, so one column is x0 == x1. A range whose start lies past its end draws
    // nothing.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) image.setPixel(x, y, c.ToRgb());
}

// Empty when equal, else the mismatch count and the first few differing pixels.
std::string Diff(const QImage& actual, const QImage& expected) {
    // The increment sits inside the condition after the comparison, so every mismatch is counted
    // but only the first eight are described, top row first.
    int count = 0;
    std::ostringstream s;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            if (At(actual, x, y) != At(expected, x, y) && ++count <= 8)
                s << " (" << x << ',' << y << ") is " << Name(At(actual, x, y)) << ", expected "
                  << Name(At(expected, x, y)) << ';';
    if (count == 0) return {};
    return std::to_string(count) + " pixels differ:" + s.str();
}

// Old or new analysis rows with every kind of bar and strip column. Tall bars (103) sit under the
// first labels, so the labels must cover them.
AnalysisRecord FilledRecord() {
    AnalysisRecord r;
    // 37 and 152 share no factor, so any 152 points in a row run through every height from 103 to
    // 254 once. Point 1 gets 103 + 37 = 140, point 152 gets 103.
    for (int i = 1; i <= PointCount; ++i) {
        r.PointY[i] = 103 + (i * 37) % 152;  // 103..254
        // The expected picture does not read this flag. It picks the bar colour by comparing
        // PointY with 220.
        r.PointStereo[i] = r.PointY[i] < r.StereoLevelY;
        r.PointStereoNear[i] = i % 3 == 0;
        // Points divisible by 21 carry both flags, which tests that red wins over yellow in the
        // strip.
        r.PointDescription[i] = i % 7 == 0;
    }
    // These points stand at x 70..85, where the label of a grid line at x 90 begins (90 - 20 =
    // 70). Without tall bars there, a label with a transparent cell could go unnoticed. The edge
    // heights below must come after the general loop, because they overwrite its values.
    for (int i = 55; i <= 70; ++i) r.PointY[i] = 103;
    r.PointY[10] = 254;  // zero length
    r.PointY[11] = 103;  // full height
    r.PointY[12] = 219;  // just above the threshold: yellow
    r.PointY[13] = 220;  // on the threshold: blue
    // Points 1-3 and 557-559 have no strip column, whatever their flags say.
    for (int i : {1, 2, 3, 557, 558, 559}) {
        r.PointDescription[i] = true;
        r.PointStereoNear[i] = true;
    }
    return r;
}

struct Label {
    int X;  // the grid line's x; the text starts 20 pixels left of it
    const char* Text;
};

// The graph area as it must look before the time labels are drawn.
QImage ExpectedWithoutLabels(const AnalysisRecord& r, const std::vector<int>& gridX) {
    // Later fills overwrite earlier ones, so the order here is the stacking order: background,
    // strip, threshold, grid lines, bars, strip columns. Moving the bars before the grid would
    // expect grid lines running through them.
    QImage image = FaceImage();
    // Frame outline, all four corners included.
    Fill(image, 15, 575, 102, 102, Colors::Black);
    Fill(image, 15, 575, 255, 255, Colors::Black);
    Fill(image, 15, 15, 102, 255, Colors::Black);
    Fill(image, 575, 575, 102, 255, Colors::Black);
    Fill(image, 16, 574, 103, 254, Colors::Silver);
    Fill(image, 18, 572, 260, 273, Colors::Black);
    Fill(image, 16, 573, 220, 220, Colors::Gray);  // x 574 stays silver
    // The test passes a record full of rows even when AnalysisDone is false, so stopping here
    // states that none of them may show. Frame, empty strip and threshold line remain.
    if (!r.AnalysisDone) return image;
    // The line ends at 253, so row 254 stays silver under it unless a bar covers it.
    for (int x : gridX) Fill(image, x, x, 103, 253, Colors::Gray);
    // A bar starts one row below its point: PointY 219 gives yellow rows 220..254 and covers the
    // threshold line, 220 gives blue rows 221..254 and leaves it visible. At 254 no row is left,
    // so the point is skipped.
    for (int i = 1; i <= PointCount; ++i)
        if (r.PointY[i] < 254)
            Fill(image, 15 + i, 15 + i, r.PointY[i] + 1, 254,
                 r.PointY[i] < 220 ? Colors::Yellow : Colors::Blue);
    // Points 4..556 fill x 19..571 and y 261..272, which leaves a one-pixel black rim of the strip
    // on all sides.
    for (int i = 4; i <= 556; ++i) {
        const Color c = r.PointDescription[i]  ? Colors::Red
                        : r.PointStereoNear[i] ? Colors::Yellow
                                               : Colors::Blue;
        Fill(image, 15 + i, 15 + i, 261, 272, c);
    }
    return image;
}

// Labels go on in list order, because neighbours can overlap and the later cell must win. Brush,
// font colour and font have to match what the painter uses, or the comparison fails on every
// label.
void DrawLabels(QImage& image, const std::vector<Label>& labels) {
    Canvas canvas(image);
    canvas.SetBrushColor(Colors::Silver);
    canvas.SetFontColor(Colors::Black);
    canvas.SetFont(WindowFont());
    for (const Label& l : labels) canvas.TextOut(l.X - 20, 105, QString::fromLatin1(l.Text));
}

// One row of the pixel test. GridX holds the rounded positions 15 + k * TickStep for k = 1, 2,
// ..., and Labels belongs to the even k, so Labels[j] stands on GridX[2 * j + 1]. Both lists must
// change together when a length changes.
struct PaintCase {
    const char* Name;
    bool AnalysisDone;
    bool FileIsMono;
    int64_t LengthMs;
    char Separator;
    std::vector<int> GridX;
    std::vector<Label> Labels;
};

// Shared by every length whose tick is 1/15 of the whole: 40 of 600 s, 240 of 3600 s, 1 of 15 s.
// The step is 560 / 15 = 37.33, so k = 1 gives 52.33 -> 52 and k = 2 gives 89.67 -> 90. k = 15
// would land on the frame at 575 and is left out.
const std::vector<int> TenMinuteGrid{52, 90, 127, 164, 202, 239, 276, 314, 351, 388, 426, 463, 500, 538};

const PaintCase PaintCases[] = {
    {"EmptyFrameHidesOldRows", false, false, 600000, ':', {}, {}},
    {"EmptyFrameMono", false, true, 600000, ':', {}, {}},
    {"TenMinutes",
     true,
     false,
     600000,
     ':',
     TenMinuteGrid,
     {{90, "0:01:20"},
      {164, "0:02:40"},
      {239, "0:04:00"},
      {314, "0:05:20"},
      {388, "0:06:40"},
      {463, "0:08:00"},
      {538, "0:09:20"}}},
    {"TenMinutesMonoDotSeparator",
     true,
     true,
     600999,
     '.',
     TenMinuteGrid,
     {{90, "0.01.20"},
      {164, "0.02.40"},
      {239, "0.04.00"},
      {314, "0.05.20"},
      {388, "0.06.40"},
      {463, "0.08.00"},
      {538, "0.09.20"}}},
    {"OneHour",
     true,
     false,
     3600000,
     ':',
     TenMinuteGrid,
     {{90, "0:08:00"},
      {164, "0:16:00"},
      {239, "0:24:00"},
      {314, "0:32:00"},
      {388, "0:40:00"},
      {463, "0:48:00"},
      {538, "0:56:00"}}},
    {"NineHundredOneSeconds",
     true,
     false,
     901000,
     ':',
     {52, 90, 127, 164, 201, 239, 276, 313, 351, 388, 425, 463, 500, 537},
     {{90, "0:02:00"},
      {164, "0:04:00"},
      {239, "0:06:00"},
      {313, "0:08:00"},
      {388, "0:10:00"},
      {463, "0:12:00"},
      {537, "0:14:00"}}},
    // The densest grid of whole minutes; the labels overlap and each covers the one before.
    {"AlmostHalfAnHour",
     true,
     false,
     1799999,
     ':',
     {34,  52,  71,  90,  108, 127, 146, 164, 183, 202, 220, 239, 258, 276,
      295, 314, 333, 351, 370, 389, 407, 426, 445, 463, 482, 501, 519, 538},
     {{52, "0:02:00"},
      {90, "0:04:00"},
      {127, "0:06:00"},
      {164, "0:08:00"},
      {202, "0:10:00"},
      {239, "0:12:00"},
      {276, "0:14:00"},
      {314, "0:16:00"},
      {351, "0:18:00"},
      {389, "0:20:00"},
      {426, "0:22:00"},
      {463, "0:24:00"},
      {501, "0:26:00"},
      {538, "0:28:00"}}},
    {"FifteenSeconds",
     true,
     false,
     15000,
     ':',
     TenMinuteGrid,
     {{90, "0:00:02"},
      {164, "0:00:04"},
      {239, "0:00:06"},
      {314, "0:00:08"},
      {388, "0:00:10"},
      {463, "0:00:12"},
      {538, "0:00:14"}}},
    // The last grid line may stand at 555; one at 556 (k = 28, an even k) is neither drawn nor labelled.
    {"GridEndsAt555",
     true,
     false,
     28000,
     ':',
     {35,  55,  75,  95,  115, 135, 155, 175, 195, 215, 235, 255, 275, 295,
      315, 335, 355, 375, 395, 415, 435, 455, 475, 495, 515, 535, 555},
     {{55, "0:00:02"},
      {95, "0:00:04"},
      {135, "0:00:06"},
      {175, "0:00:08"},
      {215, "0:00:10"},
      {255, "0:00:12"},
      {295, "0:00:14"},
      {335, "0:00:16"},
      {375, "0:00:18"},
      {415, "0:00:20"},
      {455, "0:00:22"},
      {495, "0:00:24"},
      {535, "0:00:26"}}},
    {"GridStopsBefore556",
     true,
     false,
     29000,
     ':',
     {34,  54,  73,  92,  112, 131, 150, 169, 189, 208, 227, 247, 266, 285,
      305, 324, 343, 363, 382, 401, 421, 440, 459, 478, 498, 517, 536},
     {{54, "0:00:02"},
      {92, "0:00:04"},
      {131, "0:00:06"},
      {169, "0:00:08"},
      {208, "0:00:10"},
      {247, "0:00:12"},
      {285, "0:00:14"},
      {324, "0:00:16"},
      {363, "0:00:18"},
      {401, "0:00:20"},
      {440, "0:00:22"},
      {478, "0:00:24"},
      {517, "0:00:26"}}},
    // TickStep 36.75 exactly: x = 88.5, 235.5, 382.5 and 529.5 go to the even neighbour.
    {"GridHalvesToEven",
     true,
     false,
     320000,
     ':',
     {52, 88, 125, 162, 199, 236, 272, 309, 346, 382, 419, 456, 493, 530},
     {{88, "0:00:42"},
      {162, "0:01:24"},
      {236, "0:02:06"},
      {309, "0:02:48"},
      {382, "0:03:30"},
      {456, "0:04:12"},
      {530, "0:04:54"}}},
    // TickStep 19/288 * 560 stored as a double makes x9 = 347.49999999999998...: 347. Left in 80 bits,
    // or multiplied out in double arithmetic, it would be 347.5 and round to 348.
    {"GridStepStoredAsDouble",
     true,
     false,
     288000,
     ':',
     {52, 89, 126, 163, 200, 237, 274, 311, 347, 384, 421, 458, 495, 532},
     {{89, "0:00:38"},
      {163, "0:01:16"},
      {237, "0:01:54"},
      {311, "0:02:32"},
      {384, "0:03:10"},
      {458, "0:03:48"},
      {532, "0:04:26"}}},
    {"UnderFifteenSeconds", true, false, 14999, ':', {}, {}},
    {"UnderOneSecond", true, true, 999, ':', {}, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PaintCase. Without it, a failing row would be printed as raw bytes.
void PrintTo(const PaintCase& c, std::ostream* os) {
    *os << c.Name;
}

class PaintTable : public testing::TestWithParam<PaintCase> {};

// Draws one row and compares twice: the snapshot taken in the repaint hook against the picture
// without labels, then the final surface against the same picture with labels. Two further checks
// do not rely on the label drawing shared with the expected picture: the colours inside each cell,
// and the texts recomputed from the time axis.
TEST_P(PaintTable, DrawsExactPixels) {
    const PaintCase& c = GetParam();
    AnalysisRecord record = FilledRecord();
    record.AnalysisDone = c.AnalysisDone;
    record.FileIsMono = c.FileIsMono;

    QImage image = FaceImage();
    Canvas canvas(image);
    int lengthCalls = 0, repaintCalls = 0;
    QImage atRepaint;
    GraphPainter::Hooks hooks;
    // The hooks capture locals by reference, so the counters, the snapshot and the image must
    // outlive every call of the painter.
    hooks.LengthMs = [&] {
        ++lengthCalls;
        return c.LengthMs;
    };
    hooks.RepaintMonoWarning = [&] {
        ++repaintCalls;
        // A deep copy freezes the pixels at this moment; plain assignment would share the buffer
        // with the surface still being drawn on.
        atRepaint = image.copy();
    };
    GraphPainter painter(canvas, record, hooks, QLatin1Char(c.Separator));
    painter.DrawGraph();

    // The length is asked for once when there is an analysis to draw and not at all for an empty
    // frame. The mono warning depends on FileIsMono alone, so the EmptyFrameMono row expects it
    // too.
    EXPECT_EQ(lengthCalls, c.AnalysisDone ? 1 : 0);
    EXPECT_EQ(repaintCalls, c.FileIsMono ? 1 : 0);

    QImage expected = ExpectedWithoutLabels(record, c.GridX);
    // If the hook never ran, atRepaint is a null image without pixels to read; the count check
    // above has then already failed.
    if (c.FileIsMono && repaintCalls == 1) {  // the warning is restored after the bars, before the labels
        EXPECT_EQ(Diff(atRepaint, expected), "");
    }
    // Changes the expected picture in place, so the comparison with the snapshot has to come
    // first.
    DrawLabels(expected, c.Labels);
    EXPECT_EQ(Diff(image, expected), "");

    // Each label's cell is opaque: only silver and black, grid lines and bars covered, some text.
    QImage probe(1, 1, QImage::Format_RGB32);
    QFont font = WindowFont();
    // The cell may hold just two colours, so glyph edges must not be smoothed; the measuring font
    // is set the same way to get the matching width.
    font.setStyleStrategy(QFont::NoAntialias);
    const QFontMetrics metrics(font, &probe);
    // Where cells overlap, the part covered by the next label is again only silver and black, so
    // the check holds for the dense grid as well.
    for (const Label& l : c.Labels) {
        const int left = l.X - 20, width = metrics.horizontalAdvance(QString::fromLatin1(l.Text));
        int black = 0, other = 0;
        for (int y = 105; y < 105 + metrics.height(); ++y)
            for (int x = left; x < left + width; ++x) {
                const Color p = At(image, x, y);
                black += p == Colors::Black;
                other += p != Colors::Black && p != Colors::Silver;
            }
        // The lower bound makes a blank silver cell fail, which the colour check alone would
        // accept.
        EXPECT_GT(black, 20) << l.Text;
        EXPECT_EQ(other, 0) << l.Text;
    }
    // The label texts are what TimeText gives for k * TickSeconds.
    const TimeAxis axis = ComputeTimeAxis(c.LengthMs, record);
    // Label j belongs to grid line k = 2 * (j + 1). With 40 s ticks, j = 0 gives 80 s, "0:01:20".
    // Rows without labels skip the loop.
    for (size_t j = 0; j < c.Labels.size(); ++j)
        EXPECT_EQ(
            TimeText(static_cast<long double>(2 * (j + 1)) * axis.TickSeconds, QLatin1Char(c.Separator)),
            QString::fromLatin1(c.Labels[j].Text));
}

// The case name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(GraphPainter, PaintTable, testing::ValuesIn(PaintCases),
                         [](const testing::TestParamInfo<PaintCase>& row) { return row.param.Name; });

// Leaves RepaintMonoWarning unset; the tests using this helper do not touch FileIsMono. The length
// is captured by value, because the hook outlives the parameter.
GraphPainter::Hooks LengthOnly(int64_t ms) {
    GraphPainter::Hooks hooks;
    hooks.LengthMs = [ms] { return ms; };
    return hooks;
}

// Read straight off the surface, independent of the expected-picture builder above.
TEST(GraphPainter, BarEnds) {
    AnalysisRecord record;
    record.AnalysisDone = true;
    record.PointY.fill(254);
    record.PointY[100] = 103;
    record.PointY[200] = 220;
    QImage image = FaceImage();
    Canvas canvas(image);
    // Below one second there is no time axis, so neither grid lines nor labels can cross the
    // columns read below.
    GraphPainter(canvas, record, LengthOnly(999)).DrawGraph();

    for (int y = 103; y <= 254; ++y) {
        const Color threshold = y == 220 ? Colors::Gray : Colors::Silver;
        EXPECT_EQ(Name(At(image, 15 + 99, y)), Name(threshold)) << "empty bar at y " << y;
        // The full-height bar leaves its own row 103 silver and hides the threshold line at 220.
        EXPECT_EQ(Name(At(image, 15 + 100, y)), Name(y == 103 ? Colors::Silver : Colors::Yellow))
            << "y " << y;
        // The bar of a point at 220 begins at 221, so the threshold line stays visible in its
        // column.
        EXPECT_EQ(Name(At(image, 15 + 200, y)), Name(y <= 220 ? threshold : Colors::Blue)) << "y " << y;
    }
    EXPECT_EQ(At(image, 115, 102), Colors::Black);
    EXPECT_EQ(At(image, 115, 255), Colors::Black);
}

TEST(GraphPainter, StripColours) {
    AnalysisRecord record;
    record.AnalysisDone = true;
    record.PointY.fill(254);
    struct Column {
        int Point;
        bool Description, StereoNear;
        Color Expected;
    };
    // Points 3 and 557 fall on the black side columns of the strip, x 18 and 572. Points 1 and 559
    // lie outside it at x 16 and 574, where the checks below expect the face colour instead of the
    // Black given here.
    const Column columns[] = {
        {4, false, false, Colors::Blue}, {5, false, true, Colors::Yellow}, {6, true, false, Colors::Red},
        {7, true, true, Colors::Red},    {556, true, true, Colors::Red},   {1, true, true, Colors::Black},
        {3, true, true, Colors::Black},  {557, true, true, Colors::Black}, {559, true, true, Colors::Black},
    };
    for (const Column& col : columns) {
        record.PointDescription[col.Point] = col.Description;
        record.PointStereoNear[col.Point] = col.StereoNear;
    }
    QImage image = FaceImage();
    Canvas canvas(image);
    GraphPainter(canvas, record, LengthOnly(600000)).DrawGraph();
    for (const Column& col : columns) {
        const int x = 15 + col.Point;
        // Rows 260 and 273 are the rim above and below the columns, so they stay black even where
        // a column is red or yellow.
        const Color strip = x >= 18 && x <= 572 ? Colors::Black : Face;
        for (int y = 261; y <= 272; ++y)
            EXPECT_EQ(Name(At(image, x, y)), Name(x >= 18 && x <= 572 ? col.Expected : Face))
                << "point " << col.Point << " y " << y;
        EXPECT_EQ(Name(At(image, x, 260)), Name(strip)) << "point " << col.Point;
        EXPECT_EQ(Name(At(image, x, 273)), Name(strip)) << "point " << col.Point;
    }
}

TEST(GraphPainter, ProgressTickUsesTheCurrentPen) {
    AnalysisRecord record;
    QImage image = FaceImage();
    Canvas canvas(image);
    GraphPainter painter(canvas, record, LengthOnly(0));
    painter.DrawGraph();
    const QImage before = image.copy();
    // Set after DrawGraph, so the ticks show the caller's pen rather than one left over from
    // drawing. Two ticks in a row prove that the first leaves the pen as it was.
    canvas.SetPenColor(Colors::Lime);
    painter.ProgressTick(4);
    painter.ProgressTick(300);
    canvas.SetPenColor(Colors::Red);
    painter.ProgressTick(556);

    QImage expected = before;
    Fill(expected, 19, 19, 261, 272, Colors::Lime);
    Fill(expected, 315, 315, 261, 272, Colors::Lime);
    Fill(expected, 571, 571, 261, 272, Colors::Red);
    EXPECT_EQ(Diff(image, expected), "");
    EXPECT_EQ(canvas.PenColor(), Colors::Red);
}

TEST(GraphPainter, WriteMonoDataRedrawsTheStripOverTicks) {
    AnalysisRecord record;
    record.PointStereoNear[10] = true;
    record.PointDescription[11] = true;
    QImage image = FaceImage();
    Canvas canvas(image);
    GraphPainter painter(canvas, record, LengthOnly(0));
    painter.DrawGraph();
    canvas.SetPenColor(Colors::Lime);
    // Covers every point, also those without a strip column, so the lime left at both ends shows
    // exactly how far DrawStrip reaches. The redraw works although this test never sets
    // AnalysisDone.
    for (int i = 1; i <= PointCount; ++i) painter.ProgressTick(i);
    painter.DrawStrip();

    for (int y = 261; y <= 272; ++y) {
        EXPECT_EQ(Name(At(image, 15 + 3, y)), "lime");  // outside 4..556 the ticks stay
        EXPECT_EQ(Name(At(image, 15 + 4, y)), "blue");
        EXPECT_EQ(Name(At(image, 15 + 10, y)), "yellow");
        EXPECT_EQ(Name(At(image, 15 + 11, y)), "red");
        EXPECT_EQ(Name(At(image, 15 + 557, y)), "lime");
    }
}

}  // namespace
}  // namespace monodar
