#pragma once
// --regions-out: the verdict's regions as files the tools people cut with read, per file and
// stream: NAME.ffmetadata (FFmpeg's metadata file, one chapter per region), NAME.chapters.xml
// (Matroska chapters, for mkvmerge --chapters) and NAME.vtt (WebVTT, one cue per region, for
// players). NAME is the name --write-mono gives the copy, without ".mono" and the extension.
// Files appear only when complete (convert/NewFile); an existing one is replaced only when
// allowed (--force), and then only a regular file from before the run.

#include "analysis/Verdict.h"
#include "cli/FileList.h"
#include "cli/FileReport.h"

#include <string>
#include <string_view>
#include <vector>

namespace monodar::cli {

struct RegionFilesSettings {
    std::string Folder;   // --regions-out DIR
    bool DryRun = false;  // --dry-run: decide and report, write nothing
    bool Force = false;   // --force: replace existing files (regular files from before the run)
};

// The extensions of the three files, in the order they are written and reported.
inline constexpr const char* RegionFileExtensions[] = {".ffmetadata", ".chapters.xml", ".vtt"};

// The files' common name for an input named `name` (no folder), stream `stream` of a file with
// several (-1: the only one): "a.wav" -> "a", "x.ts" stream 1 -> "x.stream1".
std::string RegionFilesName(const std::string& name, int stream);

// Text as XML character data or an attribute value: & < > " ' as entities.
std::string XmlText(std::string_view text);
// Text as a WebVTT cue's payload: & < > as &amp; &lt; &gt; (so "-->" cannot appear either).
std::string VttText(std::string_view text);
// A value in an FFMETADATA file: = ; # \ and line breaks after a backslash.
std::string FfMetadataText(std::string_view text);

// The three files' contents. `title` (the input's name as text) becomes the FFMETADATA file's
// title; chapters and cues are named by the region's state. Regions without length are left out.
std::string FfMetadataFile(const std::vector<VerdictRegion>& regions, std::string_view title);
std::string MatroskaChaptersFile(const std::vector<VerdictRegion>& regions);
std::string WebVttFile(const std::vector<VerdictRegion>& regions);

// Fills RegionFiles of every report of one input, writing the files unless it is a dry run.
// Never throws for anything the files or folders do; throws std::bad_alloc.
void WriteRegionFiles(const Input& input, std::vector<FileReport>& reports,
                      const RegionFilesSettings& settings);

}  // namespace monodar::cli
