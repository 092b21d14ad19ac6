#pragma once
// The graph painter: draws the whole graph area of the window from the analysis record onto a
// Canvas. It keeps no picture of its own. GUI thread (or the thread owning the Canvas).

#include "analysis/AnalysisRecord.h"
#include "analysis/PointRule.h"
#include "analysis/Verdict.h"
#include "platform/Canvas.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace monodar {

// Seconds as "h:nn:ss": rounded to whole ms (halves to even), modulo one day, then truncated to
// whole seconds. `separator` is the user's time separator.
QString TimeText(long double seconds, QChar separator = QLatin1Char(':'));

// The time separator of the user's locale, ':' when there is none.
QChar LocaleTimeSeparator();
// The separator a time format ("HH:mm", "H.mm") puts between hours and minutes: the first
// character after the hours that is neither letter, digit nor space. ':' when there is none or
// it is not plain ASCII punctuation (a quote opening literal text, for instance).
QChar TimeSeparatorFromFormat(const QString& format);

// The one place a point's state becomes a colour: the bars, the strip and the window's legend.
Color StateColor(StripState state);
// A verdict's state as a colour (VerdictStateRgb): the window's regions band and its legend.
Color VerdictColor(VerdictState state);

// Grid spacing derived from the recording length.
struct TimeAxis {
    int32_t LengthSec = 0;
    int32_t TickSeconds = 0;
    double TickStep = 0;
};
TimeAxis ComputeTimeAxis(int64_t lengthMs, const AnalysisRecord& record);

class GraphPainter {
public:
    struct Hooks {
        // Sets the playback device's time format to ms and returns its length; asked once per
        // DrawGraph, and only while AnalysisDone is true. Required.
        std::function<int64_t()> LengthMs;
        // Repaints the mono warning label at once; called while FileIsMono is true, after the bars
        // and before the time labels. May be empty (no window, as in the PNG export).
        std::function<void()> RepaintMonoWarning;
    };

    GraphPainter(Canvas& canvas, const AnalysisRecord& record, Hooks hooks,
                 QChar timeSeparator = QLatin1Char(':'));

    // The whole graph area from the record: frame, bars, threshold, and with AnalysisDone the time
    // grid, labels and strip (the window's ClearForm).
    void DrawGraph();
    // The strip under the frame, a column per point in its state's colour (the window's
    // writeMonoData).
    void DrawStrip();
    void ProgressTick(int point);  // in the current pen colour

private:
    Canvas& canvas_;
    const AnalysisRecord& record_;
    Hooks hooks_;
    QChar separator_;
};

}  // namespace monodar
