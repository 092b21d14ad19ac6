#pragma once
// Glue between the program's event handlers and Qt 6 Widgets. GUI thread only.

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
bool Guarded(const std::function<void()>& handler);

// A horizontal slider that reports Change (1) when the program assigns a different position,
// at once, and (2) on every user scroll notification: each drag step, the release, each key
// step, page click or wheel step, even when the position did not change. Assigning the current
// position reports nothing. Change handlers run through Guarded.
class TrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TrackBar(QWidget* parent = nullptr);
    void SetPosition(int position);
    int Position() const { return value(); }
    int Tag = 0;  // free for the owner's use
    std::function<void()> OnChange;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    void Report();
};

// A label whose width follows its caption, at once.
class AutoLabel : public QLabel {
    Q_OBJECT
public:
    explicit AutoLabel(const QString& text, QWidget* parent = nullptr);
    void SetCaption(const QString& text);
    std::function<void()> OnClick;

protected:
    void mousePressEvent(QMouseEvent* e) override;
};

// A timer with an Enabled switch; disabling and re-enabling restarts the interval. Its handler
// runs through Guarded.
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
