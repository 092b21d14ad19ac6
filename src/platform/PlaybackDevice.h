#pragma once
// The playback device: opens a recording with libsndfile and plays it through SDL2 audio.
// Threads: every public method is for the window (owner) thread only, unless its comment says
// otherwise. Playback runs on SDL's audio thread and on one fill thread owned by the device.

#include <cstdint>
#include <memory>
#include <string>

namespace monodar {

class PlaybackDevice {
public:
    PlaybackDevice();
    ~PlaybackDevice();  // closes the file
    PlaybackDevice(const PlaybackDevice&) = delete;
    PlaybackDevice& operator=(const PlaybackDevice&) = delete;

    void SetFileName(const std::string& path);  // kept for the next Open
    const std::string& FileName() const;

    bool IsOpen() const;
    void Close();              // ends playback; no-op with no file open
    void Open();               // closes, then opens FileName(); throws std::runtime_error with a German text
    void SetTimeFormatMs();    // never throws
    int64_t Length();          // ms; throws "Kein MCI-Gerät geöffnet" with no file open
    void Seek(int64_t ms);     // stops, moves the position (clamped), synchronous
    void Play();               // from the position to the end; returns at once
    void Stop();               // keeps the position reached
    int64_t PositionMs();      // current play position in ms (for tests and the UI)
    bool IsPlaying() const;    // any thread

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Thrown by Length, Seek, Play and Stop when no file is open.
inline constexpr const char* NoDeviceOpenText = "Kein MCI-Gerät geöffnet";

}  // namespace monodar
