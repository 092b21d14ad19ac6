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

#include <optional>
#include <string>
#include <vector>

namespace monodar::cli {

struct MonoWriteSettings {
    std::string Folder;   // --write-mono DIR
    bool DryRun = false;  // --dry-run: decide and report, write nothing (not even DIR)
    // One copy to exactly this path, chosen by a person (the window's save dialog): Folder and
    // the copy's usual name are not used; everything else is as for --write-mono.
    std::string Path;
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
void WriteMonoCopies(const InputFile& file, const Input& input, std::vector<FileReport>& reports,
                     const MonoWriteSettings& settings);

}  // namespace monodar::cli
