#pragma once

#include "cli/Formatter.h"

#include <functional>
#include <string>
#include <string_view>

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

    // --graphs: each row also shows the file's graph, a PNG that `render` makes of an analysed
    // report (empty when it cannot), inline in the page. Called in the printing thread.
    void ShowGraphs(std::function<std::string(const FileReport&)> render) { graphs_ = std::move(render); }

private:
    std::function<std::string(const FileReport&)> graphs_;
};

// `bytes` in base64 (RFC 4648, with padding), as a data: address takes them.
std::string Base64(std::string_view bytes);

// Text with &, <, >, " and ' as character references: safe inside an element and an attribute.
std::string HtmlEscaped(std::string_view text);

}  // namespace monodar::cli
