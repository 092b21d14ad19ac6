#include "cli/JsonFormatter.h"

#include "cli/JsonWriter.h"
#include "cli/Names.h"

#include <ranges>
#include <type_traits>

namespace monodar::cli {
namespace {

// Points first..last of one of the record's rows, as an array of integers or booleans.
template <class Value>
void Points(JsonWriter& j, const char* name, const PointRow<Value>& row, int first, int last) {
    j.Name(name).Array(std::views::iota(first, last + 1), [&row](JsonWriter& w, int i) {
        if constexpr (std::is_same_v<Value, bool>)
            w.Bool(row[i]);
        else
            w.Int(row[i]);
    });
}

// The fields of an analysed report: the point rows, the strip's counts and its segments.
void AnalysedFields(JsonWriter& j, const FileReport& report) {
    const AnalysisRecord& r = report.Record;
    Points(j, "pointY", r.PointY, 1, PointCount);
    Points(j, "stereo", r.PointStereo, 1, PointCount);
    Points(j, "stereoNear", r.PointStereoNear, FirstStripPoint, LastStripPoint);
    Points(j, "description", r.PointDescription, 1, PointCount);

    const StripCounts strip = CountStrip(r);
    j.Name("strip").BeginObject();
    j.Name("stereo").Int(strip.Stereo);
    j.Name("mono").Int(strip.Mono);
    j.Name("description").Int(strip.Description);
    j.EndObject();
    if (report.LengthMs)
        j.Name("segments")
            .Array(StripSegments(r, *report.LengthMs), [](JsonWriter& w, const StripSegment& s) {
                w.BeginObject();
                w.Name("state").String(StripStateName(s.State));
                w.Name("startMs").Int(s.StartMs);
                w.Name("endMs").Int(s.EndMs);
                w.EndObject();
            });
}

// The verdict and its regions, or why there is none.
void VerdictFields(JsonWriter& j, const FileReport& report) {
    if (report.Verdict) {
        const VerdictResult& v = *report.Verdict;
        j.Name("verdict").String(VerdictStateName(v.Verdict));
        j.Name("regions").Array(v.Regions, [](JsonWriter& w, const VerdictRegion& r) {
            w.BeginObject();
            w.Name("state").String(VerdictStateName(r.State));
            w.Name("startMs").Int(r.StartMs);
            w.Name("endMs").Int(r.EndMs);
            w.Name("sideDb").Double(TenthDb(r.SideDb));
            w.Name("balanceDb").Double(TenthDb(r.BalanceDb));
            w.EndObject();
        });
        j.Name("verdictPointsRead").Int(v.PointsRead);
        j.Name("bytesRead").Int(v.BytesRead);
    } else if (!report.VerdictError.empty()) {
        j.Name("verdictError").String(report.VerdictError);
    }
}

// --write-mono: the channel chosen, then the copy or why there is none.
void MonoFileFields(JsonWriter& j, const MonoFileOutcome& m) {
    if (!m.Channel.empty()) {
        j.Name("monoChannel").String(m.Channel);
        j.Name("monoChannelReason").String(m.ChannelReason);
    }
    if (!m.Path.empty()) {
        j.Name(m.DryRun && !m.Earlier ? "wouldWrite" : "wrote").String(m.Path);
        if (m.Earlier) j.Name("writtenEarlier").Bool(true);
    } else
        j.Name("notWritten").String(m.NotWritten);
}

// --regions-out: the chapter files written (or that would be), and why there are none or not all.
void RegionFilesFields(JsonWriter& j, const RegionFilesOutcome& r) {
    if (!r.Paths.empty())
        j.Name(r.DryRun ? "regionFilesWouldWrite" : "regionFiles")
            .Array(r.Paths, [](JsonWriter& w, const std::string& path) { w.String(path); });
    if (!r.NotWritten.empty()) j.Name("regionFilesNotWritten").String(r.NotWritten);
}

}  // namespace

std::string JsonFormatter::Format(const FileReport& report) const {
    std::string line;
    line.reserve(report.Result == ReportResult::Analysed ? 12288 : 512);
    JsonWriter j(line);
    j.BeginObject();
    j.Name("file").String(report.File);
    // Not UTF-8: "file" has U+FFFD in place of the bad bytes, so two such names could read the
    // same; fileBytes keeps them apart. Only then, so a UTF-8 name's object is unchanged.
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
    // A silent file's channel analysis stops at its peak of 0: no points to give.
    if (report.Result == ReportResult::Analysed && report.Record.AnalysisDone) AnalysedFields(j, report);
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
    VerdictFields(j, report);
    // After everything else, for the same reason; --skip-done reads them back.
    if (report.Stamp) {
        j.Name("sizeBytes").Int(report.Stamp->SizeBytes);
        j.Name("mtimeNs").Int(report.Stamp->MtimeNs);
    }
    // --write-mono, last of all.
    if (report.MonoFile) MonoFileFields(j, *report.MonoFile);
    // --regions-out, after that.
    if (report.RegionFiles) RegionFilesFields(j, *report.RegionFiles);
    j.EndObject();
    j.Flush();
    line += '\n';
    return line;
}

}  // namespace monodar::cli
