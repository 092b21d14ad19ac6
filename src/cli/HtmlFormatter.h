#pragma once

#include "cli/Formatter.h"

namespace monodar::cli {

// One self-contained HTML page for a person to browse: a table with a row per file and stream
// (file, stream, verdict, the regions as a coloured timeline, side, balance, length, format, and
// with --write-mono the copy), sortable by any column and filtered by verdict in the page itself.
// Nothing is loaded from the network or from other files; the page's script and style are in it.
// Names are escaped for HTML (and bytes that are not UTF-8 shown as \xHH), so no file name can
// change the page.
class HtmlFormatter : public ReportFormatter {
public:
    std::string Header() const override;
    std::string Format(const FileReport& report) const override;
    std::string Footer() const override;
};

// Text with &, <, >, " and ' as character references: safe inside an element and an attribute.
std::string HtmlEscaped(std::string_view text);

}  // namespace monodar::cli
