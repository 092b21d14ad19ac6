// The window tests run the real TForm1 in one Application per process: offscreen, or on the
// X server of xvfb-run for the tests that start the program itself. The playback device writes
// to SDL's disk driver, into a file of this process.

#include "AppTestSupport.h"
#include "platform/Toolkit.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <QString>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    if (std::getenv("MONODAR_UNDER_XVFB"))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    else
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    const std::filesystem::path output =
        std::filesystem::temp_directory_path() / ("monodar-app-tests-" + std::to_string(getpid()) + ".raw");
    setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);

    monodar::Application app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (std::getenv("MONODAR_UNDER_XVFB")) monodar::test::RegisterXServerTests();
    monodar::test::FailOnErrorBox();
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return result;
}
