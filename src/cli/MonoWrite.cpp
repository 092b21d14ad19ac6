#include "cli/MonoWrite.h"

#include "analysis/Errors.h"
#include "cli/CopyCheck.h"
#include "cli/Formatter.h"
#include "cli/Names.h"
#include "convert/NewFile.h"
#include "convert/WavMono.h"
#include "decode/Decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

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

// The folder above `at`, "." above a relative name of one part; nullopt above the top.
std::optional<fs::path> Above(const fs::path& at) {
    if (at.has_parent_path() && at.parent_path() != at) return at.parent_path();
    if (at.is_relative() && at != ".") return fs::path(".");
    return std::nullopt;
}

// The longest file name the folder `folder` (or, when it is still to be made, the nearest folder
// above it that exists) allows, in bytes.
size_t LongestName(const fs::path& folder) {
    for (std::optional<fs::path> at = folder.empty() ? fs::path(".") : folder; at; at = Above(*at)) {
        errno = 0;
        const long limit = ::pathconf(at->c_str(), _PC_NAME_MAX);
        if (limit > 0) return size_t(limit);
        if (errno != ENOENT) break;
    }
    return NAME_MAX;
}

// What keeps a dry run's copy in `folder` from being written, as the real run would say it: a
// folder that cannot be made, or one this process may not write in. Empty when nothing does.
std::string FolderRefusal(const fs::path& folder) {
    const fs::path start = folder.empty() ? fs::path(".") : folder;
    for (std::optional<fs::path> next = start; next; next = Above(*next)) {
        const fs::path& at = *next;
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return FolderProblem(start, std::system_error(ENOTDIR, std::generic_category(),
                                                              "cannot make the folder " + start.string()));
            // Where the copy goes, or where its first missing folder would be made.
            if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                const int err = errno;
                return std::system_error(
                           err, std::generic_category(),
                           (at == start ? "cannot create a file in " : "cannot make the folder ") +
                               start.string())
                    .what();
            }
            return {};
        }
        if (errno == ENOENT && ::lstat(at.c_str(), &st) == 0)  // a link to nothing
            return FolderProblem(start, std::system_error(ENOENT, std::generic_category(),
                                                          "cannot make the folder " + start.string()));
        if (errno != ENOENT) {
            const int err = errno;
            return std::system_error(err, std::generic_category(), "cannot make the folder " + start.string())
                .what();
        }
    }
    return {};
}

// The group of names an input's copies may share with other inputs' copies: its folder below
// DIR and its name up to the first dot after the first byte, in lower case (a file system may
// not tell case apart), since a copy's name starts with the input's name up to its last dot.
std::string NameGroup(const Input& input) {
    const fs::path relative(input.Relative.empty() ? fs::path(input.Path).filename().string()
                                                   : input.Relative);
    const std::string name = relative.filename().string();
    const size_t dot = name.find('.', 1);
    return relative.parent_path().string() + '/' + Lower(name.substr(0, dot));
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

CopyNameOrder::CopyNameOrder(const std::vector<Input>& inputs)
    : inputs_(inputs),
      previous_(inputs.size(), None),
      grouped_(inputs.size(), 0),
      finished_(inputs.size(), 0) {
    std::unordered_map<std::string, size_t> last;  // group -> its latest input so far
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto [at, added] = last.try_emplace(NameGroup(inputs[i]), i);
        if (added) continue;
        previous_[i] = std::exchange(at->second, i);
        grouped_[i] = grouped_[previous_[i]] = 1;
    }
}

void CopyNameOrder::WaitTurn(size_t index) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] {
        for (size_t k = previous_[index]; k != None; k = previous_[k])
            if (!finished_[k]) return false;
        return true;
    });
}

std::optional<std::string> CopyNameOrder::Claim(size_t index, const std::string& target) {
    std::lock_guard lock(mutex_);
    // Only inputs of a group of several can meet; the others need not be remembered.
    if (!grouped_[index]) return std::nullopt;
    const auto [at, added] = claimed_.try_emplace(target, index);
    if (added || at->second == index) return std::nullopt;
    return inputs_[at->second].Path;
}

void CopyNameOrder::Finish(size_t index) {
    {
        std::lock_guard lock(mutex_);
        finished_[index] = 1;
    }
    done_.notify_all();
}

fs::path CopyFolder(const std::string& folder, const Input& input) {
    const fs::path relative(input.Relative.empty() ? fs::path(input.Path).filename().string()
                                                   : input.Relative);
    return fs::path(folder) / relative.parent_path();
}

void WriteMonoCopies(const InputFile& file, const Input& input, size_t index,
                     std::vector<FileReport>& reports, const MonoWriteSettings& settings) {
    std::optional<Plan> wavPlan;  // the input's RIFF layout, read once for all its reports
    bool turn = false;            // waited for the earlier inputs that may share a name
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
            // The window's save dialog names the copy itself; no folder is made for it.
            const bool exact = !settings.Path.empty();
            const fs::path folder =
                exact ? fs::path(settings.Path).parent_path() : CopyFolder(settings.Folder, input);
            const std::string name = exact ? fs::path(settings.Path).filename().string()
                                           : MonoFileName(relative.filename().string(), wav,
                                                          report.StreamCount > 1 ? report.Stream : -1);
            target = exact ? settings.Path : (folder / name).string();
            if (const size_t longest = LongestName(folder); name.size() > longest) {
                out.NotWritten = "the copy's name " + name + " is " + std::to_string(name.size()) +
                                 " bytes long, more than the " + std::to_string(longest) +
                                 " the file system allows";
                continue;
            }
            if (settings.Order && !std::exchange(turn, true)) settings.Order->WaitTurn(index);
            if (settings.Order)
                if (const auto earlier = settings.Order->Claim(index, target)) {
                    out.NotWritten =
                        target + " is the copy of " + *earlier + ", an earlier input of the same name";
                    continue;
                }
            const int stream = report.Stream >= 0 ? report.Stream : 0;
            const auto write = [&](int fd) {
                if (wav)
                    convert::WriteMonoWav(file, wavPlan->Layout, choice.Side, fd);
                else
                    decode::WriteMonoFlac(file.Fd(), stream, choice.Side, fd);
            };
            if (Exists(target)) {
                // A resume counts it when it is byte for byte the copy this run would write, and
                // that copy would pass the check every new copy passes.
                if (settings.Resume && CopyIsComplete(target, write) &&
                    CompareCopy(file, stream, choice.Side, wav, target).empty()) {
                    out.Path = target;
                    out.Earlier = true;
                    out.Failed = false;
                } else {
                    out.NotWritten = target + " exists";
                }
                continue;
            }
            if (settings.DryRun) {
                if (std::string refusal = FolderRefusal(folder); !refusal.empty()) {
                    out.NotWritten = std::move(refusal);
                    continue;
                }
                out.Path = target;
                out.Failed = false;
                continue;
            }
            if (!exact) {
                try {
                    convert::MakeFolders(folder.string());
                } catch (const std::system_error& e) {
                    out.NotWritten = FolderProblem(folder, e);
                    continue;
                }
            }
            convert::NewFile made(target);
            write(made.Fd());
            // Only a copy that holds exactly the judged audio gets its name; `made` removes any other.
            if (std::string wrong = CompareCopy(file, stream, choice.Side, wav, made.TempPath());
                !wrong.empty()) {
                out.NotWritten = std::move(wrong);
                // A stop removes the file while it is read back: that is no fault of the copy.
                out.Interrupted = convert::WritingStopped();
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
            out.Interrupted = e.code() == std::errc::interrupted && convert::WritingStopped();
        } catch (const InOutError& e) {
            out.NotWritten = "cannot read the input (I/O error " + std::to_string(e.Code()) + ")";
        } catch (const std::exception& e) {
            out.NotWritten = e.what();
        }
    }
}

}  // namespace monodar::cli
