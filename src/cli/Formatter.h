#pragma once
// How monodar-cli writes a report: one line per file, as text for people or as a JSON object
// (JSON Lines) for programs. Called from the printing thread only.

#include "cli/FileReport.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace monodar::cli {

class ReportFormatter {
public:
    virtual ~ReportFormatter() = default;
    // One line, ending in "\n".
    virtual std::string Format(const FileReport& report) const = 0;
};

// "PATH: stereo 35.4%, mono 31.1%, description 33.5%, factor 1.2, length 0:01:00",
// "PATH: mono (one channel)", "PATH: too big" or "PATH: <error message>"; PATH as PrintableName
// shows it, so that a newline or an escape sequence in a name cannot break the line.
class TextFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
};

// One JSON object per line; field names and presence as listed in monodar-cli --help.
class JsonFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
};

// The output formats by name, for --format. A new format is one ReportFormatter class and one
// row of this table; the first row is the default.
struct OutputFormat {
    const char* Name;
    std::unique_ptr<ReportFormatter> (*Make)();
};
std::span<const OutputFormat> OutputFormats();

// The row called `name`, or nullptr.
const OutputFormat* FindFormat(std::string_view name);

// Whole seconds of a length in ms as "h:mm:ss" (the remaining milliseconds are dropped).
std::string LengthText(int64_t lengthMs);

}  // namespace monodar::cli
