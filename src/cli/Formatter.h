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
    // Written once before the first report (a header row), or nothing.
    virtual std::string Header() const { return {}; }
    // What goes to stderr for this report (ending in "\n"), or nothing.
    virtual std::string ErrorLine(const FileReport&) const { return {}; }

    // With --write-mono: each line also says what became of the file's mono copy (a CSV gets
    // columns for it); `dryRun` names the copy that would be written.
    void ShowMonoFiles(bool dryRun) {
        showMonoFiles_ = true;
        dryRun_ = dryRun;
    }

protected:
    bool showMonoFiles_ = false;
    bool dryRun_ = false;
};

// "PATH: mono, side -92.1 dB, balance 0.0 dB; stereo 0.0%, mono 100.0%, description 0.0%,
// factor 1.2, length 0:01:00" (the verdict first, then its measures, then the strip's shares;
// mixed and description list their regions after the measures), "PATH: mono (one channel)",
// "PATH: too big" or "PATH: error (CODE)", the English message then on stderr; PATH as
// PrintableName shows it, so that a newline or an escape sequence in a name cannot break the line.
class TextFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
    std::string ErrorLine(const FileReport& report) const override;
};

// The version of the JSON object's fields, given as "schema": 1 added the verdict after the
// fields that were there before.
inline constexpr int JsonSchema = 1;

// One JSON object per line; field names and presence as listed in monodar-cli --help.
class JsonFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
};

// Comma-separated values (RFC 4180: CRLF line ends, fields with a comma, quote or line break
// quoted, quotes doubled), a header row first, one row per file and stream:
// file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error; with --write-mono also
// monoChannel,wrote,notWritten (wouldWrite in place of wrote for a dry run).
class CsvFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
    std::string Header() const override;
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

// A time in ms as "h:mm:ss.s", to the nearest tenth of a second.
std::string TimeTenthsText(int64_t ms);

// The verdict's figures for the whole file: those of its one region, or for several the mean of
// the regions' energy ratios weighted by their length (silent regions left out), in dB.
struct FileFigures {
    double SideDb = 0;
    double BalanceDb = 0;
};
FileFigures VerdictFigures(const VerdictResult& verdict);

}  // namespace monodar::cli
