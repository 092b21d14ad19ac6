// monodar-cli: the channel analysis of any number of recordings, as text, JSON Lines or CSV, and the
// graph of one of them as PNG. Input files are only ever opened for reading.
//
// main only strings the parts together: the options (Options.cpp), the list of inputs
// (FileList.cpp), the run over them (FileRun.cpp) and the PNG export (PngPlugin.cpp).

#include "cli/FileList.h"
#include "cli/FileRun.h"
#include "cli/Formatter.h"
#include "cli/HtmlFormatter.h"
#include "cli/Interrupt.h"
#include "cli/Names.h"
#include "cli/Options.h"
#include "cli/PngPlugin.h"
#include "cli/Selection.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace monodar::cli;

// The PNG export's demands on the inputs; 0 when they are met, else the exit status.
int CheckPngRequest(const CliOptions& options, const std::vector<Input>& inputs) {
    if (inputs.size() != 1)
        return UsageError("--png: needs exactly one input file, got " + std::to_string(inputs.size()));
    std::error_code ec;
    if (std::filesystem::equivalent(options.PngPath, inputs[0].Path, ec)) {
        std::fprintf(stderr, "--png: %s is the input file\n", PrintableName(options.PngPath).c_str());
        return ExitUsage;
    }
    // The export replaces the file by renaming a new one over it (following symbolic links), which
    // would put a regular file in the place of a FIFO or a device node. Only a regular file, or
    // nothing, may be there. The plugin checks again right before the rename.
    struct stat st {};
    if (::stat(options.PngPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return UsageError("--png: " + PrintableName(options.PngPath) + " exists and is not a regular file");
    return 0;
}

// Writes the graph of the one input. Returns false when nothing was written: the input is not
// an analysed stereo recording, or the export failed.
bool ExportGraph(const FileReport& report, const std::string& pngPath) {
    if (report.Result != ReportResult::Analysed) {
        const std::string reason = report.Result == ReportResult::Mono     ? "mono (one channel)"
                                   : report.Result == ReportResult::TooBig ? "too big"
                                                                           : report.Error;
        std::fprintf(stderr, "monodar-cli: no PNG written: %s: %s\n", PrintableName(report.File).c_str(),
                     reason.c_str());
        return false;
    }
    std::string error;
    if (!ExportPng(report.Record, report.LengthMs, pngPath, error)) {
        std::fprintf(stderr, "monodar-cli: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The graph of an analysed report as PNG bytes, for the report page; empty when the export fails
// (the row then has no picture). Drawn by the PNG plugin into a temporary file, which goes at once.
std::string GraphPng(const FileReport& report) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/monodar-graph-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return {};
    ::close(fd);
    std::string error, png;
    if (ExportPng(report.Record, report.LengthMs, pattern, error)) {
        std::ifstream in(pattern, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(pattern.c_str());
    return png;
}

// Everything main does, with errors that stop the whole run as exceptions.
int Run(int argc, char** argv) {
    const ParsedOptions parsed = ParseOptions(argc, argv);
    if (!parsed.Options) return parsed.Exit;
    const CliOptions& options = *parsed.Options;

    // Read before the walk: a wrong name is told at once, not after a long walk.
    std::optional<DoneList> done;
    if (!options.SkipDone.empty()) {
        std::string error;
        done = DoneList::Read(options.SkipDone, error, !options.WriteMono.empty());
        if (!done)
            return UsageError("--skip-done: cannot read " + PrintableName(options.SkipDone) + ": " + error);
    }

    std::vector<Input> inputs = ExpandPaths(options.Paths);
    if (options.ShardCount > 1) inputs = KeepShard(inputs, options.ShardIndex, options.ShardCount);
    if (done) {
        std::vector<Input> left;
        for (Input& input : inputs) {
            input.Stamp = StampOf(input.Path);
            if (!input.ListError && input.Stamp && done->Contains(input.Path, *input.Stamp)) continue;
            left.push_back(std::move(input));
        }
        std::fprintf(stderr, "monodar-cli: skipped %zu of %zu inputs, done in %s\n",
                     inputs.size() - left.size(), inputs.size(), PrintableName(options.SkipDone).c_str());
        inputs = std::move(left);
    }
    const bool png = !options.PngPath.empty();
    if (png)
        if (const int exit = CheckPngRequest(options, inputs)) return exit;
    if (inputs.empty() && !done) {
        std::string extensions;
        for (const std::string& ext : WalkedExtensions()) {
            if (!extensions.empty()) extensions += ' ';
            extensions += ext;
        }
        std::fprintf(stderr,
                     "monodar-cli: no recording found (a folder's files are taken by extension: %s)\n",
                     extensions.c_str());
    }

    const auto formatter = FindFormat(options.Format)->Make();
    if (!options.WriteMono.empty()) formatter->ShowMonoFiles(options.DryRun);
    if (!options.RegionsOut.empty()) formatter->ShowRegionFiles(options.DryRun);
    if (options.Graphs) static_cast<HtmlFormatter&>(*formatter).ShowGraphs(GraphPng);
    RunSettings settings;
    settings.SamplesPerPoint = options.SamplesPerPoint;
    settings.Jobs = options.Jobs;
    settings.Progress = inputs.size() > 1 && isatty(STDERR_FILENO);
    settings.Stream = options.Stream;
    settings.FailOn = options.FailOn;
    settings.Verdict.NarrationsFarApart = options.LongNarrations;
    if (!options.WriteMono.empty()) {
        MonoWriteSettings mono;
        mono.Folder = options.WriteMono;
        mono.DryRun = options.DryRun;
        mono.Resume = done.has_value();
        settings.WriteMono = std::move(mono);
    }
    if (!options.RegionsOut.empty())
        settings.RegionsOut = RegionFilesSettings{options.RegionsOut, options.DryRun, options.Force};
    // With --png there is one input; its report is kept for the export.
    std::optional<FileReport> kept;
    const RunSummary summary = RunFiles(inputs, settings, *formatter, [&](const FileReport& report) {
        if (png) kept = report;
    });

    const bool pngFailed = png && !ExportGraph(*kept, options.PngPath);
    if (summary.OutputError) {
        std::fprintf(stderr, "monodar-cli: writing the output: %s\n", std::strerror(summary.OutputError));
        return 1;
    }
    if (summary.AnyFailed || pngFailed || summary.WriteFailed) return 1;
    return summary.FailOnHit ? ExitFailOn : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each file's analysis takes a few hundred KiB of buffers and gives them back at its end. By
    // default the C library hands such memory back to the kernel, and the next file then faults
    // every page in anew (about 90 page faults for a 1 s recording, a tenth of its time): keep
    // up to 64 MiB of freed memory for the next files, and serve blocks up to 4 MiB from it.
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    // Before any other thread starts: they all inherit the blocked signals.
    WatchInterrupts();
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Out of memory, in any thread: a message that needs no memory of its own.
        std::fputs("monodar-cli: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "monodar-cli: %s\n", e.what());
    }
    return 1;
}
