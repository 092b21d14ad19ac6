#include "cli/RegionFiles.h"

#include "cli/Formatter.h"
#include "cli/MonoWrite.h"
#include "cli/Names.h"
#include "convert/NewFile.h"

#include <sys/stat.h>
#include <time.h>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace monodar::cli {
namespace fs = std::filesystem;
namespace {

// "HH:MM:SS" and the fraction of the second in `digits` digits (3: ms, 9: ns), from ms.
std::string ClockTime(int64_t ms, int digits) {
    const int64_t s = ms / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 "%s", s / 3600,
                  s / 60 % 60, s % 60, ms % 1000, digits == 9 ? "000000" : "");
    return text;
}

// "-120.0", never "-0.0".
std::string Db(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", TenthDb(db) == 0 ? 0.0 : TenthDb(db));
    return text;
}

bool HasLength(const VerdictRegion& r) {
    return r.EndMs > r.StartMs;
}

// Why a report has no region files when that is nothing to do with writing.
std::optional<std::string> NoFilesReason(const FileReport& report) {
    switch (report.Result) {
        case ReportResult::Mono:
            return "no verdict (one channel)";
        case ReportResult::TooBig:
            return "no verdict (too big)";
        case ReportResult::Error:
            return "no verdict (the analysis failed)";
        case ReportResult::Analysed:
            break;
    }
    if (!report.Verdict) return "no verdict";
    for (const VerdictRegion& r : report.Verdict->Regions)
        if (HasLength(r)) return std::nullopt;
    return "no regions (an empty recording)";
}

// Now, in ns since 1970, by the clock the kernel stamps files with (the coarse one): a file
// changed after this moment never has an older change time.
int64_t CoarseNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Why `path` may not be written: it exists and is not to be replaced. Empty when it may.
// `runStartNs`: files changed since then may be this run's own, for another input of the same
// NAME ("a.wav" and "a.flac"); not even --force replaces those.
std::string Refusal(const std::string& path, bool force, int64_t runStartNs) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!force) return path + " exists";
    // rename(2) would put a regular file in the place of a link, a FIFO or a device node.
    if (!S_ISREG(st.st_mode)) return path + " exists and is not a regular file";
    if (int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec >= runStartNs)
        return path + " was written during this run (for another input of the same name)";
    return {};
}

// Held from the last look at a file --force may replace to its replacement.
std::mutex ReplaceMutex;

}  // namespace

std::string RegionFilesName(const std::string& name, int stream) {
    // The copy's name with ".mono" and what follows cut off; the copy's extension never holds
    // ".mono", so the last one is the one MonoFileName put there.
    const std::string copy = MonoFileName(name, false, stream);
    return copy.substr(0, copy.rfind(".mono"));
}

std::string XmlText(std::string_view text) {
    return EscapedMarkup(text, true, "&apos;");
}

std::string VttText(std::string_view text) {
    return EscapedMarkup(text, false);
}

std::string FfMetadataText(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

// The file's name as the chapters' title: as it is when it is text (FFMETADATA escapes what it
// must), else shown as PrintableName shows it.
std::string TitleOf(const std::string& name) {
    return IsValidUtf8(name) ? name : PrintableName(name);
}

std::string FfMetadataFile(const std::vector<VerdictRegion>& regions, std::string_view title) {
    std::string text = ";FFMETADATA1\ntitle=" + FfMetadataText(title) + "\n";
    for (const VerdictRegion& r : regions) {
        if (!HasLength(r)) continue;
        text += "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(r.StartMs) +
                "\nEND=" + std::to_string(r.EndMs) + "\ntitle=" + FfMetadataText(VerdictStateName(r.State)) +
                "\n";
    }
    return text;
}

std::string MatroskaChaptersFile(const std::vector<VerdictRegion>& regions) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE Chapters SYSTEM \"matroskachapters.dtd\">\n"
        "<Chapters>\n"
        "  <EditionEntry>\n";
    for (const VerdictRegion& r : regions) {
        if (!HasLength(r)) continue;
        text += "    <ChapterAtom>\n      <ChapterTimeStart>" + ClockTime(r.StartMs, 9) +
                "</ChapterTimeStart>\n      <ChapterTimeEnd>" + ClockTime(r.EndMs, 9) +
                "</ChapterTimeEnd>\n      <ChapterDisplay>\n        <ChapterString>" +
                XmlText(VerdictStateName(r.State)) +
                "</ChapterString>\n        <ChapterLanguage>eng</ChapterLanguage>\n"
                "      </ChapterDisplay>\n    </ChapterAtom>\n";
    }
    return text + "  </EditionEntry>\n</Chapters>\n";
}

std::string WebVttFile(const std::vector<VerdictRegion>& regions) {
    std::string text = "WEBVTT\n";
    int cue = 0;
    for (const VerdictRegion& r : regions) {
        if (!HasLength(r)) continue;
        // Cue lines: the number, the times, then the state and its figures.
        text += "\n" + std::to_string(++cue) + "\n" + ClockTime(r.StartMs, 3) + " --> " +
                ClockTime(r.EndMs, 3) + "\n" + VttText(VerdictStateName(r.State)) + "\n" +
                VttText("side " + Db(r.SideDb) + " dB, balance " + Db(r.BalanceDb) + " dB") + "\n";
    }
    return text;
}

void WriteRegionFiles(const Input& input, std::vector<FileReport>& reports,
                      const RegionFilesSettings& settings) {
    // Taken before the first file of the run is written.
    static const int64_t runStartNs = CoarseNowNs();
    for (FileReport& report : reports) {
        RegionFilesOutcome& out = report.RegionFiles.emplace();
        out.DryRun = settings.DryRun;
        if (const auto reason = NoFilesReason(report)) {
            out.NotWritten = *reason;
            continue;
        }
        out.Failed = true;  // until all are written, or found writable in a dry run
        try {
            const fs::path relative(input.Relative.empty() ? fs::path(input.Path).filename().string()
                                                           : input.Relative);
            const fs::path folder = fs::path(settings.Folder) / relative.parent_path();
            const std::string base = (folder / RegionFilesName(relative.filename().string(),
                                                               report.StreamCount > 1 ? report.Stream : -1))
                                         .string();
            const std::vector<VerdictRegion>& regions = report.Verdict->Regions;
            const std::string contents[] = {FfMetadataFile(regions, TitleOf(relative.filename().string())),
                                            MatroskaChaptersFile(regions), WebVttFile(regions)};
            std::vector<std::string> targets;
            for (const char* ext : RegionFileExtensions) targets.push_back(base + ext);
            // All or none: a refused file keeps the others from being written.
            for (const std::string& target : targets)
                if (out.NotWritten.empty()) out.NotWritten = Refusal(target, settings.Force, runStartNs);
            if (!out.NotWritten.empty()) continue;
            if (settings.DryRun) {
                out.Paths = targets;
                out.Failed = false;
                continue;
            }
            convert::MakeFolders(folder.string());
            // Every file complete under its temporary name before the first takes its own.
            std::vector<std::unique_ptr<convert::NewFile>> made;
            for (size_t k = 0; k < targets.size(); ++k) {
                made.push_back(std::make_unique<convert::NewFile>(targets[k]));
                try {
                    convert::WriteAll(made[k]->Fd(), contents[k].data(), contents[k].size());
                } catch (const std::system_error& e) {
                    throw std::system_error(e.code(), "cannot write " + targets[k]);
                }
            }
            for (size_t k = 0; k < targets.size(); ++k) {
                try {
                    if (!settings.Force) {
                        made[k]->Publish();
                    } else {
                        // Again, right before, with the other workers kept out until it is
                        // renamed: one of them may be writing the same NAME.
                        const std::lock_guard lock(ReplaceMutex);
                        out.NotWritten = Refusal(targets[k], true, runStartNs);
                        if (!out.NotWritten.empty()) break;
                        made[k]->PublishReplacing();
                    }
                } catch (const std::system_error& e) {
                    // Made meanwhile, by another run or an input of the same name.
                    out.NotWritten = e.code() == std::errc::file_exists ? targets[k] + " exists" : e.what();
                    out.Interrupted = e.code() == std::errc::interrupted && convert::WritingStopped();
                    break;
                }
                out.Paths.push_back(targets[k]);
            }
            out.Failed = !out.NotWritten.empty();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::system_error& e) {
            out.NotWritten = e.what();
            out.Interrupted = e.code() == std::errc::interrupted && convert::WritingStopped();
        } catch (const std::exception& e) {
            out.NotWritten = e.what();
        }
    }
}

}  // namespace monodar::cli
