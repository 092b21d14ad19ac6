#pragma once
// What monodar-cli learns about one input: the outcome of the channel analysis, as far as it got,
// plus the recording length and the colour strip derived from the record. Plain data; one report
// is filled by one worker thread and then handed to the printing thread.

#include "analysis/AnalysisRecord.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/PointRule.h"
#include "analysis/Verdict.h"
#include "cli/FileList.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monodar::cli {

enum class ReportResult { Analysed, Mono, TooBig, Error };

// The one-channel copy of a report (--write-mono).
struct MonoFileOutcome {
    std::string Channel;        // "left" or "right"; empty when the verdict asks for no copy
    std::string ChannelReason;  // why that channel: "the channels are identical", "3.0 dB louder"
    std::string Path;           // the copy written (or, in a dry run, that would be); else empty
    std::string NotWritten;     // why there is no copy; empty when Path is set
    bool DryRun = false;
    bool Failed = false;       // the verdict asks for a copy and there is none (an error, an existing file)
    bool Earlier = false;      // Path was there, complete, from an earlier run (a resume found it)
    bool Interrupted = false;  // the run was stopped while the copy was made: not finished
};

// The chapter files of a report's regions (--regions-out).
struct RegionFilesOutcome {
    std::vector<std::string> Paths;  // the files written (or, in a dry run, that would be)
    std::string NotWritten;          // why there are none (or not all); empty when all are there
    bool DryRun = false;
    bool Failed = false;       // the report has regions and not all their files were written
    bool Interrupted = false;  // the run was stopped while the files were made: not finished
};

struct FileReport {
    std::string File;  // the path as given or as found by the folder walk
    ReportResult Result = ReportResult::Error;
    std::string Error;  // when Result is Error: the window's text of the error
    uint32_t SamplesPerPoint = 0;
    bool PeakReached = false;  // the peak scan finished: Peak is valid (0 for a silent scan)
    uint32_t Peak = 0;
    bool FactorReached = false;  // NormFactor and NormFactorText are valid (Peak > 0)
    double NormFactor = 0;
    std::string NormFactorText;
    std::optional<int64_t> LengthMs;  // as the player reports it; nullopt when the header gives none
    AnalysisRecord Record;            // rows valid when Result is Analysed

    // What the file is: empty for a 16-bit PCM WAV read as raw words (its report stays as it
    // always was), "none" for a file with no audio header (read as raw words all the same),
    // else the decoded container's name ("flac", "mpegts", "wav" for other WAV layouts, ...).
    std::string Header;
    int Stream = -1;       // index among the file's audio streams; -1: raw words
    std::string Language;  // the container's language tag of the stream, if any
    int PointsRead = -1;   // decoded streams: points whose block decoded in full
    // For every error: the stable code of its kind ("not-found", "io-error", ...: ErrorKinds())
    // and an English text that says what to do.
    std::string ErrorCode;
    std::string Message;

    // The file verdict: for analysed reports with an audio header (never for "none"). Empty when
    // it was not run, or when it failed (VerdictError says why; the report stays analysed).
    std::optional<VerdictResult> Verdict;
    std::string VerdictError;

    // Size and modification time of the input, taken before it was opened; empty when stat failed.
    std::optional<FileStamp> Stamp = std::nullopt;

    // Decoded streams: how many audio streams the file has, and this one's channels.
    int StreamCount = 0;
    int Channels = 0;
    // With --write-mono: what became of the one-channel copy.
    std::optional<MonoFileOutcome> MonoFile = std::nullopt;
    // With --regions-out: what became of the chapter files.
    std::optional<RegionFilesOutcome> RegionFiles = std::nullopt;
};

// Which audio streams of a decoded file to analyse: all (nullopt) or one.
using StreamChoice = std::optional<unsigned>;

// Opens `path` once and analyses it: a 16-bit PCM WAV (or a file with no audio header) as raw
// words, any other recording through the decoder, one report per audio stream (or only the
// chosen one). Never throws for anything the file does; throws std::bad_alloc.
// `then`, when given, is called with the input (still open, or closed when it could not be
// opened) and its reports before they are returned.
using AfterAnalysis = std::function<void(const InputFile& file, std::vector<FileReport>& reports)>;
// `verdict`: the verdict's options (--long-narrations).
std::vector<FileReport> AnalyseInput(const std::string& path, uint32_t samplesPerPoint, StreamChoice stream,
                                     const VerdictOptions& verdict = VerdictOptions{},
                                     const AfterAnalysis& then = {});

// A report for an input that could not even be listed (an unreadable folder).
FileReport ErrorReport(const std::string& path, uint32_t samplesPerPoint, const std::exception& error);

// Makes `report` a failed one, with the window's text, the stable code and the English message of
// the error's kind (ErrorKinds()), `detail` in place of their "{}".
void DescribeError(FileReport& report, ErrorKind kind, std::string_view detail = {});
// The same for a caught exception: a KindError by its kind and detail, any other as Failed with
// its own text.
void DescribeError(FileReport& report, const std::exception& error);

}  // namespace monodar::cli
