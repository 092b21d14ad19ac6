// Build-time tool: writes the program icon as PNG files for the desktop's icon theme.
// Usage: monodar_iconwriter OUT16.png OUT32.png

#include "app/IconTable.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT16.png OUT32.png\n", argv[0]);
        return 2;
    }
    for (int i = 0; i < 2; ++i) {
        if (!monodar::IconImage(i + 1).save(QString::fromLocal8Bit(argv[i + 1]), "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[i + 1]);
            return 1;
        }
    }
    return 0;
}
