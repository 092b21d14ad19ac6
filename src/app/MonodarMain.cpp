/*
 * Runs the one window of the desktop program: it takes a recording from the command line, a dialog
 * or a drop, analyses it, draws the result and plays it. All graph drawing goes to an off-screen
 * surface, and paintEvent copies that to the screen. Each way in ends in SetFileName and then
 * ButtonStartAnalyseClick, which resets the old results, runs the analysis with hooks that draw
 * its progress, makes the verdict and starts the player. The analysis runs inside the click
 * handler, so progress is pushed out by direct repaints. The flags inPaint_ and blitOnly_ keep
 * drawing and repainting from calling each other.
 */
#include "app/MonodarMain.h"

#include "analysis/AnalysisSteps.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/RecordingKind.h"
#include "analysis/Text.h"
#include "app/IconTable.h"
#include "cli/MonoWrite.h"
#include "decode/Decoder.h"
#include "decode/Recording.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#ifndef MONODAR_WEB_URL
#define MONODAR_WEB_URL "https://monodar.invalid/"
#endif

namespace monodar {
namespace fs = std::filesystem;

// The constructor sets this and the destructor clears it, so it is null while no window exists.
TForm1* Form1 = nullptr;

namespace {

constexpr int ClientWidth = 592;
// The surface: the graph area and every control above the verdict panel, which lies below it.
constexpr int SurfaceHeight = 306;
constexpr int ClientHeight = SurfaceHeight + VerdictPanel::PanelHeight;
// The frame's edges serve both the graph and the verdict band, which keeps regions and points of
// the same time in one column.
constexpr int GraphFrameLeft = 15;
constexpr int GraphFrameRight = 575;
constexpr int ActPosTop = 232;
constexpr int SliderMiddle = 300;
// TrackBarPosChange divides by a literal 600, and SliderMiddle is half of this value: change the
// three together.
constexpr int SliderMax = 600;
// The shortest time between two flushes in ProgressTick, about one screen frame.
constexpr int TickFlushMs = 16;
constexpr int MaxStartDeferrals = 200;  // of Timer1's 10 ms: 2 s  // about one screen frame

// Changes only the colours that are given; nullopt leaves that part of the palette as it was. A
// background also turns on the automatic fill, without which a child widget would let its parent's
// colour through.
void SetColors(QWidget* w, std::optional<Color> text, std::optional<Color> background) {
    QPalette pal = w->palette();
    if (text) {
        pal.setColor(QPalette::WindowText, QColor(text->ToRgb()));
        pal.setColor(QPalette::Text, QColor(text->ToRgb()));
    }
    if (background) {
        pal.setColor(QPalette::Window, QColor(background->ToRgb()));
        w->setAutoFillBackground(true);
    }
    w->setPalette(pal);
}

AutoLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top,
                     int height = 13) {
    auto* label = new AutoLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->Place(left, top, height);
    return label;
}

// A right-aligned label that fits its text keeps its right edge where it was placed.
void KeepRightEdge(AutoLabel* label, int right) {
    // The move comes after the label has its width: with the right edge meant to be at 517 and a
    // width of 200, the label goes to x = 317.
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->move(right - label->width(), label->y());
}

// Keeps `next` at its place unless `previous` now reaches into the `gap` pixels that were meant
// to lie between them.
void FollowOn(const AutoLabel* previous, AutoLabel* next, int gap) {
    // The larger of the two places wins, so a label moves right or not at all. With `previous` at
    // 24, 140 wide, and a gap of 6, `next` placed at 159 moves to 170; with a width of 129 it
    // stays at 159.
    next->move(std::max(next->x(), previous->x() + previous->width() + gap), next->y());
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect place) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(place);
    return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, QRect place) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(name));
    edit->setGeometry(place);
    // With the cursor at the front, a text longer than the field shows its beginning.
    edit->setCursorPosition(0);
    return edit;
}

// FileNameForAnalysis relies on the file field being read-only: nobody can type a name there that
// the player was not given.
void MakeReadOnlyInfo(QLineEdit* edit) {
    edit->setReadOnly(true);
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Base, QColor(Colors::InfoBackground.ToRgb()));
    edit->setPalette(pal);
}

void MakeLink(AutoLabel* label) {
    QFont font = label->font();
    font.setUnderline(true);
    label->setFont(font);
    SetColors(label, Colors::Blue, std::nullopt);
    label->setCursor(Qt::PointingHandCursor);
}

// Decodes for display only. Bytes that are not valid in the locale's encoding may not survive the
// way back, so the callers keep the original bytes beside the text.
QString ArgumentText(const std::string& bytes) {
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

}  // namespace

#ifndef MONODAR_DOC_INSTALLED_RELDIR
#define MONODAR_DOC_INSTALLED_RELDIR "../share/doc/monodar"
#endif

// `programDir` must end with "/", since the page name is simply appended; FormCreate sees to that.
// The page beside the program wins, otherwise the installed place is returned without checking
// that the page exists there.
QString DocumentationPagePath(const QString& programDir) {
    const QString page = QStringLiteral("Monodar.html");
    const QString beside = programDir + page;
    if (QFileInfo::exists(beside)) return beside;
    return QDir::cleanPath(programDir + QStringLiteral(MONODAR_DOC_INSTALLED_RELDIR "/") + page);
}

// Builds the dialog without running it. The caller may delete it before its parent goes, as the
// constructor's Execute does with a unique_ptr.
QFileDialog* MakeOpenFileDialog(QWidget* parent, const QString& filter) {
    auto* dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilter(filter);
    return dialog;
}

QString WindowTitle() {
    return QStringLiteral("Monodar V1.2 - is it really stereo?");
}

QString WebUrl() {
    return QStringLiteral(MONODAR_WEB_URL);
}

QString WebAddressText() {
    // Shown without the scheme, and without a lone trailing "/".
    const QUrl url(WebUrl());
    // Without its scheme the address still starts with "//", which the loop takes off.
    QString text = url.toString(QUrl::RemoveScheme | QUrl::RemoveUserInfo);
    while (text.startsWith(QLatin1Char('/'))) text.remove(0, 1);
    // The "/" goes only when it is the whole path: "host/" becomes "host", while "host/docs/"
    // keeps its last slash.
    if (url.path() == QLatin1String("/") && text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

TForm1::TForm1(const std::string& firstArgument, QWidget* parent)
    : QWidget(parent),
      surface_(ClientWidth, SurfaceHeight, QImage::Format_RGB32),
      canvas_(surface_),
      painter_(canvas_, *this,
               GraphPainter::Hooks{[this] {
                                       // The format is set before the length is read, so that the
                                       // length comes in milliseconds; TrackBarPosChange keeps the
                                       // same order.
                                       MediaPlayer1.SetTimeFormatMs();
                                       return MediaPlayer1.Length();
                                   },
                                   [this] {
                                       // During a paint the toolkit draws the label on top anyway.
                                       if (!inPaint_) LabelMonoWarnung->repaint();
                                   }},
               LocaleTimeSeparator()) {
    Form1 = this;
    // The dialogs, the opening of links and the exit are held as replaceable functions, and the
    // handlers call these instead of the toolkit. An empty string from a dialog means that nothing
    // was chosen.
    OpenDialog1.Execute = [](QWidget* owner, const QString& filter) {
        std::unique_ptr<QFileDialog> dialog(MakeOpenFileDialog(owner, filter));
        return dialog->exec() == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString();
    };
    OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    SaveDialog = [](QWidget* owner, const QString& suggested) {
        // Never over an existing file (the writer refuses one), so no question about replacing.
        return QFileDialog::getSaveFileName(owner, QStringLiteral("Save mono copy"), suggested, QString(),
                                            nullptr, QFileDialog::DontConfirmOverwrite);
    };
    RequestExit = [](int code) { QCoreApplication::exit(code); };

    // CustomizeWindowHint turns off the default title bar buttons, so each one wanted is named
    // here; the maximise button is left out because the size is fixed.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(WindowTitle());
    setFixedSize(ClientWidth, ClientHeight);
    setFont(WindowFont());
    SetColors(this, std::nullopt, Colors::ButtonFace);
    // Must follow SetColors, which has just switched the automatic fill on for the background
    // colour.
    setAutoFillBackground(false);
    setAttribute(Qt::WA_OpaquePaintEvent);  // the surface covers every pixel
    setAcceptDrops(true);
    surface_.fill(Colors::ButtonFace.ToRgb());
    canvas_.SetFont(font());

    // The controls come first: FormCreate writes to the labels, buttons and timers made here.
    CreateControls();
    FormCreate(firstArgument);

    // Centres on the part of the screen left free by panels and docks. It needs the fixed size set
    // above; with no screen known the window stays where the system puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry())
                 .topLeft());

    // Key preview: keys typed into any control of this window reach FormKeyPress first.
    qApp->installEventFilter(this);
}

// Form1 is cleared only while it still points here, so a window created later keeps its entry.
TForm1::~TForm1() {
    qApp->removeEventFilter(this);
    if (Form1 == this) Form1 = nullptr;
    // MediaPlayer1 closes its file when it goes.
}

// Each control gets a parent, which deletes it, so the plain pointers need no clean-up. Places are
// in pixels of the fixed-size window.
void TForm1::CreateControls() {
    ButtonDateiOeffnen =
        MakeButton(this, "ButtonDateiOeffnen", QStringLiteral("&Open File"), {16, 16, 65, 25});
    ButtonStartAnalyse =
        MakeButton(this, "ButtonStartAnalyse", QStringLiteral("&Start Analysis"), {88, 16, 81, 25});
    // Start stays disabled until there is a file to analyse. CheckAnalyze reads this state as "a
    // file was given", so enabling the button here would start an analysis without one.
    ButtonStartAnalyse->setEnabled(false);
    ButtonStopPlayback =
        MakeButton(this, "ButtonStopPlayback", QStringLiteral("Stop &Playback"), {176, 16, 81, 25});
    ButtonStopPlayback->setEnabled(false);
    ButtonHelp = MakeButton(this, "ButtonHelp", QStringLiteral("&About"), {264, 16, 41, 25});

    LabelBlock =
        MakeLabel(this, "LabelBlock", QStringLiteral("Samples per Point of Analysis (max. 1000)"), 321, 20);
    KeepRightEdge(LabelBlock, 321 + 196);
    EditSamples = MakeEdit(this, "EditSamples", QStringLiteral("50"), {528, 16, 49, 21});

    LabelDatei = MakeLabel(this, "LabelDatei", QStringLiteral("File"), 16, 60);
    EditDatei =
        MakeEdit(this, "EditDatei",
                 QStringLiteral("select file or start this prog with file as parameter on command line"),
                 {40, 56, 361, 21});
    MakeReadOnlyInfo(EditDatei);
    Label3 = MakeLabel(this, "Label3", QStringLiteral("Normalisation Factor"), 421, 60);
    KeepRightEdge(Label3, 421 + 96);
    EditNormalizeFactor = MakeEdit(this, "EditNormalizeFactor", QStringLiteral("0"), {528, 56, 49, 21});
    MakeReadOnlyInfo(EditNormalizeFactor);

    Label1 = MakeLabel(this, "Label1", QStringLiteral("probably stereo"), 24, 88);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    SetColors(Label1, StateColor(StripState::Stereo), std::nullopt);
    Label2 = MakeLabel(this, "Label2", QStringLiteral("probably mono"), 168, 88);
    Label2->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    SetColors(Label2, StateColor(StripState::Mono), std::nullopt);
    LabelBeschreibung =
        MakeLabel(this, "LabelBeschreibung",
                  QStringLiteral("probably description for blind people on right channel"), 312, 88);
    SetColors(LabelBeschreibung, StateColor(StripState::Description), std::nullopt);

    LabelMonoWarnung =
        MakeLabel(this, "LabelMonoWarnung",
                  QStringLiteral("File is too big or is mono and cannot be analyzed"), 128, 136, 16);
    LabelMonoWarnung->setFont(BoldLabelFont());  // refits the width
    SetColors(LabelMonoWarnung, Colors::Red, Colors::Silver);
    LabelMonoWarnung->hide();

    // The caption is a placeholder: TrackBarPosChange sets the time before it shows the label.
    LabelActPos = MakeLabel(this, "LabelActPos", QStringLiteral("LabelActPos"), 256, ActPosTop, 16);
    LabelActPos->setFont(BoldLabelFont());
    SetColors(LabelActPos, Colors::Black, Colors::Lime);
    LabelActPos->hide();

    TrackBarPos = new TrackBar(this);
    TrackBarPos->setObjectName(QStringLiteral("TrackBarPos"));
    TrackBarPos->setGeometry(3, 280, 582, 21);
    TrackBarPos->setOrientation(Qt::Horizontal);
    TrackBarPos->setTickPosition(QSlider::NoTicks);
    TrackBarPos->setRange(0, SliderMax);
    TrackBarPos->setEnabled(false);
    // Each change of position arrives here, whether it comes from the user, from a clicked region
    // or from the end of an analysis, and it starts playback.
    TrackBarPos->OnChange = [this] { TrackBarPosChange(); };

    PanelHelp = new Panel(this);
    PanelHelp->setObjectName(QStringLiteral("PanelHelp"));
    PanelHelp->setGeometry(64, 120, 465, 129);
    PanelHelp->setLineWidth(1);
    SetColors(PanelHelp, std::nullopt, Colors::ButtonFace);
    PanelHelp->OnClick = [this] { PanelHelpClick(); };
    PanelHelp->hide();

    // Given to the panel's text labels as well, so that a click on the text closes the panel just
    // like one on the bare area.
    const auto hideHelp = [this] { PanelHelpClick(); };
    Label4 = MakeLabel(PanelHelp, "Label4",
                       QStringLiteral("This prog analyzes a stereo WAV file to discover if it is effectively "
                                      "stereo or only mono."),
                       24, 24);
    Label4->OnClick = hideHelp;
    // Wrapped text needs a fixed rectangle: 26 pixels hold two lines of the 13 that MakeLabel
    // gives one.
    Label5 = new AutoLabel(QString(), PanelHelp);
    Label5->setObjectName(QStringLiteral("Label5"));
    Label5->setWordWrap(true);
    Label5->setText(
        QStringLiteral("It is used for analyzing audio streams broadcasted over DVB where TV "
                       "stations usually broadcast mono signals as stereo streams."));
    Label5->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label5->setGeometry(24, 48, 409, 26);
    Label5->OnClick = hideHelp;
    Label6 = MakeLabel(PanelHelp, "Label6", QStringLiteral("To learn more, look into the"), 24, 88);
    Label6->OnClick = hideHelp;
    LabelHtmlDoc = MakeLabel(PanelHelp, "LabelHtmlDoc", QStringLiteral("html documentation"), 159, 88);
    MakeLink(LabelHtmlDoc);
    LabelHtmlDoc->OnClick = [this] { LabelHtmlDocClick(); };
    Label9 =
        MakeLabel(PanelHelp, "Label9", QStringLiteral("or visit"), 256, 88);  // takes clicks, does nothing
    LabelWwwLink = MakeLabel(PanelHelp, "LabelWwwLink", WebAddressText(), 292, 88);
    MakeLink(LabelWwwLink);
    // The tooltip is also the click's target: LabelWwwLinkClick opens this text, since the caption
    // lacks the scheme.
    LabelWwwLink->setToolTip(WebUrl());
    LabelWwwLink->OnClick = [this] { LabelWwwLinkClick(); };
    // The link line reads as one sentence. Our font is a little wider than the one these places
    // were made for, so a label moves right when the one before it has grown into its gap.
    FollowOn(Label6, LabelHtmlDoc, 159 - (24 + 129));
    // The calls run from left to right because each reads the place that the one before may have
    // changed. The gaps come out as 6, 5 and 6 pixels.
    FollowOn(LabelHtmlDoc, Label9, 256 - (159 + 92));
    FollowOn(Label9, LabelWwwLink, 292 - (256 + 30));

    // The verdict under the slider, its band as wide as the graph frame: a region lies under the
    // points of its time.
    PanelVerdict = new VerdictPanel(ClientWidth, GraphFrameLeft, GraphFrameRight - 1, this);
    PanelVerdict->move(0, SurfaceHeight);
    PanelVerdict->Band->OnRegionClicked = [this](int64_t startMs) {
        Guarded([this, startMs] { RegionClick(startMs); });
    };

    // Starts the analysis of a file named on the command line. Both timers are switched on in
    // FormCreate, and their handlers switch them off again.
    Timer1 = new Timer(10, this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->OnTimer = [this] { CheckAnalyze(); };
    TimerActPosHideLabel = new Timer(2000, this);
    TimerActPosHideLabel->setObjectName(QStringLiteral("TimerActPosHideLabel"));
    TimerActPosHideLabel->OnTimer = [this] { TimerActPosHideLabelTimer(); };

    // The handlers report failures by throwing, and Qt does not carry exceptions through its
    // signal delivery, so each click runs inside Guarded.
    const auto guardedClick = [this](QPushButton* button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    };
    guardedClick(ButtonDateiOeffnen, &TForm1::ButtonDateiOeffnenClick);
    guardedClick(ButtonStartAnalyse, &TForm1::ButtonStartAnalyseClick);
    guardedClick(ButtonStopPlayback, &TForm1::ButtonStopPlaybackClick);
    guardedClick(ButtonHelp, &TForm1::ButtonHelpClick);
    guardedClick(PanelVerdict->ButtonSaveMonoCopy, &TForm1::ButtonSaveMonoCopyClick);

    // Tab order 0, 1, 2, 3, 4, 6, 7, 9. The panel (8) takes no focus of its own.
    PanelHelp->setFocusPolicy(Qt::NoFocus);
    QWidget* order[] = {ButtonStartAnalyse, ButtonDateiOeffnen, EditDatei,           EditSamples,
                        TrackBarPos,        ButtonStopPlayback, EditNormalizeFactor, ButtonHelp};
    // setTabOrder links one pair at a time, so the eight controls need seven calls, each starting
    // where the last one ended.
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
    ButtonDateiOeffnen->setFocus();
}

// Sets the state that needs the finished controls. With a file argument it enables the start
// button, and that alone makes Timer1's first effective tick run the analysis; without one the
// tick only stops the timer.
void TForm1::FormCreate(const std::string& firstArgument) {
    ProgramDir = QCoreApplication::applicationDirPath();
    if (!ProgramDir.endsWith(QLatin1Char('/'))) ProgramDir += QLatin1Char('/');
    LabelHtmlDoc->setToolTip(DocumentationPagePath(ProgramDir));

    SetApplicationTitle(QStringLiteral("Monodar"));
    const QIcon icon(QPixmap::fromImage(IconImage()));
    QApplication::setWindowIcon(icon);
    setWindowIcon(icon);

    // The frame's corners on the surface. StripArea, ClearForm and the position label compute from
    // them, so they must be set before the first paint.
    GraphLeft = GraphFrameLeft;
    GraphRight = GraphFrameRight;
    GraphTop = 102;
    GraphBottom = 255;
    StereoLevelY = 220;
    AnalysisDone = false;

    if (!firstArgument.empty()) {
        SetFileName(ArgumentText(firstArgument), firstArgument);
        ButtonStartAnalyse->setEnabled(true);
        TrackBarPos->setEnabled(true);
        ButtonStopPlayback->setEnabled(true);
    }
    Timer1->SetEnabled(true);
    TimerActPosHideLabel->SetEnabled(true);
}

// The one place that changes the file: the shown text, the exact bytes and the player's name must
// stay in step. The player does not open the file here; that waits until the analysis has
// succeeded.
void TForm1::SetFileName(const QString& shown, const std::string& bytes) {
    EditDatei->setText(shown);
    EditDatei->setCursorPosition(0);
    fileNameBytes_ = bytes;
    MediaPlayer1.SetFileName(bytes);
}

std::string TForm1::FileNameForAnalysis() const {
    // The field is read-only, so its text is what SetFileName put there; the kept bytes also
    // carry names that are not valid in the locale's encoding.
    if (ArgumentText(fileNameBytes_) == EditDatei->text()) return fileNameBytes_;
    // Reached when the field shows something other than the kept bytes; then the text is what
    // counts.
    return QFile::encodeName(EditDatei->text()).toStdString();
}

// ---- drawing -------------------------------------------------------------------------------

void TForm1::FormPaint() {
    ClearForm();
}

// Has two modes. Normally it redraws the graph on the surface and then copies it; with blitOnly_
// set it copies what is already there, which keeps the progress ticks that a redraw would wipe.
void TForm1::paintEvent(QPaintEvent* e) {
    if (!blitOnly_) {
        // CheckAnalyze waits for this flag before it lets the first analysis draw.
        painted_ = true;
        // While this is set, ClearForm and FlushToScreen start no repaint, which Qt does not allow
        // from inside a paint event.
        inPaint_ = true;
        try {
            FormPaint();
        } catch (const std::exception& error) {
            // A paint cannot carry an error; show it once the paint is over.
            const QString message = QString::fromUtf8(error.what());
            // The text is copied because the exception is gone when the queued call runs. With the
            // window as context, the call is dropped if the window is destroyed first.
            QMetaObject::invokeMethod(
                this, [message] { ShowErrorBox(message); }, Qt::QueuedConnection);
        }
        inPaint_ = false;
    }
    // The verdict panel below the surface paints itself.
    const QRect area = e->rect() & surface_.rect();
    QPainter p(this);
    p.drawImage(area, surface_, area);
}

// Uses repaint, not update: the analysis holds the event loop, so a merely scheduled paint would
// not appear until it ended. The old value of blitOnly_ is put back, so a caller that had already
// set it keeps it.
void TForm1::FlushToScreen(const QRect& area) {
    if (inPaint_ || !isVisible()) return;
    const bool was = blitOnly_;
    blitOnly_ = true;
    repaint(area);
    blitOnly_ = was;
}

// Inside a paint, drawing is enough, as paintEvent copies the surface right after. Anywhere else
// the graph is drawn and then flushed, down to 19 pixels below the frame so that the strip is
// included.
void TForm1::ClearForm() {
    if (inPaint_) {
        painter_.DrawGraph();
        return;
    }
    const bool was = blitOnly_;
    blitOnly_ = true;  // the warning label's repaint must not start another ClearForm
    painter_.DrawGraph();
    blitOnly_ = was;
    FlushToScreen(QRect(QPoint(GraphLeft, GraphTop), QPoint(GraphRight, GraphBottom + 19)));
}

// Both corners belong to the rectangle. With the frame at 15 to 575 and its bottom at 255, this is
// x 18 to 572 and y 260 to 273, so 555 by 14 pixels.
QRect TForm1::StripArea() const {
    return QRect(QPoint(GraphLeft + 3, GraphBottom + 5), QPoint(GraphRight - 3, GraphBottom + 18));
}

void TForm1::writeMonoData() {
    painter_.DrawStrip();
    FlushToScreen(StripArea());
}

// Each tick is drawn on the surface at once, but the screen gets at most one flush per
// TickFlushMs. Ticks still waiting at the end are shown by the PeakScanEnded hook.
void TForm1::ProgressTick(int point) {
    painter_.ProgressTick(point);
    // A slow scan shows its ticks; a fast one is not held up by a flush per point.
    if (!tickFlush_.isValid() || tickFlush_.elapsed() >= TickFlushMs) {
        FlushToScreen(
            QRect(QPoint(GraphLeft + 3, GraphBottom + 5), QPoint(GraphRight - 3, GraphBottom + 18)));
        tickFlush_.start();
    }
}

// ---- the analysis command ------------------------------------------------------------------

void TForm1::ButtonStartAnalyseClick() {
    // The old results go before anything can throw. A failed run then leaves no verdict to save
    // and AnalysisDone false, so RegionClick does nothing.
    verdict_.reset();
    PanelVerdict->Clear();
    AnalysisDone = false;
    // Marks the next slider change as the first after an analysis, which plays without showing the
    // position label.
    TrackBarPos->Tag = 0;
    ClearForm();
    MediaPlayer1.Close();
    const uint32_t samplesPerPoint = ReadCount(EditSamples->text().toStdString());
    // The read buffer holds 2000 pairs; a larger count (or a negative one, wrapped) is refused
    // before the file is touched.
    CheckSamplesPerPoint(samplesPerPoint);

    // Opened once; its first bytes decide between the raw words (16-bit PCM WAV, and files with
    // no header this program knows) and the decoder (every other recording).
    const InputFile file = InputFile::Open(FileNameForAnalysis());
    // Empty at first so that only the opening stands in the try block while the recording lives on
    // after it. A DecodeError gets the window's own wording; other exceptions pass unchanged.
    std::optional<Recording> recording;
    try {
        recording.emplace(OpenRecording(file));
    } catch (const decode::DecodeError&) {
        throw std::runtime_error(ErrorWindowText(ErrorKind::Undecodable));
    }
    // Declared after the recording, so that an exception too destroys the source first.
    std::unique_ptr<BlockSource> source = recording->OpenBlockSource(recording->DefaultStream());
    AnalysisHooks hooks;
    hooks.Checked = [this](CheckResult result) {
        if (result == CheckResult::TooBig) {
            LabelMonoWarnung->setVisible(true);
        } else {
            LabelMonoWarnung->setVisible(FileIsMono);
        }
        // A file that cannot be analysed blocks both buttons. Choosing another file through
        // TakeChosenFile enables the start button again.
        if (result != CheckResult::Ready) {
            ButtonStopPlayback->setEnabled(false);
            ButtonStartAnalyse->setEnabled(false);
            return;
        }
        canvas_.SetPenColor(Colors::Lime);
        // An invalid timer makes the first tick flush at once, without waiting for TickFlushMs.
        tickFlush_.invalidate();
    };
    hooks.Progress = [this](int point) { ProgressTick(point); };
    // The scan's last ticks reach the screen whether it ended normally or through an error.
    hooks.PeakScanEnded = [this] { FlushToScreen(StripArea()); };
    hooks.FactorKnown = [this](double factor) {
        EditNormalizeFactor->setText(QString::fromStdString(FactorText(factor)));
    };
    hooks.PointsDone = [this] { writeMonoData(); };
    AnalysisOutcome outcome;
    try {
        RunAnalysis(*source, samplesPerPoint, *this, outcome, hooks);
    } catch (const decode::DecodeError&) {
        throw std::runtime_error(ErrorWindowText(ErrorKind::Undecodable));
    }
    source.reset();  // before the recording whose decoder it reads from
    // The Checked hook has already set the warning and the buttons; the player stays closed and
    // there is no verdict.
    if (outcome.Result != CheckResult::Ready) return;
    MakeVerdict(*recording, recording->DefaultStream());

    // Must come before the slider is moved, since that change seeks and plays.
    MediaPlayer1.Open();
    TrackBarPos->SetPosition(SliderMiddle);  // plays from the middle through TrackBarPosChange
    ButtonStopPlayback->setEnabled(true);
    // Set last, once nothing before it has thrown: RegionClick takes it to mean that the player is
    // open.
    AnalysisDone = true;
    ClearForm();
}

// Fills verdict_ together with what ButtonSaveMonoCopyClick needs later: the file, its size, the
// stream and the channels. On failure the panel says why and verdict_ stays empty, as the start of
// the analysis left it. Running out of memory is passed on to the caller instead.
void TForm1::MakeVerdict(Recording& recording, size_t stream) {
    try {
        const std::unique_ptr<FrameReader> reader = recording.OpenFrameReader(stream);
        if (!reader) {
            PanelVerdict->ShowNoVerdict(QStringLiteral("no verdict: the file has no audio header"));
            return;
        }
        verdict_ = AnalyseVerdict(*reader);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The verdict is the window's addition: its failure leaves the analysis standing.
        PanelVerdict->ShowNoVerdict(QStringLiteral("no verdict: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    verdictFile_ = FileNameForAnalysis();
    verdictFileSize_ = recording.File().Size();
    const decode::StreamInfo* info = recording.StreamInfoOf(stream);
    // Without stream information the number is -1 and the channel count is taken as 2. The save
    // handler then reports a stream count of 0.
    verdictStream_ = info ? int(stream) : -1;
    verdictStreamCount_ = int(recording.StreamCount());
    verdictChannels_ = info ? info->Channels : 2;
    QString detail;
    if (const std::optional<cli::ChannelChoice> choice = cli::ChooseChannel(*verdict_)) {
        detail = QString::fromStdString(choice->Reason);
        // A reason that ends in "louder" does not name its channel, so it is made into a sentence:
        // "X louder" with Side 1 becomes "the right channel is X louder".
        if (detail.endsWith(QStringLiteral("louder")))
            detail = QStringLiteral("the %1 channel is %2")
                         .arg(choice->Side == 1 ? QStringLiteral("right") : QStringLiteral("left"), detail);
    }
    PanelVerdict->ShowVerdict(*verdict_, detail, LocaleTimeSeparator());
}

void TForm1::ButtonSaveMonoCopyClick() {
    // A click without a verdict, or with one that offers no copy, does nothing.
    if (!verdict_ || !OffersMonoCopy(verdict_->Verdict)) return;
    // The file as it was judged: a file changed since is analysed again first.
    const InputFile file = InputFile::Open(verdictFile_);
    if (file.Size() != verdictFileSize_)
        throw std::runtime_error("The file has changed since it was analysed: analyse it again");
    const fs::path judged(verdictFile_);
    // Suggests a name in the recording's own folder. The stream number goes into the call only
    // when the file has several streams; -1 stands for none.
    const fs::path suggested =
        judged.parent_path() / cli::MonoFileName(judged.filename().string(), cli::MonoCopyIsWav(file),
                                                 verdictStreamCount_ > 1 ? verdictStream_ : -1);
    const QString chosen = SaveDialog(this, QFile::decodeName(suggested.string().c_str()));
    if (chosen.isEmpty()) return;

    // The same writer, channel and refusals as monodar-cli --write-mono, for the stream judged.
    cli::FileReport report;
    // Rebuilds the report for the one stream judged, because the writer takes reports and not a
    // bare verdict.
    report.File = verdictFile_;
    report.Result = cli::ReportResult::Analysed;
    report.Verdict = verdict_;
    report.Stream = verdictStream_;
    report.StreamCount = verdictStream_ >= 0 ? verdictStreamCount_ : 0;
    report.Channels = verdictChannels_;
    // The report is moved into the list, so from here on it is read through `reports`, where the
    // writer also leaves its outcome.
    std::vector<cli::FileReport> reports{std::move(report)};
    cli::MonoWriteSettings settings;
    settings.Path = QFile::encodeName(chosen).toStdString();
    cli::Input input;
    input.Path = verdictFile_;
    cli::WriteMonoCopies(file, input, 0, reports, settings);  // one input: no CopyNameOrder
    const cli::MonoFileOutcome& out = *reports.front().MonoFile;
    // An empty path counts as a failure too: no copy was made, and NotWritten holds the reason for
    // the user.
    if (out.Failed || out.Path.empty()) throw std::runtime_error(out.NotWritten);
    // Adds to the line's present text, so a second save appends its name after the first.
    PanelVerdict->VerdictLine->setText(
        QStringLiteral("%1; saved as %2")
            .arg(PanelVerdict->VerdictLine->text(), QFileInfo(chosen).fileName()));
}

void TForm1::RegionClick(int64_t startMs) {
    if (!AnalysisDone || !verdict_ || verdict_->LengthMs <= 0) return;
    // The slider's step nearest the region's start, never before it: its change plays from there.
    const int64_t length = verdict_->LengthMs;
    // Rounds up. In a recording of 60000 ms one step is 100 ms: a region at 10050 gives (6030000 +
    // 59999) / 60000 = 101, which plays from 10100, where rounding down would start at 10000,
    // before the region. A start at exactly 10000 gives 100. The result is capped at the slider's
    // end.
    const int position = int(std::min<int64_t>((startMs * SliderMax + length - 1) / length, SliderMax));
    TrackBarPos->SetPosition(position);
}

void TForm1::ButtonDateiOeffnenClick() {
    const QString path = OpenDialog1.Execute ? OpenDialog1.Execute(this, OpenDialog1.Filter) : QString();
    if (path.isEmpty()) return;
    TakeChosenFile(path);
}

// Qt delivers a drop only after the drag was accepted, so the choice is made here: exactly one
// URL, and a local file. dropEvent tests the same again before it uses the path.
void TForm1::dragEnterEvent(QDragEnterEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (urls.size() == 1 && urls.front().isLocalFile()) e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return;
    e->acceptProposedAction();
    const QString path = urls.front().toLocalFile();
    // A drop does not come through a guarded button, so it needs its own Guarded; the Open File
    // button already runs inside one.
    Guarded([this, path] { TakeChosenFile(path); });
}

// Shared by the dialog and the drop. The buttons are enabled before the analysis, which may
// disable them again for a file it cannot take.
void TForm1::TakeChosenFile(const QString& path) {
    SetFileName(path, QFile::encodeName(path).toStdString());
    ButtonStartAnalyse->setEnabled(true);
    TrackBarPos->setEnabled(true);
    ButtonStartAnalyseClick();
}

// The count is raised only while the window is visible but unpainted, so a hidden window does not
// wait. The 200th such tick goes ahead without a paint.
void TForm1::CheckAnalyze() {
    // The window's first paint (its empty frame) comes before the analysis draws on it: on a busy
    // X server the window can be mapped after the 10 ms have passed, and its first paint would
    // then wipe the progress ticks. Timer1 keeps running until then, for 2 s at the most.
    if (isVisible() && !painted_ && ++startDeferrals_ < MaxStartDeferrals) return;
    // Switched off before the analysis, so that the start-up run happens once even if it throws.
    Timer1->SetEnabled(false);
    if (ButtonStartAnalyse->isEnabled()) ButtonStartAnalyseClick();
}

// ---- seek and position label ---------------------------------------------------------------

void TForm1::TrackBarPosChange() {
    // A mono file was not opened for playing, so there is nothing to seek in.
    if (FileIsMono) return;
    MediaPlayer1.SetTimeFormatMs();
    long double length = static_cast<long double>(MediaPlayer1.Length());
    const int p = TrackBarPos->Position();
    // Turns steps into milliseconds: with a length of 90000 and the slider at 300, 90000 / 600 *
    // 300 = 45000.
    MediaPlayer1.Seek(static_cast<int64_t>(std::nearbyint(length / 600.0L * p)));
    MediaPlayer1.Play();
    // The first change after an analysis is the program's own move to the middle. It plays, but
    // the label is kept for later changes.
    if (TrackBarPos->Tag == 0) {
        TrackBarPos->Tag = 1;
        return;
    }

    length = static_cast<long double>(MediaPlayer1.Length());
    const long double fraction = static_cast<long double>(p) / 600.0L;
    LabelActPos->SetCaption(TimeText(length * fraction / 1000.0L, LocaleTimeSeparator()));
    LabelActPos->setVisible(true);
    // Read after the caption is set, because the label's width follows its text.
    const int w = LabelActPos->width();
    // Centres the label over the slider's share of the graph. With the frame at 15 to 575, a width
    // of 60 and the slider at 300, x = 15 + 280 - 30 = 265. The limits below keep it 5 pixels
    // inside the frame: step 0 would give -15 and becomes 20, step 600 would give 545 and becomes
    // 510.
    int x = static_cast<int>(std::nearbyint(static_cast<long double>(GraphLeft) +
                                            fraction * static_cast<long double>(GraphRight - GraphLeft) -
                                            static_cast<long double>(w) / 2.0L));
    if (x < GraphLeft + 5) x = GraphLeft + 5;
    if (x > GraphRight - 5 - w) x = GraphRight - 5 - w;
    LabelActPos->move(x, ActPosTop);
    // Off and on again restarts the two seconds, so the label stays while the slider keeps moving.
    TimerActPosHideLabel->SetEnabled(false);
    TimerActPosHideLabel->SetEnabled(true);
}

void TForm1::TimerActPosHideLabelTimer() {
    LabelActPos->setVisible(false);
    TimerActPosHideLabel->SetEnabled(false);
}

void TForm1::ButtonStopPlaybackClick() {
    MediaPlayer1.Stop();
}

// ---- About panel, links, keys --------------------------------------------------------------

void TForm1::ButtonHelpClick() {
    // isHidden tells the panel's own state; isVisible would also depend on whether the window is
    // showing.
    PanelHelp->setVisible(PanelHelp->isHidden());
}

void TForm1::PanelHelpClick() {
    PanelHelp->setVisible(false);
}

// The tooltip set in FormCreate holds the page's path, so the link opens exactly what it shows.
void TForm1::LabelHtmlDocClick() {
    (void)OpenUrl(QUrl::fromLocalFile(LabelHtmlDoc->toolTip()));
}

void TForm1::LabelWwwLinkClick() {
    (void)OpenUrl(QUrl(LabelWwwLink->toolTip()));
}

// Handles Esc (27) alone. True tells eventFilter to swallow the key, so the focused control does
// not see it.
bool TForm1::FormKeyPress(QChar key) {
    if (key.unicode() != 27) return false;
    RequestExit(1);
    return true;
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
    // The filter sits on the whole application, so it sees the events of other windows as well.
    // Comparing window() leaves their keys alone: Esc in an open dialog closes the dialog and not
    // the program.
    if (e->type() == QEvent::KeyPress && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        const auto* key = static_cast<QKeyEvent*>(e);
        // Esc is recognised by its key code, whatever text the event carries. A key without text,
        // such as Shift, gives a null character, because front() must not be called on an empty
        // string.
        const QChar c = key->key() == Qt::Key_Escape ? QChar(27)
                        : key->text().isEmpty()      ? QChar()
                                                     : key->text().front();
        if (FormKeyPress(c)) return true;
    }
    return QWidget::eventFilter(watched, e);
}

}  // namespace monodar
