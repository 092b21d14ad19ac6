#pragma once
// Which of the expanded inputs one run analyses: its share of a collection split over several
// runs (--shard I/N), less what an earlier run's JSON Lines output already reports (--skip-done).
// Main thread only.

#include "cli/FileList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace monodar::cli {

// Shard `index` (1-based) of `count`: the inputs whose 0-based position k in `inputs` has
// k % count == index - 1. Over index 1..count the shards are disjoint and together hold every
// input, each in the order it had.
std::vector<Input> KeepShard(const std::vector<Input>& inputs, unsigned index, unsigned count);

// "3/8" into {3, 8} with 1 <= index <= count <= MaxShards; nullopt for anything else.
struct ShardChoice {
    unsigned Index = 1, Count = 1;
};
inline constexpr unsigned MaxShards = 1'000'000;
std::optional<ShardChoice> ParseShard(const std::string& text);

// The inputs an earlier JSON Lines output reports as done: its objects' "file" (or "fileBytes"
// when present) with their "sizeBytes" and "mtimeNs". An object whose result is "error" does not
// count (the cause may have been passing), nor one whose verdict asked for a mono copy that it
// did not get ("monoChannel" without "wrote": a full disk, an existing file, a dry run), and it
// cancels the others of the same file and stamp next to it (one stream of a file that failed);
// lines of that file further on (a later run's) count on their own. Lines that are not JSON
// objects, or lack the fields, such as a last line cut short by an interrupted run, are ignored. The file is
// read in blocks and each line checked byte by byte: memory grows with the names kept, not with the length of
// a line.
class DoneList {
public:
    // Reads `path`; on failure nullopt with the reason in `error`. With `needCopies` (a run that
    // writes mono copies) an object that says nothing of a copy ("wrote" or "notWritten": an
    // earlier run without --write-mono) does not count either.
    static std::optional<DoneList> Read(const std::string& path, std::string& error, bool needCopies = false);
    bool Contains(const std::string& file, const FileStamp& stamp) const;

private:
    std::unordered_set<std::string> done_;  // keys from Key()
    static std::string Key(const std::string& nameOrBytes, bool bytes, const FileStamp& stamp);
};

}  // namespace monodar::cli
