#include "cli/Formatter.h"

#include "cli/Names.h"

#include <nlohmann/json.hpp>

#include <cstdio>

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

}  // namespace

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
        return line + "no audio header; read as raw 16-bit words, length " +
               (report.LengthMs ? LengthText(*report.LengthMs) : std::string("unknown")) + "\n";
    switch (report.Result) {
        case ReportResult::Analysed: {
            const StripCounts strip = CountStrip(report.Record);
            line += "stereo " + Percent(strip.Stereo) + ", mono " + Percent(strip.Mono) + ", description " +
                    Percent(strip.Description) + ", factor " + report.NormFactorText + ", length " +
                    (report.LengthMs ? LengthText(*report.LengthMs) : std::string("unknown"));
            break;
        }
        case ReportResult::Mono:
            line += "mono (one channel)";
            break;
        case ReportResult::TooBig:
            line += "too big";
            break;
        case ReportResult::Error:
            line += report.Message.empty() ? report.Error : report.Message;
            break;
    }
    if (report.PointsRead >= 0 && report.PointsRead < PointCount)
        line +=
            " (" + std::to_string(report.PointsRead) + " of " + std::to_string(PointCount) + " points read)";
    return line + "\n";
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
};

}  // namespace

std::span<const OutputFormat> OutputFormats() {
    return Formats;
}

const OutputFormat* FindFormat(std::string_view name) {
    for (const OutputFormat& format : Formats)
        if (name == format.Name) return &format;
    return nullptr;
}

}  // namespace monodar::cli
