#include "graph/GraphPainter.h"

#include <QLocale>
#include <cmath>

namespace monodar {

namespace {

constexpr int64_t MsPerDay = 86'400'000;

// Grid line k of the time axis: GraphLeft + k * TickStep, rounded half to even in 80-bit precision.
int GridX(const AnalysisRecord& record, const TimeAxis& axis, int k) {
    const long double x =
        static_cast<long double>(record.GraphLeft) + k * static_cast<long double>(axis.TickStep);
    return static_cast<int>(std::nearbyint(x));
}

}  // namespace

Color StateColor(StripState state) {
    switch (state) {
        case StripState::Stereo:
            return Colors::Yellow;
        case StripState::Mono:
            return Colors::Blue;
        case StripState::Description:
            return Colors::Red;
    }
    return Colors::Black;
}

Color VerdictColor(VerdictState state) {
    const uint32_t rgb = VerdictStateRgb(state);
    return Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8 & 0xff), uint8_t(rgb & 0xff)};
}

QString TimeText(long double seconds, QChar separator) {
    // The span as a fraction of a day, then back to whole milliseconds (halves to even). Going
    // through the day fraction, not seconds * 1000, keeps the rounding of near-boundary values
    // (3725.9996 s -> 1:02:06) the same as the window has always shown.
    const long double dayFraction = seconds / 86400.0L;
    int64_t ms = static_cast<int64_t>(std::nearbyint(dayFraction * static_cast<long double>(MsPerDay)));
    ms %= MsPerDay;
    if (ms < 0) ms += MsPerDay;

    const int64_t totalMinutes = ms / 60'000;
    const int64_t hours = totalMinutes / 60;
    const int64_t minutes = totalMinutes % 60;
    const int64_t secs = (ms % 60'000) / 1000;  // the remaining milliseconds are dropped
    return QStringLiteral("%1%2%3%4%5")
        .arg(hours)
        .arg(separator)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(separator)
        .arg(secs, 2, 10, QLatin1Char('0'));
}

QChar TimeSeparatorFromFormat(const QString& format) {
    const QChar fallback = QLatin1Char(':');
    qsizetype i = 0;
    while (i < format.size() && format[i] != QLatin1Char('h') && format[i] != QLatin1Char('H')) ++i;
    while (i < format.size() && (format[i] == QLatin1Char('h') || format[i] == QLatin1Char('H'))) ++i;
    for (; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c.isLetterOrNumber() || c.isSpace()) continue;
        // Quotes open literal text ("H 'h' mm"); anything but plain punctuation is no separator.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || !c.isPunct() || c.unicode() > 0x7f)
            return fallback;
        return c;
    }
    return fallback;
}

QChar LocaleTimeSeparator() {
    return TimeSeparatorFromFormat(QLocale::system().timeFormat(QLocale::ShortFormat));
}

TimeAxis ComputeTimeAxis(int64_t lengthMs, const AnalysisRecord& record) {
    TimeAxis axis;
    axis.LengthSec = static_cast<int32_t>(lengthMs / 1000);
    // Up to 15 minutes about 15 intervals of whole seconds; beyond, whole minutes.
    axis.TickSeconds = axis.LengthSec <= 900 ? axis.LengthSec / 15 : (axis.LengthSec / 900) * 60;
    if (axis.LengthSec != 0) {
        const long double step = static_cast<long double>(axis.TickSeconds) / axis.LengthSec *
                                 (record.GraphRight - record.GraphLeft);
        axis.TickStep = static_cast<double>(step);
    }
    return axis;
}

GraphPainter::GraphPainter(Canvas& canvas, const AnalysisRecord& record, Hooks hooks, QChar timeSeparator)
    : canvas_(canvas), record_(record), hooks_(std::move(hooks)), separator_(timeSeparator) {}

void GraphPainter::DrawGraph() {
    const AnalysisRecord& r = record_;

    // Frame.
    canvas_.SetPenColor(Colors::Black);
    canvas_.MoveTo(r.GraphLeft, r.GraphTop);
    canvas_.LineTo(r.GraphRight, r.GraphTop);
    canvas_.LineTo(r.GraphRight, r.GraphBottom);
    canvas_.LineTo(r.GraphLeft, r.GraphBottom);
    canvas_.LineTo(r.GraphLeft, r.GraphTop);

    // Graph background.
    canvas_.SetBrushColor(Colors::Silver);
    canvas_.FillRect(r.GraphLeft + 1, r.GraphTop + 1, r.GraphRight, r.GraphBottom);

    // Status strip background.
    canvas_.SetBrushColor(Colors::Black);
    canvas_.FillRect(r.GraphLeft + 3, r.GraphBottom + 5, r.GraphRight - 2, r.GraphBottom + 19);

    // Threshold line.
    canvas_.SetPenColor(Colors::Gray);
    canvas_.MoveTo(r.GraphLeft + 1, r.StereoLevelY);
    canvas_.LineTo(r.GraphRight - 1, r.StereoLevelY);

    // The player is open only while an analysis is on display, so its length is asked only then.
    TimeAxis axis;
    if (r.AnalysisDone) {
        axis = ComputeTimeAxis(hooks_.LengthMs(), r);
        if (axis.TickStep > 0) {
            for (int k = 1;; ++k) {
                const int x = GridX(r, axis, k);
                if (x > r.GraphRight - 20) break;
                canvas_.SetPenColor(Colors::Gray);
                canvas_.MoveTo(x, r.GraphTop + 1);
                canvas_.LineTo(x, r.GraphBottom - 1);
            }
        }

        // Bars, from the bottom up to (not including) PointY.
        for (int i = 1; i <= PointCount; ++i) {
            canvas_.MoveTo(r.GraphLeft + i, r.GraphBottom - 1);
            canvas_.SetPenColor(StateColor(BarStateOf(r, i)));
            canvas_.LineTo(r.GraphLeft + i, r.PointY[i]);
        }
        DrawStrip();
    }

    // The warning label lies inside the graph area; outside a paint nothing else restores it.
    if (r.FileIsMono && hooks_.RepaintMonoWarning) hooks_.RepaintMonoWarning();

    if (r.AnalysisDone) {
        canvas_.SetBrushColor(Colors::Silver);
        canvas_.SetFont(WindowFont());
        canvas_.SetFontColor(Colors::Black);
        if (axis.TickStep > 0) {
            for (int k = 2;; k += 2) {
                const int x = GridX(r, axis, k);
                if (x > r.GraphRight - 20) break;
                canvas_.TextOut(x - 20, r.GraphTop + 3,
                                TimeText(static_cast<long double>(k) * axis.TickSeconds, separator_));
            }
        }
    }
}

void GraphPainter::DrawStrip() {
    const AnalysisRecord& r = record_;
    // Points 1-3 and 557-559 have no neighbourhood on both sides and stay black.
    for (int i = FirstStripPoint; i <= LastStripPoint; ++i) {
        canvas_.SetPenColor(StateColor(StripStateOf(r, i)));
        canvas_.MoveTo(r.GraphLeft + i, r.GraphBottom + 17);
        canvas_.LineTo(r.GraphLeft + i, r.GraphBottom + 5);
    }
}

void GraphPainter::ProgressTick(int point) {
    canvas_.MoveTo(record_.GraphLeft + point, record_.GraphBottom + 17);
    canvas_.LineTo(record_.GraphLeft + point, record_.GraphBottom + 5);
}

}  // namespace monodar
