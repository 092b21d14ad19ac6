#pragma once
// The drawing surface: a QImage with a current point, a pen, a brush and a font. Lines and
// rectangles are our own pixel code, so every pixel lands exactly where the window expects it;
// only text goes through QPainter. Window (GUI) thread only, or any single thread for an
// off-screen image (monodar-cli's PNG export).

#include <QFont>
#include <QImage>
#include <QString>
#include <cstdint>

namespace monodar {

struct Color {
    uint8_t R = 0, G = 0, B = 0;
    friend bool operator==(Color, Color) = default;
    QRgb ToRgb() const { return qRgb(R, G, B); }
};

namespace Colors {
inline constexpr Color Black{0, 0, 0};
inline constexpr Color Silver{192, 192, 192};
inline constexpr Color Gray{128, 128, 128};
inline constexpr Color Lime{0, 255, 0};
inline constexpr Color Yellow{255, 255, 0};
inline constexpr Color Blue{0, 0, 255};
inline constexpr Color Red{255, 0, 0};
inline constexpr Color Navy{0, 0, 128};
// Button face and tooltip background. Fixed values (not the desktop theme's), so the window and
// monodar-cli's PNG export paint the same pixels.
inline constexpr Color ButtonFace{240, 240, 240};
inline constexpr Color InfoBackground{255, 255, 225};
}  // namespace Colors

// The window's font: a sans-serif face Debian ships (fonts-liberation2), 11 pixels high. The
// window, its controls and the graph's time labels all use it.
QFont WindowFont();
// The bold 10-point font of the mono warning and the position label.
QFont BoldLabelFont();

class Canvas {
public:
    // Draws on `image`, which the caller owns and keeps alive (Format_RGB32 or ARGB32).
    explicit Canvas(QImage& image);

    void SetPenColor(Color c) { pen_ = c; }
    Color PenColor() const { return pen_; }
    void SetBrushColor(Color c) { brush_ = c; }
    Color BrushColor() const { return brush_; }
    void SetFont(const QFont& font) { font_ = font; }  // the owner window's font
    const QFont& Font() const { return font_; }
    void SetFontColor(Color c) { fontColor_ = c; }
    Color FontColor() const { return fontColor_; }

    void MoveTo(int x, int y);
    void LineTo(int x, int y);  // 1 pixel wide, Bresenham, end pixel excluded; end becomes current
    void FillRect(int l, int t, int r, int b);     // x = l..r-1, y = t..b-1
    void TextOut(int x, int y, const QString& s);  // top-left at (x, y), opaque brush background

    QImage& Image() { return image_; }

private:
    void SetPixel(int x, int y, Color c);

    QImage& image_;
    int x_ = 0, y_ = 0;
    Color pen_ = Colors::Black;
    Color brush_ = {255, 255, 255};
    Color fontColor_ = Colors::Black;
    QFont font_;
};

}  // namespace monodar
