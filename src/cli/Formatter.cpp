#include "cli/Formatter.h"

#include "cli/Names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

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

namespace {

// A JSON object written straight into a string, byte for byte as nlohmann::ordered_json's
// dump() without indent, ensure_ascii off and invalid UTF-8 replaced, writes it: the names in
// the order given, integers in decimal, a string of printable ASCII (no quote, no backslash) as
// it is, and other strings and every double through nlohmann itself, so that their escapes and
// digits stay exactly its own. Each report's object has 2,000 and more values; building it as a
// tree first took longer than the rest of a short file's report.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& Name(std::string_view name) {
        out_ += first_ ? '{' : ',';
        first_ = false;
        String(name);
        out_ += ':';
        return *this;
    }
    void End() { out_ += first_ ? "{}" : "}"; }

    void String(std::string_view text) {
        const bool plain = std::all_of(
            text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
        if (plain) {
            out_ += '"';
            out_ += text;
            out_ += '"';
        } else {
            out_ += nlohmann::ordered_json(std::string(text))
                        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
    }
    template <class Integer>
    void Int(Integer value) {
        static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, end);
    }
    void Double(double value) { out_ += nlohmann::ordered_json(value).dump(); }
    void Bool(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }
    void Null() { out_ += "null"; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

std::string JsonFormatter::Format(const FileReport& report) const {
    std::string line;
    line.reserve(report.Result == ReportResult::Analysed ? 12288 : 512);
    JsonWriter j(line);
    j.Name("file").String(report.File);
    // Not UTF-8: "file" has U+FFFD in place of the bad bytes (below), so two such names could read
    // the same; fileBytes keeps them apart. Only then, so a UTF-8 name's object is unchanged.
    if (!IsValidUtf8(report.File)) j.Name("fileBytes").String(EscapedBytes(report.File));
    j.Name("result").String(ResultName(report.Result));
    if (report.Result == ReportResult::Error) j.Name("error").String(report.Error);
    j.Name("samplesPerPoint").Int(report.SamplesPerPoint);
    if (report.PeakReached) j.Name("peak").Int(report.Peak);
    if (report.FactorReached) {
        j.Name("normFactor").Double(report.NormFactor);
        j.Name("normFactorText").String(report.NormFactorText);
    }
    if (report.LengthMs)
        j.Name("lengthMs").Int(*report.LengthMs);
    else
        j.Name("lengthMs").Null();

    if (report.Result == ReportResult::Analysed) {
        const AnalysisRecord& r = report.Record;
        // One row of points as an array, written into a buffer of its own and appended at once.
        char buf[PointCount * 12 + 2];
        const auto row = [&](const char* name, int first, int last, auto write) {
            j.Name(name);
            char* p = buf;
            *p++ = '[';
            for (int i = first; i <= last; ++i) {
                if (i > first) *p++ = ',';
                p = write(p, i);
            }
            *p++ = ']';
            line.append(buf, p);
        };
        const auto integer = [](char* p, int32_t value) { return std::to_chars(p, p + 11, value).ptr; };
        const auto boolean = [](char* p, bool value) {
            std::memcpy(p, value ? "true" : "false", value ? 4 : 5);
            return p + (value ? 4 : 5);
        };
        row("pointY", 1, PointCount, [&](char* p, int i) { return integer(p, r.PointY[i]); });
        row("stereo", 1, PointCount, [&](char* p, int i) { return boolean(p, r.PointStereo[i]); });
        row("stereoNear", FirstStripPoint, LastStripPoint,
            [&](char* p, int i) { return boolean(p, r.PointStereoNear[i]); });
        row("description", 1, PointCount, [&](char* p, int i) { return boolean(p, r.PointDescription[i]); });

        const StripCounts strip = CountStrip(r);
        JsonWriter counts(line);
        j.Name("strip");
        counts.Name("stereo").Int(strip.Stereo);
        counts.Name("mono").Int(strip.Mono);
        counts.Name("description").Int(strip.Description);
        counts.End();
        if (report.LengthMs) {
            j.Name("segments");
            line += '[';
            bool firstSegment = true;
            for (const StripSegment& s : StripSegments(r, *report.LengthMs)) {
                if (!firstSegment) line += ',';
                firstSegment = false;
                JsonWriter segment(line);
                segment.Name("state").String(StripStateName(s.State));
                segment.Name("startMs").Int(s.StartMs);
                segment.Name("endMs").Int(s.EndMs);
                segment.End();
            }
            line += ']';
        }
    }
    // What only other formats, decoded streams and files without a header add; a 16-bit PCM
    // WAV's object stays as it always was.
    if (!report.Header.empty()) j.Name("header").String(report.Header);
    if (report.Stream >= 0) j.Name("stream").Int(report.Stream);
    if (!report.Language.empty()) j.Name("language").String(report.Language);
    if (report.PointsRead >= 0) j.Name("pointsRead").Int(report.PointsRead);
    if (!report.ErrorCode.empty()) {
        j.Name("errorCode").String(report.ErrorCode);
        j.Name("message").String(report.Message);
    }
    // The verdict, after everything above, so that older readers of the object see what they
    // always saw. `schema` counts changes to the object's fields.
    j.Name("schema").Int(JsonSchema);
    if (report.Verdict) {
        const VerdictResult& v = *report.Verdict;
        j.Name("verdict").String(VerdictStateName(v.Verdict));
        j.Name("regions");
        line += '[';
        for (size_t k = 0; k < v.Regions.size(); ++k) {
            const VerdictRegion& r = v.Regions[k];
            if (k > 0) line += ',';
            JsonWriter region(line);
            region.Name("state").String(VerdictStateName(r.State));
            region.Name("startMs").Int(r.StartMs);
            region.Name("endMs").Int(r.EndMs);
            region.Name("sideDb").Double(Tenth(r.SideDb));
            region.Name("balanceDb").Double(Tenth(r.BalanceDb));
            region.End();
        }
        line += ']';
        j.Name("verdictPointsRead").Int(v.PointsRead);
        j.Name("bytesRead").Int(v.BytesRead);
    } else if (!report.VerdictError.empty()) {
        j.Name("verdictError").String(report.VerdictError);
    }
    // After everything else, for the same reason; --skip-done reads them back.
    if (report.Stamp) {
        j.Name("sizeBytes").Int(report.Stamp->SizeBytes);
        j.Name("mtimeNs").Int(report.Stamp->MtimeNs);
    }
    // --write-mono, last of all: the channel chosen, then the copy or why there is none.
    if (report.MonoFile) {
        const MonoFileOutcome& m = *report.MonoFile;
        if (!m.Channel.empty()) {
            j.Name("monoChannel").String(m.Channel);
            j.Name("monoChannelReason").String(m.ChannelReason);
        }
        if (!m.Path.empty())
            j.Name(m.DryRun ? "wouldWrite" : "wrote").String(m.Path);
        else
            j.Name("notWritten").String(m.NotWritten);
    }
    j.End();
    line += '\n';
    return line;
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
