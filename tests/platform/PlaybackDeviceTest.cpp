// The playback device on real SDL audio: SDL's disk driver writes every sample the device hands
// to the output into a raw file, and each frame of the generated recordings carries its own frame
// number, so the output shows exactly which frames were played, in which order. Waits poll with a
// generous timeout; no result depends on how fast the machine is.
#include "common/WavWriter.h"
#include "platform/LargestAllocation.h"
#include "platform/PlaybackDevice.h"
#include "platform/RecordingLength.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace monodar;
using monodar::test::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frame f as (left, right): the low 15 bits on the left, a marker bit and the next 14 bits on
// the right. The right sample is never 0, so no frame of ours looks like output silence.
constexpr int16_t Marker = 0x4000;
std::pair<int16_t, int16_t> NumberedFrame(uint64_t f) {
    return {int16_t(f & 0x7fff), int16_t(Marker | ((f >> 15) & 0x3fff))};
}

fs::path WriteNumberedWav(const TempDir& dir, uint32_t rate, uint64_t frames) {
    const fs::path path = dir / (std::to_string(rate) + "-2-" + std::to_string(frames) + ".wav");
    test::WavSpec spec;
    spec.SampleRate = rate;
    test::WriteWav(path, spec, frames, NumberedFrame);
    return path;
}

// Sets an environment variable for the life of the object, then restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Points SDL's disk driver at `path`. SDL reads these when a device opens its output, that is on
// its first Play. `delayMs` is the driver's pause per output buffer: smaller plays faster than
// real time.
struct DiskOutput {
    DiskOutput(fs::path p, int delayMs)
        : path(std::move(p)),
          driver("SDL_AUDIODRIVER", "disk"),
          file("SDL_DISKAUDIOFILE", path.string()),
          delay("SDL_DISKAUDIODELAY", std::to_string(delayMs)) {}
    fs::path path;
    ScopedEnv driver, file, delay;
};

// The numbers of the non-silent frames in SDL's raw output (16-bit stereo), in order.
// A non-silent frame that is not one of ours is reported as -1.
std::vector<int64_t> WrittenFrames(const fs::path& raw) {
    const std::vector<uint8_t> bytes = test::ReadAll(raw);
    std::vector<int64_t> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const auto l = int16_t(uint16_t(bytes[i] | bytes[i + 1] << 8));
        const auto r = int16_t(uint16_t(bytes[i + 2] | bytes[i + 3] << 8));
        if (l == 0 && r == 0) continue;
        if ((r & Marker) == 0 || l < 0) {
            out.push_back(-1);
            continue;
        }
        out.push_back(int64_t(l) | int64_t(r & 0x3fff) << 15);
    }
    return out;
}

// Runs of consecutive numbers, e.g. "0..99, 8000..15999"; "" for none. Short even when a test
// fails on thousands of frames.
std::string Runs(const std::vector<int64_t>& v) {
    std::string s;
    int runs = 0;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        if (++runs > 8) return s + ", ...";
        s += (s.empty() ? "" : ", ") + std::to_string(v[i]) + ".." + std::to_string(v[j]);
        i = j + 1;
    }
    return s;
}

std::string FrameRun(int64_t from, int64_t toExclusive) {
    return from < toExclusive ? std::to_string(from) + ".." + std::to_string(toExclusive - 1) : "";
}

bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing raised)";
}

// How many descriptors this process has open.
size_t OpenDescriptors() {
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(PlaybackDevice, SeekThenPlayWritesTheFileFromTheRoundedFrameToTheEnd) {
    // 11025 Hz makes ms * rate / 1000 fractional: 20 ms is 220.5 frames, 60 ms is 661.5.
    // 5292 frames are exactly 480 ms.
    constexpr int Rate = 11025;
    constexpr int64_t Frames = 5292;
    struct Case {
        int64_t ms;
        int64_t firstFrame;
    };
    const Case cases[] = {
        {0, 0},        {1, 11},          {3, 33},  // 33.075
        {20, 220},                                 // 220.5: half to the even 220
        {60, 662},                                 // 661.5: half to the even 662
        {21, 232},                                 // 231.525 rounds up
        {240, 2646},                               // the middle
        {479, 5281},                               // 5280.975: the last millisecond
        {480, Frames}, {100000, Frames}, {-5, 0},  // the end, beyond it, before the start
    };
    TempDir dir;
    const fs::path wav = WriteNumberedWav(dir, Rate, Frames);
    for (const Case& c : cases) {
        SCOPED_TRACE("Seek(" + std::to_string(c.ms) + ")");
        DiskOutput out(dir / ("seek" + std::to_string(c.ms) + ".raw"), 1);
        PlaybackDevice device;
        device.SetFileName(wav.string());
        device.Open();
        device.SetTimeFormatMs();
        EXPECT_EQ(device.Length(), 480);
        device.Seek(c.ms);
        EXPECT_EQ(device.PositionMs(), LengthMsFromFrames(c.firstFrame, Rate));
        device.Play();
        ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
        EXPECT_EQ(device.PositionMs(), 480);
        // At the end the position stays there: playing again neither rewinds nor writes anything.
        device.Play();
        EXPECT_FALSE(device.IsPlaying());
        EXPECT_EQ(device.PositionMs(), 480);
        device.Close();
        ASSERT_TRUE(fs::exists(out.path)) << "the output was not opened by the first Play";
        EXPECT_EQ(Runs(WrittenFrames(out.path)), FrameRun(c.firstFrame, Frames));
    }
}

TEST(PlaybackDevice, StopAndSeekWhilePlayingKeepExactlyWhatWasPlayed) {
    // 4 s at 8000 Hz, played about 4 times faster than real time: the stop comes long before the end.
    constexpr int Rate = 8000;
    constexpr int64_t Frames = 32000;
    enum class Then { Close, PlayOn, SeekToOneSecondAndPlay };
    TempDir dir;
    const fs::path wav = WriteNumberedWav(dir, Rate, Frames);
    for (Then then : {Then::Close, Then::PlayOn, Then::SeekToOneSecondAndPlay}) {
        SCOPED_TRACE("case " + std::to_string(int(then)));
        DiskOutput out(dir / ("stop" + std::to_string(int(then)) + ".raw"), 2);  // 8 ms buffers
        PlaybackDevice device;
        device.SetFileName(wav.string());
        device.Open();
        device.Play();
        ASSERT_TRUE(WaitUntil([&] { return device.PositionMs() > 0; }));
        if (then == Then::SeekToOneSecondAndPlay) {
            device.Seek(1000);  // stops first
            EXPECT_FALSE(device.IsPlaying());
            EXPECT_EQ(device.PositionMs(), 1000);
            device.Play();
            ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
            device.Close();
            const std::vector<int64_t> written = WrittenFrames(out.path);
            // Some frames from 0 on, then the file from frame 8000 to the end, nothing else.
            size_t k = 0;
            while (k < written.size() && written[k] == int64_t(k)) ++k;
            ASSERT_GT(k, 0u);
            ASSERT_LT(k, 8000u);
            EXPECT_EQ(Runs(written), FrameRun(0, int64_t(k)) + ", " + FrameRun(8000, Frames));
            continue;
        }
        device.Stop();
        EXPECT_FALSE(device.IsPlaying());
        const int64_t stoppedMs = device.PositionMs();
        ASSERT_LT(stoppedMs, 4000);
        std::this_thread::sleep_for(30ms);  // the output runs on (silent) while stopped
        EXPECT_EQ(device.PositionMs(), stoppedMs);
        if (then == Then::Close) {
            device.Close();
            const std::vector<int64_t> written = WrittenFrames(out.path);
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(Runs(written), FrameRun(0, int64_t(written.size())));
            // The position is what reached the output, not what was decoded ahead.
            EXPECT_EQ(LengthMsFromFrames(int64_t(written.size()), Rate), stoppedMs);
        } else {
            device.Play();  // on from the position, no frame lost or repeated
            ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
            EXPECT_EQ(device.PositionMs(), 4000);
            device.Close();
            EXPECT_EQ(Runs(WrittenFrames(out.path)), FrameRun(0, Frames));
        }
    }
}

TEST(PlaybackDevice, WithNoFileOpenTheOperationsRaiseTheFixedText) {
    TempDir dir;
    const fs::path wav = WriteNumberedWav(dir, 8000, 16000);
    DiskOutput out(dir / "out.raw", 8);
    struct State {
        const char* name;
        std::function<void(PlaybackDevice&)> reach;
    };
    const State states[] = {
        {"never opened", [](PlaybackDevice&) {}},
        {"closed while playing",
         [&](PlaybackDevice& d) {
             d.SetFileName(wav.string());
             d.Open();
             d.Play();
             d.Close();
             EXPECT_FALSE(d.IsPlaying());
         }},
        {"a failed open after a good one",
         [&](PlaybackDevice& d) {
             d.SetFileName(wav.string());
             d.Open();
             d.SetFileName((dir / "missing.wav").string());
             EXPECT_ANY_THROW(d.Open());
         }},
    };
    struct Operation {
        const char* name;
        std::function<void(PlaybackDevice&)> run;
    };
    const Operation operations[] = {
        {"Length", [](PlaybackDevice& d) { d.Length(); }},
        {"Seek", [](PlaybackDevice& d) { d.Seek(0); }},
        {"Play", [](PlaybackDevice& d) { d.Play(); }},
        {"Stop", [](PlaybackDevice& d) { d.Stop(); }},
        {"PositionMs", [](PlaybackDevice& d) { d.PositionMs(); }},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        PlaybackDevice device;
        state.reach(device);
        EXPECT_FALSE(device.IsOpen());
        for (const Operation& op : operations) {
            SCOPED_TRACE(op.name);
            EXPECT_EQ(ErrorOf([&] { op.run(device); }), "Kein MCI-Gerät geöffnet");
        }
        // Closing and choosing the time format are fine without a file.
        EXPECT_NO_THROW(device.Close());
        EXPECT_NO_THROW(device.SetTimeFormatMs());
        EXPECT_FALSE(device.IsPlaying());
    }
}

TEST(PlaybackDevice, AFailedOpenRaisesItsReasonAndLeavesTheDeviceClosed) {
    TempDir dir;
    const fs::path good = WriteNumberedWav(dir, 8000, 800);
    const fs::path text = dir / "notes.wav";
    test::WriteBytes(text, {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    const fs::path empty = dir / "empty.wav";
    test::WriteBytes(empty, {});
    // A RIFF/WAVE header that ends before the data chunk: libsndfile gives a code of its own.
    const fs::path cut = dir / "cut.wav";
    std::vector<uint8_t> header = test::WavHeader(test::WavSpec{}, 4000);
    header.resize(36);
    test::WriteBytes(cut, header);
    fs::create_directory(dir / "folder.wav");
    struct Case {
        fs::path path;
        const char* message;
    };
    const Case cases[] = {
        {dir / "missing.wav", "Datei kann nicht geöffnet werden"},
        {dir / "folder.wav", "Datei kann nicht geöffnet werden"},
        {"", "Datei kann nicht geöffnet werden"},
        {text, "Unbekanntes Dateiformat"},
        {empty, "Unbekanntes Dateiformat"},
        {cut, "Unbekannter Fehlercode"},
    };
    const size_t descriptors = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        PlaybackDevice device;
        device.SetFileName(good.string());
        device.Open();
        ASSERT_TRUE(device.IsOpen());
        device.SetFileName(c.path.string());
        EXPECT_EQ(ErrorOf([&] { device.Open(); }), c.message);
        EXPECT_FALSE(device.IsOpen());  // the good file was closed first
        EXPECT_EQ(device.FileName(), c.path.string());
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a failed open leaves a descriptor behind";
}

TEST(PlaybackDevice, WithoutAudioOutputPlayIsSilentRaisesNothingAndRunsOnTheClock) {
    constexpr int Rate = 8000;
    TempDir dir;
    const fs::path wav = WriteNumberedWav(dir, Rate, 4000);  // 500 ms
    struct Case {
        const char* why;
        const char* driver;
        fs::path diskFile;
    };
    const Case cases[] = {
        {"no such driver", "no-such-driver", dir / "unused.raw"},
        {"the output cannot open", "disk", dir / "no-such-folder" / "out.raw"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScopedEnv driver("SDL_AUDIODRIVER", c.driver);
        ScopedEnv file("SDL_DISKAUDIOFILE", c.diskFile.string());
        PlaybackDevice device;
        device.SetFileName(wav.string());
        device.Open();
        EXPECT_NO_THROW(device.Seek(100));
        EXPECT_NO_THROW(device.Play());
        EXPECT_NO_THROW(device.Stop());
        const int64_t stoppedMs = device.PositionMs();
        EXPECT_GE(stoppedMs, 100);
        EXPECT_LE(stoppedMs, 500);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(device.PositionMs(), stoppedMs);
        EXPECT_NO_THROW(device.Play());
        ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
        EXPECT_EQ(device.PositionMs(), 500);
        EXPECT_NO_THROW(device.Close());
        EXPECT_FALSE(fs::exists(c.diskFile));
    }
    // One line the first time in the process (a repeated run of this test prints none).
    static int runs = 0;
    const bool first = runs++ == 0;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), first ? 1 : 0) << err;
    EXPECT_EQ(err.find("no audio output") != std::string::npos, first) << err;
}

TEST(PlaybackDevice, TwoDevicesPlayAtOnceAndDestroyingOneLeavesTheOtherPlaying) {
    TempDir dir;
    const fs::path wavA = WriteNumberedWav(dir, 8000, 16000);   // 2 s
    const fs::path wavB = WriteNumberedWav(dir, 11025, 22050);  // 2 s
    const fs::path rawA = dir / "a.raw", rawB = dir / "b.raw";
    auto a = std::make_unique<PlaybackDevice>();
    PlaybackDevice b;
    {
        DiskOutput out(rawA, 1);
        a->SetFileName(wavA.string());
        a->Open();
        a->Play();
    }
    {
        DiskOutput out(rawB, 1);
        b.SetFileName(wavB.string());
        b.Open();
        b.Play();
    }
    ASSERT_TRUE(WaitUntil([&] { return a->PositionMs() > 0 && b.PositionMs() > 0; }));
    ASSERT_LT(b.PositionMs(), 2000);
    a.reset();  // while both play: stops a, and gives back a's share of SDL's audio, not b's
    ASSERT_TRUE(WaitUntil([&] { return !b.IsPlaying(); }));
    EXPECT_EQ(b.PositionMs(), 2000);
    b.Close();
    EXPECT_EQ(Runs(WrittenFrames(rawB)), FrameRun(0, 22050));
    const std::vector<int64_t> writtenA = WrittenFrames(rawA);
    ASSERT_FALSE(writtenA.empty());
    EXPECT_EQ(Runs(writtenA), FrameRun(0, int64_t(writtenA.size())));
}

// A header may claim any rate; only what SDL's outputs open is taken, checked before anything is
// sized or timed by the rate: 2^31-1 Hz once made the ring gigabytes long, 1 Hz made one output
// buffer last minutes.
TEST(PlaybackDevice, OpensOnlySampleRatesTheOutputCanPlay) {
    constexpr int64_t Frames = 2000;
    struct Case {
        uint32_t rate;
        bool opens;
    };
    const Case cases[] = {
        {1, false},     {999, false},    {1000, true},    {8000, true},        {44100, true},
        {384000, true}, {384001, false}, {768000, false}, {2147483647, false},
    };
    TempDir dir;
    const fs::path good = WriteNumberedWav(dir, 8000, 800);
    const size_t descriptors = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        const fs::path wav = WriteNumberedWav(dir, c.rate, Frames);
        DiskOutput out(dir / ("rate" + std::to_string(c.rate) + ".raw"), 1);
        PlaybackDevice device;
        device.SetFileName(good.string());
        device.Open();
        device.SetFileName(wav.string());
        if (!c.opens) {
            EXPECT_EQ(ErrorOf([&] { device.Open(); }), "Nicht unterstützte Abtastrate");
            EXPECT_FALSE(device.IsOpen());
            EXPECT_EQ(ErrorOf([&] { device.Play(); }), "Kein MCI-Gerät geöffnet");
            continue;
        }
        device.Open();
        EXPECT_EQ(device.Length(), LengthMsFromFrames(Frames, int(c.rate)));
        device.Play();
        ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
        device.Close();
        EXPECT_EQ(Runs(WrittenFrames(out.path)), FrameRun(0, Frames));
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a refused file leaves a descriptor behind";
}

// The device's buffers do not grow with what the header claims: the fastest rate it plays, the
// most channels an output takes, and as many channels as libsndfile reads (no output takes those,
// so that file plays silently and must need no buffer at all). 1 MiB is over 5 s of CD sound.
TEST(PlaybackDevice, BuffersStayWithinOneMebibyteWhateverTheHeaderClaims) {
    constexpr size_t Limit = size_t(1) << 20;
    struct Case {
        uint32_t rate;
        uint16_t channels;
        uint64_t frames;
        bool play;  // on the disk driver; without play, Open alone
    };
    const Case cases[] = {
        {384000, 2, 4096, true},
        {384000, 8, 4096, true},
        {1000, 8, 4096, true},
        {1000, 1024, 16, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const std::string name = std::to_string(c.rate) + "-" + std::to_string(c.channels);
        const fs::path wav = dir / (name + ".wav");
        test::WavSpec spec;
        spec.SampleRate = c.rate;
        spec.Channels = c.channels;
        // WriteWav writes sample pairs; the header's channel count regroups them into frames.
        test::WriteWav(wav, spec, c.frames * c.channels / 2, NumberedFrame);
        DiskOutput out(dir / (name + ".raw"), 1);
        PlaybackDevice device;
        device.SetFileName(wav.string());
        test::ResetLargestAllocation();
        if (c.channels > 8) {
            // More than two channels go to the decoder, which cannot mix 1024 down: refused
            // like any recording it cannot play, and nothing large allocated on the way.
            EXPECT_THROW(
                {
                    try {
                        device.Open();
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "Unbekanntes Dateiformat");
                        throw;
                    }
                },
                std::runtime_error);
            EXPECT_FALSE(device.IsOpen());
            EXPECT_LE(test::LargestAllocation(), Limit);
            continue;
        }
        device.Open();
        if (c.play) {
            device.Play();
            ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
            EXPECT_EQ(device.PositionMs(), device.Length());
        }
        device.Close();
        EXPECT_LE(test::LargestAllocation(), Limit);
    }
}

// Closing the output waits for SDL's audio thread to finish the buffer it is in and two more, so
// an output buffer must last milliseconds at every rate: 256 frames at 1000 Hz once kept Esc, a
// new analysis and Open File waiting over half a second, and at 1 Hz for minutes. The position
// counts whole buffers handed to the output; with the disk driver pausing half a second after
// each, the first position seen is one buffer (two if this thread was held up that long).
TEST(PlaybackDevice, OneOutputBufferLastsMillisecondsAtAnyRate) {
    TempDir dir;
    for (uint32_t rate : {1000u, 8000u, 44100u, 384000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const fs::path wav = WriteNumberedWav(dir, rate, 2 * rate);  // 2 s
        DiskOutput out(dir / (std::to_string(rate) + ".raw"), 500);
        PlaybackDevice device;
        device.SetFileName(wav.string());
        device.Open();
        device.Play();
        int64_t first = 0;
        ASSERT_TRUE(WaitUntil([&] { return (first = device.PositionMs()) > 0; }));
        EXPECT_LE(first, 20);
        device.Close();
    }
}

// Esc, a new analysis and Open File while playing: whatever the file, they return at once. The
// bound only catches a hang; closing takes some 20 ms on an idle machine.
TEST(PlaybackDevice, ClosingWhilePlayingReturnsAtOnceAtAnyRate) {
    enum class End { Close, OpenAnother, Destroy };
    const End ends[] = {End::Close, End::OpenAnother, End::Destroy};
    struct Case {
        uint32_t rate;
        bool opens;
    };
    const Case cases[] = {{1000, true}, {44100, true}, {384000, true}, {1, false}};
    TempDir dir;
    const fs::path other = WriteNumberedWav(dir, 8000, 800);
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");  // waits one buffer's time per buffer, like a card
    for (const Case& c : cases) {
        const fs::path wav = WriteNumberedWav(dir, c.rate, 2 * c.rate);  // 2 s
        for (End end : ends) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, end " + std::to_string(int(end)));
            auto device = std::make_unique<PlaybackDevice>();
            device->SetFileName(wav.string());
            if (c.opens) {
                device->Open();
                device->Play();
                ASSERT_TRUE(WaitUntil([&] { return device->PositionMs() > 0; }));
            } else {
                EXPECT_EQ(ErrorOf([&] { device->Open(); }), "Nicht unterstützte Abtastrate");
            }
            const auto start = std::chrono::steady_clock::now();
            switch (end) {
                case End::Close:
                    device->Close();
                    break;
                case End::OpenAnother:
                    device->SetFileName(other.string());
                    device->Open();
                    break;
                case End::Destroy:
                    device.reset();
                    break;
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
            if (device) {
                EXPECT_FALSE(device->IsPlaying());
            }
        }
    }
}

// The path is looked up once and the file read through that one descriptor, so any path the
// system opens plays: libsndfile's own open by name refuses 1024 bytes and more.
TEST(PlaybackDevice, PlaysARegularFileByAnyPathTheSystemOpens) {
    constexpr int Rate = 8000;
    constexpr int64_t Frames = 800;
    TempDir dir;
    const fs::path shortPath = WriteNumberedWav(dir, Rate, Frames);
    fs::path deep = dir.Path();
    for (char c = 'a'; deep.string().size() < 1100; ++c) deep /= std::string(100, c);
    fs::create_directories(deep);
    const fs::path longPath = deep / shortPath.filename();
    fs::copy_file(shortPath, longPath);
    const fs::path link = dir / "link.wav";
    fs::create_symlink(longPath, link);
    struct Case {
        const char* what;
        fs::path path;
    };
    const Case cases[] = {
        {"a short path", shortPath},
        {"a path of over 1,100 bytes", longPath},
        {"a symbolic link", link},
    };
    ASSERT_GT(longPath.string().size(), 1100u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiskOutput out(dir / "out.raw", 1);
        fs::remove(out.path);
        PlaybackDevice device;
        device.SetFileName(c.path.string());
        device.Open();
        EXPECT_EQ(device.Length(), 100);
        device.Play();
        ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
        device.Close();
        EXPECT_EQ(Runs(WrittenFrames(out.path)), FrameRun(0, Frames));
    }
}

// Opening a FIFO for reading waits for a writer, and reading it waits for data. Open must refuse
// it at once in both cases. The open runs on a helper thread only so that a fault shows as a
// failure instead of a hang: after 2 s the test supplies the writer and the end of the data.
TEST(PlaybackDevice, AFifoIsRefusedAtOnce) {
    TempDir dir;
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer holds it open" : "no writer");
        const fs::path fifo = dir / (writer ? "held.wav" : "fifo.wav");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int holder = writer ? open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(holder >= 0, writer);
        const size_t descriptors = OpenDescriptors();
        PlaybackDevice device;
        device.SetFileName(fifo.string());
        auto error = std::async(std::launch::async, [&] { return ErrorOf([&] { device.Open(); }); });
        if (error.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "Open waited on the FIFO";
            const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (unblock >= 0) close(unblock);
            if (holder >= 0) close(std::exchange(holder, -1));
        }
        EXPECT_EQ(error.get(), "Datei kann nicht geöffnet werden");
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        if (holder >= 0) close(holder);
    }
}

}  // namespace

namespace {

// Converts `from` with the ffmpeg program; false when it is not installed or fails.
bool Convert(const fs::path& from, const std::string& options, const fs::path& to) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return false;
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -i '" + from.string() + "' " + options + " '" + to.string() + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace

// A recording of another format plays through the decoder from where it was sought to its end:
// a FLAC frame for frame from the exact frame, an MP2 stream in MPEG-TS from within a codec frame.
TEST(PlaybackDevice, DecodedRecordingsPlayFromTheSoughtPosition) {
    constexpr int Rate = 44100;
    constexpr int64_t Frames = 4 * Rate;
    TempDir dir;
    const fs::path wav = WriteNumberedWav(dir, Rate, Frames);
    const fs::path flac = dir / "numbered.flac", ts = dir / "numbered.ts";
    if (!Convert(wav, "", flac) || !Convert(wav, "-c:a mp2 -b:a 384k", ts)) GTEST_SKIP() << "no ffmpeg";

    {
        SCOPED_TRACE("flac");
        DiskOutput out(dir / "flac.raw", 1);
        PlaybackDevice device;
        device.SetFileName(flac.string());
        device.Open();
        EXPECT_EQ(device.Length(), 4000);
        device.Seek(1500);  // frame 66150
        device.Play();
        ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
        EXPECT_EQ(device.PositionMs(), 4000);
        device.Close();
        const std::vector<int64_t> written = WrittenFrames(out.path);
        EXPECT_EQ(Runs(written), FrameRun(66150, Frames));
    }
    {
        SCOPED_TRACE("mpegts");
        DiskOutput out(dir / "ts.raw", 1);
        PlaybackDevice device;
        device.SetFileName(ts.string());
        device.Open();
        EXPECT_NEAR(double(device.Length()), 4000, 30);  // to a codec frame (1152 frames, 26 ms)
        device.Seek(1500);
        EXPECT_EQ(device.PositionMs(), 1500);
        device.Play();
        ASSERT_TRUE(WaitUntil([&] { return !device.IsPlaying(); }));
        EXPECT_EQ(device.PositionMs(), device.Length());
        device.Close();
        // Coding changes every sample, so the frames cannot be told by their numbers: what plays is
        // the rest of the recording from 1.5 s, to within a codec frame either way.
        const std::vector<uint8_t> bytes = test::ReadAll(out.path);
        int64_t sounding = 0;
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
            sounding += (bytes[i] | bytes[i + 1] | bytes[i + 2] | bytes[i + 3]) != 0 ? 1 : 0;
        EXPECT_NEAR(double(sounding), double(Frames - 66150), 2 * 1152);
    }
}
