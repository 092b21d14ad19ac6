/*
 * Drives the real main window from tests and gives them known results to compare with. Recordings
 * written with numbered samples can be recognised again in the playback device's disk output. A
 * form under test replaces the outward-reaching hooks with recorders, and error boxes go through
 * one process-wide presenter that either fails the test or fills the living spy.
 */
#include "AppTestSupport.h"

#include "graph/GraphPainter.h"
#include "platform/Canvas.h"
#include "platform/Toolkit.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <fstream>

namespace monodar::test {

std::pair<int16_t, int16_t> IndexFrame(uint64_t f) {
    // Frame 30000 gives (1, -2). The right sample reaches -32768 in the last block of 30000, so
    // indices stay unique below 983040000 frames.
    return {int16_t(f % 30000 + 1), int16_t(-int64_t(f / 30000) - 1)};
}

std::optional<int64_t> FrameIndexOf(int16_t left, int16_t right) {
    // Rejects pairs IndexFrame cannot produce, silence (0, 0) among them.
    if (left < 1 || left > 30000 || right > -1) return std::nullopt;
    return (int64_t(-right) - 1) * 30000 + (left - 1);
}

void WriteIndexedWav(const std::filesystem::path& path, uint32_t rate, uint64_t frames) {
    WavSpec spec;
    spec.SampleRate = rate;
    WriteWav(path, spec, frames, IndexFrame);
}

namespace {
// The presenter lambda captures nothing and finds its spy here, so only one spy may live at a
// time.
ErrorBoxSpy* activeSpy = nullptr;
}

void FailOnErrorBox() {
    SetErrorBoxPresenter([](const QString& caption, const QString& text) {
        ADD_FAILURE() << "unexpected error box: " << caption.toStdString() << ": " << text.toStdString();
    });
}

ErrorBoxSpy::ErrorBoxSpy() {
    activeSpy = this;
    SetErrorBoxPresenter([](const QString& caption, const QString& text) {
        activeSpy->Captions << caption;
        activeSpy->Texts << text;
    });
}

ErrorBoxSpy::~ErrorBoxSpy() {
    activeSpy = nullptr;
    FailOnErrorBox();
}

std::filesystem::path DiskOutputPath() {
    const char* path = std::getenv("SDL_DISKAUDIOFILE");
    return path ? std::filesystem::path(path) : std::filesystem::path();
}

std::vector<std::pair<int16_t, int16_t>> ReadDiskOutput(size_t fromFrame) {
    std::vector<std::pair<int16_t, int16_t>> frames;
    std::ifstream in(DiskOutputPath(), std::ios::binary);
    if (!in) return frames;
    // A frame is two 16-bit samples, 4 bytes. An incomplete frame at the end of the file is
    // dropped.
    in.seekg(std::streamoff(fromFrame * 4));
    int16_t buf[2];
    while (in.read(reinterpret_cast<char*>(buf), sizeof buf)) frames.emplace_back(buf[0], buf[1]);
    return frames;
}

FormUnderTest::FormUnderTest(const std::string& argument, bool autoStart)
    : form(std::make_unique<TForm1>(argument)) {
    // Must come before the wait for exposure below, which runs the event loop and could let the
    // timer fire.
    if (!autoStart) form->Timer1->SetEnabled(false);
    form->OpenUrl = [this](const QUrl& url) {
        OpenedUrls.push_back(url);
        return true;
    };
    form->RequestExit = [this](int code) { ExitRequests.push_back(code); };
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) ADD_FAILURE() << "the window was never exposed";
}

FormUnderTest::~FormUnderTest() = default;

void FormUnderTest::OpenFile(const std::filesystem::path& path) {
    const QString chosen = QString::fromStdString(path.string());
    // Answers in place of the dialog, and keeps answering with this path until replaced.
    form->OpenDialog1.Execute = [chosen](QWidget*, const QString&) { return chosen; };
    Click(form->ButtonDateiOeffnen);
}

void FormUnderTest::Click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

QImage ReferenceDrawing(const AnalysisRecord& record, int64_t lengthMs) {
    QImage image(592, 306, QImage::Format_RGB32);
    image.fill(Colors::ButtonFace.ToRgb());
    Canvas canvas(image);
    canvas.SetFont(WindowFont());
    GraphPainter painter(canvas, record, GraphPainter::Hooks{[lengthMs] { return lengthMs; }, [] {}},
                         LocaleTimeSeparator());
    painter.DrawGraph();
    return image;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Asks once more, since the condition may have come true during the last wait.
        if (clock.elapsed() > timeoutMs) return done();
        QTest::qWait(5);
    }
    return true;
}

int CountDifferences(const QImage& a, const QImage& b, const QRect& area, QString* firstFew) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // The mask ignores the alpha byte, so only colour counts.
            if ((a.pixel(x, y) & 0xffffff) == (b.pixel(x, y) & 0xffffff)) continue;
            // Appends without clearing, and stops after eight points while the count goes on.
            if (firstFew && count < 8) *firstFew += QStringLiteral("(%1,%2) ").arg(x).arg(y);
            ++count;
        }
    }
    return count;
}

}  // namespace monodar::test
