#include "cli/FileList.h"

#include "analysis/Errors.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace monodar::cli {
namespace fs = std::filesystem;
namespace {

// The analysis' own wording for the error numbers a folder listing can meet.
std::string ListErrorText(const std::error_code& ec) {
    switch (ec.value()) {
        case EACCES:
        case EPERM:
            return InOutError::MessageFor(IoAccessDenied);
        case ENOENT:
            return InOutError::MessageFor(IoPathNotFound);
        case EMFILE:
        case ENFILE:
            return InOutError::MessageFor(IoTooManyOpenFiles);
        default:
            return InOutError::MessageFor(ec.value());
    }
}

void Walk(const fs::path& dir, std::vector<Input>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        out.push_back({dir.string(), ListErrorText(ec)});
        return;
    }
    std::vector<fs::path> folders, files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // symlink_status: a link to a folder is not walked into (no loops); a link to a file counts.
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(st))
            folders.push_back(it->path());
        else if (HasWavExtension(it->path().filename().string()))
            files.push_back(it->path());
    }
    if (ec) {
        out.push_back({dir.string(), ListErrorText(ec)});
        return;
    }
    // Visiting files and folders of one level in sorted order gives the whole walk in sorted order.
    std::vector<std::pair<fs::path, bool>> children;
    for (auto& p : folders) children.emplace_back(std::move(p), true);
    for (auto& p : files) children.emplace_back(std::move(p), false);
    std::sort(children.begin(), children.end());
    for (const auto& [path, isFolder] : children) {
        if (isFolder)
            Walk(path, out);
        else
            out.push_back({path.string(), std::nullopt});
    }
}

}  // namespace

bool HasWavExtension(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return ext == ".wav";
}

std::vector<Input> ExpandPaths(const std::vector<std::string>& args) {
    std::vector<Input> out;
    for (const std::string& arg : args) {
        std::error_code ec;
        if (fs::is_directory(arg, ec))
            Walk(arg, out);
        else
            out.push_back({arg, std::nullopt});
    }
    return out;
}

}  // namespace monodar::cli
