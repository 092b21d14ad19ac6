#pragma once
// The run over the inputs: analyses them on a pool of worker threads and prints each report
// through the formatter, strictly in input order, as it becomes ready. Called from the main
// thread, which is the printing thread.

#include "cli/FileList.h"
#include "cli/FileReport.h"
#include "cli/Formatter.h"
#include "cli/MonoWrite.h"
#include "cli/RegionFiles.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace monodar::cli {

struct RunSettings {
    uint32_t SamplesPerPoint = 50;
    unsigned Jobs = 1;                 // worker threads at most; 1: everything in the calling thread
    bool Progress = false;             // a progress bar on stderr (a terminal), at most 10 draws/s
    StreamChoice Stream;               // --stream: one audio stream of decoded files, or all
    std::vector<VerdictState> FailOn;  // --fail-on: file verdicts that RunSummary::FailOnHit notes
    std::optional<MonoWriteSettings> WriteMono;     // --write-mono (and --dry-run)
    std::optional<RegionFilesSettings> RegionsOut;  // --regions-out (and --dry-run, --force)
    VerdictOptions Verdict;                         // --long-narrations
};

struct RunSummary {
    bool AnyFailed = false;    // some report has Result Error
    int OutputError = 0;       // errno of the first failed write to stdout, 0 when all went out
    bool FailOnHit = false;    // some report's verdict is one of RunSettings::FailOn
    bool WriteFailed = false;  // some report's verdict asked for a mono copy and got none,
                               // or some report's regions did not get their files
};

// The formatter's header goes out first; its error lines go to stderr after each report's line.
// `seen` is called with each report after it has been printed, in input order (the PNG export
// keeps the one it needs). Reports are not kept: memory does not grow with the number of inputs.
// When fewer worker threads can be started than asked for, says so on stderr and goes on with
// those (or in this thread alone). Throws std::bad_alloc when memory runs out, in any thread,
// after stopping and joining the workers.
RunSummary RunFiles(const std::vector<Input>& inputs, const RunSettings& settings,
                    const ReportFormatter& formatter,
                    const std::function<void(const FileReport&)>& seen = {});

}  // namespace monodar::cli
