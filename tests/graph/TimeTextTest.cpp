// TimeText, the time axis spacing and the time separator taken from a locale's time format.
#include "graph/GraphPainter.h"

#include <gtest/gtest.h>
#include <QLocale>

namespace monodar {
namespace {

TEST(TimeText, Table) {
    struct Case {
        long double Seconds;
        char Separator;
        const char* Expected;
    };
    const Case cases[] = {
        {40, ':', "0:00:40"},
        {240, ':', "0:04:00"},
        {0, ':', "0:00:00"},
        {3725.9996L, ':', "1:02:06"},  // 3,725,999.6 ms rounds up to a whole second
        {3725.9994L, ':', "1:02:05"},  // 3,725,999.4 ms rounds down, the 999 ms are dropped
        {static_cast<long double>(3725.9996), ':', "1:02:06"},  // the same from a double
        // Through the day fraction 16.9995 s comes to 16,999.4999... ms, not to the 16,999.5 of s * 1000.
        {16.9995L, ':', "0:00:16"},
        {59.9994L, ':', "0:00:59"},
        {59.9996L, ':', "0:01:00"},
        {36000, ':', "10:00:00"},  // hours have no leading zero and no width limit
        {86399, ':', "23:59:59"},
        {86399.9994L, ':', "23:59:59"},
        {86399.9995L, ':', "0:00:00"},  // exactly half a ms below a day: to the even 86,400,000, then wraps
        {90000, ':', "1:00:00"},        // only the part below one day counts
        {3725.9996L, '.', "1.02.06"},
        {600, '-', "0-10-00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeText(c.Seconds, QLatin1Char(c.Separator)).toStdString(), c.Expected)
            << "seconds " << static_cast<double>(c.Seconds);
}

TEST(TimeText, DefaultSeparatorIsColon) {
    EXPECT_EQ(TimeText(80).toStdString(), "0:01:20");
}

TEST(ComputeTimeAxis, Table) {
    struct Case {
        int64_t LengthMs;
        int32_t LengthSec, TickSeconds;
        double TickStep;  // 0 or TickSeconds / LengthSec * 560
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {999, 0, 0, 0},     // under a second: no axis at all
        {14999, 14, 0, 0},  // under 15 s: no grid interval of a whole second
        {15000, 15, 1, 560.0 / 15},
        {600000, 600, 40, 560.0 * 40 / 600},
        {600999, 600, 40, 560.0 * 40 / 600},  // the remainder below a second is dropped
        {900999, 900, 60, 560.0 * 60 / 900},
        {901000, 901, 60, 560.0 * 60 / 901},  // beyond 15 minutes: whole minutes
        {1799999, 1799, 60, 560.0 * 60 / 1799},
        {1800000, 1800, 120, 560.0 * 120 / 1800},
        {3600000, 3600, 240, 560.0 * 240 / 3600},
    };
    const AnalysisRecord record;
    for (const Case& c : cases) {
        const TimeAxis axis = ComputeTimeAxis(c.LengthMs, record);
        EXPECT_EQ(axis.LengthSec, c.LengthSec) << c.LengthMs << " ms";
        EXPECT_EQ(axis.TickSeconds, c.TickSeconds) << c.LengthMs << " ms";
        EXPECT_NEAR(axis.TickStep, c.TickStep, 1e-12) << c.LengthMs << " ms";
    }
}

TEST(ComputeTimeAxis, SpansTheRecordsFrameWidth) {
    AnalysisRecord record;
    record.GraphLeft = 100;
    record.GraphRight = 400;
    EXPECT_NEAR(ComputeTimeAxis(600000, record).TickStep, 300.0 * 40 / 600, 1e-12);
}

TEST(TimeSeparator, FromFormat) {
    struct Case {
        const char* Format;
        char Expected;
    };
    const Case cases[] = {
        {"HH:mm", ':'}, {"H.mm", '.'},  {"HH.mm.ss", '.'}, {"h:mm AP", ':'},    {"AP h.mm", '.'},
        {"hh-mm", '-'}, {"HH mm", ':'}, {"HHmm", ':'},     {"HH 'h' mm", ':'},  {"H'h'mm", ':'},
        {"", ':'},      {"mm:ss", ':'}, {"HH+mm", ':'},    {"HH\u00b7mm", ':'},  // not plain ASCII
                                                                                 // punctuation
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeSeparatorFromFormat(QString::fromUtf8(c.Format)), QLatin1Char(c.Expected))
            << "format \"" << c.Format << '"';
}

TEST(TimeSeparator, FromRealLocales) {
    struct Case {
        const char* Locale;
        char Expected;
    };
    const Case cases[] = {{"en_US", ':'}, {"de_DE", ':'}, {"fi_FI", '.'}, {"ja_JP", ':'}, {"C", ':'}};
    for (const Case& c : cases) {
        const QString format = QLocale(QString::fromLatin1(c.Locale)).timeFormat(QLocale::ShortFormat);
        EXPECT_EQ(TimeSeparatorFromFormat(format), QLatin1Char(c.Expected))
            << c.Locale << " \"" << format.toStdString() << '"';
    }
}

}  // namespace
}  // namespace monodar
