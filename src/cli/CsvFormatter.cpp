/*
 * Turns file reports into CSV text, a header row from Header and one row per report from Format,
 * both ended by CRLF. The two methods add the optional mono and region columns under the same
 * flags and in the same order, so a column added to one must be added to the other at the same
 * place. Format gathers the values as plain strings and passes each through CsvField as it joins
 * the row.
 */
#include "cli/CsvFormatter.h"

#include <cstdio>
#include <iterator>

namespace monodar::cli {
namespace {

// One CSV field: quoted when it holds a comma, a quote or a line break, quotes doubled.
std::string CsvField(const std::string& value) {
    // A plain value goes out unchanged, so an empty one leaves nothing between its commas; a,"b"
    // becomes "a,""b""".
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string CsvFormatter::Header() const {
    std::string header = "file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error";
    if (showMonoFiles_)
        header += dryRun_ ? ",monoChannel,wouldWrite,notWritten" : ",monoChannel,wrote,notWritten";
    if (showRegionFiles_)
        header +=
            dryRun_ ? ",regionFilesWouldWrite,regionFilesNotWritten" : ",regionFiles,regionFilesNotWritten";
    return header + "\r\n";
}

std::string CsvFormatter::Format(const FileReport& report) const {
    std::string verdict, lengthMs, regions, sideDb, balanceDb;
    if (report.Verdict) {
        const VerdictResult& v = *report.Verdict;
        verdict = VerdictStateName(v.Verdict);
        lengthMs = std::to_string(v.LengthMs);
        for (const VerdictRegion& r : v.Regions) {
            // Two regions give name:0-20000;name:20000-60000, in milliseconds, one field that its
            // separators never force into quotes.
            if (!regions.empty()) regions += ';';
            regions += std::string(VerdictStateName(r.State)) + ":" + std::to_string(r.StartMs) + "-" +
                       std::to_string(r.EndMs);
        }
        const FileFigures figures = VerdictFigures(v);
        sideDb = DbText(figures.SideDb);
        balanceDb = DbText(figures.BalanceDb);
    } else if (report.LengthMs) {
        lengthMs = std::to_string(*report.LengthMs);
    }
    // A failed verdict leaves the result standing, so a row whose result is no error can still
    // carry text here.
    const std::string error = report.Result == ReportResult::Error ? report.Message : report.VerdictError;
    const std::string fields[] = {
        report.File, report.Stream >= 0 ? std::to_string(report.Stream) : std::string(),
        verdict,     lengthMs,
        regions,     sideDb,
        balanceDb,   ResultName(report.Result),
        error};
    std::string row = CsvField(fields[0]);
    // Appended piece by piece: gcc 12 at -O3 warns (-Wrestrict) about the temporary of "," + field.
    const auto append = [&row](const std::string& field) {
        row += ',';
        row += CsvField(field);
    };
    // Starts at 1 because the file name already opened the row without a comma.
    for (size_t k = 1; k < std::size(fields); ++k) append(fields[k]);
    if (showMonoFiles_) {
        // Without an outcome a default one still fills the three columns, which keeps later
        // columns aligned.
        const MonoFileOutcome m = report.MonoFile.value_or(MonoFileOutcome{});
        append(m.Channel);
        append(m.Path);
        append(m.NotWritten);
    }
    if (showRegionFiles_) {
        const RegionFilesOutcome r = report.RegionFiles.value_or(RegionFilesOutcome{});
        std::string paths;
        for (const std::string& path : r.Paths) paths += (paths.empty() ? "" : ";") + path;
        append(paths);
        append(r.NotWritten);
    }
    row += "\r\n";
    return row;
}

}  // namespace monodar::cli
