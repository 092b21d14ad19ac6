/*
 * Writes an analysis as PNG through a plugin that is loaded at the first export, so a run without
 * one never loads Qt. ExportPng tries the candidate paths in order, looks up the export function,
 * and passes it a request that borrows the caller's record and path for the length of the call.
 */
#include "cli/PngPlugin.h"

#include "cli/PngPluginApi.h"

#include <dlfcn.h>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#ifndef MONODAR_PNG_INSTALLED_RELDIR
#define MONODAR_PNG_INSTALLED_RELDIR "../lib/monodar"
#endif

namespace monodar::cli {
namespace fs = std::filesystem;
namespace {

// Beside the build tree's bin/ (build/lib) first, then where `cmake --install` puts it.
std::vector<fs::path> PluginCandidates() {
    std::error_code ec;
    const fs::path exeDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Without the program's own path there is nothing to search; ExportPng then reports that it
    // cannot load the plugin.
    if (ec) return {};
    return {exeDir / ".." / "lib" / PngPluginFile, exeDir / MONODAR_PNG_INSTALLED_RELDIR / PngPluginFile};
}

}  // namespace

bool ExportPng(const AnalysisRecord& record, std::optional<int64_t> lengthMs, const std::string& path,
               std::string& error) {
    // The handle stays open until the process ends: Qt does not like being unloaded.
    static void* handle = nullptr;
    std::string openErrors;
    for (const fs::path& candidate : PluginCandidates()) {
        // Also true at once on later calls, which reuse the handle.
        if (handle) break;
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) openErrors += std::string("; ") + dlerror();
    }
    if (!handle) {
        error = std::string("cannot load the PNG export ") + PngPluginFile + openErrors;
        return false;
    }
    const auto exportPng = reinterpret_cast<PngExportFn>(dlsym(handle, PngExportSymbol));
    if (!exportPng) {
        error = std::string("the PNG export ") + PngPluginFile + " lacks " + PngExportSymbol;
        return false;
    }
    PngRequest request;
    request.Record = &record;
    // -1 stands for an unknown length.
    request.LengthMs = lengthMs.value_or(-1);
    request.Path = path.c_str();
    std::array<char, 1024> message{};
    if (!exportPng(&request, message.data(), message.size())) {
        error = message.data();
        return false;
    }
    return true;
}

}  // namespace monodar::cli
