#include "cli/FileList.h"

#include "analysis/RecordingKind.h"

#include "analysis/Errors.h"
#include "analysis/InputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace monodar::cli {
namespace {

// The I/O error number of an errno a folder listing met: a folder that is missing is a path
// not found, whether or not its parent exists.
int ListErrorCode(int err) {
    return err == ENOENT ? IoPathNotFound : IoCodeForErrno(err);
}

struct Entry {
    std::string Name;
    bool IsFolder = false;
};

// The subfolders and the recordings' names (HasRecordingExtension) of one folder, unsorted. The
// folder is open only while it is read, so the walk holds one descriptor whatever its depth. A
// folder met in the walk is opened without following a symbolic link (one may have taken its
// place since it was listed). An entry that is gone by the time its type is asked for is left
// out. Returns 0 or the errno that stopped the listing.
int ListFolder(const std::string& folder, bool followLink, std::vector<Entry>& entries) {
    int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    if (!followLink) flags |= O_NOFOLLOW;
    const int fd = ::open(folder.c_str(), flags);
    if (fd < 0) return errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e) {
            err = errno;  // 0 at the end
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Most file systems give the type with the name; only when they do not is it looked up,
        // without following a symbolic link (a link to a folder is not walked into: no loops).
        bool isFolder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed since it was listed
                err = errno;
                break;
            }
            isFolder = S_ISDIR(st.st_mode);
        }
        if (isFolder || HasRecordingExtension(std::string(name)))
            entries.push_back({std::string(name), isFolder});
    }
    closedir(dir);
    return err;
}

// Walks below `root` without recursion: `pending` holds what is still to visit, the next item
// last. A folder's entries go onto it in reverse sorted order, so they come off sorted and each
// subfolder's contents come right after the subfolder, before its next sibling: sorted order of
// the whole paths, component by component. Memory grows with the entries still waiting, not with
// the depth.
void Walk(const std::string& root, std::vector<Input>& out) {
    struct Pending {
        std::string Path;
        bool IsFolder = false;
    };
    std::vector<Pending> pending{{root, true}};
    std::vector<Entry> entries;
    bool first = true;  // the first item is the root
    while (!pending.empty()) {
        Pending item = std::move(pending.back());
        pending.pop_back();
        if (!item.IsFolder) {
            out.push_back({std::move(item.Path), std::nullopt});
            continue;
        }
        const bool isRoot = std::exchange(first, false);
        entries.clear();
        if (const int err = ListFolder(item.Path, isRoot, entries)) {
            // A subfolder that is gone, or no longer a folder, since its parent was listed is
            // skipped like a file that vanished. The folder named on the command line is reported.
            if (!isRoot && (err == ENOENT || err == ENOTDIR || err == ELOOP)) continue;
            out.push_back({std::move(item.Path), ListErrorCode(err)});
            continue;
        }
        // Names compared bytewise (char_traits<char> compares as unsigned char).
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
        const std::string prefix = item.Path.back() == '/' ? item.Path : item.Path + '/';
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            pending.push_back({prefix + it->Name, it->IsFolder});
    }
}

}  // namespace

std::vector<std::string> WalkedExtensions() {
    std::vector<std::string> extensions;
    for (const RecordingFileType& type : RecordingFileTypes())
        for (const std::string& ext : type.Extensions)
            if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end())
                extensions.push_back(ext);
    return extensions;
}

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<Input> ExpandPaths(const std::vector<std::string>& args) {
    std::vector<Input> out;
    for (const std::string& arg : args) {
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            const size_t first = out.size();
            Walk(arg, out);
            const std::string prefix = arg.back() == '/' ? arg : arg + '/';
            for (size_t i = first; i < out.size(); ++i)
                if (!out[i].ListError && out[i].Path.size() > prefix.size())
                    out[i].Relative = out[i].Path.substr(prefix.size());
        } else
            out.push_back({arg, std::nullopt});
    }
    return out;
}

}  // namespace monodar::cli
