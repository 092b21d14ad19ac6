#pragma once
// How monodar-cli writes a report: one line per file, as text for people, as a JSON object
// (JSON Lines) or as a CSV row for programs, or a row of one HTML page to browse. Each format is
// one ReportFormatter class in a file of its own (TextFormatter.h, JsonFormatter.h,
// CsvFormatter.h, HtmlFormatter.h) and one row of OutputFormats().
// Called from the printing thread only.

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
    // Written once after the last report (the end of a page), or nothing.
    virtual std::string Footer() const { return {}; }
    // What goes to stderr for this report (ending in "\n"), or nothing.
    virtual std::string ErrorLine(const FileReport&) const { return {}; }

    // With --write-mono: each line also says what became of the file's mono copy (a CSV gets
    // columns for it); `dryRun` names the copy that would be written.
    void ShowMonoFiles(bool dryRun) {
        showMonoFiles_ = true;
        dryRun_ = dryRun;
    }
    // With --regions-out: each line also says what became of the file's chapter files.
    void ShowRegionFiles(bool dryRun) {
        showRegionFiles_ = true;
        dryRun_ = dryRun;
    }

protected:
    bool showMonoFiles_ = false;
    bool showRegionFiles_ = false;
    bool dryRun_ = false;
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

// "analysed", "mono", "too-big" or "error", as the JSON and CSV formats name a result.
const char* ResultName(ReportResult result);

// dB rounded to a tenth, as every format shows it.
double TenthDb(double db);
// The same as text, "-3.2" ("0.0", never "-0.0").
std::string DbText(double db);

}  // namespace monodar::cli
