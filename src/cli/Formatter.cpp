/*
 * Looks up output formats by name in a constant table and turns result codes, levels and times
 * into display values. A row's Make function builds a new formatter owned by the caller; none
 * exists before that call. The helpers keep no state between calls.
 */
#include "cli/Formatter.h"

#include "cli/CsvFormatter.h"
#include "cli/HtmlFormatter.h"
#include "cli/JsonFormatter.h"
#include "cli/TextFormatter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace monodar::cli {
namespace {

template <class Formatter>
std::unique_ptr<ReportFormatter> Make() {
    return std::make_unique<Formatter>();
}

constexpr OutputFormat Formats[] = {
    {"text", &Make<TextFormatter>},
    {"json", &Make<JsonFormatter>},
    {"csv", &Make<CsvFormatter>},
    {"html", &Make<HtmlFormatter>},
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

double TenthDb(double db) {
    return std::round(db * 10) / 10;
}

std::string DbText(double db) {
    char text[32];
    // A level such as -0.04 rounds to negative zero, which compares equal to 0, so the literal 0.0
    // is printed without a minus sign.
    std::snprintf(text, sizeof text, "%.1f", TenthDb(db) == 0 ? 0.0 : TenthDb(db));
    return text;
}

FileFigures VerdictFigures(const VerdictResult& verdict) {
    if (verdict.Regions.size() == 1) return {verdict.Regions[0].SideDb, verdict.Regions[0].BalanceDb};
    double side = 0, balance = 0, weight = 0;
    for (const VerdictRegion& r : verdict.Regions) {
        if (r.State == VerdictState::Silent) continue;
        const double w = double(r.EndMs - r.StartMs);
        // Averages power ratios, not decibels: 10 s at -10 dB and 30 s at -20 dB give (10 * 0.1 +
        // 30 * 0.01) / 40 = 0.0325, about -14.9 dB.
        side += w * std::pow(10.0, r.SideDb / 10);
        balance += w * std::pow(10.0, r.BalanceDb / 10);
        weight += w;
    }
    // With no audible length there is nothing to average, and dividing would give 0/0.
    if (weight <= 0) return {-120, 0};
    return {10 * std::log10(side / weight), 10 * std::log10(balance / weight)};
}

std::string TimeTenthsText(int64_t ms) {
    // Rounds before splitting into fields so that a carry reaches the minutes: 59960 ms becomes
    // 600 tenths, "0:01:00.0". Negative times count as 0.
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

}  // namespace monodar::cli
