// The per-file verdict on a labelled corpus of generated recordings: every state in a few
// real-world variants, files that change state at known moments (from seconds to two hours
// long), short stretches that must not be reported, stereo with a louder right that must not
// become a description, dual mono and narrow stereo through MP2 and MP3 (when ffmpeg is there),
// and what is read of a long file. Each case prints one line of the corpus table.

#include "SignalKit.h"
#include "analysis/AnalysisRecord.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/PcmWavFrameReader.h"
#include "analysis/Verdict.h"
#include "common/LaneNotingReader.h"
#include "common/SameVerdict.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace monodar;
using namespace monodar::test;

namespace {

using S = VerdictState;

// A stretch of a recording with the state the verdict must find there. A stretch too short to
// be reported carries the state of the stretches around it.
struct Stretch {
    double Seconds;
    SignalPtr Left, Right;
    VerdictState Expect;
};

enum class Source {
    Wav16,       // written through the common WAV writer, read by PcmWavFrameReader
    Wav24,       // 24-bit integer WAV
    WavFloat,    // 32-bit float WAV (extensible)
    Synth,       // rendered on demand at each read, rounded to 16 bits
    SynthLossy,  // the same, its reader saying it went through lossy coding
};

struct CorpusCase {
    const char* Name;
    double Rate;
    Source From;
    std::function<std::vector<Stretch>(double rate)> Stretches;
    VerdictState Verdict;
};
void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << c.Name;
}

struct Expected {
    std::vector<VerdictState> States;
    std::vector<double> BoundaryMs;
};

Expected ExpectedRegions(const std::vector<Stretch>& stretches) {
    Expected e;
    double at = 0;
    for (const Stretch& p : stretches) {
        if (e.States.empty() || e.States.back() != p.Expect) {
            if (!e.States.empty()) e.BoundaryMs.push_back(at * 1000);
            e.States.push_back(p.Expect);
        }
        at += p.Seconds;
    }
    return e;
}

std::string StateList(const std::vector<VerdictState>& states) {
    std::string s;
    for (const VerdictState v : states) s += std::string(s.empty() ? "" : ",") + VerdictStateName(v);
    return s;
}

// Writes the scene as a 16-bit WAV through the common writer (one render, then frame by frame).
void WriteWav16(const std::filesystem::path& path, const Scene& scene) {
    const size_t n = size_t(scene.Frames());
    std::vector<double> l(n), r(n);
    scene.Render(0, n, l.data(), r.data());
    WriteWav(path, {.SampleRate = scene.Rate()}, n, [&](uint64_t f) {
        return std::pair<int16_t, int16_t>(int16_t(Quantise16(l[f])), int16_t(Quantise16(r[f])));
    });
}

struct Outcome {
    VerdictResult Result;
    double BoundaryErrorMs = 0;  // largest distance of a found boundary from the true one
    double ReadShare = 0;        // bytes read / bytes of sample data
};

// Analyses the stretches as the case says, checks verdict, states, boundaries (within `toleranceMs`
// each, none more, none fewer) and that the regions tile the recording, and prints the line.
Outcome RunCase(const std::string& name, double rate, Source from, const std::vector<Stretch>& stretches,
                VerdictState verdict) {
    std::vector<Section> sections;
    for (const Stretch& p : stretches) sections.push_back({p.Seconds, p.Left, p.Right});
    const Scene scene(rate, sections);
    const Expected expected = ExpectedRegions(stretches);

    Outcome out;
    double dataBytes = 4.0 * double(scene.Frames());
    if (from == Source::Synth || from == Source::SynthLossy) {
        SceneFrameReader reader(scene, from == Source::SynthLossy);
        out.Result = AnalyseVerdict(reader);
    } else {
        TempDir dir;
        const auto path = dir / "case.wav";
        if (from == Source::Wav16) {
            WriteWav16(path, scene);
        } else {
            const WavLayout layout{from == Source::Wav24 ? SampleCoding::Int24 : SampleCoding::Float32, 2,
                                   from == Source::WavFloat};
            WriteSceneWav(path, scene, layout);
            dataBytes *= from == Source::Wav24 ? 1.5 : 2.0;
        }
        const InputFile file = InputFile::Open(path.string());
        PcmWavFrameReader reader(file);
        out.Result = AnalyseVerdict(reader);
    }
    const VerdictResult& r = out.Result;
    out.ReadShare = double(r.BytesRead) / dataBytes;

    std::vector<VerdictState> states;
    for (const VerdictRegion& region : r.Regions) states.push_back(region.State);
    EXPECT_EQ(r.Verdict, verdict) << VerdictStateName(r.Verdict);
    EXPECT_EQ(StateList(states), StateList(expected.States));
    const double toleranceMs = from == Source::SynthLossy ? 100.0 : 50.0;
    if (states == expected.States) {
        for (size_t k = 0; k < expected.BoundaryMs.size(); ++k) {
            const double err = std::abs(double(r.Regions[k + 1].StartMs) - expected.BoundaryMs[k]);
            out.BoundaryErrorMs = std::max(out.BoundaryErrorMs, err);
            EXPECT_LE(err, toleranceMs) << "boundary " << k << " found at " << r.Regions[k + 1].StartMs;
        }
    }
    // Regions in order, without gaps, from 0 to the length.
    EXPECT_FALSE(r.Regions.empty());
    if (r.Regions.empty()) return out;
    EXPECT_EQ(r.Regions.front().StartMs, 0);
    EXPECT_EQ(r.Regions.back().EndMs, r.LengthMs);
    for (size_t k = 0; k + 1 < r.Regions.size(); ++k) {
        EXPECT_EQ(r.Regions[k].EndMs, r.Regions[k + 1].StartMs);
        EXPECT_GE(r.Regions[k].EndMs - r.Regions[k].StartMs, 2000);  // nothing shorter reported
    }
    EXPECT_EQ(r.LengthMs, int64_t(std::llround(double(scene.Frames()) * 1000.0 / rate)));
    EXPECT_EQ(r.PointsRead, 559u);
    std::printf("corpus | %-34s | %-11s | %-48s | %6.1f ms | %7.3f %% read\n", name.c_str(),
                VerdictStateName(r.Verdict), StateList(states).c_str(), out.BoundaryErrorMs,
                100 * out.ReadShare);
    return out;
}

// Programmes (16-bit scale RMS about 3000, -21 dBFS) and the sounds laid over them.
SignalPtr Prog(double rate) {
    return Music(3000, 1, rate);
}
SignalPtr OtherMusic(double rate, uint64_t seed) {
    return Music(3000, seed, rate);
}
SignalPtr Speech(double rate) {
    return SpeechLike(3000, 0.9, 2, rate);
}
SignalPtr Narration(double rate) {
    return SpeechLike(6000, 0.6, 3, rate);  // 6 dB above the programme, syllables never closing
}
// Narrow stereo: in each channel a music of its own 14 dB below the programme (side about
// -17 dB against mid), a difference that follows a programme and can be heard.
SignalPtr NarrowSide(uint64_t seed, double rate) {
    return Music(3000 * 0.2, seed + 100, rate);
}
// Hiss: independent white noise in each channel, 34 dB below the programme. A mono programme
// with hiss is still one signal.
SignalPtr Hiss(uint64_t seed) {
    return Noise(3000 * 0.02, seed);
}
double Db(double db) {
    return std::pow(10.0, db / 20.0);
}
// Fifteen minutes of the mono programme with a stretch of `seconds` centred on 7:30, where a
// point lies (the points 1.6 s apart).
std::vector<Stretch> InFifteenMinutesOfMono(double rate, double seconds, SignalPtr left, SignalPtr right,
                                            VerdictState expect) {
    const double before = 450 - seconds / 2;
    return {{before, Prog(rate), Prog(rate), S::Mono},
            {seconds, std::move(left), std::move(right), expect},
            {900 - before - seconds, Prog(rate), Prog(rate), S::Mono}};
}

const CorpusCase kCorpus[] = {
    // --- mono: one signal in both channels
    {"mono_exact_music", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Prog(r), Prog(r), S::Mono}};
     },
     S::Mono},
    {"mono_exact_speech", 48000, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Speech(r), Speech(r), S::Mono}};
     },
     S::Mono},
    {"mono_exact_chirp_float", 48000, Source::WavFloat,
     [](double r) {
         auto c = Chirp(50, 12000, 3, 9000, r);
         return std::vector<Stretch>{{20, c, c, S::Mono}};
     },
     S::Mono},
    {"mono_right_1dB_louder", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Prog(r), Scaled(Prog(r), Db(1)), S::Mono}};
     },
     S::Mono},
    {"mono_right_3dB_quieter", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Prog(r), Scaled(Prog(r), Db(-3)), S::Mono}};
     },
     S::Mono},
    {"mono_right_6dB_louder_24bit", 44100, Source::Wav24,
     [](double r) {
         return std::vector<Stretch>{{30, Scaled(Prog(r), 0.5), Prog(r), S::Mono}};
     },
     S::Mono},
    {"mono_left_6dB_louder_speech", 48000, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Speech(r), Scaled(Speech(r), 0.5), S::Mono}};
     },
     S::Mono},
    {"mono_right_1_sample_late", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Prog(r), Delayed(Prog(r), 1), S::Mono}};
     },
     S::Mono},
    {"mono_left_2_samples_late_noise", 44100, Source::Wav16,
     [](double) {
         auto n = Noise(3000, 9);
         return std::vector<Stretch>{{30, Delayed(n, 2), n, S::Mono}};
     },
     S::Mono},
    // --- inverted: one signal, one channel's polarity flipped
    {"inverted_music", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Prog(r), Scaled(Prog(r), -1), S::Inverted}};
     },
     S::Inverted},
    {"inverted_speech_3dB_quieter", 48000, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Speech(r), Scaled(Speech(r), -Db(-3)), S::Inverted}};
     },
     S::Inverted},
    // --- one channel silent
    {"left_only_right_zero", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Prog(r), Silence(), S::LeftOnly}};
     },
     S::LeftOnly},
    {"left_only_right_dither", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Speech(r), Dither(4), S::LeftOnly}};
     },
     S::LeftOnly},
    {"right_only_left_zero", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Silence(), Prog(r), S::RightOnly}};
     },
     S::RightOnly},
    {"right_only_left_dither_24bit", 44100, Source::Wav24,
     [](double r) {
         return std::vector<Stretch>{{30, Dither(5), Speech(r), S::RightOnly}};
     },
     S::RightOnly},
    // --- silent: too quiet to judge
    {"silent_digital_zero", 44100, Source::Wav16,
     [](double) {
         return std::vector<Stretch>{{20, Silence(), Silence(), S::Silent}};
     },
     S::Silent},
    {"silent_dither_independent", 44100, Source::Wav16,
     [](double) {
         return std::vector<Stretch>{{20, Dither(1), Dither(2), S::Silent}};
     },
     S::Silent},
    {"silent_dither_identical", 44100, Source::Wav16,
     [](double) {
         return std::vector<Stretch>{{20, Dither(1), Dither(1), S::Silent}};
     },
     S::Silent},
    {"silent_dither_float", 48000, Source::WavFloat,
     [](double) {
         return std::vector<Stretch>{{20, Dither(3), Dither(6), S::Silent}};
     },
     S::Silent},
    // --- stereo: two different signals
    {"stereo_wide_two_musics", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, OtherMusic(r, 5), OtherMusic(r, 6), S::Stereo}};
     },
     S::Stereo},
    {"stereo_wide_side_15dB", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{30, Sum({Prog(r), Scaled(OtherMusic(r, 5), 0.18)}),
                                      Sum({Prog(r), Scaled(OtherMusic(r, 6), 0.18)}), S::Stereo}};
     },
     S::Stereo},
    {"stereo_two_tones", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{20, Tone(440, 26000, r), Tone(554.37, 26000, r), S::Stereo}};
     },
     S::Stereo},
    {"stereo_independent_noise", 48000, Source::WavFloat,
     [](double) {
         return std::vector<Stretch>{{20, Noise(3000, 1), Noise(3000, 2), S::Stereo}};
     },
     S::Stereo},
    {"stereo_narrow_music", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{
             {30, Sum({Prog(r), NarrowSide(8, r)}), Sum({Prog(r), NarrowSide(9, r)}), S::Stereo}};
     },
     S::Stereo},
    {"mono_with_hiss_in_each_channel", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{20, Sum({Prog(r), Hiss(8)}), Sum({Prog(r), Hiss(9)}), S::Mono}};
     },
     S::Mono},
    // Hiss 28 dB down in each channel, as a coder's noise leaves it: near a change to stereo the
    // stretch around a point of the mono takes in spans of the stereo, which outweigh it; the half
    // of the stretch away from the change tells (without it, the change came 1.4 s early).
    {"mono_with_hiss_around_stereo", 44100, Source::SynthLossy,
     [](double r) {
         auto monoL = Sum({Prog(r), Noise(3000 * 0.04, 8)}), monoR = Sum({Prog(r), Noise(3000 * 0.04, 9)});
         return std::vector<Stretch>{{12, monoL, monoR, S::Mono},
                                     {12, Sum({Prog(r), Music(3000 * 0.3, 108, r)}),
                                      Sum({Prog(r), Music(3000 * 0.3, 109, r)}), S::Stereo},
                                     {12, monoL, monoR, S::Mono}};
     },
     S::Mixed},
    {"stereo_narrow_speech", 48000, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{
             {30, Sum({Speech(r), NarrowSide(8, r)}), Sum({Speech(r), NarrowSide(9, r)}), S::Stereo}};
     },
     S::Stereo},
    // A wide mix whose right is louder for 3 s (a source of its own there): still stereo.
    {"stereo_wide_right_louder_3s", 44100, Source::Wav16,
     [](double r) {
         auto left = Sum({Prog(r), Scaled(OtherMusic(r, 5), 0.18)});
         auto right = Sum({Prog(r), Scaled(OtherMusic(r, 6), 0.18)});
         return std::vector<Stretch>{{20, left, right, S::Stereo},
                                     {3, left, Sum({right, Narration(r)}), S::Stereo},
                                     {20, left, right, S::Stereo}};
     },
     S::Stereo},
    // Sources panned apart, one of them loud on the right for 5 s.
    {"stereo_panned_right_louder_5s", 44100, Source::Wav16,
     [](double r) {
         auto left = Sum({Prog(r), Scaled(OtherMusic(r, 5), 0.5)});
         return std::vector<Stretch>{{15, left, Sum({Prog(r), Scaled(OtherMusic(r, 6), 0.5)}), S::Stereo},
                                     {5, left, Sum({Prog(r), Scaled(OtherMusic(r, 6), 2.0)}), S::Stereo},
                                     {15, left, Sum({Prog(r), Scaled(OtherMusic(r, 6), 0.5)}), S::Stereo}};
     },
     S::Stereo},
    // --- description: a narration added on the right over a mono programme
    {"description_over_music", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{15, Prog(r), Prog(r), S::Mono},
                                     {15, Prog(r), Sum({Prog(r), Narration(r)}), S::Description},
                                     {15, Prog(r), Prog(r), S::Mono}};
     },
     S::Description},
    {"description_over_noise_48k", 48000, Source::Wav16,
     [](double r) {
         auto p = Noise(2500, 12);
         return std::vector<Stretch>{
             {12, p, p, S::Mono}, {12, p, Sum({p, Narration(r)}), S::Description}, {12, p, p, S::Mono}};
     },
     S::Description},
    {"description_programme_2dB_quieter_right", 44100, Source::Wav24,
     [](double r) {
         auto right = Scaled(Prog(r), Db(-2));
         return std::vector<Stretch>{{15, Prog(r), right, S::Mono},
                                     {15, Prog(r), Sum({right, Narration(r)}), S::Description},
                                     {15, Prog(r), right, S::Mono}};
     },
     S::Description},
    // Pauses of a few seconds between the narration's phrases, where the programme plays alone,
    // lie inside the description.
    {"description_in_phrases_with_pauses", 44100, Source::Wav16,
     [](double r) {
         auto said = Sum({Prog(r), Narration(r)});
         return std::vector<Stretch>{
             {15, Prog(r), Prog(r), S::Mono},         {5, Prog(r), said, S::Description},
             {2.5, Prog(r), Prog(r), S::Description}, {5, Prog(r), said, S::Description},
             {4, Prog(r), Prog(r), S::Description},   {5, Prog(r), said, S::Description},
             {15, Prog(r), Prog(r), S::Mono}};
     },
     S::Description},
    // --- files that change
    {"mixed_mono_stereo_silent_description", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{
             {20, Prog(r), Prog(r), S::Mono},
             {25, Sum({Prog(r), NarrowSide(8, r)}), Sum({Prog(r), NarrowSide(9, r)}), S::Stereo},
             {5, Silence(), Silence(), S::Silent},
             {20, Prog(r), Sum({Prog(r), Narration(r)}), S::Description},
             {20, Prog(r), Prog(r), S::Mono}};
     },
     S::Description},
    {"mixed_every_other_state", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{15, Prog(r), Scaled(Prog(r), 0.6), S::Mono},
                                     {12, Prog(r), Scaled(Prog(r), -1), S::Inverted},
                                     {15, Prog(r), Silence(), S::LeftOnly},
                                     {10, Dither(3), Dither(4), S::Silent},
                                     {15, Silence(), Prog(r), S::RightOnly},
                                     {13, Sum({Prog(r), Scaled(OtherMusic(r, 5), 0.18)}),
                                      Sum({Prog(r), Scaled(OtherMusic(r, 6), 0.18)}), S::Stereo}};
     },
     S::Mixed},
    {"mixed_same_changes_lossy_reader", 44100, Source::SynthLossy,
     [](double r) {
         return std::vector<Stretch>{
             {15, Prog(r), Scaled(Prog(r), 0.6), S::Mono},
             {12, Prog(r), Scaled(Prog(r), -1), S::Inverted},
             {15, Sum({Prog(r), NarrowSide(8, r)}), Sum({Prog(r), NarrowSide(9, r)}), S::Stereo},
             {15, Prog(r), Prog(r), S::Mono}};
     },
     S::Mixed},
    // Silence never makes a file mixed.
    {"mono_with_a_silent_gap", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{20, Prog(r), Prog(r), S::Mono},
                                     {8, Silence(), Silence(), S::Silent},
                                     {20, Speech(r), Speech(r), S::Mono}};
     },
     S::Mono},
    // Stretches under 2 s go to their neighbours.
    {"stereo_with_1s_silence", 44100, Source::Wav16,
     [](double r) {
         auto l = Sum({Prog(r), NarrowSide(8, r)}), rt = Sum({Prog(r), NarrowSide(9, r)});
         return std::vector<Stretch>{
             {20, l, rt, S::Stereo}, {1, Silence(), Silence(), S::Stereo}, {20, l, rt, S::Stereo}};
     },
     S::Stereo},
    {"mono_with_1500ms_stereo", 44100, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{{15, Prog(r), Prog(r), S::Mono},
                                     {1.5, OtherMusic(r, 5), OtherMusic(r, 6), S::Mono},
                                     {15, Prog(r), Prog(r), S::Mono}};
     },
     S::Mono},
    // Dual mono through AAC reads as two signals for a moment now and then, its blocks leaving
    // -32 to -42 dB of themselves: in a long recording, where the points lie 1.6 s apart and
    // such a moment holds one of them, the moment is the mono around it. A short stretch that
    // leaves more, or a longer one, is reported.
    {"fifteen_minutes_coded_moment", 48000, Source::SynthLossy,
     [](double r) { return InFifteenMinutesOfMono(r, 2.5, Prog(r), Sum({Prog(r), Noise(90, 7)}), S::Mono); },
     S::Mono},
    {"fifteen_minutes_short_narrow_stereo", 48000, Source::SynthLossy,
     [](double r) {
         return InFifteenMinutesOfMono(r, 2.5, Sum({Prog(r), NarrowSide(10, r)}),
                                       Sum({Prog(r), NarrowSide(11, r)}), S::Stereo);
     },
     S::Mixed},
    {"fifteen_minutes_longer_faint_difference", 48000, Source::SynthLossy,
     [](double r) { return InFifteenMinutesOfMono(r, 6, Prog(r), Sum({Prog(r), Noise(120, 7)}), S::Stereo); },
     S::Mixed},
    {"mono_then_stereo_at_8k", 8000, Source::Wav16,
     [](double r) {
         return std::vector<Stretch>{
             {20, Prog(r), Prog(r), S::Mono},
             {20, Sum({Prog(r), NarrowSide(3, r)}), Sum({Prog(r), NarrowSide(4, r)}), S::Stereo}};
     },
     S::Mixed},
};

class CorpusTest : public testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, VerdictAndRegions) {
    const CorpusCase& c = GetParam();
    RunCase(c.Name, c.Rate, c.From, c.Stretches(c.Rate), c.Verdict);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, testing::ValuesIn(kCorpus),
                         [](const auto& row) { return std::string(row.param.Name); });

// --- short recordings: the point blocks overlap, and one pass gives their measures

// The running totals give every point the measure reading its block gives, to the last bit: the
// same states, regions and figures, from one read of the recording instead of 559 overlapping
// ones. 24-bit samples are not whole numbers on the 16-bit scale: the points are read as before.
TEST(VerdictTotals, OnePassGivesWhatReadingEachPointGives) {
    struct Case {
        std::string Name;
        double Rate;
        SampleCoding Coding;  // Int16: the common WAV writer; else the scene writer
        std::vector<Stretch> Stretches;
    };
    std::vector<Case> cases;
    for (const char* name : {"mixed_every_other_state", "description_over_music", "mono_then_stereo_at_8k",
                             "stereo_narrow_speech", "description_programme_2dB_quieter_right"}) {
        const auto c = std::find_if(std::begin(kCorpus), std::end(kCorpus),
                                    [&](const CorpusCase& k) { return std::string(k.Name) == name; });
        ASSERT_NE(c, std::end(kCorpus));
        ASSERT_TRUE(c->From == Source::Wav16 || c->From == Source::Wav24);
        cases.push_back({name, c->Rate, c->From == Source::Wav16 ? SampleCoding::Int16 : SampleCoding::Int24,
                         c->Stretches(c->Rate)});
    }
    const double r = 44100;
    cases.push_back(
        {"one_second_mono", r, SampleCoding::Int16, {{1, Prog(r), Scaled(Prog(r), 0.7), S::Mono}}});
    cases.push_back(
        {"three_seconds_mono_then_stereo",
         r,
         SampleCoding::Int16,
         {{1.5, Speech(r), Speech(r), S::Mono}, {1.5, Noise(3000, 1), Noise(3000, 2), S::Stereo}}});
    cases.push_back({"shorter_than_a_block", r, SampleCoding::Int16, {{0.05, Prog(r), Prog(r), S::Mono}}});
    cases.push_back(
        {"one_second_mono_24bit", r, SampleCoding::Int24, {{1, Prog(r), Scaled(Prog(r), 0.7), S::Mono}}});
    // 8-bit samples read as whole numbers on the 16-bit scale: the reader vouches for them.
    cases.push_back(
        {"one_second_mono_then_stereo_8bit",
         r,
         SampleCoding::Int8,
         {{0.5, Prog(r), Scaled(Prog(r), 0.7), S::Mono}, {0.5, Noise(3000, 1), Noise(3000, 2), S::Stereo}}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<Section> sections;
        for (const Stretch& p : c.Stretches) sections.push_back({p.Seconds, p.Left, p.Right});
        const Scene scene(c.Rate, sections);
        TempDir dir;
        const auto path = dir / "case.wav";
        if (c.Coding == SampleCoding::Int16)
            WriteWav16(path, scene);
        else
            WriteSceneWav(path, scene, WavLayout{c.Coding, 2, false});
        const InputFile file = InputFile::Open(path.string());
        VerdictResult with, without;
        {
            PcmWavFrameReader reader(file);
            with = AnalyseVerdict(reader);
        }
        {
            PcmWavFrameReader reader(file);
            VerdictOptions options;
            options.RunningTotals = false;
            without = AnalyseVerdict(reader, options);
        }
        EXPECT_EQ(with.Verdict, without.Verdict);
        EXPECT_EQ(with.PointStates, without.PointStates);
        EXPECT_EQ(with.ProbesRead, without.ProbesRead);
        ExpectSameRegions(with, without);
        const bool whole16 = c.Coding == SampleCoding::Int16 || c.Coding == SampleCoding::Int8;
        const double frameBytes = c.Coding == SampleCoding::Int8    ? 2.0
                                  : c.Coding == SampleCoding::Int16 ? 4.0
                                                                    : 6.0;
        const double dataBytes = double(scene.Frames()) * frameBytes;
        std::printf("totals | %-40s | read %5.0f %% of the data (each point read: %5.0f %%)\n",
                    c.Name.c_str(), 100.0 * double(with.BytesRead) / dataBytes,
                    100.0 * double(without.BytesRead) / dataBytes);
        const bool overlapping = 559.0 * with.BlockFrames >= 2.0 * double(scene.Frames());
        if (!overlapping) {
            EXPECT_EQ(with.BytesRead, without.BytesRead);  // no pass
        } else if (whole16) {
            EXPECT_LT(with.BytesRead, without.BytesRead);
        } else {
            // The pass stops at the first sample that is no whole number: one piece read more.
            EXPECT_GT(with.BytesRead, without.BytesRead);
            EXPECT_LE(double(with.BytesRead), double(without.BytesRead) + frameBytes * with.BlockFrames);
        }
    }
}

// --- long recordings: at most 2 % of the sample data is read

TEST(VerdictLong, TenMinuteWavReadsAtMostTwoPercent) {
    const double r = 44100;
    const SignalPtr programme = Speech(r);
    const std::vector<Stretch> stretches{
        {300, programme, programme, S::Mono},
        {150, Sum({programme, NarrowSide(22, r)}), Sum({programme, NarrowSide(23, r)}), S::Stereo},
        {150, programme, Delayed(programme, 1), S::Mono}};
    const Outcome out = RunCase("ten_minutes_wav", r, Source::Wav16, stretches, S::Mixed);
    EXPECT_LE(out.ReadShare, 0.02);
    EXPECT_LT(out.Result.BlockFrames, 4096u);  // shrunk to fit
    EXPECT_GE(out.Result.BlockFrames, VerdictOptions{}.MinBlockFrames);
}

TEST(VerdictLong, TwoHoursReadsAtMostTwoPercent) {
    const double r = 44100;
    const SignalPtr p = Prog(r);
    const std::vector<Stretch> stretches{
        {1800, p, p, S::Mono},
        {1200, Sum({p, NarrowSide(8, r)}), Sum({p, NarrowSide(9, r)}), S::Stereo},
        {60, Silence(), Silence(), S::Silent},
        {600, p, Sum({p, Narration(r)}), S::Description},
        {3540, p, p, S::Mono}};
    const Outcome out = RunCase("two_hours_synth", r, Source::Synth, stretches, S::Description);
    EXPECT_LE(out.ReadShare, 0.02);
    EXPECT_EQ(out.Result.BlockFrames, 4096u);  // 2 % of two hours affords the full block
}

TEST(VerdictLong, TwoHoursThroughALossyReader) {
    const double r = 48000;
    const SignalPtr p = Speech(r);
    const std::vector<Stretch> stretches{
        {2400, p, Scaled(p, 0.8), S::Mono},
        {2400, Sum({p, NarrowSide(8, r)}), Sum({p, NarrowSide(9, r)}), S::Stereo},
        {2400, p, Scaled(p, -1), S::Inverted}};
    const Outcome out = RunCase("two_hours_synth_lossy_reader", r, Source::SynthLossy, stretches, S::Mixed);
    EXPECT_LE(out.ReadShare, 0.02);
}

// --- long recordings: narrations at any level, where the points lie seconds apart

// A narration in phrases over a mono programme, `level` dB against it, with pauses of 2.5 s
// where the programme plays alone; with `ducked` the right's programme is 9 dB lower from the
// first words to the last.
struct LongNarrationCase {
    const char* Name;
    double Minutes;
    double LevelDb;
    bool Ducked;
};
void PrintTo(const LongNarrationCase& c, std::ostream* os) {
    *os << c.Name;
}

struct LongNarration {
    VerdictResult Result;
    std::vector<std::pair<double, double>> Passages;  // seconds, the first words to the last
};

// Two passages, at 30 % and 70 % of the recording, each three phrases of `phrase` s (the middle
// one of `middle` s when given) with pauses of 2.5 s between them.
// `farApart`: VerdictOptions::NarrationsFarApart (--long-narrations).
LongNarration RunLongNarration(const LongNarrationCase& c, double phrase = 4, double middle = 0,
                               bool farApart = true) {
    const double r = 44100;
    const SignalPtr p = Prog(r);
    const SignalPtr voice = SpeechLike(3000 * Db(c.LevelDb), 0.6, 3, r);
    const SignalPtr under = c.Ducked ? Scaled(p, Db(-9)) : p;
    const double total = c.Minutes * 60;
    const double phrases[] = {phrase, middle > 0 ? middle : phrase, phrase};
    double passage = 2 * 2.5;
    for (const double d : phrases) passage += d;
    std::vector<Section> sections;
    LongNarration out;
    double at = 0;
    for (const double where : {0.3, 0.7}) {
        const double start = std::floor(total * where);
        sections.push_back({start - at, p, p});
        for (size_t k = 0; k < 3; ++k) {
            sections.push_back({phrases[k], p, Sum({under, voice})});
            if (k < 2) sections.push_back({2.5, p, under});
        }
        out.Passages.push_back({start, start + passage});
        at = start + passage;
    }
    sections.push_back({total - at, p, p});
    const Scene scene(r, sections);
    SceneFrameReader reader(scene);
    VerdictOptions options;
    options.NarrationsFarApart = farApart;
    out.Result = AnalyseVerdict(reader, options);
    return out;
}

class LongNarrationTest : public testing::TestWithParam<LongNarrationCase> {};

// Each passage is one description region from its first words to its last (within 1 s), its
// pauses inside; nothing else is a description. Points 0.5 to 4.8 s apart: the bisection between
// them can stop at a pause and leave phrases outside, and the programme beside a passage (its
// transfer function) comes from the points' stretches, which may hold a phrase.
TEST_P(LongNarrationTest, OneRegionPerPassageWithinOneSecond) {
    const LongNarrationCase& c = GetParam();
    const LongNarration n = RunLongNarration(c);
    const VerdictResult& r = n.Result;
    EXPECT_EQ(r.Verdict, S::Description);
    std::vector<VerdictRegion> said;
    for (const VerdictRegion& region : r.Regions)
        if (region.State == S::Description) said.push_back(region);
    ASSERT_EQ(said.size(), n.Passages.size());
    for (size_t k = 0; k < said.size(); ++k) {
        EXPECT_NEAR(double(said[k].StartMs), n.Passages[k].first * 1000, 1000) << "passage " << k;
        EXPECT_NEAR(double(said[k].EndMs), n.Passages[k].second * 1000, 1000) << "passage " << k;
    }
    for (const VerdictRegion& region : r.Regions) {
        if (region.State != S::Description) {
            EXPECT_EQ(region.State, S::Mono) << region.StartMs;
        }
    }
    // Without the option the narration test reads nothing there.
    EXPECT_EQ(RunLongNarration(c, 4, 0, false).Result.SpansRead, 0u);
    std::printf("long narration | %-28s | %u spans, %.3f %% read\n", c.Name, r.SpansRead,
                100.0 * double(r.BytesRead) / (4.0 * c.Minutes * 60 * 44100));
}

const LongNarrationCase kLongNarrations[] = {
    {"5_min_0dB", 5, 0, false},
    {"15_min_minus3dB_ducked", 15, -3, true},
    {"45_min_0dB", 45, 0, false},
    {"45_min_plus3dB_ducked", 45, 3, true},
};
INSTANTIATE_TEST_SUITE_P(Long, LongNarrationTest, testing::ValuesIn(kLongNarrations),
                         [](const testing::TestParamInfo<LongNarrationCase>& i) { return i.param.Name; });

// What the narration test reads does not grow with the narration: of a middle phrase of 10
// minutes (1615 spans) it reads no more than a twentieth of those spans over what it reads of
// one of 4 s.
TEST(VerdictLong, NarrationReadsDoNotGrowWithItsLength) {
    const LongNarrationCase c{"45_min_0dB", 45, 0, false};
    const LongNarration brief = RunLongNarration(c);
    const LongNarration lengthy = RunLongNarration(c, 4, 600);
    ASSERT_EQ(brief.Result.Verdict, S::Description);
    ASSERT_EQ(lengthy.Result.Verdict, S::Description);
    EXPECT_LE(lengthy.Result.SpansRead, brief.Result.SpansRead + 1615 / 20);
    std::printf("long narration | middle phrase 4 s: %u spans, 600 s: %u spans\n", brief.Result.SpansRead,
                lengthy.Result.SpansRead);
}

// --- edges of the input

TEST(VerdictEdges, EmptyRecordingIsSilentWithNoRegions) {
    const Scene scene(44100, {});
    SceneFrameReader reader(scene);
    const VerdictResult r = AnalyseVerdict(reader);
    EXPECT_EQ(r.Verdict, S::Silent);
    EXPECT_TRUE(r.Regions.empty());
    EXPECT_EQ(r.PointsRead, 0u);
    EXPECT_EQ(r.LengthMs, 0);
    EXPECT_EQ(r.BytesRead, 0u);
}

// Silence, then quiet stereo for 10 ms, 40 ms of one loud signal and loud stereo, the onset swept
// across the spacing of the points. Wherever the points land, the file is silent, then stereo.
// (Where the block of the point after the onset took in the quiet stereo, its own short window
// read silence and the window past it the loud signal alone, that moment once held as mono until
// the next change the points showed: here the end of the file.)
TEST(VerdictEdges, OneSignalMomentAfterSilenceIsNoChange) {
    const double r = 44100;
    const auto wideLeft = OtherMusic(r, 5), wideRight = OtherMusic(r, 6);
    for (int k = 0; k < 24; ++k) {
        const double onset = 10 + 0.00225 * k;
        SCOPED_TRACE("onset at " + std::to_string(onset) + " s");
        const Scene scene(r, {{onset, Silence(), Silence()},
                              {0.01, Scaled(wideLeft, 0.2), Scaled(wideRight, 0.2)},
                              {0.04, Scaled(Prog(r), 3), Scaled(Prog(r), 3)},
                              {20, wideLeft, wideRight}});
        SceneFrameReader reader(scene, false);
        const VerdictResult v = AnalyseVerdict(reader);
        std::vector<VerdictState> states;
        for (const VerdictRegion& region : v.Regions) states.push_back(region.State);
        EXPECT_EQ(StateList(states), "silent,stereo");
        if (states.size() == 2) {
            EXPECT_NEAR(double(v.Regions[1].StartMs), onset * 1000, 50);
        }
    }
}

TEST(VerdictEdges, RecordingShorterThanABlock) {
    const double rate = 44100;
    const SignalPtr p = Noise(3000, 3);
    const Scene scene(rate, {{0.05, p, p}});  // 2205 frames
    SceneFrameReader reader(scene);
    const VerdictResult r = AnalyseVerdict(reader);
    EXPECT_EQ(r.Verdict, S::Mono);
    ASSERT_EQ(r.Regions.size(), 1u);
    EXPECT_EQ(r.Regions[0].EndMs, 50);
    EXPECT_EQ(r.BlockFrames, 2205u);
}

TEST(VerdictEdges, StateNames) {
    const std::pair<VerdictState, const char*> names[] = {
        {S::Stereo, "stereo"},           {S::Mono, "mono"},
        {S::Inverted, "inverted"},       {S::LeftOnly, "left-only"},
        {S::RightOnly, "right-only"},    {S::Silent, "silent"},
        {S::Description, "description"}, {S::Mixed, "mixed"}};
    for (const auto& [state, name] : names) EXPECT_STREQ(VerdictStateName(state), name);
}

// The figures of a region: side level relative to the total, right against left.
TEST(VerdictFigures, SideAndBalanceOfEachRegion) {
    const double rate = 44100;
    const SignalPtr p = Prog(rate);
    const Scene scene(rate, {{20, p, Scaled(p, 0.5)},
                             {20, Sum({p, NarrowSide(8, rate)}), Sum({p, NarrowSide(9, rate)})},
                             {20, Silence(), p}});
    SceneFrameReader reader(scene);
    const VerdictResult r = AnalyseVerdict(reader);
    ASSERT_EQ(r.Regions.size(), 3u);
    EXPECT_NEAR(r.Regions[0].BalanceDb, -6.02, 0.05);
    EXPECT_LT(r.Regions[0].SideDb, -70);       // 16-bit rounding of the quieter copy only
    EXPECT_NEAR(r.Regions[1].SideDb, -14, 2);  // two sides of 0.2 each against the programme
    EXPECT_NEAR(r.Regions[1].BalanceDb, 0, 0.1);
    EXPECT_EQ(r.Regions[2].BalanceDb, 120);  // a silent left channel
    EXPECT_EQ(r.Regions[2].SideDb, -120);
}

// --- through a codec and back (needs the ffmpeg command)

bool HaveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

struct CodecCase {
    const char* Name;
    const char* Encoder;  // ffmpeg arguments for the encoding
    const char* Extension;
    bool Narrow;  // narrow stereo (else dual mono)
    bool Speech;  // speech-like programme (else music)
};
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.Name;
}
const CodecCase kCodecs[] = {
    {"mp2_192k_dual_mono_music", "-c:a mp2 -b:a 192k", "mp2", false, false},
    {"mp2_192k_dual_mono_speech", "-c:a mp2 -b:a 192k", "mp2", false, true},
    {"mp2_192k_narrow_music", "-c:a mp2 -b:a 192k", "mp2", true, false},
    {"mp2_192k_narrow_speech", "-c:a mp2 -b:a 192k", "mp2", true, true},
    {"mp3_128k_dual_mono_music", "-c:a libmp3lame -b:a 128k", "mp3", false, false},
    {"mp3_128k_dual_mono_speech", "-c:a libmp3lame -b:a 128k", "mp3", false, true},
    {"mp3_128k_narrow_music", "-c:a libmp3lame -b:a 128k", "mp3", true, false},
    {"mp3_128k_narrow_speech", "-c:a libmp3lame -b:a 128k", "mp3", true, true},
    {"aac_128k_dual_mono_music", "-c:a aac -b:a 128k", "m4a", false, false},
    {"aac_128k_dual_mono_speech", "-c:a aac -b:a 128k", "m4a", false, true},
    {"aac_128k_narrow_music", "-c:a aac -b:a 128k", "m4a", true, false},
    {"ac3_192k_dual_mono_music", "-c:a ac3 -b:a 192k", "ac3", false, false},
    {"ac3_192k_dual_mono_speech", "-c:a ac3 -b:a 192k", "ac3", false, true},
    {"ac3_192k_narrow_music", "-c:a ac3 -b:a 192k", "ac3", true, false},
    {"opus_128k_dual_mono_music", "-c:a libopus -b:a 128k", "opus", false, false},
    {"opus_128k_dual_mono_speech", "-c:a libopus -b:a 128k", "opus", false, true},
    {"opus_128k_narrow_music", "-c:a libopus -b:a 128k", "opus", true, false},
    {"vorbis_q6_dual_mono_music", "-c:a libvorbis -q:a 6", "ogg", false, false},
    {"vorbis_q6_dual_mono_speech", "-c:a libvorbis -q:a 6", "ogg", false, true},
    {"vorbis_q6_narrow_music", "-c:a libvorbis -q:a 6", "ogg", true, false},
};

class CodecTest : public testing::TestWithParam<CodecCase> {};

// Dual mono stays mono and narrow stereo stays stereo through coding, read as the PCM file it
// was decoded to and through a reader that says it is lossy.
TEST_P(CodecTest, RoundTripKeepsTheVerdict) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed: no codec round trip";
    const CodecCase& c = GetParam();
    const double rate = 48000;
    const SignalPtr p = c.Speech ? Speech(rate) : Prog(rate);
    const Scene scene(rate, {{20, c.Narrow ? Sum({p, NarrowSide(8, rate)}) : p,
                              c.Narrow ? Sum({p, NarrowSide(9, rate)}) : p}});
    TempDir dir;
    WriteWav16(dir / "in.wav", scene);
    const std::string coded = (dir / (std::string("coded.") + c.Extension)).string();
    const std::string out = (dir / "out.wav").string();
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + (dir / "in.wav").string() + "' " +
                                c.Encoder + " '" + coded + "' && ffmpeg -nostdin -v error -y -i '" + coded +
                                "' -c:a pcm_s16le '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const VerdictState want = c.Narrow ? S::Stereo : S::Mono;
    const InputFile file = InputFile::Open(out);
    for (const bool lossyReader : {false, true}) {
        SCOPED_TRACE(lossyReader ? "lossy reader" : "PCM reader");
        PcmWavFrameReader pcm(file);
        LossyView lossy(pcm);
        const VerdictResult r = lossyReader ? AnalyseVerdict(lossy) : AnalyseVerdict(pcm);
        EXPECT_EQ(r.Verdict, want) << VerdictStateName(r.Verdict);
        ASSERT_FALSE(r.Regions.empty());
        std::string states;
        for (const VerdictRegion& region : r.Regions)
            states += std::string(VerdictStateName(region.State)) + " ";
        std::printf("corpus | %-34s | %-11s | %-48s | %s reader, side %.1f dB\n", c.Name,
                    VerdictStateName(r.Verdict), states.c_str(), lossyReader ? "lossy" : "PCM",
                    r.Regions[0].SideDb);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, testing::ValuesIn(kCodecs),
                         [](const auto& row) { return std::string(row.param.Name); });

// A point's lossy-coding test left to its stretch changes nothing: coded dual mono and narrow
// stereo, 20 s and too short for a stretch (under 8 spectrum frames, where such a point is judged
// whole after all), give the same verdict, regions, figures and point states either way.
TEST(CodecEdges, DeferringTheLossyTestToTheStretchChangesNothing) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed: no codec round trip";
    const double rate = 48000;
    const SignalPtr p = Prog(rate);
    for (const double seconds : {0.15, 20.0}) {
        for (const bool narrow : {false, true}) {
            SCOPED_TRACE(std::to_string(seconds) + (narrow ? " s narrow stereo" : " s dual mono"));
            const Scene scene(rate, {{seconds, narrow ? Sum({p, NarrowSide(8, rate)}) : p,
                                      narrow ? Sum({p, NarrowSide(9, rate)}) : p}});
            TempDir dir;
            WriteWav16(dir / "in.wav", scene);
            const std::string coded = (dir / "coded.mp2").string(), out = (dir / "out.wav").string();
            const std::string command =
                "ffmpeg -nostdin -v error -y -i '" + (dir / "in.wav").string() + "' -c:a mp2 -b:a 192k '" +
                coded + "' && ffmpeg -nostdin -v error -y -i '" + coded + "' -c:a pcm_s16le '" + out + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            const InputFile file = InputFile::Open(out);
            PcmWavFrameReader deferring(file), whole(file);
            VerdictOptions options;
            options.DeferToStretch = false;
            const VerdictResult a = AnalyseVerdict(deferring), b = AnalyseVerdict(whole, options);
            EXPECT_EQ(a.Verdict, b.Verdict);
            ExpectSameRegions(a, b);
            if (seconds < 1) {
                EXPECT_EQ(a.PointStates, b.PointStates);
            }
            // Fewer reads: the deferred points' blocks are not read for their tiles.
            EXPECT_LE(a.BytesRead, b.BytesRead);
        }
    }
}

// --- what the verdict announces before it reads

// A reader that notes the ranges announced and the ranges read, in order, and where in the reads
// each announcement came. It says its reads may come in any order only when told so, and that
// what is announced is in memory already (a cached file) from announcement `inMemoryFrom` on
// (0-based), before that that it must be fetched (a cold file).
class NotingReader final : public FrameReader {
public:
    explicit NotingReader(FrameReader& inner, bool anyOrder = false, size_t inMemoryFrom = 0)
        : inner_(inner), anyOrder_(anyOrder), inMemoryFrom_(inMemoryFrom) {}
    uint64_t Frames() const override { return inner_.Frames(); }
    uint32_t SampleRate() const override { return inner_.SampleRate(); }
    bool Lossy() const override { return inner_.Lossy(); }
    size_t Read(uint64_t start, size_t count, double* l, double* r) override {
        Reads.push_back({start, count});
        return inner_.Read(start, count, l, r);
    }
    uint64_t BytesRead() const override { return inner_.BytesRead(); }
    bool WholeSixteenBit() const override { return inner_.WholeSixteenBit(); }
    bool WillRead(std::span<const FrameRange> ranges) override {
        Announcements.emplace_back(ranges.begin(), ranges.end());
        AnnouncedAt.push_back(Reads.size());
        return Announcements.size() > inMemoryFrom_;
    }
    bool ReadsInAnyOrder() const override { return anyOrder_; }

    std::vector<FrameRange> Reads;
    std::vector<std::vector<FrameRange>> Announcements;
    std::vector<size_t> AnnouncedAt;  // per announcement: the reads made before it

private:
    FrameReader& inner_;
    bool anyOrder_;
    size_t inMemoryFrom_;
};

// The point blocks are announced once, before any is read, and are then read exactly as
// announced: the same ranges in the same order, nothing else in between. A recording whose
// blocks overlap is read in one pass instead (the running totals) and announces nothing.
TEST(VerdictReads, PointBlocksAreReadExactlyAsAnnounced) {
    struct Case {
        const char* Name;
        std::vector<Stretch> Stretches;
        bool RunningTotals;
        bool Announced;
    };
    const double r = 44100;
    const SignalPtr p = Prog(r);
    const std::vector<Case> cases{
        {"mono_stereo_mono_2min",
         {{40, p, p, S::Mono},
          {40, Sum({p, NarrowSide(8, r)}), Sum({p, NarrowSide(9, r)}), S::Stereo},
          {40, p, Scaled(p, 0.8), S::Mono}},
         true,
         true},
        // Ten minutes and more: the blocks shrink, the announcement with them.
        {"twelve_minutes_stereo",
         {{720, Sum({p, NarrowSide(8, r)}), Sum({p, NarrowSide(9, r)}), S::Stereo}},
         true,
         true},
        // Each overlapping block read on its own: the first and last are moved inside the recording.
        {"ten_seconds_each_block_read", {{10, p, p, S::Mono}}, false, true},
        {"ten_seconds_one_pass", {{10, p, p, S::Mono}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<Section> sections;
        for (const Stretch& s : c.Stretches) sections.push_back({s.Seconds, s.Left, s.Right});
        const Scene scene(r, sections);
        SceneFrameReader scenes(scene);
        NotingReader reader(scenes);
        VerdictOptions options;
        options.RunningTotals = c.RunningTotals;
        const VerdictResult result = AnalyseVerdict(reader, options);
        if (!c.Announced) {
            EXPECT_TRUE(reader.Announcements.empty());
            continue;
        }
        ASSERT_EQ(reader.Announcements.size(), 1u);
        const std::vector<FrameRange>& announced = reader.Announcements[0];
        ASSERT_EQ(announced.size(), size_t(PointCount));
        ASSERT_GE(reader.Reads.size(), announced.size());
        const std::vector<FrameRange> first(reader.Reads.begin(), reader.Reads.begin() + PointCount);
        EXPECT_EQ(first, announced);
        for (const FrameRange& range : announced) {
            EXPECT_EQ(range.Count, result.BlockFrames);
            EXPECT_LE(range.Start + range.Count, scene.Frames());
        }
        // Whatever comes after the points is the bisection's or the stretch test's.
        EXPECT_EQ(reader.Reads.size() - announced.size(), result.ProbesRead + result.SpansRead);
    }
}

// A reader whose reads may come in any order has the changes searched side by side: after the
// points, each round announces the windows of every change still searched and then reads exactly
// those, so that there are far fewer rounds than windows, as long as the reader has to fetch
// them; once it finds a round in memory, the rest is read depth first, in the fixed order, and
// when it had the points in memory already, everything is. What comes out is what the same
// recording gives read one window at a time in the fixed order (a reader that needs it): the same
// regions and figures to the last bit, the same reads in another order. The scenes have several
// changes each, some with a third state between them that the bisection meets between two points
// (a short stretch: two searches of their own), and changes between one signal and narrow stereo,
// whose windows are compared with the one-signal side's stretch (spans read for it on a short
// recording, the points' own blocks on a long one).
TEST(VerdictReads, ChangesAreSearchedSideBySide) {
    struct Case {
        const char* Name;
        double Rate;
        std::vector<Section> Sections;
        // The odd sections are short stretches of a third state that can lie between two points.
        bool ThirdStates;
    };
    const double r = 44100;
    const SignalPtr p = Prog(r), q = OtherMusic(r, 7);
    const SignalPtr narrowL = Sum({p, NarrowSide(8, r)}), narrowR = Sum({p, NarrowSide(9, r)});
    const std::vector<Case> cases{
        // Points about 1.07 s apart: stretches of 0.3 s fall between them.
        {"ten_minutes_third_states",
         r,
         {{100, p, p},
          {0.3, Silence(), Silence()},
          {100, p, q},
          {0.3, p, Scaled(p, -1)},
          {100, p, p},
          {0.3, Silence(), p},
          {100, q, p},
          {0.3, Silence(), Silence()},
          {199, p, Scaled(p, 0.8)}},
         true},
        {"ten_minutes_narrow_stereo",
         r,
         {{120, p, p},
          {120, narrowL, narrowR},
          {120, p, Delayed(p, 1)},
          {120, narrowL, narrowR},
          {120, p, p}},
         false},
        {"two_minutes_narrow_stereo_spans",
         48000,
         {{30, p, p}, {30, narrowL, narrowR}, {30, p, Scaled(p, 0.8)}, {30, narrowL, narrowR}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Scene scene(c.Rate, c.Sections);
        SceneFrameReader lockstepScene(scene), warmingScene(scene), warmScene(scene), fixedScene(scene);
        NotingReader lockstep(lockstepScene, true, SIZE_MAX), warming(warmingScene, true, 2),
            warm(warmScene, true, 0), fixed(fixedScene, false);
        const VerdictResult a = AnalyseVerdict(lockstep), warmed = AnalyseVerdict(warming),
                            inMemory = AnalyseVerdict(warm), b = AnalyseVerdict(fixed);

        const auto byStart = [](const FrameRange& x, const FrameRange& y) {
            return x.Start != y.Start ? x.Start < y.Start : x.Count < y.Count;
        };
        std::vector<FrameRange> readB = fixed.Reads;
        std::sort(readB.begin(), readB.end(), byStart);
        for (const auto& [name, other, noted] :
             {std::tuple{"cold", &a, &lockstep}, std::tuple{"warming", &warmed, &warming},
              std::tuple{"in memory", &inMemory, &warm}}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(other->Verdict, b.Verdict);
            EXPECT_EQ(other->PointStates, b.PointStates);
            ExpectSameRegions(*other, b);
            EXPECT_EQ(other->ProbesRead, b.ProbesRead);
            EXPECT_EQ(other->SpansRead, b.SpansRead);
            EXPECT_EQ(other->BytesRead, b.BytesRead);
            std::vector<FrameRange> sorted = noted->Reads;
            std::sort(sorted.begin(), sorted.end(), byStart);
            EXPECT_EQ(sorted, readB);
        }
        std::vector<FrameRange> readA = lockstep.Reads;
        std::sort(readA.begin(), readA.end(), byStart);

        // In memory from the start: the points announced, then everything in the fixed order.
        EXPECT_EQ(warm.Announcements.size(), 1u);
        EXPECT_EQ(warm.Reads, fixed.Reads);
        // Fetched until the round after the points read again: the points, that round (in their
        // blocks, so it tells nothing), and the next round, found in memory, after which nothing
        // is announced and the rest comes in the fixed order without the points read again.
        ASSERT_EQ(warming.Announcements.size(), 3u);
        if (warmed.SpansRead == 0) {
            const std::vector<FrameRange>& again = warming.Announcements[1];
            std::vector<FrameRange> expected(fixed.Reads.begin(), fixed.Reads.begin() + PointCount);
            expected.insert(expected.end(), again.begin(), again.end());
            size_t k = 0;
            for (size_t j = PointCount; j < fixed.Reads.size(); ++j) {
                if (k < again.size() && fixed.Reads[j] == again[k])
                    ++k;
                else
                    expected.push_back(fixed.Reads[j]);
            }
            EXPECT_EQ(k, again.size());
            EXPECT_EQ(warming.Reads, expected);
        }

        // The fixed order announces the points alone; the lockstep one a round at a time, each
        // read right after it is announced, nothing else in between.
        ASSERT_EQ(fixed.Announcements.size(), 1u);
        ASSERT_GE(lockstep.Announcements.size(), 2u);
        EXPECT_EQ(lockstep.Announcements[0], fixed.Announcements[0]);
        size_t announced = 0, widest = 0;
        for (size_t k = 1; k < lockstep.Announcements.size(); ++k) {
            const std::vector<FrameRange>& round = lockstep.Announcements[k];
            const size_t at = lockstep.AnnouncedAt[k];
            ASSERT_LE(at + round.size(), lockstep.Reads.size());
            EXPECT_EQ(std::vector<FrameRange>(lockstep.Reads.begin() + ptrdiff_t(at),
                                              lockstep.Reads.begin() + ptrdiff_t(at + round.size())),
                      round)
                << "round " << k;
            const size_t next =
                k + 1 < lockstep.Announcements.size() ? lockstep.AnnouncedAt[k + 1] : lockstep.Reads.size();
            // After a round's windows only the spans a later round's comparison needs.
            EXPECT_LE(next - at - round.size(), a.SpansRead) << "round " << k;
            announced += round.size();
            widest = std::max(widest, round.size());
        }
        EXPECT_EQ(announced, size_t(a.ProbesRead));
        const size_t rounds = lockstep.Announcements.size() - 1;
        std::printf("lockstep | %-34s | %3zu rounds | %4u windows | widest %zu\n", c.Name, rounds,
                    a.ProbesRead, widest);
        EXPECT_LT(3 * rounds, size_t(a.ProbesRead));
        EXPECT_GE(widest, 8u);  // four changes or more, both ends of each at once

        if (c.ThirdStates) {
            // Windows wholly inside the short stretches, which no point's block reached: the
            // bisection met the third state there and searched both of its changes.
            const std::vector<uint64_t> edges = scene.Boundaries();
            const uint32_t block = a.BlockFrames;
            size_t inside = 0;
            for (size_t s = 1; s + 1 < c.Sections.size(); s += 2) {
                const uint64_t first = edges[s - 1], end = edges[s];
                bool pointThere = false;
                for (size_t k = 0; k < size_t(PointCount); ++k) {
                    const FrameRange& pb = fixed.Announcements[0][k];
                    pointThere = pointThere || (pb.Start < end && pb.Start + block > first);
                }
                const bool windowThere = std::any_of(readA.begin(), readA.end(), [&](const FrameRange& w) {
                    return w.Start >= first && w.Start + w.Count <= end;
                });
                if (!pointThere && windowThere) ++inside;
            }
            EXPECT_GE(inside, 2u);
        }
    }
}

// --- the bisection on two threads

// With a reader that opens a second one, a long recording's changes are searched in two lanes,
// the second on a second thread with the second reader: the same verdict, regions and figures to
// the last bit, the same counts and bytes, and the same reads as one lane makes, in another order
// (a warm file, depth first, each lane taking the next change as it is free; a cold file, the
// later half on the second lane in lockstep rounds). Too few changes, or points
// closer than a span, and one lane reads everything. The scenes: mono and narrow stereo in turn
// (each change compared with the one-signal side's stretch) and short stretches of a third
// state between two points (searches split in two).
TEST(VerdictLanes, TwoThreadsReadAndFindWhatOneDoes) {
    struct Case {
        const char* Name;
        std::vector<Section> Sections;
        uint32_t MinChangesPerThread;
        bool TwoLanes;
    };
    const double r = 44100;
    const SignalPtr p = Prog(r), q = OtherMusic(r, 7);
    const SignalPtr narrowL = Sum({p, NarrowSide(8, r)}), narrowR = Sum({p, NarrowSide(9, r)});
    std::vector<Section> turns;
    for (int k = 0; k < 10; ++k)
        turns.push_back(k % 2 == 0 ? Section{30, p, p} : Section{30, narrowL, narrowR});
    const std::vector<Section> thirds{{60, p, p},
                                      {0.3, Silence(), Silence()},
                                      {60, p, q},
                                      {0.3, p, Scaled(p, -1)},
                                      {60, p, p},
                                      {0.3, Silence(), p},
                                      {60, q, p},
                                      {0.3, Silence(), Silence()},
                                      {60, p, Scaled(p, 0.8)}};
    const std::vector<Case> cases{
        {"five_minutes_in_turn", turns, 4, true},
        {"five_minutes_third_states", thirds, 4, true},
        // The points read some blocks of either side as the other: more changes than the regions
        // show, yet fewer than two lanes of 9.
        {"under_four_minutes_too_few_changes", {{80, p, p}, {60, p, q}, {80, p, p}}, 9, false},
        {"two_minutes_spans", {turns.begin(), turns.begin() + 4}, 1, false},
    };
    const auto byStart = [](const FrameRange& x, const FrameRange& y) {
        return x.Start != y.Start ? x.Start < y.Start : x.Count < y.Count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Scene scene(r, c.Sections);
        TempDir dir;
        WriteWav16(dir / "lanes.wav", scene);
        const InputFile file = InputFile::Open((dir / "lanes.wav").string());
        for (const bool inMemory : {true, false}) {
            SCOPED_TRACE(inMemory ? "warm" : "cold");
            PcmWavFrameReader oneFile(file), twoFile(file);
            // The second lane reads once before the first's bisection goes on (the points are
            // PointCount reads of the first reader).
            LaneNotingReader one(oneFile, inMemory),
                two(twoFile, inMemory, c.TwoLanes ? size_t(PointCount) : std::numeric_limits<size_t>::max());
            VerdictOptions single, lanes;
            single.BisectionThreads = 1;
            lanes.MinChangesPerThread = c.MinChangesPerThread;
            const VerdictResult a = AnalyseVerdict(one, single), b = AnalyseVerdict(two, lanes);
            EXPECT_EQ(one.Opened, 0);
            ASSERT_EQ(two.Opened, c.TwoLanes ? 1 : 0);
            ExpectSameVerdict(b, a);
            EXPECT_EQ(b.BytesRead, oneFile.BytesRead());
            std::vector<FrameRange> reads = two.Reads();
            if (c.TwoLanes) {
                ASSERT_TRUE(two.SecondReads);
                // The second lane searched a change of its own at least, the first lane some too.
                EXPECT_GE(two.SecondReads->size(), 3u);
                EXPECT_GE(reads.size(), size_t(PointCount) + 8u);
                reads.insert(reads.end(), two.SecondReads->begin(), two.SecondReads->end());
            }
            std::vector<FrameRange> want = one.Reads();
            // On one lane the same reads in the same order; on two another order.
            if (c.TwoLanes) {
                std::sort(reads.begin(), reads.end(), byStart);
                std::sort(want.begin(), want.end(), byStart);
            }
            EXPECT_EQ(reads, want);
            EXPECT_GE(a.Regions.size(), 3u);
        }
    }
}

// --- the points' blocks on two threads

// A scene read through twins, each rendering on its own (the scene is only read), as a
// PcmWavFrameReader and its twins read one file. Once the first reader has a twin, its reads wait
// until a twin has read a block: every run with a twin has both workers read points, whatever the
// scheduling. A read that reaches a frame of Failing throws that frame's I/O error.
struct TwinShared {
    const Scene& Played;
    bool LossyReads = false;
    std::map<uint64_t, int> Failing;
    std::mutex Lock;
    std::condition_variable TwinRead;
    int Twins = 0, TwinReads = 0;
};

class TwinSceneReader final : public FrameReader {
public:
    TwinSceneReader(TwinShared& shared, bool twin)
        : shared_(shared), twin_(twin), scene_(shared.Played, shared.LossyReads) {}
    uint64_t Frames() const override { return scene_.Frames(); }
    uint32_t SampleRate() const override { return scene_.SampleRate(); }
    bool Lossy() const override { return scene_.Lossy(); }
    size_t Read(uint64_t start, size_t count, double* l, double* r) override {
        {
            std::unique_lock<std::mutex> hold(shared_.Lock);
            if (twin_) {
                ++shared_.TwinReads;
                shared_.TwinRead.notify_all();
            } else if (shared_.Twins > 0) {
                shared_.TwinRead.wait(hold, [&] { return shared_.TwinReads > 0; });
            }
        }
        const auto bad = shared_.Failing.lower_bound(start);
        if (bad != shared_.Failing.end() && bad->first < start + count) throw InOutError(bad->second);
        return scene_.Read(start, count, l, r);
    }
    bool ReadsInAnyOrder() const override { return true; }
    uint64_t BytesRead() const override { return scene_.BytesRead(); }
    std::unique_ptr<FrameReader> Twin() const override {
        std::lock_guard<std::mutex> hold(shared_.Lock);
        ++shared_.Twins;
        return std::make_unique<TwinSceneReader>(shared_, true);
    }

private:
    TwinShared& shared_;
    bool twin_;
    SceneFrameReader scene_;
};

// The same verdict, field by field and bit for bit, with the points read on one, two or three
// threads: points closer than a span (the stretch test on spans, a point's lossy-coding test left
// to its stretch), seconds apart (each undecided point's spectrum kept by the worker that read it
// and summed by the stretch test from there), hours apart, and a recording the running totals
// measure (no twin asked for).
TEST(VerdictThreads, SameVerdictOnOneTwoOrThreeThreads) {
    struct Case {
        const char* Name;
        double Rate;
        bool LossyReads;
        std::vector<Section> Sections;
        bool Twinned;  // the points are read, so a twin is asked for
    };
    const double r = 44100;
    const SignalPtr p = Prog(r), s = Speech(r);
    const SignalPtr narrowL = Sum({p, NarrowSide(8, r)}), narrowR = Sum({p, NarrowSide(9, r)});
    // Hiss 30 dB under the programme: mono, but only the stretch test can tell (as it tells that
    // the narrow stereo is not), so each undecided point needs its neighbours' own spectra.
    const SignalPtr hiss = Sum({p, Noise(95, 5)});
    const std::vector<Case> cases{
        {"one_minute_spans", r, false, {{20, p, p}, {20, narrowL, narrowR}, {20, p, Scaled(p, 0.8)}}, true},
        {"one_minute_spans_lossy",
         48000,
         true,
         {{20, s, Scaled(s, 0.9)},
          {20, Sum({s, NarrowSide(8, 48000)}), Sum({s, NarrowSide(9, 48000)})},
          {20, s, Sum({s, Narration(48000)})}},
         true},
        {"ten_minutes_kept_spectra",
         r,
         false,
         {{120, p, hiss}, {120, narrowL, narrowR}, {120, p, hiss}, {120, narrowL, narrowR}, {120, p, hiss}},
         true},
        {"two_hours",
         r,
         false,
         {{1800, p, p},
          {1200, narrowL, narrowR},
          {60, Silence(), Silence()},
          {600, p, Sum({p, Narration(r)})},
          {3540, p, Scaled(p, -1)}},
         true},
        {"ten_seconds_totals", r, false, {{5, p, p}, {5, narrowL, narrowR}}, false},
    };
    const bool twoCores = std::thread::hardware_concurrency() >= 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Scene scene(c.Rate, c.Sections);
        std::vector<VerdictResult> results;
        for (const unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            TwinShared shared{scene, c.LossyReads, {}, {}, {}, 0, 0};
            TwinSceneReader reader(shared, false);
            VerdictOptions options;
            options.Threads = threads;
            results.push_back(AnalyseVerdict(reader, options));
            if (threads == 1 || !c.Twinned) {
                EXPECT_EQ(shared.Twins, 0);
            } else if (twoCores) {
                EXPECT_GE(shared.Twins, 1);
                EXPECT_GT(shared.TwinReads, 0);
            }
        }
        const VerdictResult& one = results[0];
        EXPECT_EQ(one.PointsRead, 559u);
        for (size_t k = 1; k < results.size(); ++k) {
            SCOPED_TRACE(std::to_string(k + 1) + " threads against one");
            const VerdictResult& other = results[k];
            ExpectSameVerdict(other, one);
        }
    }
}

// A PCM WAV file through PcmWavFrameReader and its twin: the same verdict and the same count of
// bytes read (the twin's reads added to the reader's, the header counted once).
TEST(VerdictThreads, WavFileReadThroughATwin) {
    const double r = 44100;
    const SignalPtr p = Prog(r);
    const Scene scene(
        r, {{30, p, Scaled(p, 0.8)}, {30, Sum({p, NarrowSide(8, r)}), Sum({p, NarrowSide(9, r)})}});
    TempDir dir;
    WriteWav16(dir / "a.wav", scene);
    const InputFile file = InputFile::Open((dir / "a.wav").string());
    VerdictOptions single;
    single.Threads = 1;
    PcmWavFrameReader one(file), two(file);
    const VerdictResult a = AnalyseVerdict(one, single), b = AnalyseVerdict(two);
    EXPECT_EQ(a.Verdict, S::Mixed);
    ExpectSameVerdict(b, a);
    // The twin reads the same frames as its reader, from its own buffer, and counts its own.
    const std::unique_ptr<FrameReader> twin = one.Twin();
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->Frames(), one.Frames());
    EXPECT_EQ(twin->BytesRead(), 0u);
    std::vector<double> l1(5000), r1(5000), l2(5000), r2(5000);
    EXPECT_EQ(twin->Read(123456, 5000, l1.data(), r1.data()), 5000u);
    EXPECT_EQ(one.Read(123456, 5000, l2.data(), r2.data()), 5000u);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(twin->BytesRead(), 5000u * 4u);
}

// A read that fails: every thread count throws the error of the first point, in the points'
// order, whose block cannot be read, as reading them one after another does.
TEST(VerdictThreads, FirstFailingPointsErrorIsThrown) {
    const double r = 44100;
    const SignalPtr p = Prog(r);
    const Scene scene(r, {{60, p, p}});
    const uint64_t frames = scene.Frames();
    const auto centre = [&](uint64_t point) { return frames * point / 560; };  // points 1..559
    for (const unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Point 300's block fails with error 21, point 100's with 30: 30 comes out.
        TwinShared shared{scene, false, {{centre(300), 21}, {centre(100), 30}}, {}, {}, 0, 0};
        TwinSceneReader reader(shared, false);
        VerdictOptions options;
        options.Threads = threads;
        int code = 0;
        try {
            (void)AnalyseVerdict(reader, options);
        } catch (const InOutError& e) {
            code = e.Code();
        }
        EXPECT_EQ(code, 30);
    }
}

}  // namespace
