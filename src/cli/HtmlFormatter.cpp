/*
 * Builds one HTML page from three strings that must be joined in order: Header gives the style,
 * the filter and the column headings, Format one grid row per report, and Footer the closing tags
 * and the script. The script never sees the reports: it counts, filters and sorts from the
 * data-verdict and data-length attributes and the cell text that Format wrote. Header and Format
 * both read showMonoFiles_ and graphs_, so these must be set before Header runs and stay
 * unchanged, or the rows no longer fit the columns.
 */
#include "cli/HtmlFormatter.h"

#include "cli/Names.h"

#include <cstdio>

namespace monodar::cli {
namespace {

// The page's states, in the order the filter offers them.
constexpr VerdictState FilterStates[] = {
    VerdictState::Stereo,   VerdictState::Mono,     VerdictState::Description, VerdictState::Mixed,
    VerdictState::Inverted, VerdictState::LeftOnly, VerdictState::RightOnly,   VerdictState::Silent};

// The mask keeps the number to six digits, so that with "#" and the terminator it fills the eight
// bytes exactly: 0xff gives "#0000ff".
std::string Hex(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", unsigned(rgb & 0xffffff));
    return text;
}

// The regions as one bar: a gradient with a hard stop at every change.
std::string Timeline(const VerdictResult& v) {
    // A length of 0 would divide by zero below, and no regions would leave a gradient without
    // stops. The empty string leaves the row's cell blank.
    if (v.LengthMs <= 0 || v.Regions.empty()) return {};
    std::string stops;
    std::string title;
    for (const VerdictRegion& r : v.Regions) {
        char stop[96];
        // Two positions after one colour make a flat band, and the next region starting where this
        // one ends makes the edge hard. A region from 15000 to 30000 ms of 60000 gives "25.000%
        // 50.000%".
        std::snprintf(stop, sizeof stop, "%s%s %.3f%% %.3f%%", stops.empty() ? "" : ",",
                      Hex(VerdictStateRgb(r.State)).c_str(), 100.0 * double(r.StartMs) / double(v.LengthMs),
                      100.0 * double(r.EndMs) / double(v.LengthMs));
        stops += stop;
        // A line break as a character reference, one region per line of the tooltip. The title
        // goes into the attribute as it is, so it must not be escaped again.
        if (!title.empty()) title += "&#10;";
        title += std::string(VerdictStateName(r.State)) + " " + TimeTenthsText(r.StartMs) + "–" +
                 TimeTenthsText(r.EndMs);
    }
    return "<div class=tl style=\"background:linear-gradient(to right," + stops + ")\" title=\"" + title +
           "\"></div>";
}

}  // namespace

std::string Base64(std::string_view bytes) {
    static constexpr char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through uint8_t matters where char is signed: a byte of 0x80 or more would
        // otherwise be sign-extended and overwrite the bits of its neighbours.
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                           uint32_t(uint8_t(bytes[i + 2]));
        // Four groups of six bits, the highest first: "Man" becomes "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6) out += Digits[v >> shift & 63];
    }
    if (const size_t rest = bytes.size() - i) {
        // One or two bytes are left; the missing ones count as zero bits and "=" fills the group
        // to four characters. "M" gives "TQ==", "Ma" gives "TWE=".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += Digits[v >> 18 & 63];
        out += Digits[v >> 12 & 63];
        out += rest == 2 ? Digits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string HtmlEscaped(std::string_view text) {
    return EscapedMarkup(text, true);
}

std::string HtmlFormatter::Header() const {
    // The text ends inside the filter's div, which the loop below goes on filling.
    std::string page = R"page(<!DOCTYPE html>
<html lang=en><head><meta charset=utf-8><meta name=viewport content="width=device-width">
<title>Monodar report</title>
<style>
body{font:14px/1.35 system-ui,sans-serif;margin:1em 1.5em;color:#222;background:#fafafa}
h1{font-size:1.3em;margin:.2em 0 .6em}
#filter label{margin-right:1em;white-space:nowrap;cursor:pointer}
#filter .sw{display:inline-block;width:.9em;height:.9em;vertical-align:-.1em;margin:0 .25em;border:1px solid #0004}
#shown{margin:.5em 0;color:#555}
#report{background:#fff}
.row{display:grid;grid-template-columns:var(--cols);align-items:center;border-bottom:1px solid #ddd}
.row>*{padding:.25em .5em;min-width:0;overflow-wrap:anywhere}
.row[hidden]{display:none}
#rows>.row{content-visibility:auto;contain-intrinsic-size:auto 1.9em}
.head{position:sticky;top:0;z-index:1;background:#eee;font-weight:600}
.head>[data-key]{cursor:pointer;user-select:none}
.head>[aria-sort=ascending]::after{content:" \25B2"}.head>[aria-sort=descending]::after{content:" \25BC"}
.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}

.tl{height:.9em;outline:1px solid #0004}
.v{font-weight:600}
img.g{width:100%;max-width:592px;height:auto;display:block}
</style></head><body>
<h1>Monodar report</h1>
<div id=filter>Show: )page";
    for (const VerdictState state : FilterStates) {
        const std::string name = VerdictStateName(state);
        // Mixed is a file's verdict, never a region's: it has no colour of its own.
        const std::string swatch =
            state == VerdictState::Mixed
                ? std::string()
                : "<span class=sw style=\"background:" + Hex(VerdictStateRgb(state)) + "\"></span>";
        // The value and data-for must be the very word Format puts in data-verdict, or the box
        // filters nothing and its count stays 0. They are unquoted, so a state's name must hold no
        // space, quote or ">".
        page += "<label><input type=checkbox checked value=" + name + ">" + swatch + name +
                " <span class=count data-for=" + name + "></span></label>";
    }
    // The headings must stand in the order of Format's cells, because the script finds a cell by
    // its heading's index. data-num makes a column sort by number; a heading without data-key
    // cannot be sorted.
    page +=
        R"page(<label><input type=checkbox checked value=none>no verdict <span class=count data-for=none></span></label></div>
<div id=shown></div>
<div id=report role=table><div class="row head" role=row><span data-key=file>File</span><span data-key=stream data-num class=n>Stream</span><span data-key=verdict>Verdict</span><span>Regions</span><span data-key=side data-num class=n>Side dB</span><span data-key=balance data-num class=n>Balance dB</span><span data-key=length data-num class=n>Length</span><span data-key=format>Format</span>)page";
    if (showMonoFiles_) page += dryRun_ ? "<span>Mono copy (would write)</span>" : "<span>Mono copy</span>";
    if (graphs_) page += "<span>Graph</span>";
    // The columns: file, stream, verdict, regions, side, balance, length, format, and the copy
    // and the graph when they are shown.
    std::string columns = "minmax(10em,2.6fr) 4.5em 8.5em minmax(10em,2fr) 6.5em 7em 5.5em minmax(6em,1fr)";
    // The same conditions as for the headings above: a width too few would push the last cell onto
    // a second line of the grid.
    if (showMonoFiles_) columns += " minmax(8em,1.5fr)";
    if (graphs_) columns += " minmax(12em,3fr)";
    page += "</div>\n<div id=rows>\n";
    // The widths go back into the style block already written, where .row reads them as --cols.
    // That tag must stay in the page: without it find gives npos and insert throws.
    page.insert(page.find("</style>"), "#report{--cols:" + columns + "}\n");
    return page;
}

std::string HtmlFormatter::Format(const FileReport& report) const {
    const std::string file = HtmlEscaped(PrintableName(report.File));
    // "none" is the value of the filter's last box. The other three stay empty without a verdict,
    // and the script sorts an empty number as -Infinity, below every real one.
    std::string verdict = "none", side, balance, timeline;
    if (report.Verdict) {
        const VerdictResult& v = *report.Verdict;
        verdict = VerdictStateName(v.Verdict);
        const FileFigures figures = VerdictFigures(v);
        side = DbText(figures.SideDb);
        balance = DbText(figures.BalanceDb);
        timeline = Timeline(v);
    }
    // -1 stands for an unknown length: the cell stays blank, but the row still sorts before one of
    // 0 ms.
    const int64_t lengthMs = report.Verdict    ? report.Verdict->LengthMs
                             : report.LengthMs ? *report.LengthMs
                                               : -1;
    // Kept apart from `verdict`, which goes into data-verdict as a bare word, while this one may
    // become markup.
    std::string shownVerdict = verdict;
    if (!report.Verdict) {
        const std::string why = report.Result == ReportResult::Error ? report.Message
                                : !report.VerdictError.empty()       ? report.VerdictError
                                                                     : std::string(ResultName(report.Result));
        shownVerdict =
            "<span title=\"" + HtmlEscaped(why) + "\">no verdict (" +
            HtmlEscaped(report.Result == ReportResult::Error ? report.ErrorCode : ResultName(report.Result)) +
            ")</span>";
    }
    // With no header text, 2 channels and the language "eng" this reads "wav, 2 ch, eng".
    std::string format = report.Header.empty() ? "wav" : report.Header;
    if (report.Channels > 0) format += ", " + std::to_string(report.Channels) + " ch";
    if (!report.Language.empty()) format += ", " + report.Language;

    // `file`, `timeline` and `shownVerdict` are ready for the page by now; `format` is still plain
    // text and is escaped here.
    std::string row =
        "<div class=row role=row data-verdict=" + verdict + " data-length=" + std::to_string(lengthMs) +
        "><span class=f>" + file + "</span><span class=n>" +
        (report.Stream >= 0 ? std::to_string(report.Stream) : std::string()) + "</span><span class=v>" +
        shownVerdict + "</span><span>" + timeline + "</span><span class=n>" + side + "</span><span class=n>" +
        balance + "</span><span class=n>" + (lengthMs >= 0 ? LengthText(lengthMs) : std::string()) +
        "</span><span>" + HtmlEscaped(format) + "</span>";
    // A report without an outcome still gets its cell, so that a graph after it stays in its own
    // column.
    if (showMonoFiles_) {
        const MonoFileOutcome m = report.MonoFile.value_or(MonoFileOutcome{});
        row += "<span>" +
               (m.Path.empty() ? HtmlEscaped(m.NotWritten)
                               : HtmlEscaped(PrintableName(m.Path)) + " (" + HtmlEscaped(m.Channel) + ")") +
               "</span>";
    }
    if (graphs_) {
        const std::string png = report.Record.AnalysisDone ? graphs_(report) : std::string();
        row += png.empty() ? std::string("<span></span>")
                           : "<span><img class=g alt=\"graph\" loading=lazy src=\"data:image/png;base64," +
                                 Base64(png) + "\"></span>";
    }
    row += "</div>\n";
    return row;
}

std::string HtmlFormatter::Footer() const {
    // Closes #rows and #report, which Header left open. The script stands after the rows, so they
    // all exist when it collects them. `rows` keeps the order of the reports through every sort,
    // and ties fall back to it in both directions.
    return R"page(</div></div>
<script>
"use strict";
(function () {
  const body = document.getElementById("rows");
  const rows = Array.from(body.children);
  const boxes = Array.from(document.querySelectorAll("#filter input"));
  const shown = document.getElementById("shown");
  const counts = {};
  for (const r of rows) counts[r.dataset.verdict] = (counts[r.dataset.verdict] || 0) + 1;
  for (const c of document.querySelectorAll("#filter .count")) c.textContent = "(" + (counts[c.dataset.for] || 0) + ")";
  function filter() {
    const on = new Set(boxes.filter(b => b.checked).map(b => b.value));
    let n = 0;
    for (const r of rows) {
      const show = on.has(r.dataset.verdict);
      if (r.hidden === show) r.hidden = !show;  // only rows that change: no restyle of the rest
      n += show;
    }
    shown.textContent = n + " of " + rows.length + " shown";
  }
  for (const b of boxes) b.addEventListener("change", filter);
  for (const th of document.querySelectorAll("#report .head [data-key]")) {
    th.addEventListener("click", function () {
      // The sort key: the verdict and the length (in ms) from the row, the rest from the cell.
      const key = th.dataset.key, numeric = th.hasAttribute("data-num");
      const column = Array.prototype.indexOf.call(th.parentNode.children, th);
      const dir = th.getAttribute("aria-sort") === "ascending" ? -1 : 1;
      for (const other of document.querySelectorAll("#report .head [data-key]")) other.removeAttribute("aria-sort");
      th.setAttribute("aria-sort", dir > 0 ? "ascending" : "descending");
      const text = key in rows[0].dataset ? r => r.dataset[key] : r => r.children[column].textContent;
      const value = numeric ? r => { const v = parseFloat(text(r)); return isNaN(v) ? -Infinity : v; } : text;
      const keyed = rows.map((r, i) => [value(r), i, r]);
      keyed.sort((a, b) => (a[0] < b[0] ? -dir : a[0] > b[0] ? dir : a[1] - b[1]));
      const fragment = document.createDocumentFragment();
      for (const k of keyed) fragment.appendChild(k[2]);
      body.appendChild(fragment);
    });
  }
  filter();
})();
</script>
</body></html>
)page";
}

}  // namespace monodar::cli
