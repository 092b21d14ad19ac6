// monodar: the desktop program. One window; the first command-line argument names the recording
// to analyse at start-up. Exit code 0 when the window is closed, 1 when Esc ends the program.

#include "app/MonodarMain.h"

#include "platform/Toolkit.h"

#include <string>

int main(int argc, char** argv) {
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
