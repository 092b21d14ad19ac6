#pragma once
// Glue between the program's event handlers and Qt 6 Widgets. GUI thread only.

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QString>
#include <QTimer>
#include <functional>

namespace monodar {

// The application title, used as the caption of error boxes.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// The error box's text: the message, with "." appended when its last character sorts after ".".
QString ErrorBoxText(const QString& message);

// Shows the error box (critical icon, OK). Tests replace the presenter to read what is shown;
// pass an empty function to restore the real message box.
void ShowErrorBox(const QString& message);
void SetErrorBoxPresenter(std::function<void(const QString& caption, const QString& text)> presenter);

// Runs an event handler. The outermost guarded call catches any exception and shows it in the
// error box; a guarded call made inside another lets the exception travel to the outer one.
// Returns false when the handler failed (outermost only).
// "Inside" means called from the running handler's own code (the program assigning the slider
// position in the analysis command). An event that Qt dispatches while a handler runs (a nested
// event loop of a modal dialog, a synchronous repaint()) starts afresh: with Application as the
// QApplication, every dispatch is its own outermost level, because no exception may cross Qt's
// event delivery.
bool Guarded(const std::function<void()>& handler);

// The program's QApplication: each event dispatch starts a new outermost guard level (above).
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// A horizontal slider that reports Change (1) when the program assigns a different position,
// at once, and (2) on every user scroll notification: each drag step, the release, each key
// step, page click or wheel step, even when the position did not change. Assigning the current
// position reports nothing. Change handlers run through Guarded.
// Range 0..600, no tick marks; a key step moves 1, a page step 2.
class TrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TrackBar(QWidget* parent = nullptr);
    void SetPosition(int position);  // clamped to the range
    int Position() const { return value(); }
    int Tag = 0;  // free for the owner's use
    std::function<void()> OnChange;

protected:
    // Every user notification arrives through an event (key, mouse, wheel, the page repeat
    // timer); it is reported once the slider has taken its new position.
    bool event(QEvent* e) override;

private:
    void Report();
    bool userNotification_ = false;  // set while an event is being handled
    bool reporting_ = false;         // a change handler (and maybe its error box) is running
};

// A click as the classic toolkit counts it: the left button pressed over a widget and released
// over it again. Press, DoubleClick and Release are called from the widget's mouse event
// handlers; Release runs OnClick through Guarded when the pair makes a click. A double-click is
// one click: Qt delivers its second press as a double-click event, which starts none.
class ClickTracker {
public:
    void Press(QMouseEvent* e);
    void DoubleClick(QMouseEvent* e);
    void Release(QMouseEvent* e, const QWidget& widget, const std::function<void()>& onClick);

private:
    bool pressed_ = false;
};

// A label whose width follows its caption, at once: the caption's advance width in the label's
// font (plus contents margins); the height and the top-left corner stay. Place it with Place()
// or move(), not with a width of its own. Mouse presses never pass on to the parent; OnClick
// (through Guarded) runs when the left button is released over the label after pressing it.
class AutoLabel : public QLabel {
    Q_OBJECT
public:
    explicit AutoLabel(const QString& text, QWidget* parent = nullptr);
    void SetCaption(const QString& text);
    QString Caption() const { return text(); }
    void Place(int left, int top, int height);  // width follows the caption
    std::function<void()> OnClick;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void changeEvent(QEvent* e) override;  // a new font refits the width

private:
    void FitWidth();
    ClickTracker click_;
};

// A raised panel; a click on it (not on a child that takes clicks itself) runs OnClick.
class Panel : public QFrame {
    Q_OBJECT
public:
    explicit Panel(QWidget* parent = nullptr);
    std::function<void()> OnClick;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    ClickTracker click_;
};

// A timer with an Enabled switch; disabling and re-enabling restarts the interval. It starts
// enabled, as the classic toolkit's timers do; SetEnabled(true) on a running timer changes
// nothing. It expires every interval while enabled; its handler runs through Guarded.
class Timer : public QObject {
    Q_OBJECT
public:
    Timer(int intervalMs, QObject* parent = nullptr);
    void SetEnabled(bool enabled);
    bool Enabled() const { return timer_.isActive(); }
    int Interval() const { return timer_.interval(); }
    std::function<void()> OnTimer;

private:
    QTimer timer_;
};

}  // namespace monodar
