#include "cli/Options.h"

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "cli/Formatter.h"
#include "cli/Selection.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

#ifndef MONODAR_VERSION
#define MONODAR_VERSION "0"
#endif

namespace monodar::cli {
namespace {

const char* const HelpFooter = R"help(
Each PATH is a file, or a folder walked recursively for names ending in .wav
(any case), in sorted order.

The verdict (what the two channels carry, per file and audio stream):
  stereo       two different signals, wide or narrow
  mono         one signal copied into both channels (gain, a delay of up to
               3 samples and lossy coding allowed)
  inverted     one signal, one channel's polarity flipped
  left-only, right-only   the other channel silent (below -70 dBFS)
  silent       too quiet to judge (digital silence, dither)
  description  a mono programme with a louder narration added on the right
  mixed        stretches of different states (see the regions)
Regions are found to within 50 ms (100 ms for lossy streams); stretches under
2 s go to their neighbours. Narrow stereo whose side has the programme's own
spectrum can read as mono; after lossy coding a description is found only
beside a mono stretch. Files without an audio header, one-channel files, too
big and failed files get no verdict. More: README, "Reading the output".

Text mode prints one line per file (and stream): the verdict, the side level
(what neither channel explains of the other, relative to the total) and the
balance (right over left) in dB, for mixed and description the regions as
h:mm:ss.s ranges, then the share of the 553 strip columns that are stereo,
mono and description, the normalisation factor and the length:
  a.wav: mono, side -120.0 dB, balance 0.0 dB; stereo 0.0%, mono 100.0%, ...
A failed file's line says "error (CODE)"; the message, in English, goes to
stderr. In text mode and in the progress line, control characters in a name
are shown as \n, \t, \r or \xHH (the two bytes of a C1 control as \xHH\xHH),
and bytes that are not UTF-8 as \xHH.

CSV (--format csv, RFC 4180): a header row, then one row per file and stream:
  file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error
regions as "mono:0-600000;stereo:600000-1200000" (ms); error in English.

JSON Lines (--format json, or --json): one object per file, in input order,
with the fields
  file, fileBytes (only when the name is not valid UTF-8: the name with each
    byte that is not part of valid UTF-8 written as \xHH and each backslash
    doubled; in "file" such bytes are replaced by U+FFFD),
  result ("analysed", "mono", "too-big" or "error"),
  error (only with "error", the analysis' own German text), samplesPerPoint,
  peak (once the peak scan has finished), normFactor and normFactorText
    (once the peak is known not to be 0),
  lengthMs (frames * 1000 / rate, rounded down, as the player reports it;
    null when the header gives none),
  and for "analysed": pointY (559 integers, points 1..559), stereo (559),
  stereoNear (553, points 4..556), description (559),
  strip {"stereo","mono","description"}: columns 4..556 by colour, description
    beating stereo (stereoNear) beating mono,
  segments [{"state","startMs","endMs"}]: runs of equal strip colour, only
    when lengthMs is known. Point i lies at i * lengthMs / 560, rounded to
    the nearest ms with halves to even; a run of points a..b spans
    [time(a), time(b + 1)).
  header, stream, language, pointsRead: only for other formats (decoded) and
    files without an audio header ("header": "none").
  errorCode, message (with every error): a stable code (not-found,
    path-not-found, access-denied, too-many-files, read-past-end, io-error,
    silent-scan, count-too-large, undecodable, no-such-stream, failed) and
    what to do, in English.
  schema: 1, the version of these fields.
  verdict, regions [{"state","startMs","endMs","sideDb","balanceDb"}] (dB to
    0.1; in order, without gaps, from 0 to the verdict's length),
    verdictPointsRead (points the verdict measured), bytesRead (bytes it read;
    estimated for decoded streams): only when a verdict was made;
    verdictError instead when it failed.
  sizeBytes, mtimeNs: the input's size in bytes and its modification time in
    nanoseconds since 1970-01-01 00:00:00 UTC, as stat(2) gave them before
    the analysis (links followed); only when it could be stat'ed.

--shard I/N keeps, of the inputs in the order above, those at 0-based
positions k with k % N == I - 1: N runs with I = 1..N share a collection
without overlap and without gaps (one folder split over a job array).

--skip-done FILE.jsonl skips the inputs that an earlier --json output reports
with the same name ("file", or "fileBytes" when present), size ("sizeBytes")
and modification time ("mtimeNs"); objects with "result": "error" do not
count, lines that are not JSON objects (a last line cut short) are ignored.
Skipped inputs print nothing; stderr says how many there were.

--png FILE.png (one input only) writes the graph area of the window as the
analysis leaves it: 592 x 306 pixels with frame, bars, threshold line, time
grid and labels and the colour strip, without controls; the time axis uses
lengthMs (none when it is unknown). The file is replaced as a whole; a FILE
that exists and is not a regular file (a FIFO, a device, a folder) is refused.
Nothing is written for a mono, too big or failed file. Only this option loads
Qt (from monodar_png.so).

--write-mono DIR writes a one-channel copy of each file (and stream) whose
verdict is mono, inverted, left-only or right-only; stereo, mixed, description
and silent files are never converted. The channel: left-only and inverted take
the left, right-only the right, mono the louder one (a quieter copy lost
resolution to its gain; within 0.05 dB the left). A two-channel PCM or float
WAV stays WAV: every chunk but fmt and data (bext, LIST, ...) is copied byte
for byte, the samples exactly as they were. Every other input becomes FLAC
with the input's tags (Vorbis comments; pictures are not carried): FLAC and
other lossless formats (AIFF, W64, RF64) keep their samples exactly (up to 24
bits; 32-bit or float samples are refused); a lossy stream is written as its
decoder delivers it, integer decoders (MP2) at 16 bits, float decoders (AAC,
MP3, AC-3, Opus, Vorbis) at 24 bits with each sample rounded to the nearest
24-bit step. Inputs with more than two channels are refused. The copy is
named like the input with ".mono" before the extension (a.wav ->
DIR/a.mono.wav, x.ts -> DIR/x.mono.flac; stream N of a file with several
audio streams: x.streamN.mono.flac); files found in a folder keep their
sub-folders below it. A copy is written under a temporary name and renamed
when complete; an existing file is never replaced (that file is refused and
the run exits with 1). --dry-run says what would be written, writes nothing.
Each line (text) ends with "; wrote PATH (left: why)", "; would write ..." or
"; not written: why"; JSON adds monoChannel, monoChannelReason, then wrote,
wouldWrite or notWritten at the end of the object; CSV adds the columns
monoChannel,wrote,notWritten (wouldWrite for a dry run).

Exit status: 0 when every file gave a result (analysed, mono or too big) and
the PNG, if asked for, was written; 1 when any file failed, the PNG or a
mono copy a verdict asked for was not written, the output could not be
written or memory ran out; 2 for usage errors; 3 when there was no reason for
1 and some file's verdict is one that --fail-on names (told once all output
is written).
)help";

// "text (default), json": the names of the output formats, for the help and for errors.
std::string FormatList(bool markDefault) {
    std::string list;
    for (const OutputFormat& format : OutputFormats()) {
        if (!list.empty()) list += ", ";
        list += format.Name;
        if (markDefault && &format == &OutputFormats().front()) list += " (default)";
    }
    return list;
}

constexpr VerdictState AllStates[] = {
    VerdictState::Stereo,    VerdictState::Mono,   VerdictState::Inverted,    VerdictState::LeftOnly,
    VerdictState::RightOnly, VerdictState::Silent, VerdictState::Description, VerdictState::Mixed};

std::string StateList() {
    std::string list;
    for (VerdictState state : AllStates) {
        if (!list.empty()) list += ", ";
        list += VerdictStateName(state);
    }
    return list;
}

// "mono,mixed" into states; nullopt, with the bad name in `bad`, for a name that is no state.
std::optional<std::vector<VerdictState>> ParseStates(const std::string& text, std::string& bad) {
    std::vector<VerdictState> states;
    size_t from = 0;
    while (true) {
        const size_t comma = text.find(',', from);
        const std::string name =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const VerdictState* found = nullptr;
        for (const VerdictState& state : AllStates)
            if (name == VerdictStateName(state)) found = &state;
        if (!found) {
            bad = name;
            return std::nullopt;
        }
        states.push_back(*found);
        if (comma == std::string::npos) return states;
        from = comma + 1;
    }
}

}  // namespace

std::optional<unsigned> StrictNumber(const std::string& text, unsigned lo, unsigned hi) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops growing once above hi, so any number of digits cannot overflow.
        value = std::min<uint64_t>(value * 10 + unsigned(c - '0'), uint64_t(hi) + 1);
    }
    if (value < lo || value > hi) return std::nullopt;
    return unsigned(value);
}

int UsageError(const std::string& what) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", what.c_str());
    return ExitUsage;
}

ParsedOptions ParseOptions(int argc, char** argv) {
    CLI::App app{"Tells whether 16-bit stereo WAV recordings really carry two different channels.",
                 "monodar-cli"};
    app.footer(HelpFooter);
    app.set_version_flag("--version", std::string("monodar-cli ") + MONODAR_VERSION);

    std::string samplesText = "50";
    std::string jobsText;
    std::string formatText;
    bool json = false;
    std::string pngPath;
    std::string streamText;
    std::vector<std::string> paths;
    app.add_option("-n,--samples", samplesText, "Sample pairs read per point, 0..2000")
        ->default_str("50")
        ->type_name("N");
    CLI::Option* format =
        app.add_option("--format", formatText, "Output format: " + FormatList(true))->type_name("NAME");
    CLI::Option* jsonFlag = app.add_flag("--json", json, "The same as --format json");
    CLI::Option* jobs =
        app.add_option("-j,--jobs", jobsText, "Files analysed in parallel (default: the number of cores)")
            ->type_name("N");
    CLI::Option* png =
        app.add_option("--png", pngPath, "Write the graph of the one input as PNG")->type_name("FILE.png");
    CLI::Option* stream =
        app.add_option("--stream", streamText, "Only audio stream N (0 = the first) of files with several")
            ->type_name("N");
    std::string failOnText;
    CLI::Option* failOn = app.add_option("--fail-on", failOnText,
                                         "Exit with 3 when a file's verdict is one of these: " + StateList())
                              ->type_name("STATE,...");
    std::string shardText;
    CLI::Option* shard =
        app.add_option("--shard", shardText, "Only every N-th input, starting with the I-th (1 <= I <= N)")
            ->type_name("I/N");
    std::string skipDone;
    CLI::Option* skip = app.add_option("--skip-done", skipDone,
                                       "Skip inputs that this earlier --json output reports with the same "
                                       "size and modification time")
                            ->type_name("FILE.jsonl");
    std::string writeMono;
    CLI::Option* writeMonoOption =
        app.add_option(
               "--write-mono", writeMono,
               "Write a one-channel copy of each mono, inverted, left-only or right-only file into DIR")
            ->type_name("DIR");
    bool dryRun = false;
    CLI::Option* dryRunFlag =
        app.add_flag("--dry-run", dryRun, "With --write-mono: say what would be written, write nothing");
    app.add_option("PATH", paths, "Recordings or folders")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help, version or the error
        return {std::nullopt, code == 0 ? 0 : ExitUsage};
    }

    CliOptions options;
    const auto samples = StrictNumber(samplesText, 0, MaxSamplesPerPoint);
    if (!samples) {
        const bool digitsOnly =
            !samplesText.empty() && samplesText.find_first_not_of("0123456789") == std::string::npos;
        if (digitsOnly)
            return {std::nullopt, UsageError(std::string("--samples: ") + CountTooLargeError().what())};
        return {std::nullopt,
                UsageError("--samples: expected a whole number from 0 to " +
                           std::to_string(MaxSamplesPerPoint) + ", got \"" + samplesText + "\"")};
    }
    options.SamplesPerPoint = *samples;

    options.Jobs = std::max(1u, std::thread::hardware_concurrency());
    if (jobs->count() > 0) {  // given, even as an empty value
        const auto parsed = StrictNumber(jobsText, 1, MaxJobs);
        if (!parsed)
            return {std::nullopt, UsageError("--jobs: expected a whole number from 1 to " +
                                             std::to_string(MaxJobs) + ", got \"" + jobsText + "\"")};
        options.Jobs = *parsed;
    }

    options.Format = OutputFormats().front().Name;
    if (format->count() > 0) {
        if (!FindFormat(formatText))
            return {std::nullopt, UsageError("--format: unknown format \"" + formatText + "\"; one of " +
                                             FormatList(false))};
        options.Format = formatText;
    }
    if (jsonFlag->count() > 0) {
        if (format->count() > 0 && options.Format != "json")
            return {std::nullopt, UsageError("--json: conflicts with --format " + options.Format)};
        options.Format = "json";
    }

    if (stream->count() > 0) {
        const auto parsed = StrictNumber(streamText, 0, 9999);
        if (!parsed)
            return {std::nullopt, UsageError("--stream: expected a whole number from 0 to 9999, got \"" +
                                             streamText + "\"")};
        options.Stream = *parsed;
    }

    if (failOn->count() > 0) {
        std::string bad;
        const auto states = ParseStates(failOnText, bad);
        if (!states)
            return {std::nullopt,
                    UsageError("--fail-on: unknown state \"" + bad + "\"; one or more of " + StateList())};
        options.FailOn = *states;
    }

    if (shard->count() > 0) {
        const auto parsed = ParseShard(shardText);
        if (!parsed)
            return {std::nullopt, UsageError("--shard: expected I/N, whole numbers with 1 <= I <= N <= " +
                                             std::to_string(MaxShards) + ", got \"" + shardText + "\"")};
        options.ShardIndex = parsed->Index;
        options.ShardCount = parsed->Count;
    }
    if (skip->count() > 0 && skipDone.empty())
        return {std::nullopt, UsageError("--skip-done: the file name is empty")};
    options.SkipDone = std::move(skipDone);

    if (png->count() > 0 && pngPath.empty())
        return {std::nullopt, UsageError("--png: the file name is empty")};
    options.PngPath = std::move(pngPath);
    if (writeMonoOption->count() > 0 && writeMono.empty())
        return {std::nullopt, UsageError("--write-mono: the folder name is empty")};
    if (dryRunFlag->count() > 0 && writeMonoOption->count() == 0)
        return {std::nullopt, UsageError("--dry-run: only with --write-mono")};
    options.WriteMono = std::move(writeMono);
    options.DryRun = dryRun;
    options.Paths = std::move(paths);
    return {std::move(options), 0};
}

}  // namespace monodar::cli
