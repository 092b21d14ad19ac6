// The slider: where it seeks (read back from what the device plays), the position label's text
// and place, the hide timer, Stop Playback, and the errors with no file open.

#include "AppTestSupport.h"
#include "platform/Toolkit.h"

#include <gtest/gtest.h>
#include <QFontMetrics>
#include <QTest>
#include <QTimer>
#include <cmath>

using namespace monodar;
using namespace monodar::test;

namespace {

// The first non-silent output frame at or after `from`, and whether every non-silent frame from
// there on continues it. Silence is what the device plays while stopped, or while its buffer
// runs dry on a busy machine; the recording itself holds no zero sample.
struct Played {
    std::optional<int64_t> FirstFrame;
    size_t Count = 0;
    bool Consecutive = true;
};

Played PlayedSince(size_t from) {
    Played played;
    for (const auto& [left, right] : ReadDiskOutput(from)) {
        if (left == 0 && right == 0) continue;
        const std::optional<int64_t> index = FrameIndexOf(left, right);
        if (!index) {
            played.Consecutive = false;
            continue;
        }
        if (played.FirstFrame && *index != *played.FirstFrame + int64_t(played.Count))
            played.Consecutive = false;
        if (!played.FirstFrame) played.FirstFrame = index;
        ++played.Count;
    }
    return played;
}

// Stops playback and waits until the output has run silent for a while, so that everything
// after the returned frame was played after the stop.
size_t StopAndSettle(FormUnderTest& f) {
    FormUnderTest::Click(f->ButtonStopPlayback);
    size_t settled = 0;
    const bool silent = WaitFor([&] {
        const auto out = ReadDiskOutput();
        size_t quiet = 0;
        for (auto it = out.rbegin(); it != out.rend() && it->first == 0 && it->second == 0; ++it) ++quiet;
        settled = out.size();
        return quiet >= 2048;  // several output buffers of the 8 kHz device, past stdio's buffering
    });
    EXPECT_TRUE(silent) << "the output never went quiet after Stop Playback";
    return settled;
}

}  // namespace

// The position p seeks to L / 600 x p ms, halves to even: with L = 60,300 ms a step is 100.5 ms.
// Each row moves the slider and reads back the first frame the device plays and the ones after.
TEST(Seek, PlaysFromTheChosenPosition) {
    constexpr uint32_t rate = 8000;
    constexpr uint64_t frames = 482'400;  // 60.3 s
    TempDir dir;
    const auto wav = dir / "indexed.wav";
    WriteIndexedWav(wav, rate, frames);
    FormUnderTest f;
    f.OpenFile(wav);
    ASSERT_TRUE(f->AnalysisDone);

    // The end of the analysis played from the middle: 30,150 ms.
    ASSERT_TRUE(WaitFor([] { return PlayedSince(0).Count >= 4000; }));
    Played fromMiddle = PlayedSince(0);
    EXPECT_EQ(fromMiddle.FirstFrame, 30'150 * 8);
    EXPECT_TRUE(fromMiddle.Consecutive);

    struct Row {
        int Position;
        int64_t Ms;
        bool ByKey;  // a user key step instead of a program assignment
    };
    const Row rows[] = {
        {1, 100, false},       // 100.5 -> 100
        {3, 302, false},       // 301.5 -> 302
        {5, 502, false},       // 502.5 -> 502
        {4, 402, true},        // the Left key from 5
        {599, 60'200, false},  // 60,199.5 -> 60,200
        {300, 30'150, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Position);
        const size_t from = StopAndSettle(f);
        EXPECT_FALSE(f->MediaPlayer1.IsPlaying());
        if (row.ByKey) {
            f->TrackBarPos->setFocus();
            QTest::keyClick(f->TrackBarPos, Qt::Key_Left);
        } else {
            f->TrackBarPos->SetPosition(row.Position);
        }
        ASSERT_EQ(f->TrackBarPos->Position(), row.Position);
        EXPECT_TRUE(f->MediaPlayer1.IsPlaying());
        const size_t want = std::min<size_t>(2000, frames - size_t(row.Ms * 8));
        ASSERT_TRUE(WaitFor([&] { return PlayedSince(from).Count >= want; }));
        const Played played = PlayedSince(from);
        EXPECT_EQ(played.FirstFrame, row.Ms * 8);
        EXPECT_TRUE(played.Consecutive);
    }

    // Position 600 seeks to the very end: nothing is left to play.
    f->TrackBarPos->SetPosition(600);
    EXPECT_FALSE(f->MediaPlayer1.IsPlaying());
    EXPECT_EQ(f->MediaPlayer1.PositionMs(), 60'300);
}

// The label: TimeText of L x p / 600, bold on lime at y 232; x centred on the position, halves
// to even, kept 5 px inside the frame, the right-hand limit winning. A 2 h 03 min 45.5 s
// recording (silent, sparse on disk) gives hours in the text.
TEST(Seek, PositionLabelTextAndPlace) {
    TempDir dir;
    const auto wav = dir / "two hours.wav";
    constexpr uint64_t frames = 7'425'500ull * 44'100 / 1000;  // L = 7,425,500 ms
    WavSpec spec;
    WriteSparse(wav, 44 + frames * 4, WavHeader(spec, uint32_t(frames * 4)));

    FormUnderTest f;
    ErrorBoxSpy errors;
    f->MediaPlayer1.SetFileName(wav.string());
    f->MediaPlayer1.Open();
    f->TrackBarPos->setEnabled(true);
    f->TrackBarPos->Tag = 1;  // past the first change

    const auto halfEven = [](long double v) { return int(std::nearbyint(v)); };
    struct Row {
        int Position;
        QString Text;
        std::function<int(int width)> X;
    };
    const Row rows[] = {
        {600, "2:03:45", [](int w) { return 575 - 5 - w; }},
        {0, "0:00:00", [](int) { return 20; }},
        {300, "1:01:52", [&](int w) { return halfEven(295.0L - w / 2.0L); }},
        {150, "0:30:56", [&](int w) { return halfEven(155.0L - w / 2.0L); }},
        {1, "0:00:12", [](int) { return 20; }},  // 12.37 s; x = 15.93 - w / 2 is raised
        {597, "2:03:08", [](int w) { return 575 - 5 - w; }},
        {450, "1:32:49", [&](int w) { return halfEven(435.0L - w / 2.0L); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Position);
        f->TimerActPosHideLabel->SetEnabled(false);
        f->TrackBarPos->SetPosition(row.Position);
        EXPECT_TRUE(f->LabelActPos->isVisible());
        EXPECT_EQ(f->LabelActPos->text(), row.Text);
        const int w = f->LabelActPos->width();
        EXPECT_EQ(w, QFontMetrics(BoldLabelFont()).horizontalAdvance(row.Text)) << "the label fits its text";
        EXPECT_EQ(f->LabelActPos->x(), row.X(w)) << "width " << w;
        EXPECT_EQ(f->LabelActPos->y(), 232);
        EXPECT_TRUE(f->TimerActPosHideLabel->Enabled()) << "restarted by the change";
    }
    EXPECT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join(' ').toStdString();

    // The hide timer hides the label and stops; expiring again while hidden only disables it.
    for (int expiry = 0; expiry < 2; ++expiry) {
        f->TimerActPosHideLabelTimer();
        EXPECT_TRUE(f->LabelActPos->isHidden());
        EXPECT_FALSE(f->TimerActPosHideLabel->Enabled());
    }
    // Left alone, the running timer hides the label by itself.
    f->TrackBarPos->SetPosition(10);
    ASSERT_TRUE(f->LabelActPos->isVisible());
    EXPECT_TRUE(WaitFor([&] { return f->LabelActPos->isHidden(); }, 10000));
    EXPECT_FALSE(f->TimerActPosHideLabel->Enabled());
}

// Every change that shows the label starts the 2 s again: a second change 1.2 s after the first
// keeps the label up at 2.6 s. Qt runs due timers in the order of their due times, so the check
// at 2.6 s comes before the restarted hide (due 3.2 s or later) and after an unrestarted one
// (due 2 s), however late the loop gets to them.
TEST(Seek, EachShownChangeRestartsTheHideTimer) {
    TempDir dir;
    const auto wav = dir / "ten seconds.wav";
    WriteIndexedWav(wav, 8000, 80000);
    FormUnderTest f;
    f->MediaPlayer1.SetFileName(wav.string());
    f->MediaPlayer1.Open();
    f->TrackBarPos->setEnabled(true);
    f->TrackBarPos->Tag = 1;  // past the first change

    f->TrackBarPos->SetPosition(10);
    ASSERT_TRUE(f->LabelActPos->isVisible());
    std::optional<bool> visibleAtCheck;
    QTimer::singleShot(1200, Qt::PreciseTimer, f.form.get(), [&] { f->TrackBarPos->SetPosition(20); });
    QTimer::singleShot(2600, Qt::PreciseTimer, f.form.get(),
                       [&] { visibleAtCheck = f->LabelActPos->isVisible(); });
    ASSERT_TRUE(WaitFor([&] { return visibleAtCheck.has_value(); }));
    EXPECT_TRUE(*visibleAtCheck) << "the second change did not restart the hide timer";
    EXPECT_TRUE(WaitFor([&] { return f->LabelActPos->isHidden(); }, 10000));
}

// With no file open, the slider and Stop Playback fail with the player's message; the slider
// neither seeks nor shows the label. With a mono file the slider does nothing at all.
TEST(Seek, NoFileOpenAndMono) {
    TempDir dir;
    const auto wav = dir / "stereo.wav";
    WriteIndexedWav(wav, 8000, 80000);
    struct Row {
        const char* Name;
        std::function<void(FormUnderTest&)> Act;
    };
    const Row rows[] = {
        {"slider", [](FormUnderTest& f) { f->TrackBarPos->SetPosition(10); }},
        {"slider key",
         [](FormUnderTest& f) {
             f->TrackBarPos->setFocus();
             QTest::keyClick(f->TrackBarPos, Qt::Key_Right);
         }},
        {"stop", [](FormUnderTest& f) { FormUnderTest::Click(f->ButtonStopPlayback); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        FormUnderTest f(wav.string());  // enabled, never analysed
        f->TrackBarPos->Tag = 1;
        ErrorBoxSpy errors;
        row.Act(f);
        EXPECT_EQ(errors.Texts, QStringList{QStringLiteral("Kein MCI-Gerät geöffnet.")});
        EXPECT_EQ(errors.Captions, QStringList{QStringLiteral("Monodar")});
        EXPECT_TRUE(f->LabelActPos->isHidden());
        EXPECT_FALSE(f->MediaPlayer1.IsOpen());
    }

    // Mono after stereo: the slider is ignored, the marker keeps its value, nothing is raised.
    WavSpec spec;
    spec.Channels = 1;
    WriteWav(dir / "mono.wav", spec, 80000, IndexFrame);
    FormUnderTest f;
    ErrorBoxSpy errors;
    f.OpenFile(wav);
    ASSERT_TRUE(f->AnalysisDone);
    f.OpenFile(dir / "mono.wav");
    ASSERT_TRUE(f->FileIsMono);
    f->TrackBarPos->Tag = 1;
    f->TrackBarPos->SetPosition(100);
    f->TrackBarPos->SetPosition(200);
    EXPECT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join(' ').toStdString();
    EXPECT_EQ(f->TrackBarPos->Tag, 1);
    EXPECT_TRUE(f->LabelActPos->isHidden());
    EXPECT_FALSE(f->MediaPlayer1.IsOpen());
}

// Stop Playback stops and keeps the position; the next change plays again.
TEST(Seek, StopKeepsThePosition) {
    TempDir dir;
    const auto wav = dir / "stop.wav";
    WriteIndexedWav(wav, 8000, 480'000);  // 60 s
    FormUnderTest f;
    f.OpenFile(wav);
    ASSERT_TRUE(f->MediaPlayer1.IsPlaying());
    FormUnderTest::Click(f->ButtonStopPlayback);
    EXPECT_FALSE(f->MediaPlayer1.IsPlaying());
    const int64_t stoppedAt = f->MediaPlayer1.PositionMs();
    EXPECT_GE(stoppedAt, 30'000);
    EXPECT_EQ(f->TrackBarPos->Position(), 300);
    EXPECT_EQ(f->MediaPlayer1.PositionMs(), stoppedAt);
    f->TrackBarPos->SetPosition(301);
    EXPECT_TRUE(f->MediaPlayer1.IsPlaying());
}
