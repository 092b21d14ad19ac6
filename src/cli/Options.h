#pragma once
// monodar-cli's command line: what the options mean, checked before any file is touched.

#include "analysis/Verdict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monodar::cli {

inline constexpr int ExitUsage = 2;
// Every file gave a result, and some file's verdict is one that --fail-on names.
inline constexpr int ExitFailOn = 3;

struct CliOptions {
    uint32_t SamplesPerPoint = 50;
    unsigned Jobs = 1;                 // worker threads wanted, 1..MaxJobs
    std::string Format;                // a name from OutputFormats()
    std::string PngPath;               // empty: no PNG wanted (an empty --png value is refused)
    std::optional<unsigned> Stream;    // --stream N: only this audio stream of decoded files
    std::vector<VerdictState> FailOn;  // --fail-on: verdicts that make the exit status 3
    unsigned ShardIndex = 1;           // --shard I/N: keep input k (0-based) when k % N == I - 1
    unsigned ShardCount = 1;
    std::string SkipDone;         // --skip-done FILE.jsonl; empty: analyse everything
    std::string WriteMono;        // --write-mono DIR; empty: no mono copies
    bool DryRun = false;          // --dry-run (only with --write-mono or --regions-out)
    std::string RegionsOut;       // --regions-out DIR; empty: no chapter files
    bool Force = false;           // --force (only with --regions-out): replace existing chapter files
    bool Graphs = false;          // --graphs (only with --format html): each row shows the file's graph
    bool LongNarrations = false;  // --long-narrations: the narration test in long recordings too
    std::vector<std::string> Paths;
};

inline constexpr unsigned MaxJobs = 256;

// Either the options to run with, or the status to exit with at once: 0 after --help or
// --version, ExitUsage after a usage error. Whatever there was to say is already on stdout or
// stderr.
struct ParsedOptions {
    std::optional<CliOptions> Options;
    int Exit = 0;
};

ParsedOptions ParseOptions(int argc, char** argv);

// Every option the parser takes, as written on the command line: "-n", "--samples", ...,
// "-h", "--help", "--version" (not the PATH arguments).
std::vector<std::string> OptionNames();

// A whole decimal number within [lo, hi], and nothing else (no sign, no hex, no octal, not empty).
// Leading zeros are allowed, however many.
std::optional<unsigned> StrictNumber(const std::string& text, unsigned lo, unsigned hi);

// Prints "monodar-cli: <what>" and the hint to --help on stderr; returns ExitUsage.
int UsageError(const std::string& what);

}  // namespace monodar::cli
