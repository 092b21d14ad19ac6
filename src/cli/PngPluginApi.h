#pragma once
// The interface between monodar-cli and its PNG export plugin, monodar_png.so: the only part of
// the CLI that uses Qt. The CLI opens the plugin with dlopen only when --png is given, so that
// every other run starts without loading Qt at all. Both sides are built from this header in
// the same build; Abi guards against a stale plugin.

#include "analysis/AnalysisRecord.h"

#include <cstddef>
#include <cstdint>

namespace monodar::cli {

inline constexpr int PngPluginAbi = 1;
inline constexpr const char* PngPluginFile = "monodar_png.so";
inline constexpr const char* PngExportSymbol = "MonodarExportPng";

// The window's client area, which the PNG shows without its controls.
inline constexpr int PngWidth = 592;
inline constexpr int PngHeight = 306;

struct PngRequest {
    int Abi = PngPluginAbi;
    const AnalysisRecord* Record = nullptr;  // a completed analysis (AnalysisDone true)
    int64_t LengthMs = -1;                   // the length the player reports; < 0: unknown
    const char* Path = nullptr;              // the PNG to write: replaced atomically, only if a regular file
};

// Draws the graph area as the window shows it (GraphPainter::DrawGraph) and writes it as PNG. Returns true on
// success; otherwise puts a message (at most errorSize - 1 bytes) into `error`. Creates a
// QGuiApplication on the offscreen platform (unless QT_QPA_PLATFORM says otherwise) when there
// is none. Call from the main thread.
using PngExportFn = bool (*)(const PngRequest* request, char* error, size_t errorSize);

}  // namespace monodar::cli
