#pragma once
// Helpers for driving the real main window in tests: recordings whose samples tell which frame
// they are, the error box read back, the playback device's disk output, a reference drawing.

#include "app/MonodarMain.h"
#include "app/VerdictPanel.h"
#include "common/WavWriter.h"

#include <QImage>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace monodar::test {

// Frame f carries its own index: left = f % 30000 + 1, right = -(f / 30000) - 1. No sample is 0,
// so silence in the audio output is never part of the recording.
std::pair<int16_t, int16_t> IndexFrame(uint64_t f);
std::optional<int64_t> FrameIndexOf(int16_t left, int16_t right);

// Writes a 16-bit stereo WAV at `rate` whose samples carry their frame index.
void WriteIndexedWav(const std::filesystem::path& path, uint32_t rate, uint64_t frames);

// Collects what the error box would show while it lives; afterwards any error box fails the test.
class ErrorBoxSpy {
public:
    ErrorBoxSpy();
    ~ErrorBoxSpy();
    QStringList Texts;
    QStringList Captions;
};
// Installed once by main: an error box nobody expects fails the running test.
void FailOnErrorBox();

// The playback device's output file (SDL's disk driver), as interleaved 16-bit frames.
std::filesystem::path DiskOutputPath();
std::vector<std::pair<int16_t, int16_t>> ReadDiskOutput(size_t fromFrame = 0);

// A main window shown offscreen. With `autoStart` false the deferred start is switched off, so
// the test decides when to analyse. Links and exit requests are recorded, never carried out.
struct FormUnderTest {
    explicit FormUnderTest(const std::string& argument = {}, bool autoStart = false);
    ~FormUnderTest();
    TForm1* operator->() const { return form.get(); }
    TForm1& operator*() const { return *form; }

    // Picks `path` in Open File (which analyses it at once).
    void OpenFile(const std::filesystem::path& path);
    // Clicks a control with the left mouse button.
    static void Click(QWidget* w);

    std::unique_ptr<TForm1> form;
    std::vector<QUrl> OpenedUrls;
    std::vector<int> ExitRequests;
};

// The graph area as the painter draws it for `record`, on a fresh 592 x 306 surface in the
// window's face colour. `lengthMs` stands for the player's length.
// The window: the surface of the graph and the controls (592 x 306), the verdict panel below it.
inline const QSize WindowSize(592, 306 + VerdictPanel::PanelHeight);

QImage ReferenceDrawing(const AnalysisRecord& record, int64_t lengthMs);
// Pixels that differ inside `area`, as "x,y" strings (first few only) and their count.
int CountDifferences(const QImage& a, const QImage& b, const QRect& area, QString* firstFew = nullptr);

// Processes events until `done` holds; false if it still does not after `timeoutMs`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000);

// The end-to-end test on a real X server; registered only when running under xvfb-run.
void RegisterXServerTests();

inline const QRect GraphArea(15, 102, 561, 172);  // frame, background, strip: x 15..575, y 102..273

}  // namespace monodar::test
