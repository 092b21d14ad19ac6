#pragma once

#include "cli/Formatter.h"

namespace monodar::cli {

// The version of the JSON object's fields, given as "schema": 1 added the verdict after the
// fields that were there before.
inline constexpr int JsonSchema = 1;

// One JSON object per line; field names and presence as listed in monodar-cli --help.
class JsonFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
};

}  // namespace monodar::cli
