#pragma once
// --write-mono: the one-channel copy of each file (and stream) whose verdict says its two
// channels carry one signal. A two-channel WAV stays WAV with its other chunks (convert/WavMono);
// everything the decoder reads becomes FLAC with the input's tags (decode/Decoder). Files appear
// only when complete and never replace an existing one (convert/NewFile). Runs in the worker
// thread that analysed the input, with the input still open.

#include "analysis/InputFile.h"
#include "analysis/Verdict.h"
#include "cli/FileList.h"
#include "cli/FileReport.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace monodar::cli {

// Which input gets a copy name that several inputs map to ("x.ts" and "x.mp4" both give
// "x.mono.flac"): the first in input order, however many workers run and whichever finishes
// first; the later ones are refused, naming it. Inputs that may share a name (the same folder
// below DIR, the same name up to its first dot, in any case) write their copies in input order:
// each waits until those before it are finished. Shared by the workers of one run.
class CopyNameOrder {
public:
    // `inputs` as RunFiles gets them.
    explicit CopyNameOrder(const std::vector<Input>& inputs);
    CopyNameOrder(const CopyNameOrder&) = delete;
    CopyNameOrder& operator=(const CopyNameOrder&) = delete;

    // Before input `index` names its first copy: waits until every earlier input that may share
    // one of its names is finished.
    void WaitTurn(size_t index);
    // Input `index` takes `target`; the path of the earlier input that took it before, if any.
    std::optional<std::string> Claim(size_t index, const std::string& target);
    // Input `index` is done with its copies (or has none). Every input must be finished once.
    void Finish(size_t index);

private:
    static constexpr size_t None = SIZE_MAX;
    const std::vector<Input>& inputs_;
    std::vector<size_t> previous_;  // the earlier input of the same group, or None
    std::vector<char> grouped_;     // the input's group has others
    std::vector<char> finished_;
    std::unordered_map<std::string, size_t> claimed_;  // target -> input
    std::mutex mutex_;
    std::condition_variable done_;
};

// Where an input's copies go: DIR, then the input's sub-folders below the walked folder.
std::filesystem::path CopyFolder(const std::string& folder, const Input& input);

struct MonoWriteSettings {
    std::string Folder;   // --write-mono DIR
    bool DryRun = false;  // --dry-run: decide and report, write nothing (not even DIR)
    // One copy to exactly this path, chosen by a person (the window's save dialog): Folder and
    // the copy's usual name are not used; everything else is as for --write-mono.
    std::string Path;
    // --skip-done: an existing copy that is exactly the copy this run would write counts as
    // written (an earlier run wrote it and was stopped before it could say so).
    bool Resume = false;
    CopyNameOrder* Order = nullptr;  // the run's; none: every input on its own
};

// True when the copy of `file` is written as WAV (a two-channel WAV the copy keeps as WAV), else
// it is FLAC: for the copy's name before anything is written.
bool MonoCopyIsWav(const InputFile& file);

// Which channel a verdict's mono copy takes: 0 the left, 1 the right, and why ("the channels are
// identical", "3.0 dB louder"). Only for mono, inverted, left-only and right-only. Mono takes
// the louder channel, since the quieter copy lost resolution to its gain; within 0.05 dB the left.
struct ChannelChoice {
    int Side = 0;
    std::string Reason;
};
std::optional<ChannelChoice> ChooseChannel(const VerdictResult& verdict);

// The copy's name for an input named `name` (no folder): ".mono" before the extension, with the
// extension the output's family has (".wav", or ".flac"; the input's own spelling when it is
// already of that family), and ".streamN" before ".mono" for stream N of a file with several:
// "a.WAV" -> "a.mono.WAV", "x.ts" -> "x.mono.flac", "x.ts" stream 1 -> "x.stream1.mono.flac".
std::string MonoFileName(const std::string& name, bool wav, int stream);

// Fills MonoFile of every report of one input, writing the copies unless it is a dry run.
// `file` is the input as the analysis opened it (closed when it could not be opened). Never
// throws for anything the files or folders do; throws std::bad_alloc.
// `index` is the input's place in the run (for CopyNameOrder).
void WriteMonoCopies(const InputFile& file, const Input& input, size_t index,
                     std::vector<FileReport>& reports, const MonoWriteSettings& settings);

}  // namespace monodar::cli
