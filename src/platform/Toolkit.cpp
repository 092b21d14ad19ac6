#include "platform/Toolkit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QThread>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace monodar {

namespace {

// The title given by the program; until then the program file's name stands in.
std::optional<QString>& Title() {
    static std::optional<QString> title;
    return title;
}

std::function<void(const QString&, const QString&)>& Presenter() {
    static std::function<void(const QString&, const QString&)> presenter;
    return presenter;
}

// Which guard level the window thread is in. Depth counts the guarded handlers running inside
// one another within one event dispatch; LoopLevel is the event loop nesting they run in, so a
// modal loop opened inside a handler starts afresh even without Application.
struct GuardLevel {
    int Depth = 0;
    int LoopLevel = -1;
};
GuardLevel guardLevel;  // window thread only

int CurrentLoopLevel() {
    return QThread::currentThread()->loopLevel();
}

// Puts the guard level back however the scope is left.
class RestoreGuardLevel {
public:
    explicit RestoreGuardLevel(GuardLevel saved) : saved_(saved) {}
    ~RestoreGuardLevel() { guardLevel = saved_; }
    RestoreGuardLevel(const RestoreGuardLevel&) = delete;
    RestoreGuardLevel& operator=(const RestoreGuardLevel&) = delete;

private:
    GuardLevel saved_;
};

// What the error box says for an exception that is not a std::exception.
const char* const UnknownExceptionText = "Unbekannte Ausnahme";

}  // namespace

void SetApplicationTitle(const QString& title) {
    Title() = title;
}

QString ApplicationTitle() {
    return Title() ? *Title() : QCoreApplication::applicationName();
}

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

void ShowErrorBox(const QString& message) {
    const QString text = ErrorBoxText(message);
    if (Presenter()) {
        Presenter()(ApplicationTitle(), text);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), ApplicationTitle(), text, QMessageBox::Ok);
}

void SetErrorBoxPresenter(std::function<void(const QString& caption, const QString& text)> presenter) {
    Presenter() = std::move(presenter);
}

bool Guarded(const std::function<void()>& handler) {
    if (!handler) return true;
    const int loopLevel = CurrentLoopLevel();
    const GuardLevel saved = guardLevel;
    if (saved.Depth > 0 && saved.LoopLevel == loopLevel) {
        // Inside a running handler: its guard catches whatever leaves this one.
        RestoreGuardLevel restore(saved);
        ++guardLevel.Depth;
        handler();
        return true;
    }
    QString message;
    bool failed = false;
    {
        RestoreGuardLevel restore(saved);
        guardLevel = {1, loopLevel};
        try {
            handler();
        } catch (const std::exception& e) {
            failed = true;
            message = QString::fromUtf8(e.what());
        } catch (...) {
            failed = true;
            message = QString::fromUtf8(UnknownExceptionText);
        }
    }
    // Shown after the guard is left: the box's own event loop dispatches further events (timers,
    // paints) whose handlers must catch for themselves.
    if (failed) ShowErrorBox(message);
    return !failed;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    RestoreGuardLevel restore(std::exchange(guardLevel, GuardLevel{}));
    return QApplication::notify(receiver, event);
}

// ---- TrackBar

TrackBar::TrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setRange(0, 600);
    setSingleStep(1);
    setPageStep(2);
    setTickPosition(QSlider::NoTicks);
    setTracking(true);
    // QAbstractSlider raises actionTriggered for every key step, page step (the click and each
    // auto-repeat), wheel step and drag step, and sliderReleased when the thumb is let go; both
    // come before the new position is final, so they only mark the event for a report.
    // valueChanged is deliberately not used: it would report program assignments twice and
    // miss the steps that do not move.
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) { userNotification_ = true; });
    connect(this, &QAbstractSlider::sliderReleased, this, [this] { userNotification_ = true; });
}

void TrackBar::SetPosition(int position) {
    position = std::clamp(position, minimum(), maximum());
    if (position == value()) return;
    setValue(position);
    Report();
}

bool TrackBar::event(QEvent* e) {
    if (reporting_ && e->type() == QEvent::Timer) {
        // The auto-repeat of a held page click, falling due inside the error box that the last
        // report opened. A modal box takes the mouse, so the repeat ends here, without a step,
        // instead of stacking one box on the other.
        setRepeatAction(SliderNoAction);
        return true;
    }
    userNotification_ = false;
    const bool handled = QSlider::event(e);
    if (std::exchange(userNotification_, false)) Report();
    return handled;
}

void TrackBar::Report() {
    if (!OnChange) return;
    const std::function<void()> handler = OnChange;  // the handler may replace OnChange
    const bool outer = !std::exchange(reporting_, true);
    Guarded(handler);
    if (outer) reporting_ = false;
}

// ---- ClickTracker

void ClickTracker::Press(QMouseEvent* e) {
    pressed_ = e->button() == Qt::LeftButton;
    e->accept();
}

void ClickTracker::DoubleClick(QMouseEvent* e) {
    // Stands for the second press: taken, like every press, but the release after it is no
    // click. QWidget's default would pass it to mousePressEvent and open a link a second time.
    pressed_ = false;
    e->accept();
}

void ClickTracker::Release(QMouseEvent* e, const QWidget& widget, const std::function<void()>& onClick) {
    const bool click =
        pressed_ && e->button() == Qt::LeftButton && widget.rect().contains(e->position().toPoint());
    pressed_ = false;
    e->accept();
    if (click && onClick) {
        const std::function<void()> handler = onClick;  // the handler may replace onClick
        Guarded(handler);
    }
}

// ---- Panel

Panel::Panel(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Raised);
}

void Panel::mousePressEvent(QMouseEvent* e) {
    click_.Press(e);
}

void Panel::mouseDoubleClickEvent(QMouseEvent* e) {
    click_.DoubleClick(e);
}

void Panel::mouseReleaseEvent(QMouseEvent* e) {
    click_.Release(e, *this, OnClick);
}

// ---- AutoLabel

AutoLabel::AutoLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);  // captions are text, never markup
    setText(text);
    resize(width(), sizeHint().height());
    FitWidth();
}

void AutoLabel::SetCaption(const QString& text) {
    setText(text);
    FitWidth();
}

void AutoLabel::Place(int left, int top, int height) {
    move(left, top);
    resize(width(), height);
    FitWidth();
}

void AutoLabel::FitWidth() {
    int w;
    if (wordWrap() || text().contains(QLatin1Char('\n'))) {
        w = sizeHint().width();
    } else {
        const QMargins m = contentsMargins();
        w = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin();
    }
    resize(w, height());
}

void AutoLabel::mousePressEvent(QMouseEvent* e) {
    click_.Press(e);
}

void AutoLabel::mouseDoubleClickEvent(QMouseEvent* e) {
    click_.DoubleClick(e);
}

void AutoLabel::mouseReleaseEvent(QMouseEvent* e) {
    click_.Release(e, *this, OnClick);
}

void AutoLabel::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) FitWidth();
}

// ---- Timer

Timer::Timer(int intervalMs, QObject* parent) : QObject(parent) {
    timer_.setTimerType(Qt::PreciseTimer);  // the hide timer's 2 s, not 2 s give or take 5 %
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!OnTimer) return;
        const std::function<void()> handler = OnTimer;
        Guarded(handler);
    });
    timer_.start();
}

void Timer::SetEnabled(bool enabled) {
    if (enabled == timer_.isActive()) return;
    if (enabled)
        timer_.start();  // a full interval from now
    else
        timer_.stop();
}

}  // namespace monodar
