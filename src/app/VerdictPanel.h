#pragma once
// The verdict under the slider: a band that draws the file's regions in their states' colours
// across the same width as the strip, a legend of those colours, one line that says the verdict
// in words, and the button that saves the mono copy. The window fills it in when an analysis
// ends and clears it when the next one starts. GUI thread only.

#include "analysis/Verdict.h"

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace monodar {

// "0:00:20" as the window writes times (TimeText, the user's separator).
QString RegionTimeText(int64_t ms, QChar separator);

// The verdict in one line: "mono: one signal in both channels", with `detail` in brackets when
// given ("(the channels are identical)"); for a file of several stretches the stretches with
// their times ("mixed: stereo 0:00:00–0:00:20, mono 0:00:20–0:01:00"), at most `maxRegions` of
// them and then how many more.
QString VerdictLineText(const VerdictResult& verdict, const QString& detail, QChar separator,
                        size_t maxRegions = 4);

// The thin band of regions. Hovering over a region shows its state and times; a click on a
// region reports its start.
class RegionsBand : public QWidget {
    Q_OBJECT
public:
    explicit RegionsBand(QWidget* parent = nullptr);

    void SetRegions(std::vector<VerdictRegion> regions, int64_t lengthMs, QChar separator);
    void Clear();
    const std::vector<VerdictRegion>& Regions() const { return regions_; }

    // The region drawn at x (widget coordinates), or none.
    std::optional<size_t> RegionAt(int x) const;
    // What hovering at x shows: "mono 0:00:20–0:00:40", empty where no region is.
    QString ToolTipAt(int x) const;
    // The x of a region's first column.
    int RegionLeft(size_t region) const;

    std::function<void(int64_t startMs)> OnRegionClicked;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    int XForMs(int64_t ms) const;

    std::vector<VerdictRegion> regions_;
    int64_t lengthMs_ = 0;
    QChar separator_ = QLatin1Char(':');
};

class VerdictPanel : public QWidget {
    Q_OBJECT
public:
    // Laid out for a window `width` wide whose strip runs from x = stripLeft to stripRight
    // (inclusive).
    VerdictPanel(int width, int stripLeft, int stripRight, QWidget* parent = nullptr);

    static constexpr int PanelHeight = 62;

    // Shows a verdict: the band, the line (with `detail` for the states a mono copy is offered
    // for), and the save button for those states.
    void ShowVerdict(const VerdictResult& verdict, const QString& detail, QChar separator);
    // Shows that there is no verdict, and why ("no verdict: the file has no audio header").
    void ShowNoVerdict(const QString& why);
    void Clear();

    RegionsBand* Band;
    QLabel* VerdictLine;
    QPushButton* ButtonSaveMonoCopy;
    std::vector<QLabel*> LegendSwatches;  // in VerdictState order, Mixed left out
    std::vector<QLabel*> LegendNames;
};

// The states a file can have whose mono copy the window offers: mono, inverted, left-only,
// right-only (as --write-mono writes them).
bool OffersMonoCopy(VerdictState state);

}  // namespace monodar
