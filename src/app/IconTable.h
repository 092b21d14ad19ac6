#pragma once
// The program's icon, a miniature of the graph: yellow stereo bars and navy mono bars on silver.
// One letter per pixel, rows from the top. Shared by the window and the build-time PNG writer.

#include <QColor>
#include <QImage>
#include <array>
#include <string_view>

namespace monodar {

inline constexpr int IconSize = 16;

inline constexpr std::array<std::string_view, IconSize> IconRows = {
    ".....Y..........", ".....Y..........", ".....Y..........", ".Y...Y..........",
    ".Y...Y......Y...", ".Y...Y......Y...", ".Y...Y.....BY...", ".Y..BY.....BY...",
    ".Y..BYB....BY...", ".Y..BYB....BY...", ".Y..BYB....BYB..", ".Y..BYBB...BYB..",
    ".YB.BYBB...BYBB.", ".YB.BYBB.B.BYBB.", ".YB.BYBBBBBBYBB.", "BYBBBYBBBBBBYBBB",
};

// The icon with every pixel repeated `scale` times in both directions, fully opaque.
inline QImage IconImage(int scale = 1) {
    QImage image(IconSize * scale, IconSize * scale, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const char c = IconRows[size_t(y / scale)][size_t(x / scale)];
            const QRgb rgb = c == 'Y' ? qRgb(255, 255, 0) : c == 'B' ? qRgb(0, 0, 128) : qRgb(192, 192, 192);
            image.setPixel(x, y, rgb);
        }
    }
    return image;
}

}  // namespace monodar
