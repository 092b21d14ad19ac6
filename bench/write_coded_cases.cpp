// Writes the sources of bench/coded_gain.sh into the current folder: 20 s at 48 kHz of a
// music-like and a speech-like programme, each as one signal copied into both channels with the
// right (music) or the left (speech) 1, 3 and 6 dB louder, and as narrow stereo (an independent
// noise 34 dB under the programme in each channel) with the same gains.
#include "SignalKit.h"

#include <cmath>
#include <cstdio>

using namespace monodar::test;

int main() {
    const double rate = 48000;
    const SignalPtr music = Music(3000, 1, rate);
    const SignalPtr speech = SpeechLike(3000, 0.9, 2, rate);
    const SignalPtr sideLeft = Noise(60, 8), sideRight = Noise(60, 9);
    for (const int db : {1, 3, 6}) {
        const double gain = std::pow(10.0, db / 20.0);
        const auto write = [&](const char* kind, const char* programme, const Section& section) {
            char name[64];
            std::snprintf(name, sizeof name, "%s-%s-%ddB.wav", kind, programme, db);
            WriteSceneWav(name, Scene(rate, {section}));
        };
        write("mono", "music", {20, music, Scaled(music, gain)});
        write("mono", "speech", {20, Scaled(speech, gain), speech});
        write("narrow", "music", {20, Sum({music, sideLeft}), Scaled(Sum({music, sideRight}), gain)});
        write("narrow", "speech", {20, Scaled(Sum({speech, sideLeft}), gain), Sum({speech, sideRight})});
    }
    return 0;
}
