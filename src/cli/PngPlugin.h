#pragma once
// The CLI's side of the PNG export: finds monodar_png.so beside the program, opens it with
// dlopen on first use (never before) and hands it the analysis. Main thread only.

#include "analysis/AnalysisRecord.h"

#include <cstdint>
#include <optional>
#include <string>

namespace monodar::cli {

// Writes the graph of a completed analysis to `path`. Without a known length the graph has no
// time axis, as for a recording shorter than a second. Returns false with a message in `error`.
bool ExportPng(const AnalysisRecord& record, std::optional<int64_t> lengthMs, const std::string& path,
               std::string& error);

}  // namespace monodar::cli
