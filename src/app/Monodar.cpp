// monodar: the desktop program. One window; the first command-line argument names the recording
// to analyse at start-up. Exit code 0 when the window is closed, 1 when Esc ends the program.

#include "app/MonodarMain.h"
#include "platform/Toolkit.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef MONODAR_VERSION
#define MONODAR_VERSION "0"
#endif

namespace {

const char* const UsageText =
    "Usage: monodar [FILE]\n"
    "\n"
    "Shows whether a stereo recording really carries two different channels, or only one\n"
    "mono signal copied into both, and where the right channel is much louder (probably a\n"
    "description track for blind people). FILE is analysed as soon as the window opens;\n"
    "without it, choose a file with Open File or drop one onto the window.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Esc ends the program with exit code 1; closing the window ends it with 0.\n"
    "For batch runs, text, JSON Lines and PNG output see monodar-cli --help.\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before any window or display is touched. Every other argument is the file, as it
    // has always been (a recording may well be named "-x.wav").
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(UsageText, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("monodar %s\n", MONODAR_VERSION);
        return 0;
    }
    monodar::Application app(argc, argv);  // takes Qt's own options out of argv
    int exitCode = 0;
    {
        // argv[1] keeps the bytes exactly as the shell passed them, whatever the locale.
        monodar::TForm1 form(argc > 1 ? std::string(argv[1]) : std::string());
        form.show();
        exitCode = monodar::Application::exec();
    }  // the window goes here: controls, timers, and the player closing its file
    return exitCode;
}
