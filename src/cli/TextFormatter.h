#pragma once

#include "cli/Formatter.h"

namespace monodar::cli {

// "PATH: mono, side -92.1 dB, balance 0.0 dB; stereo 0.0%, mono 100.0%, description 0.0%,
// factor 1.2, length 0:01:00" (the verdict first, then its measures, then the strip's shares;
// mixed and description list their regions after the measures), "PATH: mono (one channel)",
// "PATH: too big" or "PATH: error (CODE)", the English message then on stderr; PATH as
// PrintableName shows it, so that a newline or an escape sequence in a name cannot break the line.
class TextFormatter : public ReportFormatter {
public:
    std::string Format(const FileReport& report) const override;
    std::string ErrorLine(const FileReport& report) const override;
};

}  // namespace monodar::cli
