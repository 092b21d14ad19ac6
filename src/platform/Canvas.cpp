#include "platform/Canvas.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace monodar {

namespace {

// Metric-compatible faces in order of preference: Liberation Sans is what the program is laid
// out for (Debian's fonts-liberation2); Arimo and Arial have the same advance widths.
const QStringList& SansFamilies() {
    static const QStringList families{QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                      QStringLiteral("Arial")};
    return families;
}

// Builds the window's face at `pixelSize`. When none of the preferred faces is installed, the
// style hint picks the system's sans-serif face and one line on stderr says so, so that a
// different look (and different label widths) never goes unexplained. Needs a QGuiApplication.
QFont SansFont(int pixelSize) {
    QFont font;
    font.setFamilies(SansFamilies());
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    static const bool available = [] {
        const QStringList installed = QFontDatabase::families();
        for (const QString& family : SansFamilies())
            if (installed.contains(family, Qt::CaseInsensitive)) return true;
        std::fprintf(stderr,
                     "monodar: font \"Liberation Sans\" is not installed (package fonts-liberation2); "
                     "using the system's sans-serif font\n");
        return false;
    }();
    (void)available;
    return font;
}

bool IsDirect32BitFormat(QImage::Format format) {
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
           format == QImage::Format_ARGB32_Premultiplied;
}

// Floor division for a positive divisor.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

// num / den (den > 0) rounded to the nearest integer, an exact half going to the smaller one:
// ceil(num / den - 1/2) = -floor((den - 2 num) / (2 den)).
int64_t RoundHalfDown(int64_t num, int64_t den) {
    return -FloorDiv(den - 2 * num, 2 * den);
}

}  // namespace

QFont WindowFont() {
    return SansFont(11);
}

// 10 point at the classic 96 dpi is 13.33 pixels; GDI rounds the height to 13. A pixel size
// keeps the label identical whatever dpi the screen or the PNG export reports.
QFont BoldLabelFont() {
    QFont font = SansFont(13);
    font.setBold(true);
    return font;
}

Canvas::Canvas(QImage& image) : image_(image) {
    if (!image_.isNull() && !IsDirect32BitFormat(image_.format()))
        throw std::invalid_argument("Canvas needs a 32-bit RGB image");
}

void Canvas::SetPixel(int x, int y, Color c) {
    if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
    reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = c.ToRgb();
}

void Canvas::MoveTo(int x, int y) {
    x_ = x;
    y_ = y;
}

// Walks the major axis from the current point up to, not including, the end point; the minor
// coordinate is the exact line's value rounded to the nearest pixel, an exact half going to the
// smaller coordinate. That rule does not depend on the direction, so a line and its reverse
// light the same pixels apart from their excluded end points. Axis-aligned lines and 45-degree
// diagonals have no halves at all.
void Canvas::LineTo(int x, int y) {
    const int64_t dx = int64_t(x) - x_, dy = int64_t(y) - y_;
    const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    if (adx >= ady) {
        const int step = dx < 0 ? -1 : 1;
        for (int64_t i = 0; i < adx; ++i)
            SetPixel(int(x_ + step * i), int(y_ + RoundHalfDown(i * dy, adx)), pen_);
    } else {
        const int step = dy < 0 ? -1 : 1;
        for (int64_t i = 0; i < ady; ++i)
            SetPixel(int(x_ + RoundHalfDown(i * dx, ady)), int(y_ + step * i), pen_);
    }
    x_ = x;
    y_ = y;
}

void Canvas::FillRect(int l, int t, int r, int b) {
    l = std::max(l, 0);
    t = std::max(t, 0);
    r = std::min(r, image_.width());
    b = std::min(b, image_.height());
    if (l >= r || t >= b) return;
    const QRgb rgb = brush_.ToRgb();
    for (int y = t; y < b; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image_.scanLine(y));
        std::fill(line + l, line + r, rgb);
    }
}

// The text cell is the advance width of `s` by the font's line height, filled with the brush
// first; the glyphs then sit on the font's ascent below `y`, clipped to the cell. Antialiasing
// is switched off so that every pixel in the cell is either the brush or the font colour, as on
// the classic bitmap-font surface.
void Canvas::TextOut(int x, int y, const QString& s) {
    QFont font = font_;
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoAntialias));
    const QFontMetrics metrics(font, &image_);
    const int width = metrics.horizontalAdvance(s), height = metrics.height();
    FillRect(x, y, x + width, y + height);
    if (s.isEmpty()) return;
    QPainter painter(&image_);
    painter.setClipRect(x, y, width, height);
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    painter.setFont(font);
    painter.setPen(QColor(fontColor_.ToRgb()));
    painter.drawText(x, y + metrics.ascent(), s);
}

}  // namespace monodar
