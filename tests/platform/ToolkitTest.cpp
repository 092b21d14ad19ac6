// The toolkit glue, offscreen: the error box's text and caption, guarded handlers inside one
// another, the slider's change notifications under QTest key and mouse input, the timer's
// restart and the label that follows its caption.
#include "platform/Toolkit.h"

#include "platform/Canvas.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QEventLoop>
#include <QKeySequence>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>

#include <stdexcept>
#include <string>
#include <vector>

using namespace monodar;

namespace {

struct Shown {
    QString Caption, Text;
    friend bool operator==(const Shown&, const Shown&) = default;
};
void PrintTo(const Shown& s, std::ostream* os) {
    *os << "{" << s.Caption.toStdString() << ", " << s.Text.toStdString() << "}";
}

// Records every error box instead of showing it.
class ToolkitTest : public testing::Test {
protected:
    void SetUp() override {
        SetApplicationTitle("Monodar");
        SetErrorBoxPresenter([this](const QString& caption, const QString& text) {
            Boxes.push_back({caption, text});
        });
    }
    void TearDown() override { SetErrorBoxPresenter({}); }

    std::vector<Shown> Boxes;
};

TEST(ErrorBoxTextTest, AppendsAFullStopOnlyAfterCharactersSortingAfterIt) {
    const struct {
        const char* Message;
        const char* Expected;
    } cases[] = {
        {"abc", "abc."},
        {"abc.", "abc."},
        {"x!", "x!"},   // '!' sorts before '.'
        {"a-", "a-"},   // '-' is the character just before '.'
        {"a/", "a/."},  // '/' is the character just after '.'
        {"trailing blank ", "trailing blank "},
        {"E/A-Fehler 100", "E/A-Fehler 100."},
        {"Datei nicht gefunden", "Datei nicht gefunden."},
        {"Kein MCI-Gerät geöffnet", "Kein MCI-Gerät geöffnet."},
        {"Größe ä", "Größe ä."},  // any non-ASCII character sorts after '.'
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorBoxText(QString::fromUtf8(c.Message)).toStdString(), c.Expected)
            << '"' << c.Message << '"';
}

TEST_F(ToolkitTest, OutermostGuardShowsTheErrorWithTheTitleAsCaptionAndGoesOn) {
    EXPECT_TRUE(Guarded([] {}));
    EXPECT_TRUE(Boxes.empty());

    EXPECT_FALSE(Guarded([] { throw std::runtime_error("Kein MCI-Gerät geöffnet"); }));
    SetApplicationTitle("Other title");
    EXPECT_FALSE(Guarded([] { throw 42; }));  // not a std::exception
    EXPECT_FALSE(Guarded([] { throw std::runtime_error("Datei nicht gefunden"); }));

    const std::vector<Shown> expected{{"Monodar", QString::fromUtf8("Kein MCI-Gerät geöffnet.")},
                                      {"Other title", "Unbekannte Ausnahme."},
                                      {"Other title", "Datei nicht gefunden."}};
    EXPECT_EQ(Boxes, expected);
    EXPECT_EQ(ApplicationTitle(), "Other title");
}

// The analysis command assigns the slider, whose change handler fails: the error leaves the
// slider handler, skips the rest of the command, and is shown once by the command's guard.
TEST_F(ToolkitTest, InnerHandlerErrorTravelsToTheOuterGuardAndIsShownOnce) {
    TrackBar slider;
    std::vector<std::string> steps;
    slider.OnChange = [&] {
        steps.push_back("change at " + std::to_string(slider.Position()));
        throw std::runtime_error("Kein MCI-Gerät geöffnet");
    };
    const bool ok = Guarded([&] {
        steps.push_back("command");
        EXPECT_TRUE(Guarded([&] { steps.push_back("nested ok"); }));
        slider.SetPosition(300);
        steps.push_back("after the assignment");
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(steps, (std::vector<std::string>{"command", "nested ok", "change at 300"}));
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, QString::fromUtf8("Kein MCI-Gerät geöffnet."));

    // The program goes on: the guard level is back at the top, so the same failure outside any
    // handler is caught by the slider's own guard instead of leaving SetPosition.
    EXPECT_NO_THROW(slider.SetPosition(100));
    EXPECT_EQ(Boxes.size(), 2u);
    EXPECT_EQ(steps.back(), "change at 100");
    EXPECT_TRUE(Guarded([] {}));
}

// Events that Qt dispatches while a handler runs (a modal loop, a synchronous send) must catch
// their own errors: no exception may cross Qt's event delivery back into the outer handler.
TEST_F(ToolkitTest, EventsDispatchedInsideAHandlerCatchTheirOwnErrors) {
    class Receiver : public QObject {
    public:
        bool event(QEvent* e) override {
            if (e->type() != QEvent::User) return QObject::event(e);
            Guarded([] { throw std::runtime_error("sent"); });
            return true;
        }
    } receiver;

    std::vector<std::string> steps;
    const bool ok = Guarded([&] {
        QEventLoop loop;  // as a modal dialog runs one
        QTimer::singleShot(0, &loop, [&] {
            Guarded([] { throw std::runtime_error("in the nested loop"); });
            steps.push_back("timer went on");
        });
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
        steps.push_back("after the loop");
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&receiver, &event);
        steps.push_back("after the send");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(steps, (std::vector<std::string>{"timer went on", "after the loop", "after the send"}));
    EXPECT_EQ(Boxes, (std::vector<Shown>{{"Monodar", "in the nested loop."}, {"Monodar", "sent."}}));
}

// Without a presenter the real critical message box comes up, modal, with the caption, text,
// icon and OK button. The test reads it from inside its own event loop and closes it.
TEST(ErrorBoxTest, RealBoxIsACriticalMessageBoxWithOk) {
    SetErrorBoxPresenter({});
    SetApplicationTitle("Monodar");
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    int polls = 0;
    std::function<void()> poll = [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box->button(QMessageBox::Ok)->click();
        } else if (++polls < 500) {
            QTimer::singleShot(10, poll);
        }  // else: give up; the watchdog below closes the box and the checks fail
    };
    QTimer::singleShot(0, poll);
    QTimer::singleShot(30000, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    EXPECT_FALSE(Guarded([] { throw std::runtime_error("Datei nicht gefunden"); }));
    EXPECT_EQ(caption, "Monodar");
    EXPECT_EQ(text, "Datei nicht gefunden.");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// ---- the slider

class TrackBarTest : public ToolkitTest {
protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        Slider.setGeometry(3, 280, 582, 21);
        Slider.show();
        Slider.OnChange = [this] { Seen.push_back(Slider.Position()); };
    }

    // The centre of the thumb, in slider coordinates, from the style that draws it.
    QPoint HandleCentre() {
        QStyleOptionSlider option;
        option.initFrom(&Slider);
        option.orientation = Slider.orientation();
        option.minimum = Slider.minimum();
        option.maximum = Slider.maximum();
        option.sliderPosition = Slider.sliderPosition();
        option.sliderValue = Slider.value();
        option.singleStep = Slider.singleStep();
        option.pageStep = Slider.pageStep();
        option.tickPosition = Slider.tickPosition();
        option.subControls = QStyle::SC_All;
        return Slider.style()
            ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, &Slider)
            .center();
    }

    void Start(int position) {
        Slider.SetPosition(position);
        Seen.clear();
    }

    TrackBar Slider;
    std::vector<int> Seen;  // the position each reported change saw
};

TEST_F(TrackBarTest, IsAHorizontalSliderFrom0To600WithoutTicks) {
    EXPECT_EQ(Slider.orientation(), Qt::Horizontal);
    EXPECT_EQ(Slider.minimum(), 0);
    EXPECT_EQ(Slider.maximum(), 600);
    EXPECT_EQ(Slider.tickPosition(), QSlider::NoTicks);
    EXPECT_EQ(Slider.Position(), 0);
}

TEST_F(TrackBarTest, ProgramAssignmentReportsOnceOnlyWhenTheValueChanges) {
    const struct {
        int From, Assign;
        std::vector<int> Expected;
    } cases[] = {
        {0, 300, {300}},   {300, 300, {}},
        {300, 299, {299}}, {600, 700, {}},  // clamped to 600, the current value
        {0, 700, {600}},   {10, -5, {0}},
    };
    for (const auto& c : cases) {
        Start(c.From);
        Slider.SetPosition(c.Assign);
        EXPECT_EQ(Seen, c.Expected) << c.From << " := " << c.Assign;
    }
}

TEST_F(TrackBarTest, EachKeyStepReportsOnceEvenWithoutMoving) {
    const struct {
        int From;
        Qt::Key Key;
        int To;
        size_t Reports;
    } cases[] = {
        {10, Qt::Key_Right, 11, 1}, {10, Qt::Key_Left, 9, 1},    {10, Qt::Key_Up, 11, 1},
        {10, Qt::Key_Down, 9, 1},   {10, Qt::Key_PageUp, 12, 1}, {10, Qt::Key_PageDown, 8, 1},
        {10, Qt::Key_Home, 0, 1},   {10, Qt::Key_End, 600, 1},   {600, Qt::Key_Right, 600, 1},
        {600, Qt::Key_End, 600, 1}, {0, Qt::Key_Left, 0, 1},     {0, Qt::Key_Home, 0, 1},
        {10, Qt::Key_A, 10, 0},     {10, Qt::Key_Space, 10, 0},
    };
    for (const auto& c : cases) {
        Start(c.From);
        QTest::keyClick(&Slider, c.Key);  // press and release
        SCOPED_TRACE(QKeySequence(c.Key).toString().toStdString());
        EXPECT_EQ(Slider.Position(), c.To) << "from " << c.From;
        EXPECT_EQ(Seen, std::vector<int>(c.Reports, c.To)) << "from " << c.From;
    }
    Start(5);
    QTest::keyClick(&Slider, Qt::Key_Right);
    QTest::keyClick(&Slider, Qt::Key_Right);
    QTest::keyClick(&Slider, Qt::Key_Left);
    EXPECT_EQ(Seen, (std::vector<int>{6, 7, 6}));
}

TEST_F(TrackBarTest, DisabledSliderReportsNoUserInput) {
    Start(10);
    Slider.setEnabled(false);
    QTest::keyClick(&Slider, Qt::Key_Right);
    QTest::mouseClick(&Slider, Qt::LeftButton, {}, HandleCentre());
    EXPECT_TRUE(Seen.empty());
    Slider.SetPosition(20);  // the program still can
    EXPECT_EQ(Seen, std::vector<int>{20});
}

TEST_F(TrackBarTest, DragReportsEachStepAndTheRelease) {
    Start(300);
    const QPoint start = HandleCentre();
    QTest::mousePress(&Slider, Qt::LeftButton, {}, start);
    EXPECT_TRUE(Seen.empty()) << "grabbing the thumb is not a step";
    QTest::mouseMove(&Slider, start + QPoint(4, 0));
    QTest::mouseMove(&Slider, start + QPoint(4, 3));  // no horizontal change: no step
    QTest::mouseMove(&Slider, start + QPoint(9, 0));
    QTest::mouseMove(&Slider, start + QPoint(15, 0));
    const int dragged = Slider.Position();
    QTest::mouseRelease(&Slider, Qt::LeftButton, {}, start + QPoint(15, 0));

    ASSERT_EQ(Seen.size(), 4u) << "three drag steps and the release";
    EXPECT_GT(Seen[0], 300);
    EXPECT_GT(Seen[1], Seen[0]);
    EXPECT_GT(Seen[2], Seen[1]);
    EXPECT_EQ(Seen[2], dragged);
    EXPECT_EQ(Seen[3], dragged) << "the release reports where the thumb stays";
    EXPECT_EQ(Slider.Position(), dragged);

    // Grabbing and letting go without moving still reports the release, once.
    Seen.clear();
    const QPoint here = HandleCentre();
    QTest::mousePress(&Slider, Qt::LeftButton, {}, here);
    QTest::mouseRelease(&Slider, Qt::LeftButton, {}, here);
    EXPECT_EQ(Seen, std::vector<int>{dragged});
}

TEST_F(TrackBarTest, PageClickOnTheGrooveReportsOnce) {
    Start(300);
    const QPoint handle = HandleCentre();
    QTest::mousePress(&Slider, Qt::LeftButton, {}, handle + QPoint(150, 0));
    QTest::mouseRelease(&Slider, Qt::LeftButton, {}, handle + QPoint(150, 0));
    EXPECT_EQ(Seen, std::vector<int>{302});
    Seen.clear();
    QTest::mouseClick(&Slider, Qt::LeftButton, {}, handle - QPoint(150, 0));
    EXPECT_EQ(Seen, std::vector<int>{300});
}

TEST_F(TrackBarTest, EachWheelStepReportsOnceEvenAtTheEnd) {
    auto wheel = [this](int delta) {
        const QPointF pos = HandleCentre();
        QWheelEvent event(pos, Slider.mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&Slider, &event);
    };
    Start(300);
    wheel(120);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_NE(Seen[0], 300);
    EXPECT_EQ(Seen[0], Slider.Position());
    Start(600);
    wheel(Slider.invertedControls() ? -120 : 120);
    wheel(Slider.invertedControls() ? 120 : -120);
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0], 600) << "a step against the end still reports";
}

// A handler that fails during user input shows the box and leaves the slider usable.
TEST_F(TrackBarTest, UserStepWithAFailingHandlerShowsTheErrorOnce) {
    Start(10);
    Slider.OnChange = [] { throw std::runtime_error("Kein MCI-Gerät geöffnet"); };
    QTest::keyClick(&Slider, Qt::Key_Right);
    EXPECT_EQ(Boxes, (std::vector<Shown>{{"Monodar", QString::fromUtf8("Kein MCI-Gerät geöffnet.")}}));
    EXPECT_EQ(Slider.Position(), 11);
}

// Holding the mouse on the groove repeats the page step. When the first step's handler fails,
// its error box must not be followed by one more box for every repeat that falls due while the
// first box is open.
TEST_F(TrackBarTest, HeldGrooveClickWithAFailingHandlerShowsOneBox) {
    Start(300);
    int steps = 0;
    Slider.OnChange = [&] {
        ++steps;
        throw std::runtime_error("Kein MCI-Gerät geöffnet");
    };
    int boxes = 0;
    SetErrorBoxPresenter([&](const QString&, const QString&) {
        ++boxes;
        // Stands for the modal box: its own event loop runs for a while, long past the
        // repeat's first delay, as a user reading the message would take.
        QEventLoop loop;
        QTimer::singleShot(1500, &loop, &QEventLoop::quit);
        loop.exec();
    });
    const QPoint groove = HandleCentre() + QPoint(150, 0);
    QTest::mousePress(&Slider, Qt::LeftButton, {}, groove);
    QTest::mouseRelease(&Slider, Qt::LeftButton, {}, groove);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(Slider.Position(), 302);

    // Afterwards the slider reports again as usual.
    Slider.OnChange = [&] { Seen.push_back(Slider.Position()); };
    QTest::keyClick(&Slider, Qt::Key_Right);
    EXPECT_EQ(Seen, std::vector<int>{303});
}

// ---- the timer

// Whether the timer fires before a check made after its interval would have run out, when it
// is switched at 60 % of the interval. Qt runs expired timers in the order they are due, so the
// order of the two records does not depend on how fast the machine is.
TEST(TimerTest, DisablingAndReEnablingRestartsTheInterval) {
    const struct {
        const char* Name;
        bool Restart;
        std::vector<std::string> Expected;
    } cases[] = {
        {"off and on", true, {"switched", "check", "fired"}},
        {"on again only", false, {"switched", "fired", "check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Timer timer(200);
        EXPECT_TRUE(timer.Enabled()) << "timers start enabled";
        std::vector<std::string> order;
        timer.OnTimer = [&] {
            order.push_back("fired");
            timer.SetEnabled(false);
        };
        QTimer::singleShot(120, Qt::PreciseTimer, &timer, [&] {
            if (c.Restart) timer.SetEnabled(false);
            timer.SetEnabled(true);
            order.push_back("switched");
        });
        QTimer::singleShot(260, Qt::PreciseTimer, &timer, [&] { order.push_back("check"); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }, 30000));
        EXPECT_EQ(order, c.Expected);
        EXPECT_FALSE(timer.Enabled());
        EXPECT_EQ(timer.Interval(), 200);
    }
}

TEST_F(ToolkitTest, TimerKeepsFiringAfterAFailingHandler) {
    Timer timer(5);
    int runs = 0;
    timer.OnTimer = [&] {
        if (++runs == 3) timer.SetEnabled(false);
        throw std::runtime_error("Gleitkommadivision durch Null");
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 3; }, 30000));
    EXPECT_EQ(Boxes, std::vector<Shown>(3, {"Monodar", "Gleitkommadivision durch Null."}));
}

// ---- the label

TEST_F(ToolkitTest, AutoLabelWidthFollowsItsCaptionAtOnce) {
    QWidget window;
    window.resize(592, 306);
    window.setFont(WindowFont());
    AutoLabel label("LabelActPos", &window);
    label.setFont(BoldLabelFont());
    label.Place(256, 232, 16);
    window.show();
    const QFontMetrics metrics(BoldLabelFont());
    for (const char* caption : {"0:05:00", "0:00:00", "10:00:00", "", "x"}) {
        label.SetCaption(caption);
        EXPECT_EQ(label.width(), metrics.horizontalAdvance(caption)) << caption;
        EXPECT_EQ(label.geometry().topLeft(), QPoint(256, 232));
        EXPECT_EQ(label.height(), 16);
    }
    label.SetCaption("0:05:00");
    const int boldWidth = label.width();
    label.setFont(WindowFont());  // a new font refits
    EXPECT_EQ(label.width(), QFontMetrics(WindowFont()).horizontalAdvance("0:05:00"));
    EXPECT_LT(label.width(), boldWidth);
    label.SetCaption("<b>not markup</b>");
    EXPECT_EQ(label.width(), QFontMetrics(WindowFont()).horizontalAdvance("<b>not markup</b>"));
}

TEST_F(ToolkitTest, AutoLabelClickRunsGuardedAndNeverReachesTheParent) {
    class Panel : public QWidget {
    public:
        int Presses = 0;

    protected:
        void mousePressEvent(QMouseEvent*) override { ++Presses; }
    } panel;
    panel.resize(465, 129);
    AutoLabel link("html documentation", &panel);
    AutoLabel plain("or visit", &panel);  // no handler: the click does nothing at all
    link.Place(159, 88, 13);
    plain.Place(256, 88, 13);
    panel.show();

    int clicks = 0;
    link.OnClick = [&] {
        ++clicks;
        throw std::runtime_error("Zugriff verweigert");
    };
    QTest::mouseClick(&link, Qt::LeftButton);
    QTest::mouseClick(&link, Qt::RightButton);
    QTest::mousePress(&link, Qt::LeftButton);  // pressed on the label, released beside it
    QTest::mouseRelease(&link, Qt::LeftButton, {}, QPoint(link.width() + 5, 3));
    QTest::mouseClick(&plain, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(Boxes, (std::vector<Shown>{{"Monodar", "Zugriff verweigert."}}));
    EXPECT_EQ(panel.Presses, 0);
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(panel.Presses, 1) << "the panel itself still gets its clicks";
}

// A double-click is one click, as the classic toolkit counts it: the About panel's links once
// opened their target twice. Qt hands the widget press, release, double-click, release; the
// window system's form goes through Qt's own double-click detection. A click after it counts.
TEST_F(ToolkitTest, ADoubleClickRunsOnClickOnce) {
    QWidget window;
    window.resize(465, 129);
    Panel panel(&window);
    panel.setGeometry(0, 0, 465, 129);
    AutoLabel link("html documentation", &panel);
    link.Place(159, 88, 13);
    int panelClicks = 0, linkClicks = 0;
    panel.OnClick = [&] { ++panelClicks; };
    link.OnClick = [&] { ++linkClicks; };
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    using Input = std::function<void(QWidget&)>;
    const Input click = [](QWidget& w) { QTest::mouseClick(&w, Qt::LeftButton); };
    const Input doubleClick = [](QWidget& w) {
        QTest::mousePress(&w, Qt::LeftButton);
        QTest::mouseRelease(&w, Qt::LeftButton);
        QTest::mouseDClick(&w, Qt::LeftButton);
        QTest::mouseRelease(&w, Qt::LeftButton);
    };
    const auto inWindow = [&window](QWidget& w) { return w.mapTo(&window, w.rect().center()); };
    const Input systemDoubleClick = [&](QWidget& w) {
        QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(w));
    };
    const Input systemClick = [&](QWidget& w) {
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(w));
    };
    const struct {
        const char* Name;
        std::vector<Input> Steps;
        int Clicks;
    } cases[] = {
        {"a click", {click}, 1},
        {"two clicks apart", {click, click}, 2},
        {"a double-click", {doubleClick}, 1},
        {"a double-click, then a click", {doubleClick, click}, 2},
        {"a double-click from the window system", {systemDoubleClick}, 1},
        {"two clicks apart from the window system", {systemClick, systemClick}, 2},
        {"a double-click, then a click, from the window system", {systemDoubleClick, systemClick}, 2},
    };
    for (QWidget* target : {static_cast<QWidget*>(&link), static_cast<QWidget*>(&panel)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(target == &link ? "link: " : "panel: ") + c.Name);
            panelClicks = linkClicks = 0;
            for (const Input& step : c.Steps) step(*target);
            EXPECT_EQ(target == &link ? linkClicks : panelClicks, c.Clicks);
            EXPECT_EQ(target == &link ? panelClicks : linkClicks, 0);
        }
    }
    EXPECT_TRUE(Boxes.empty());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
