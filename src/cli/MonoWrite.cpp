#include "cli/MonoWrite.h"

#include "analysis/Errors.h"
#include "cli/CopyCheck.h"
#include "cli/Formatter.h"
#include "convert/NewFile.h"
#include "convert/WavMono.h"
#include "decode/Decoder.h"

#include <sys/stat.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

namespace monodar::cli {
namespace fs = std::filesystem;
namespace {

// Why a report gets no copy, when it is nothing to do with writing.
std::optional<std::string> NoCopyReason(const FileReport& report) {
    switch (report.Result) {
        case ReportResult::Mono:
            return "already one channel";
        case ReportResult::TooBig:
            return "no verdict (too big)";
        case ReportResult::Error:
            return "no verdict (the analysis failed)";
        case ReportResult::Analysed:
            break;
    }
    if (!report.Verdict) return "no verdict";
    switch (report.Verdict->Verdict) {
        case VerdictState::Stereo:
            return "stereo: the channels carry different signals";
        case VerdictState::Mixed:
            return "mixed: not one signal throughout";
        case VerdictState::Description:
            return "description: the right channel carries a narration the left lacks";
        case VerdictState::Silent:
            return "silent: nothing to keep";
        default:
            return std::nullopt;
    }
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A two-channel WAV whose samples the copy can take as they are stays WAV; the rest becomes FLAC.
bool KeepsWav(const convert::WavLayout& layout) {
    return layout.IsWave && !layout.CodecOnly;
}

// Why `folder` cannot be made, when something on its path is in the way: the first path on it
// that exists and is no folder (a file, a link to nothing); else `made`'s own text.
std::string FolderProblem(const fs::path& folder, const std::system_error& made) {
    std::string blocker;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (p == p.parent_path()) break;
            continue;
        }
        if (S_ISDIR(st.st_mode)) break;
        struct stat target {};
        if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &target) != 0)
            blocker = p.string() + " is a link to a path that does not exist";
        else if (!S_ISLNK(st.st_mode) || !S_ISDIR(target.st_mode))
            blocker = p.string() + " is a file, not a folder";
        else
            break;  // a link to a folder
        if (p == p.parent_path()) break;
    }
    const fs::path shown = folder.has_filename() ? folder : folder.parent_path();  // "DIR/" as "DIR"
    return blocker.empty() ? made.what() : "cannot make the folder " + shown.string() + ": " + blocker;
}

struct Plan {
    bool Wav = false;  // rewrite as WAV; else FLAC through the decoder
    convert::WavLayout Layout;
};

}  // namespace

std::optional<ChannelChoice> ChooseChannel(const VerdictResult& verdict) {
    switch (verdict.Verdict) {
        case VerdictState::LeftOnly:
            return ChannelChoice{0, "the right channel is silent"};
        case VerdictState::RightOnly:
            return ChannelChoice{1, "the left channel is silent"};
        case VerdictState::Inverted:
            return ChannelChoice{0, "the right channel is the left inverted"};
        case VerdictState::Mono:
            break;
        default:
            return std::nullopt;
    }
    const FileFigures figures = VerdictFigures(verdict);
    const double balance = figures.BalanceDb;  // right over left
    if (std::fabs(balance) <= 0.05)
        return ChannelChoice{
            0, figures.SideDb <= -119.95 ? "the channels are identical" : "the channels are equally loud"};
    char text[64];
    std::snprintf(text, sizeof text, "%.1f dB louder", std::fabs(balance));
    return ChannelChoice{balance > 0 ? 1 : 0, text};
}

bool MonoCopyIsWav(const InputFile& file) {
    return KeepsWav(convert::ReadWavLayout(file));
}

std::string MonoFileName(const std::string& name, bool wav, int stream) {
    const size_t dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > 0;
    const std::string stem = hasExt ? name.substr(0, dot) : name;
    const std::string ext = hasExt ? name.substr(dot) : std::string();
    const std::string lower = Lower(ext);
    const bool keep = wav ? lower == ".wav" || lower == ".bwf" : lower == ".flac";
    return stem + (stream >= 0 ? ".stream" + std::to_string(stream) : "") + ".mono" +
           (keep  ? ext
            : wav ? ".wav"
                  : ".flac");
}

void WriteMonoCopies(const InputFile& file, const Input& input, std::vector<FileReport>& reports,
                     const MonoWriteSettings& settings) {
    std::optional<Plan> wavPlan;  // the input's RIFF layout, read once for all its reports
    for (FileReport& report : reports) {
        MonoFileOutcome& out = report.MonoFile.emplace();
        out.DryRun = settings.DryRun;
        if (const auto reason = NoCopyReason(report)) {
            out.NotWritten = *reason;
            continue;
        }
        const ChannelChoice choice = *ChooseChannel(*report.Verdict);
        out.Channel = choice.Side == 0 ? "left" : "right";
        out.ChannelReason = choice.Reason;
        out.Failed = true;  // until written, or found writable in a dry run
        std::string target;
        try {
            if (!file.IsOpen()) {
                out.NotWritten = "the input is not open";
                continue;
            }
            if (!wavPlan) {
                wavPlan.emplace();
                wavPlan->Layout = convert::ReadWavLayout(file);
                wavPlan->Wav = KeepsWav(wavPlan->Layout);
            }
            const bool wav = wavPlan->Wav;
            if (wav && !wavPlan->Layout.Refusal.empty()) {
                out.NotWritten = wavPlan->Layout.Refusal;
                continue;
            }
            if (!wav && report.Channels > 2) {
                out.NotWritten = std::to_string(report.Channels) + " channels: the others would be lost";
                continue;
            }
            const fs::path relative(input.Relative.empty() ? fs::path(input.Path).filename().string()
                                                           : input.Relative);
            const fs::path folder = settings.Path.empty() ? fs::path(settings.Folder) / relative.parent_path()
                                                          : fs::path(settings.Path).parent_path();
            target = settings.Path.empty()
                         ? (folder / MonoFileName(relative.filename().string(), wav,
                                                  report.StreamCount > 1 ? report.Stream : -1))
                               .string()
                         : settings.Path;
            if (Exists(target)) {
                out.NotWritten = target + " exists";
                continue;
            }
            if (settings.DryRun) {
                out.Path = target;
                out.Failed = false;
                continue;
            }
            if (settings.Path.empty()) {
                try {
                    convert::MakeFolders(folder.string());
                } catch (const std::system_error& e) {
                    out.NotWritten = FolderProblem(folder, e);
                    continue;
                }
            }
            convert::NewFile made(target);
            if (wav)
                convert::WriteMonoWav(file, wavPlan->Layout, choice.Side, made.Fd());
            else
                decode::WriteMonoFlac(file.Fd(), report.Stream >= 0 ? report.Stream : 0, choice.Side,
                                      made.Fd());
            // Only a copy that holds exactly the judged audio gets its name; `made` removes any other.
            if (std::string wrong = CompareCopy(file, report.Stream >= 0 ? report.Stream : 0, choice.Side,
                                                wav, made.TempPath());
                !wrong.empty()) {
                out.NotWritten = std::move(wrong);
                continue;
            }
            made.Publish();
            out.Path = target;
            out.Failed = false;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::system_error& e) {
            // Made meanwhile, by another run or an input of the same name.
            out.NotWritten = e.code() == std::errc::file_exists ? target + " exists" : e.what();
        } catch (const InOutError& e) {
            out.NotWritten = "cannot read the input (I/O error " + std::to_string(e.Code()) + ")";
        } catch (const std::exception& e) {
            out.NotWritten = e.what();
        }
    }
}

}  // namespace monodar::cli
