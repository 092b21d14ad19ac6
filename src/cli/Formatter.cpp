#include "cli/Formatter.h"

#include "cli/Names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace monodar::cli {
namespace {

const char* ResultName(ReportResult result) {
    switch (result) {
        case ReportResult::Analysed:
            return "analysed";
        case ReportResult::Mono:
            return "mono";
        case ReportResult::TooBig:
            return "too-big";
        case ReportResult::Error:
            return "error";
    }
    return "";
}

std::string Percent(int part) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * part / StripColumns);
    return buf;
}

// dB to a tenth, as every format shows it.
double Tenth(double db) {
    return std::round(db * 10) / 10;
}

std::string Db(double db) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dB", Tenth(db) == 0 ? 0.0 : Tenth(db));
    return buf;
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
    if (!m.Path.empty())
        text += (m.DryRun ? "would write " : "wrote ") + PrintableName(m.Path);
    else
        text += "not written: " + PrintableName(m.NotWritten);
    if (!m.Channel.empty()) text += " (" + m.Channel + ": " + m.ChannelReason + ")";
    return text;
}

}  // namespace

FileFigures VerdictFigures(const VerdictResult& verdict) {
    if (verdict.Regions.size() == 1) return {verdict.Regions[0].SideDb, verdict.Regions[0].BalanceDb};
    double side = 0, balance = 0, weight = 0;
    for (const VerdictRegion& r : verdict.Regions) {
        if (r.State == VerdictState::Silent) continue;
        const double w = double(r.EndMs - r.StartMs);
        side += w * std::pow(10.0, r.SideDb / 10);
        balance += w * std::pow(10.0, r.BalanceDb / 10);
        weight += w;
    }
    if (weight <= 0) return {-120, 0};
    return {10 * std::log10(side / weight), 10 * std::log10(balance / weight)};
}

std::string TimeTenthsText(int64_t ms) {
    const int64_t tenths = (std::max<int64_t>(ms, 0) + 50) / 100;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%lld", static_cast<long long>(tenths / 36000),
                  static_cast<long long>(tenths / 600 % 60), static_cast<long long>(tenths / 10 % 60),
                  static_cast<long long>(tenths % 10));
    return buf;
}

std::string LengthText(int64_t lengthMs) {
    const int64_t seconds = lengthMs / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return buf;
}

std::string TextFormatter::Format(const FileReport& report) const {
    std::string line = PrintableName(report.File);
    if (report.Stream >= 0) {
        line += " [stream " + std::to_string(report.Stream);
        if (!report.Language.empty()) line += ", " + PrintableName(report.Language);
        line += "]";
    }
    line += ": ";
    if (report.Result == ReportResult::Analysed && report.Header == "none")
        return line + "no audio header; read as raw 16-bit words, length " + LengthOrUnknown(report) + "\n";
    switch (report.Result) {
        case ReportResult::Analysed: {
            if (report.Verdict) {
                const VerdictResult& v = *report.Verdict;
                const FileFigures figures = VerdictFigures(v);
                line += std::string(VerdictStateName(v.Verdict)) + ", side " + Db(figures.SideDb) +
                        ", balance " + Db(figures.BalanceDb);
                if (v.Verdict == VerdictState::Mixed || v.Verdict == VerdictState::Description)
                    line += ", " + RegionsText(v);
                line += "; ";
            } else {
                line += "no verdict; ";
            }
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
        case ReportResult::Error:
            line += "error (" + report.ErrorCode + ")";
            break;
    }
    if (report.PointsRead >= 0 && report.PointsRead < PointCount)
        line +=
            " (" + std::to_string(report.PointsRead) + " of " + std::to_string(PointCount) + " points read)";
    if (report.MonoFile) line += MonoFileText(*report.MonoFile);
    return line + "\n";
}

std::string TextFormatter::ErrorLine(const FileReport& report) const {
    std::string name = PrintableName(report.File);
    if (report.Stream >= 0) name += " [stream " + std::to_string(report.Stream) + "]";
    if (report.Result == ReportResult::Error)
        return "monodar-cli: " + name + ": " + PrintableName(report.Message) + "\n";
    if (!report.VerdictError.empty())
        return "monodar-cli: " + name + ": no verdict: " + PrintableName(report.VerdictError) + "\n";
    return {};
}

std::string JsonFormatter::Format(const FileReport& report) const {
    using Json = nlohmann::ordered_json;
    Json j;
    j["file"] = report.File;
    // Not UTF-8: "file" has U+FFFD in place of the bad bytes (below), so two such names could read
    // the same; fileBytes keeps them apart. Only then, so a UTF-8 name's object is unchanged.
    if (!IsValidUtf8(report.File)) j["fileBytes"] = EscapedBytes(report.File);
    j["result"] = ResultName(report.Result);
    if (report.Result == ReportResult::Error) j["error"] = report.Error;
    j["samplesPerPoint"] = report.SamplesPerPoint;
    if (report.PeakReached) j["peak"] = report.Peak;
    if (report.FactorReached) {
        j["normFactor"] = report.NormFactor;
        j["normFactorText"] = report.NormFactorText;
    }
    j["lengthMs"] = report.LengthMs ? Json(*report.LengthMs) : Json(nullptr);

    if (report.Result == ReportResult::Analysed) {
        const AnalysisRecord& r = report.Record;
        Json pointY = Json::array(), stereo = Json::array(), stereoNear = Json::array(),
             description = Json::array();
        for (int i = 1; i <= PointCount; ++i) {
            pointY.push_back(r.PointY[i]);
            stereo.push_back(r.PointStereo[i]);
            description.push_back(r.PointDescription[i]);
        }
        for (int i = FirstStripPoint; i <= LastStripPoint; ++i) stereoNear.push_back(r.PointStereoNear[i]);
        j["pointY"] = std::move(pointY);
        j["stereo"] = std::move(stereo);
        j["stereoNear"] = std::move(stereoNear);
        j["description"] = std::move(description);

        const StripCounts strip = CountStrip(r);
        j["strip"] = {{"stereo", strip.Stereo}, {"mono", strip.Mono}, {"description", strip.Description}};
        if (report.LengthMs) {
            Json segments = Json::array();
            for (const StripSegment& s : StripSegments(r, *report.LengthMs))
                segments.push_back(
                    {{"state", StripStateName(s.State)}, {"startMs", s.StartMs}, {"endMs", s.EndMs}});
            j["segments"] = std::move(segments);
        }
    }
    // What only other formats, decoded streams and files without a header add; a 16-bit PCM
    // WAV's object stays as it always was.
    if (!report.Header.empty()) j["header"] = report.Header;
    if (report.Stream >= 0) j["stream"] = report.Stream;
    if (!report.Language.empty()) j["language"] = report.Language;
    if (report.PointsRead >= 0) j["pointsRead"] = report.PointsRead;
    if (!report.ErrorCode.empty()) {
        j["errorCode"] = report.ErrorCode;
        j["message"] = report.Message;
    }
    // The verdict, after everything above, so that older readers of the object see what they
    // always saw. `schema` counts changes to the object's fields.
    j["schema"] = JsonSchema;
    if (report.Verdict) {
        const VerdictResult& v = *report.Verdict;
        j["verdict"] = VerdictStateName(v.Verdict);
        Json regions = Json::array();
        for (const VerdictRegion& r : v.Regions)
            regions.push_back({{"state", VerdictStateName(r.State)},
                               {"startMs", r.StartMs},
                               {"endMs", r.EndMs},
                               {"sideDb", Tenth(r.SideDb)},
                               {"balanceDb", Tenth(r.BalanceDb)}});
        j["regions"] = std::move(regions);
        j["verdictPointsRead"] = v.PointsRead;
        j["bytesRead"] = v.BytesRead;
    } else if (!report.VerdictError.empty()) {
        j["verdictError"] = report.VerdictError;
    }
    // After everything else, for the same reason; --skip-done reads them back.
    if (report.Stamp) {
        j["sizeBytes"] = report.Stamp->SizeBytes;
        j["mtimeNs"] = report.Stamp->MtimeNs;
    }
    // --write-mono, last of all: the channel chosen, then the copy or why there is none.
    if (report.MonoFile) {
        const MonoFileOutcome& m = *report.MonoFile;
        if (!m.Channel.empty()) {
            j["monoChannel"] = m.Channel;
            j["monoChannelReason"] = m.ChannelReason;
        }
        if (!m.Path.empty())
            j[m.DryRun ? "wouldWrite" : "wrote"] = m.Path;
        else
            j["notWritten"] = m.NotWritten;
    }
    // File names need not be UTF-8; replace what is not rather than fail.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

template <class Formatter>
std::unique_ptr<ReportFormatter> Make() {
    return std::make_unique<Formatter>();
}

constexpr OutputFormat Formats[] = {
    {"text", &Make<TextFormatter>},
    {"json", &Make<JsonFormatter>},
    {"csv", &Make<CsvFormatter>},
};

// One CSV field: quoted when it holds a comma, a quote or a line break, quotes doubled.
std::string CsvField(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CsvDb(double db) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", Tenth(db) == 0 ? 0.0 : Tenth(db));
    return buf;
}

}  // namespace

std::string CsvFormatter::Header() const {
    std::string header = "file,stream,verdict,lengthMs,regions,sideDb,balanceDb,result,error";
    if (showMonoFiles_)
        header += dryRun_ ? ",monoChannel,wouldWrite,notWritten" : ",monoChannel,wrote,notWritten";
    return header + "\r\n";
}

std::string CsvFormatter::Format(const FileReport& report) const {
    std::string verdict, lengthMs, regions, sideDb, balanceDb;
    if (report.Verdict) {
        const VerdictResult& v = *report.Verdict;
        verdict = VerdictStateName(v.Verdict);
        lengthMs = std::to_string(v.LengthMs);
        for (const VerdictRegion& r : v.Regions) {
            if (!regions.empty()) regions += ';';
            regions += std::string(VerdictStateName(r.State)) + ":" + std::to_string(r.StartMs) + "-" +
                       std::to_string(r.EndMs);
        }
        const FileFigures figures = VerdictFigures(v);
        sideDb = CsvDb(figures.SideDb);
        balanceDb = CsvDb(figures.BalanceDb);
    } else if (report.LengthMs) {
        lengthMs = std::to_string(*report.LengthMs);
    }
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
    for (size_t k = 1; k < std::size(fields); ++k) append(fields[k]);
    if (showMonoFiles_) {
        const MonoFileOutcome m = report.MonoFile.value_or(MonoFileOutcome{});
        append(m.Channel);
        append(m.Path);
        append(m.NotWritten);
    }
    row += "\r\n";
    return row;
}

std::span<const OutputFormat> OutputFormats() {
    return Formats;
}

const OutputFormat* FindFormat(std::string_view name) {
    for (const OutputFormat& format : Formats)
        if (name == format.Name) return &format;
    return nullptr;
}

}  // namespace monodar::cli
