/*
 * Shows what the analysis concluded: a coloured band of regions, a legend, a line of text and a
 * button for saving a mono copy. ShowVerdict hands the regions and the recording's length to the
 * band, then shortens the text until it fits its label. ShowNoVerdict, and Clear through it,
 * empties the band, replaces the text and disables the button. The band keeps its own list of
 * regions; painting, hit testing and tooltips place them through XForMs, which scales time to the
 * current width. A left click on a region passes its start time to OnRegionClicked.
 */
#include "app/VerdictPanel.h"

#include "graph/GraphPainter.h"
#include "platform/Canvas.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

namespace monodar {
namespace {

constexpr int BandTop = 4;
constexpr int BandHeight = 9;
constexpr int LegendTop = 18;
constexpr int LineTop = 38;

QColor ToQColor(Color c) {
    return QColor(c.ToRgb());
}

// The states in the legend, in the order the band may show them.
constexpr VerdictState LegendStates[] = {
    VerdictState::Stereo,   VerdictState::Mono,      VerdictState::Description, VerdictState::Inverted,
    VerdictState::LeftOnly, VerdictState::RightOnly, VerdictState::Silent};

QString RegionText(const VerdictRegion& r, QChar separator) {
    return QStringLiteral("%1 %2–%3")
        .arg(QString::fromLatin1(VerdictStateName(r.State)), RegionTimeText(r.StartMs, separator),
             RegionTimeText(r.EndMs, separator));
}

}  // namespace

// Divides in floating point so that the fraction of a second reaches TimeText: 1500 ms is passed
// as 1.5.
QString RegionTimeText(int64_t ms, QChar separator) {
    return TimeText(static_cast<long double>(ms) / 1000.0L, separator);
}

// Besides enabling the save button, the answer decides whether ShowVerdict puts the detail into
// the line.
bool OffersMonoCopy(VerdictState state) {
    return state == VerdictState::Mono || state == VerdictState::Inverted ||
           state == VerdictState::LeftOnly || state == VerdictState::RightOnly;
}

QString VerdictLineText(const VerdictResult& verdict, const QString& detail, QChar separator,
                        size_t maxRegions) {
    QString line = QStringLiteral("%1: ").arg(QString::fromLatin1(VerdictStateName(verdict.Verdict)));
    // One stretch, or one state over silence: the state's meaning. Several: the stretches.
    size_t judged = 0;
    // Counts stretches, not distinct states: Silent, Mono, Silent gives 1 and gets the meaning,
    // while Mono, Silent, Mono gives 2 and is listed.
    for (const VerdictRegion& r : verdict.Regions) judged += r.State != VerdictState::Silent ? 1 : 0;
    // An empty region list also ends here, as does a single region. maxRegions has no effect on
    // this form of the line.
    if (verdict.Regions.size() <= 1 || (judged <= 1 && verdict.Verdict != VerdictState::Silent)) {
        line += QString::fromLatin1(VerdictStateMeaning(verdict.Verdict));
        if (!detail.isEmpty()) line += QStringLiteral(" (%1)").arg(detail);
        return line;
    }
    const size_t shown = std::min(maxRegions, verdict.Regions.size());
    for (size_t k = 0; k < shown; ++k) {
        if (k > 0) line += QStringLiteral(", ");
        line += RegionText(verdict.Regions[k], separator);
    }
    // With 7 regions and maxRegions 3, the line ends in "and 4 more stretches".
    if (shown < verdict.Regions.size())
        line += QStringLiteral(" and %1 more stretches").arg(verdict.Regions.size() - shown);
    return line;
}

// ---- the band ------------------------------------------------------------------------------

RegionsBand::RegionsBand(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("RegionsBand"));
    // Without tracking, Qt sends move events only while a button is held, and the tooltip would
    // not follow a hovering mouse.
    setMouseTracking(true);
}

void RegionsBand::SetRegions(std::vector<VerdictRegion> regions, int64_t lengthMs, QChar separator) {
    regions_ = std::move(regions);
    lengthMs_ = lengthMs;
    separator_ = separator;
    setCursor(regions_.empty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

void RegionsBand::Clear() {
    SetRegions({}, 0, separator_);
}

int RegionsBand::XForMs(int64_t ms) const {
    if (lengthMs_ <= 0) return 0;
    // Adding half the length rounds to the nearest column: at width 500 and length 60000, 100 ms
    // gives (50000 + 30000) / 60000 = 1. The 128-bit product cannot overflow, and the clamp keeps
    // the result within 0 to width(), where width() is one past the last column.
    return int((__int128(std::clamp<int64_t>(ms, 0, lengthMs_)) * width() + lengthMs_ / 2) / lengthMs_);
}

int RegionsBand::RegionLeft(size_t region) const {
    return region < regions_.size() ? XForMs(regions_[region].StartMs) : 0;
}

// A region covers its left column up to, but not including, its right one. One that starts and
// ends at column 40 still answers to column 40, the same minimum width paintEvent gives it.
std::optional<size_t> RegionsBand::RegionAt(int x) const {
    if (x < 0 || x >= width()) return std::nullopt;
    for (size_t k = 0; k < regions_.size(); ++k)
        if (x >= XForMs(regions_[k].StartMs) &&
            x < std::max(XForMs(regions_[k].EndMs), XForMs(regions_[k].StartMs) + 1))
            return k;
    return std::nullopt;
}

QString RegionsBand::ToolTipAt(int x) const {
    const std::optional<size_t> k = RegionAt(x);
    return k ? RegionText(regions_[*k], separator_) : QString();
}

void RegionsBand::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Black stays visible wherever no region is drawn, and over the whole band after Clear.
    p.fillRect(rect(), ToQColor(Colors::Black));
    for (const VerdictRegion& r : regions_) {
        const int left = XForMs(r.StartMs);
        const int right = std::max(XForMs(r.EndMs), left + 1);  // every region at least a column
        p.fillRect(QRect(left, 0, right - left, height()), ToQColor(VerdictColor(r.State)));
    }
}

void RegionsBand::mouseMoveEvent(QMouseEvent* e) {
    const QString tip = ToolTipAt(e->position().toPoint().x());
    setToolTip(tip);
    if (tip.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(e->globalPosition().toPoint(), tip, this);
}

void RegionsBand::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // A click outside the regions, or while no handler is set, does nothing.
    if (const std::optional<size_t> k = RegionAt(e->position().toPoint().x()); k && OnRegionClicked)
        OnRegionClicked(regions_[*k].StartMs);
}

void RegionsBand::leaveEvent(QEvent*) {
    QToolTip::hideText();
}

// ---- the panel -----------------------------------------------------------------------------

VerdictPanel::VerdictPanel(int width, int stripLeft, int stripRight, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("VerdictPanel"));
    resize(width, PanelHeight);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(Colors::ButtonFace));
    setPalette(pal);

    Band = new RegionsBand(this);
    // stripRight is the last column inside the strip, hence the + 1 in the width.
    Band->setGeometry(stripLeft, BandTop, stripRight - stripLeft + 1, BandHeight);

    int x = stripLeft;
    for (const VerdictState state : LegendStates) {
        auto* swatch = new QLabel(this);
        swatch->setObjectName(QStringLiteral("Legend-%1").arg(QString::fromLatin1(VerdictStateName(state))));
        swatch->setGeometry(x, LegendTop + 2, 10, 10);
        swatch->setAutoFillBackground(true);
        QPalette sp = swatch->palette();
        sp.setColor(QPalette::Window, ToQColor(VerdictColor(state)));
        swatch->setPalette(sp);
        auto* name = new QLabel(QString::fromLatin1(VerdictStateName(state)), this);
        // The label must have its final size first: the centring below reads its height and the
        // next entry's x its width.
        name->adjustSize();
        name->move(x + 13, LegendTop + 7 - name->height() / 2);
        x += 13 + name->width() + 12;
        LegendSwatches.push_back(swatch);
        LegendNames.push_back(name);
    }

    ButtonSaveMonoCopy = new QPushButton(QStringLiteral("Save &mono copy…"), this);
    ButtonSaveMonoCopy->setObjectName(QStringLiteral("ButtonSaveMonoCopy"));
    // The width is settled before the verdict line is placed, because the line gets what the
    // button leaves, less a small gap. A wider font or style enlarges the button beyond 110 and
    // shortens the line.
    const int buttonWidth = std::max(110, ButtonSaveMonoCopy->sizeHint().width());
    ButtonSaveMonoCopy->setGeometry(stripRight + 1 - buttonWidth, LineTop - 2, buttonWidth, 23);

    VerdictLine = new QLabel(this);
    VerdictLine->setObjectName(QStringLiteral("VerdictLine"));
    VerdictLine->setGeometry(stripLeft, LineTop, stripRight - stripLeft - buttonWidth - 8, 19);
    // Keeps QLabel from detecting markup in the text and rendering it as rich text.
    VerdictLine->setTextFormat(Qt::PlainText);
    // Has to come last, since it uses the band, the line and the button created above.
    Clear();
}

void VerdictPanel::ShowVerdict(const VerdictResult& verdict, const QString& detail, QChar separator) {
    Band->SetRegions(verdict.Regions, verdict.LengthMs, separator);
    const bool copy = OffersMonoCopy(verdict.Verdict);
    // As many stretches as the line holds.
    const QFontMetrics metrics(VerdictLine->font());
    // Starts from all stretches and drops one per pass until the text fits. It stops at 1, so a
    // line may still be too wide; for several regions the tooltip then lists every stretch,
    // without the detail.
    size_t shown = std::max<size_t>(verdict.Regions.size(), 1);
    QString line = VerdictLineText(verdict, copy ? detail : QString(), separator, shown);
    while (shown > 1 && metrics.horizontalAdvance(line) > VerdictLine->width())
        line = VerdictLineText(verdict, copy ? detail : QString(), separator, --shown);
    VerdictLine->setText(line);
    // The whole line where it is cut short, and every stretch.
    VerdictLine->setToolTip(verdict.Regions.size() > 1
                                ? VerdictLineText(verdict, QString(), separator, verdict.Regions.size())
                                : line);
    ButtonSaveMonoCopy->setEnabled(copy);
}

void VerdictPanel::ShowNoVerdict(const QString& why) {
    Band->Clear();
    VerdictLine->setText(why);
    // The tooltip is replaced too, or hovering would still show the previous verdict.
    VerdictLine->setToolTip(why);
    ButtonSaveMonoCopy->setEnabled(false);
}

void VerdictPanel::Clear() {
    ShowNoVerdict(QString());
}

}  // namespace monodar
