/*
 * Turns the command line into a checked CliOptions, or into an exit status once the help, the
 * version or an error has been printed. DescribeOptions binds each option to a field of
 * CommandLine, mostly as raw text; ParseOptions lets CLI11 fill those fields, then checks them one
 * by one and moves them into the result. The help takes its lists of extensions, formats and
 * verdicts from the code that defines them. OptionNames builds the same parser without running it,
 * so its list cannot drift from what is accepted.
 */
#include "cli/Options.h"

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/WorkThreads.h"
#include "cli/FileList.h"
#include "cli/Formatter.h"
#include "cli/Selection.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

#ifndef MONODAR_VERSION
// A build that defines MONODAR_VERSION itself keeps its value; with this fallback --version prints
// "monodar-cli 0".
#define MONODAR_VERSION "0"
#endif

namespace monodar::cli {
namespace {

// After the paragraph on PATH, which names the extensions a folder walk takes.
const char* const HelpFooter = R"help(
The verdict (what the two channels carry, per file and audio stream):
  stereo       two different signals, wide or narrow
  mono         one signal copied into both channels (gain, a delay of up to
               3 samples and lossy coding allowed)
  inverted     one signal, one channel's polarity flipped
  left-only, right-only   the other channel silent (below -70 dBFS)
  silent       too quiet to judge (digital silence, dither)
  description  a mono programme with a narration added on the right
  mixed        stretches of different states (see the regions)
Regions are found to within 50 ms (100 ms for lossy streams); stretches under
2 s go to their neighbours. A mono programme with hiss of its own in each
channel is mono; a mix whose side is under about -22 dB against its mid can
read either way. A description is found only beside a mono stretch of 2 s or
more. Files without an audio header, one-channel files, too big and failed
files get no verdict. More: README, "Reading the output".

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

HTML (--format html): one self-contained page to browse, a row per file and
stream with the regions as a coloured timeline; sort by a column with a click
on its heading, filter by verdict with the boxes above the table.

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
With --write-mono an object counts only when its copy was written ("wrote")
or none was due; a copy that failed (a full disk) is done again. Skipped
inputs print nothing; stderr says how many there were. A copy found in place
that is byte for byte the one the run would write (an interrupted run wrote
it but could not say so) counts as written: "writtenEarlier": true.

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
with the input's tags (Vorbis comments) and its pictures (covers): FLAC and
other lossless formats (AIFF, W64, RF64) keep their samples exactly (up to 24
bits; 32-bit or float samples are refused); a lossy stream is written as its
decoder delivers it, integer decoders (ADPCM) at 16 bits, float decoders (MP2,
AAC, MP3, AC-3, Opus, Vorbis) at 24 bits with each sample rounded to the
nearest 24-bit step. Inputs with more than two channels are refused. The copy is
named like the input with ".mono" before the extension (a.wav ->
DIR/a.mono.wav, x.ts -> DIR/x.mono.flac; stream N of a file with several
audio streams: x.streamN.mono.flac); files found in a folder keep their
sub-folders below it. When several inputs map to one copy name, the first in
input order gets it and the others are refused (whatever --jobs). A copy is
written under a short hidden temporary name (.mdPID~N) and renamed when
complete; an existing file is never replaced (that file is refused and the
run exits with 1). --dry-run says what would be written, writes nothing, and
refuses what the real run would refuse: names longer than the file system
allows, folders it may not write in, a name an earlier input takes.
SIGINT, SIGTERM, SIGHUP or a closed stdout (a pipe into head) stop the run:
the temporary files are removed, the results finished so far are printed,
and the exit status is 128 + the signal; resume with --skip-done.
Each line (text) ends with "; wrote PATH (left: why)", "; would write ..." or
"; not written: why"; JSON adds monoChannel, monoChannelReason, then wrote,
wouldWrite or notWritten at the end of the object; CSV adds the columns
monoChannel,wrote,notWritten (wouldWrite for a dry run).

--regions-out DIR writes the regions of each file (and stream) with a verdict
as three files: NAME.ffmetadata (FFmpeg's metadata file: one [CHAPTER] per
region in ms, titled with its state; the input's name is the title), for
  ffmpeg -i in.ts -i NAME.ffmetadata -map 0 -map_chapters 1 -c copy out.mkv
NAME.chapters.xml (Matroska chapters, for mkvmerge --chapters) and NAME.vtt
(WebVTT: one cue per region with the state, then side and balance in dB).
NAME is the --write-mono copy's name without ".mono" and the extension
(a.wav -> DIR/a.ffmetadata, stream N of several: x.streamN.ffmetadata), with
the same sub-folders. XML text has & < > " ' as entities, WebVTT cue text
& < > (so no "-->"). The files are written under temporary names and renamed
when all three are complete; when one of them exists none is written and the
run exits with 1, unless --force is given: it replaces regular files that
were there before the run (not those of another input of the same NAME).
--dry-run says what would be written. Text lines end with "; regions: wrote
PATH, PATH, PATH" or "; regions not written: why"; JSON adds regionFiles (or
regionFilesWouldWrite), an array of the paths, and regionFilesNotWritten at
the end of the object; CSV adds the columns regionFiles,regionFilesNotWritten
(regionFilesWouldWrite for a dry run; the paths separated by ";").

Exit status: 0 when every file gave a result (analysed, mono or too big) and
the PNG, if asked for, was written; 1 when any file failed, the PNG, a
mono copy a verdict asked for or a file's region files were not written, the
output could not be written or memory ran out; 2 for usage errors; 3 when
there was no reason for 1 and some file's verdict is one that --fail-on names
(told once all output is written); 128 + N when signal N stopped the run
(141: stdout was closed).
)help";

// The first paragraph of the footer: what a PATH is, with every extension a folder walk takes,
// wrapped like the rest of the footer.
std::string PathParagraph() {
    // Finished lines collect in text, while line holds the one still being filled; the last one
    // never passes through the wrapping step and is added at the return.
    std::string text;
    std::string line;
    const auto add = [&](const std::string& word) {
        // The joining space counts towards the width: after 70 characters a word of 7 makes 78 and
        // stays, a word of 8 starts a new line. The test for an empty line keeps a word longer
        // than 78 from putting out a blank line first; it gets a line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > 78) {
            text += line + "\n";
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    };
    for (const char* word :
         {"Each",   "PATH",         "is",     "a",      "file,",  "or",        "a",    "folder",
          "walked", "recursively,", "in",     "sorted", "order,", "for",       "the",  "recordings",
          "the",    "program",      "reads,", "by",     "their",  "extension", "(any", "case):"})
        add(word);
    const std::vector<std::string> extensions = WalkedExtensions();
    // The comma or full stop is glued to its extension before wrapping, so it counts in the width
    // and cannot land alone at the start of a line.
    for (size_t k = 0; k < extensions.size(); ++k)
        add(extensions[k] + (k + 1 < extensions.size() ? "," : "."));
    // HelpFooter itself begins with a line break, so the one added at the end here leaves a blank
    // line between the two paragraphs.
    return "\n" + text + line + "\n";
}

// "text (default), json": the names of the output formats, for the help and for errors.
std::string FormatList(bool markDefault) {
    std::string list;
    for (const OutputFormat& format : OutputFormats()) {
        if (!list.empty()) list += ", ";
        list += format.Name;
        // The default is recognised by address, not by name. This relies on OutputFormats()
        // handing out the same container on each call; a fresh copy per call would never match.
        // ParseOptions takes the same first entry when no format is given, so reordering the
        // formats changes both together.
        if (markDefault && &format == &OutputFormats().front()) list += " (default)";
    }
    return list;
}

// These are the states --fail-on can name, in the order the help and the error message list them.
// A state missing here is refused by --fail-on even if it has a name, so a new state has to be
// added by hand.
constexpr VerdictState AllStates[] = {
    VerdictState::Stereo,    VerdictState::Mono,   VerdictState::Inverted,    VerdictState::LeftOnly,
    VerdictState::RightOnly, VerdictState::Silent, VerdictState::Description, VerdictState::Mixed};

// Joins the names with VerdictStateName, the function ParseStates compares against, so each name
// listed is one that is accepted.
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
    // For "mono,mixed" the first round finds the comma at 4 and looks up "mono"; the second starts
    // at 5, finds no comma, looks up "mixed" and returns both.
    std::vector<VerdictState> states;
    size_t from = 0;
    while (true) {
        const size_t comma = text.find(',', from);
        // An empty piece is not skipped: an empty text, a doubled comma or a trailing one gives an
        // empty name that is looked up like the others. After a trailing comma from equals the
        // text's length, which substr still accepts.
        const std::string name =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Points into AllStates, which lives as long as the program, so it stays valid after the
        // search loop. The comparison is exact: upper case or a space after a comma makes a name
        // unknown.
        const VerdictState* found = nullptr;
        for (const VerdictState& state : AllStates)
            if (name == VerdictStateName(state)) found = &state;
        if (!found) {
            // Written only on failure, and with the first unknown name, as the search ends there.
            // States already collected are dropped.
            bad = name;
            return std::nullopt;
        }
        // Order and repeats are kept as typed: "mono,mono" gives two entries.
        states.push_back(*found);
        if (comma == std::string::npos) return states;
        from = comma + 1;
    }
}

// The values as given, before they are checked, and the options that give them.
struct CommandLine {
    // Numbers stay text here so that StrictNumber decides what counts as one and ParseOptions
    // words the error. This "50" is the working default; it goes through the same check as a typed
    // value.
    std::string SamplesText = "50";
    std::string JobsText;
    std::string FormatText;
    bool JsonValue = false;
    std::string PngPath;
    std::string StreamText;
    std::string FailOnText;
    std::string ShardText;
    std::string SkipDone;
    std::string WriteMono;
    bool DryRun = false;
    std::string RegionsOut;
    bool Force = false;
    bool Graphs = false;
    CLI::Option* GraphsFlag = nullptr;
    bool LongNarrations = false;
    std::vector<std::string> Paths;
    // The CLI::Option pointers are null until DescribeOptions sets them and belong to the
    // CLI::App, so they are valid only while it lives. Their count() tells an option given with an
    // empty value from one not given, which the text fields alone cannot.
    CLI::Option* Format = nullptr;
    CLI::Option* Json = nullptr;
    CLI::Option* Jobs = nullptr;
    CLI::Option* Png = nullptr;
    CLI::Option* Stream = nullptr;
    CLI::Option* FailOn = nullptr;
    CLI::Option* Shard = nullptr;
    CLI::Option* Skip = nullptr;
    CLI::Option* WriteMonoOption = nullptr;
    CLI::Option* DryRunFlag = nullptr;
    CLI::Option* RegionsOutOption = nullptr;
    CLI::Option* ForceFlag = nullptr;
};

// Every option with its help line, the help's description and footer: the one place an option
// is declared (OptionNames() and the parser both read it).
void DescribeOptions(CLI::App& app, CommandLine& line) {
    // The parser keeps references to the fields of line and writes to them during parse(), so line
    // must stay alive and in place for as long as app is used.
    app.name("monodar-cli");
    app.description(
        "Tells whether stereo recordings really carry two different channels. It reads\n"
        "WAV of any width, RF64, W64, AIFF, FLAC, MP3, MP2, Ogg Vorbis, Opus, AAC, AC-3\n"
        "and E-AC-3, also inside MPEG-TS, Matroska and MP4 (16-bit PCM WAV directly,\n"
        "everything else through FFmpeg's libraries).");
    app.footer(PathParagraph() + HelpFooter);
    // Like --help, this flag ends parsing with an exception, which ParseOptions turns into exit
    // status 0.
    app.set_version_flag("--version", std::string("monodar-cli ") + MONODAR_VERSION);

    // The default_str is only what the help shows; the value used without -n is the initial text
    // of SamplesText. The two have to be changed together, and so do the 2000 in the help line and
    // MaxSamplesPerPoint, which the check uses.
    app.add_option("-n,--samples", line.SamplesText, "Sample pairs read per point, 0..2000")
        ->default_str("50")
        ->type_name("N");
    line.Format =
        app.add_option("--format", line.FormatText, "Output format: " + FormatList(true))->type_name("NAME");
    line.Json = app.add_flag("--json", line.JsonValue, "The same as --format json");
    // JobsText has no initial value: the default depends on the machine and is filled in by
    // ParseOptions.
    line.Jobs = app.add_option("-j,--jobs", line.JobsText,
                               "Files analysed in parallel (default: the number of cores it may run on)")
                    ->type_name("N");
    line.Png = app.add_option("--png", line.PngPath, "Write the graph of the one input as PNG")
                   ->type_name("FILE.png");
    line.Stream = app.add_option("--stream", line.StreamText,
                                 "Only audio stream N (0 = the first) of files with several")
                      ->type_name("N");
    line.FailOn = app.add_option("--fail-on", line.FailOnText,
                                 "Exit with 3 when a file's verdict is one of these: " + StateList())
                      ->type_name("STATE,...");
    line.Shard = app.add_option("--shard", line.ShardText,
                                "Only every N-th input, starting with the I-th (1 <= I <= N)")
                     ->type_name("I/N");
    line.Skip = app.add_option("--skip-done", line.SkipDone,
                               "Skip inputs that this earlier --json output reports with the same "
                               "size and modification time")
                    ->type_name("FILE.jsonl");
    line.WriteMonoOption =
        app.add_option(
               "--write-mono", line.WriteMono,
               "Write a one-channel copy of each mono, inverted, left-only or right-only file into DIR")
            ->type_name("DIR");
    line.DryRunFlag =
        app.add_flag("--dry-run", line.DryRun,
                     "With --write-mono or --regions-out: say what would be written, write nothing");
    line.RegionsOutOption =
        app.add_option("--regions-out", line.RegionsOut,
                       "Write each file's regions into DIR as chapters (.ffmetadata, .chapters.xml) "
                       "and subtitles (.vtt)")
            ->type_name("DIR");
    line.ForceFlag = app.add_flag("--force", line.Force,
                                  "With --regions-out: replace existing chapter and subtitle files");
    line.GraphsFlag =
        app.add_flag("--graphs", line.Graphs,
                     "With --format html: each row also shows the file's graph, as --png draws it");
    app.add_flag("--long-narrations", line.LongNarrations,
                 "Look for narrations at any level in recordings of about 3.5 minutes and more too "
                 "(slower where stereo and mono alternate)");
    // A positional argument: it has neither a short nor a long name, so OptionNames leaves it out.
    // Because it is required, a run without any PATH already fails inside parse().
    app.add_option("PATH", line.Paths, "Recordings or folders")->required();
}

}  // namespace

// Nothing is parsed here; line exists only because DescribeOptions needs fields to bind to. The
// help option is in the list too, as CLI::App adds it by itself.
std::vector<std::string> OptionNames() {
    CLI::App app;
    CommandLine line;
    DescribeOptions(app, line);
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 stores names without their dashes, so they are put back here. An option with both
        // forms, such as -n and --samples, gives two entries.
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// Collects the digits from left to right in a value that is capped just above the range, then
// tests the range once at the end.
std::optional<unsigned> StrictNumber(const std::string& text, unsigned lo, unsigned hi) {
    if (text.empty()) return std::nullopt;
    // Being 64 bits wide, it has room for hi + 1 even when hi is the largest unsigned. With hi =
    // 256, "3000" runs 3, 30, then 300 capped to 257, then 2570 capped to 257 again: once above
    // the range, a value stays above it.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops growing once above hi, so any number of digits cannot overflow.
        value = std::min<uint64_t>(value * 10 + unsigned(c - '0'), uint64_t(hi) + 1);
    }
    // A capped value is hi + 1 and so fails here, as does one below lo. What passes is at most hi,
    // so the conversion to unsigned loses nothing.
    if (value < lo || value > hi) return std::nullopt;
    return unsigned(value);
}

// Returns the status rather than ending the process, which lets a caller print the message and
// build its result in one expression.
int UsageError(const std::string& what) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", what.c_str());
    return ExitUsage;
}

// The checks run in a fixed order, whatever the order on the command line, and the first that
// fails ends the parse, so one run reports one usage error. Options is filled only when all of
// them passed.
ParsedOptions ParseOptions(int argc, char** argv) {
    CLI::App app;
    CommandLine line;
    DescribeOptions(app, line);

    try {
        // CLI11 reports --help and --version by throwing as well, so they arrive in the same
        // handler as real errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help, version or the error
        // CLI11 has a code of its own for each kind of error; all but 0 are folded into ExitUsage,
        // so the exit status keeps the meaning the help gives it.
        return {std::nullopt, code == 0 ? 0 : ExitUsage};
    }

    CliOptions options;
    // No count() test is needed here: without -n the text is "50" and passes.
    const auto samples = StrictNumber(line.SamplesText, 0, MaxSamplesPerPoint);
    if (!samples) {
        // The lower bound is 0, so a text of digits alone can fail only by being above the
        // maximum; it gets the analysis' own message for that. "-5", "1e3" or an empty text gets
        // the message that states the range.
        const bool digitsOnly = !line.SamplesText.empty() &&
                                line.SamplesText.find_first_not_of("0123456789") == std::string::npos;
        if (digitsOnly)
            return {std::nullopt, UsageError(std::string("--samples: ") + CountTooLargeError().what())};
        return {std::nullopt,
                UsageError("--samples: expected a whole number from 0 to " +
                           std::to_string(MaxSamplesPerPoint) + ", got \"" + line.SamplesText + "\"")};
    }
    options.SamplesPerPoint = *samples;

    options.Jobs = WorkThreads::Processors();  // the cores it may run on
    if (line.Jobs->count() > 0) {              // given, even as an empty value
        const auto parsed = StrictNumber(line.JobsText, 1, MaxJobs);
        if (!parsed)
            return {std::nullopt, UsageError("--jobs: expected a whole number from 1 to " +
                                             std::to_string(MaxJobs) + ", got \"" + line.JobsText + "\"")};
        options.Jobs = *parsed;
    }

    // Set before the option is looked at, so Format holds a known name on every path that returns
    // options.
    options.Format = OutputFormats().front().Name;
    if (line.Format->count() > 0) {
        if (!FindFormat(line.FormatText))
            return {std::nullopt, UsageError("--format: unknown format \"" + line.FormatText + "\"; one of " +
                                             FormatList(false))};
        options.Format = line.FormatText;
    }
    // Handled after --format, whichever came first on the command line. "--format json --json"
    // agrees and passes, "--format csv --json" is refused, and --json alone replaces the default
    // set above.
    if (line.Json->count() > 0) {
        if (line.Format->count() > 0 && options.Format != "json")
            return {std::nullopt, UsageError("--json: conflicts with --format " + options.Format)};
        options.Format = "json";
    }

    // Without the option Stream stays empty, which is not the same as 0: that selects the first
    // stream.
    if (line.Stream->count() > 0) {
        // The upper bound limits only what may be typed. Whether a file has such a stream cannot
        // be known here, since no input has been opened.
        const auto parsed = StrictNumber(line.StreamText, 0, 9999);
        if (!parsed)
            return {std::nullopt, UsageError("--stream: expected a whole number from 0 to 9999, got \"" +
                                             line.StreamText + "\"")};
        options.Stream = *parsed;
    }

    if (line.FailOn->count() > 0) {
        std::string bad;
        // For "mono,foo,bar" the message names "foo", the first piece that is no state.
        const auto states = ParseStates(line.FailOnText, bad);
        if (!states)
            return {std::nullopt,
                    UsageError("--fail-on: unknown state \"" + bad + "\"; one or more of " + StateList())};
        options.FailOn = *states;
    }

    if (line.Shard->count() > 0) {
        const auto parsed = ParseShard(line.ShardText);
        if (!parsed)
            return {std::nullopt, UsageError("--shard: expected I/N, whole numbers with 1 <= I <= N <= " +
                                             std::to_string(MaxShards) + ", got \"" + line.ShardText + "\"")};
        // The index stays 1-based as typed: 2/3 is kept as 2 and 3 and selects the inputs 1, 4, 7
        // and so on, counted from 0. The defaults of 1 and 1 select every input, as k % 1 is 0.
        options.ShardIndex = parsed->Index;
        options.ShardCount = parsed->Count;
    }
    // Further on, an empty name means the option was not given. An explicit empty value, as from
    // an unset shell variable, would then silently analyse everything again, so it is refused. The
    // tests for --png, --write-mono and --regions-out below guard against the same mix-up.
    if (line.Skip->count() > 0 && line.SkipDone.empty())
        return {std::nullopt, UsageError("--skip-done: the file name is empty")};
    // Moving empties the text in line, so the test for an empty name has to come first.
    options.SkipDone = std::move(line.SkipDone);

    if (line.Png->count() > 0 && line.PngPath.empty())
        return {std::nullopt, UsageError("--png: the file name is empty")};
    options.PngPath = std::move(line.PngPath);
    if (line.WriteMonoOption->count() > 0 && line.WriteMono.empty())
        return {std::nullopt, UsageError("--write-mono: the folder name is empty")};
    if (line.RegionsOutOption->count() > 0 && line.RegionsOut.empty())
        return {std::nullopt, UsageError("--regions-out: the folder name is empty")};
    // Looks at whether the options were given, not at their texts. An empty folder name was
    // refused above, so a dry run that passes has at least one real folder to report on.
    if (line.DryRunFlag->count() > 0 && line.WriteMonoOption->count() == 0 &&
        line.RegionsOutOption->count() == 0)
        return {std::nullopt, UsageError("--dry-run: only with --write-mono or --regions-out")};
    // Adding --write-mono does not satisfy this: --force concerns region files only, and an
    // existing mono copy is never replaced.
    if (line.ForceFlag->count() > 0 && line.RegionsOutOption->count() == 0)
        return {std::nullopt, UsageError("--force: only with --regions-out")};
    // Needs the final format, so it must stay below the handling of --format and --json: "--json
    // --graphs" is refused here, and so is --graphs with the default format unless that is html.
    if (line.GraphsFlag->count() > 0 && options.Format != "html")
        return {std::nullopt, UsageError("--graphs: only with --format html")};
    options.Graphs = line.Graphs;
    options.LongNarrations = line.LongNarrations;
    options.WriteMono = std::move(line.WriteMono);
    options.DryRun = line.DryRun;
    options.RegionsOut = std::move(line.RegionsOut);
    options.Force = line.Force;
    // Holds at least one entry, because parse() fails without a PATH. The entries are as typed:
    // folders are not expanded here.
    options.Paths = std::move(line.Paths);
    // The 0 carries no result of its own here; it is the exit status only when Options is empty.
    return {std::move(options), 0};
}

}  // namespace monodar::cli
