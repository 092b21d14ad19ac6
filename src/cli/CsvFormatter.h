#pragma once

#include "cli/Formatter.h"

namespace monodar::cli {

// Comma-separated values (RFC 4180: CRLF line ends, fields with a comma, quote or line break
// quoted, quotes doubled), a header row first, one row per file and stream:
// file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error; with --write-mono also
// monoChannel,wrote,notWritten (wouldWrite in place of wrote for a dry run).
class CsvFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
    std::string Header() const override;
};

}  // namespace monodar::cli
