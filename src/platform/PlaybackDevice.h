#pragma once
// The playback device: opens a recording with libsndfile and plays it through SDL2 audio.
// Threads: every public method is for the window (owner) thread only, unless its comment says
// otherwise. Playback runs on SDL's audio thread and on one fill thread owned by the device.
// Several devices may live in one process; they must all be driven from the same thread, since
// they share SDL's audio subsystem (each device holds one reference on it).
//
// Positions are frames of the file; the millisecond interface maps them with the file's rate.
// The play position is the number of frames actually handed to the audio output, so Stop keeps
// exactly what was heard up to the output's own buffer.
//
// With no audio output at all (no driver, or the output cannot be opened for this file), the
// device still opens, seeks and "plays" silently: the position then runs on the clock in real
// time, and one line goes to stderr the first time in the process.

#include <cstdint>
#include <memory>
#include <string>

namespace monodar {

class PlaybackDevice {
public:
    PlaybackDevice();   // owner thread; touches no SDL or file yet
    ~PlaybackDevice();  // owner thread; closes the file, joins the fill thread, releases SDL audio
    PlaybackDevice(const PlaybackDevice&) = delete;
    PlaybackDevice& operator=(const PlaybackDevice&) = delete;

    void SetFileName(const std::string& path);  // owner thread; kept for the next Open
    const std::string& FileName() const;        // owner thread

    bool IsOpen() const;     // owner thread
    void Close();            // owner thread; ends playback; no-op with no file open; waits
                             // for SDL's audio thread about three output buffers of <= 10 ms
    void Open();             // owner thread; closes, then opens FileName(); throws
                             // std::runtime_error with a German text when it cannot, also
                             // for a sample rate outside 1000..384000 Hz
    void SetTimeFormatMs();  // owner thread; never throws (milliseconds is the only format)
    int64_t Length();        // owner thread; ms, rounded down; throws NoDeviceOpenText with no file
    void Seek(int64_t ms);   // owner thread; stops, moves to the nearest frame (halves to even),
                             // clamped to the recording; synchronous; throws NoDeviceOpenText
    void Play();             // owner thread; from the position to the end; returns at once;
                             // at the end the position stays there; throws NoDeviceOpenText
    void Stop();             // owner thread; keeps the position reached; throws NoDeviceOpenText
    int64_t PositionMs();    // owner thread; current play position in ms, rounded down (for
                             // tests and the UI); throws NoDeviceOpenText with no file open
    bool IsPlaying() const;  // any thread

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Thrown by Length, Seek, Play, Stop and PositionMs when no file is open.
inline constexpr const char* NoDeviceOpenText = "Kein MCI-Gerät geöffnet";

}  // namespace monodar
