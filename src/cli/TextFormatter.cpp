/*
 * Builds the one-line text report for a file or stream, and the matching error line. Format
 * appends to a single string from left to right: name and stream, then what the result calls for,
 * then notes on points read and files written. The helpers above it return finished fragments;
 * those for written files bring their own leading "; ", so Format can append them without knowing
 * what came before. Nothing is kept between calls. Text such as names and messages goes through
 * PrintableName before it joins a line.
 */
#include "cli/TextFormatter.h"

#include "cli/Names.h"

#include <cstdio>

namespace monodar::cli {
namespace {

// `part` is a count of strip columns out of StripColumns, so a quarter of them gives "25.0%". The
// 100.0 comes first to keep the division in floating point.
std::string Percent(int part) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * part / StripColumns);
    return buf;
}

std::string Db(double db) {
    return DbText(db) + " dB";
}

std::string LengthOrUnknown(const FileReport& report) {
    return report.LengthMs ? LengthText(*report.LengthMs) : std::string("unknown");
}

// "mono 0:00:00.0–0:00:10.0, stereo 0:00:10.0–0:00:20.0"
std::string RegionsText(const VerdictResult& verdict) {
    std::string text;
    for (const VerdictRegion& r : verdict.Regions) {
        if (!text.empty()) text += ", ";
        text += std::string(VerdictStateName(r.State)) + " " + TimeTenthsText(r.StartMs) + "\u2013" +
                TimeTenthsText(r.EndMs);
    }
    return text;
}

// "; wrote DIR/a.mono.wav (left: the channels are identical)", "; not written: ...".
std::string MonoFileText(const MonoFileOutcome& m) {
    std::string text = "; ";
    // A non-empty Path decides between the two forms. Earlier is tested before DryRun, so a copy
    // that an earlier run left is reported as such even in a dry run.
    if (!m.Path.empty())
        text += (m.Earlier  ? "written by an earlier run: "
                 : m.DryRun ? "would write "
                            : "wrote ") +
                PrintableName(m.Path);
    else
        text += "not written: " + PrintableName(m.NotWritten);
    if (!m.Channel.empty()) text += " (" + m.Channel + ": " + m.ChannelReason + ")";
    return text;
}

// "; regions: wrote DIR/a.ffmetadata, DIR/a.chapters.xml, DIR/a.vtt", "; regions not written: ...".
std::string RegionFilesText(const RegionFilesOutcome& r) {
    std::string text;
    // An empty `text` marks the first path, which alone gets the heading; later ones get a comma.
    for (const std::string& path : r.Paths)
        text += (text.empty() ? (r.DryRun ? "; regions: would write " : "; regions: wrote ") : ", ") +
                PrintableName(path);
    // Independent of the paths above: when some files were named and a reason is also set, both
    // parts appear.
    if (!r.NotWritten.empty()) text += "; regions not written: " + PrintableName(r.NotWritten);
    return text;
}

}  // namespace

std::string TextFormatter::Format(const FileReport& report) const {
    std::string line = PrintableName(report.File);
    // Streams count from 0; a negative number means the report names no stream.
    if (report.Stream >= 0) {
        line += " [stream " + std::to_string(report.Stream);
        if (!report.Language.empty()) line += ", " + PrintableName(report.Language);
        line += "]";
    }
    line += ": ";
    // Returns before the switch, so no verdict, strip shares or factor appear for raw input.
    if (report.Result == ReportResult::Analysed && report.Header == "none")
        return line + "no audio header; read as raw 16-bit words, length " + LengthOrUnknown(report) +
               (report.MonoFile ? MonoFileText(*report.MonoFile) : std::string()) + "\n";
    switch (report.Result) {
        case ReportResult::Analysed: {
            if (report.Verdict) {
                const VerdictResult& v = *report.Verdict;
                const FileFigures figures = VerdictFigures(v);
                line += std::string(VerdictStateName(v.Verdict)) + ", side " + Db(figures.SideDb) +
                        ", balance " + Db(figures.BalanceDb);
                // Only these two verdicts list their regions; for the others the state and its
                // measures stand alone.
                if (v.Verdict == VerdictState::Mixed || v.Verdict == VerdictState::Description)
                    line += ", " + RegionsText(v);
                line += "; ";
            } else {
                line += "no verdict; ";
            }
            if (!report.Record.AnalysisDone) {  // digital silence: peak 0, no points, no factor
                line += "no points (peak 0), length " + LengthOrUnknown(report);
                break;
            }
            // Reached only with a finished analysis, which the shares and the factor depend on.
            const StripCounts strip = CountStrip(report.Record);
            line += "stereo " + Percent(strip.Stereo) + ", mono " + Percent(strip.Mono) + ", description " +
                    Percent(strip.Description) + ", factor " + report.NormFactorText + ", length " +
                    LengthOrUnknown(report);
            break;
        }
        case ReportResult::Mono:
            line += "mono (one channel)";
            break;
        case ReportResult::TooBig:
            line += "too big";
            break;
        // Only the code goes here; ErrorLine carries the message.
        case ReportResult::Error:
            line += "error (" + report.ErrorCode + ")";
            break;
    }
    // A negative PointsRead gives no note, and neither does a full count: the note marks a partial
    // read only.
    if (report.PointsRead >= 0 && report.PointsRead < PointCount)
        line +=
            " (" + std::to_string(report.PointsRead) + " of " + std::to_string(PointCount) + " points read)";
    if (report.MonoFile) line += MonoFileText(*report.MonoFile);
    if (report.RegionFiles) line += RegionFilesText(*report.RegionFiles);
    return line + "\n";
}

// An Error result takes precedence over a verdict error; an empty string means there is nothing to
// print.
std::string TextFormatter::ErrorLine(const FileReport& report) const {
    std::string name = PrintableName(report.File);
    if (report.Stream >= 0) name += " [stream " + std::to_string(report.Stream) + "]";
    if (report.Result == ReportResult::Error)
        return "monodar-cli: " + name + ": " + PrintableName(report.Message) + "\n";
    if (!report.VerdictError.empty())
        return "monodar-cli: " + name + ": no verdict: " + PrintableName(report.VerdictError) + "\n";
    return {};
}

}  // namespace monodar::cli
