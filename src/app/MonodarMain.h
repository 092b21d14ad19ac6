#pragma once
// The main window: every control, the analysis record, the playback device and the handlers of
// the analysis command, the slider and the About panel. One instance (Form1) for the life of the
// program. GUI thread only; playback runs on the device's own threads.

#include "analysis/AnalysisRecord.h"
#include "analysis/RecordingKind.h"
#include "analysis/Verdict.h"
#include "app/VerdictPanel.h"
#include "decode/Recording.h"
#include "graph/GraphPainter.h"
#include "platform/Canvas.h"
#include "platform/PlaybackDevice.h"
#include "platform/Toolkit.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

namespace monodar {

// The open dialog: a filter and a way to ask the user. Execute returns the chosen path, or an
// empty string when the user cancels. Tests replace Execute.
struct OpenDialog {
    QString Filter = QString::fromStdString(OpenDialogFilter());
    std::function<QString(QWidget* parent, const QString& filter)> Execute;
};

// The open dialog as the program shows it: Qt's own file dialog for existing files, the filter's
// name shown without its pattern ("stereo WAV", not "stereo WAV (*.wav)"). The caller owns it.
QFileDialog* MakeOpenFileDialog(QWidget* parent, const QString& filter);

// The documentation page of a program in `programDir` (ending in "/"): beside the program, as in
// the build tree, else where the package and `cmake --install` put it, <datadir>/doc/monodar
// reached from the program's folder (so an unpacked or moved tree works too). When neither
// exists, the installed place, so the link still says where the page belongs.
QString DocumentationPagePath(const QString& programDir);

class TForm1 : public QWidget, public AnalysisRecord {
    Q_OBJECT
public:
    // `firstArgument`: the first command-line argument as the bytes the shell passed (a path in
    // the file system's encoding), or empty.
    explicit TForm1(const std::string& firstArgument = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // Controls, named as the program has always named them. Owned by the window (Qt parents).
    QPushButton* ButtonDateiOeffnen;
    QPushButton* ButtonStartAnalyse;
    QPushButton* ButtonStopPlayback;
    QPushButton* ButtonHelp;
    AutoLabel* LabelBlock;
    QLineEdit* EditSamples;
    AutoLabel* LabelDatei;
    QLineEdit* EditDatei;
    AutoLabel* Label3;  // caption of the normalisation factor field
    QLineEdit* EditNormalizeFactor;
    AutoLabel* Label1;  // legend: "probably stereo" (stereo colour)
    AutoLabel* Label2;  // legend: "probably mono" (mono colour)
    AutoLabel* LabelBeschreibung;
    AutoLabel* LabelMonoWarnung;
    AutoLabel* LabelActPos;
    TrackBar* TrackBarPos;
    Panel* PanelHelp;
    AutoLabel* Label4;  // help panel: what the program does, in one line
    AutoLabel* Label5;  // help panel: what it is for (DVB broadcasts)
    AutoLabel* Label6;  // help panel: "To learn more, look into the", before the page link
    AutoLabel* LabelHtmlDoc;
    AutoLabel* Label9;  // help panel: "or visit", between the two links
    AutoLabel* LabelWwwLink;
    // Below the slider: the file's verdict (regions band, legend, verdict line, save button).
    VerdictPanel* PanelVerdict;
    Timer* Timer1;
    Timer* TimerActPosHideLabel;
    OpenDialog OpenDialog1;
    PlaybackDevice MediaPlayer1;

    QString ProgramDir;  // the program's own folder, ending in "/"

    // What the links hand to the desktop; tests replace it. The result is ignored.
    std::function<bool(const QUrl&)> OpenUrl;
    // Ends the event loop with the given exit code; tests replace it.
    std::function<void(int)> RequestExit;

    // The analysis command and the commands around it. They throw; the controls' events run
    // them through Guarded.
    void ButtonStartAnalyseClick();
    void ButtonDateiOeffnenClick();
    void CheckAnalyze();
    void TrackBarPosChange();
    void TimerActPosHideLabelTimer();
    void ButtonStopPlaybackClick();
    void ButtonHelpClick();
    void PanelHelpClick();
    void LabelHtmlDocClick();
    void LabelWwwLinkClick();
    // A click on a region of the verdict band: the slider moves to the region's start.
    void RegionClick(int64_t startMs);
    // Writes the mono copy of the analysed file where the user chooses, as --write-mono would.
    void ButtonSaveMonoCopyClick();
    // Returns true when the key was Esc (the program then ends with exit code 1).
    bool FormKeyPress(QChar key);

    // The window's paint handler: redraws the graph area onto the surface, which the paint
    // then copies to the screen.
    void FormPaint();
    // Draw the graph onto the window's surface; outside a paint they show on screen at once.
    void ClearForm();
    void writeMonoData();

    // The verdict of the last analysis (the default stream), when it could be made.
    const std::optional<VerdictResult>& Verdict() const { return verdict_; }
    // The save dialog of the mono copy: the suggested path in, the chosen one out (empty when
    // cancelled). Tests replace it.
    std::function<QString(QWidget* parent, const QString& suggested)> SaveDialog;

    // The window's surface as last drawn (592 x 306: the graph area and the controls above the
    // verdict panel).
    const QImage& Surface() const { return surface_; }
    // The bytes of the file name the analysis and the player use.
    const std::string& FileNameBytes() const { return fileNameBytes_; }

protected:
    void paintEvent(QPaintEvent* e) override;
    // A file dropped onto the window is taken as if it had been chosen with Open File.
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void FormCreate(const std::string& firstArgument);
    void CreateControls();
    void SetFileName(const QString& shown, const std::string& bytes);
    void TakeChosenFile(const QString& path);  // what Open File does once a file is chosen
    std::string FileNameForAnalysis() const;
    void FlushToScreen(const QRect& area);
    QRect StripArea() const;  // the status strip, where progress ticks and the strip are drawn
    void ProgressTick(int point);
    // The verdict of `stream` of the analysed recording, shown in the verdict panel.
    void MakeVerdict(Recording& recording, size_t stream);

    QImage surface_;
    Canvas canvas_;
    GraphPainter painter_;
    std::string fileNameBytes_;  // what EditDatei shows, as file-system bytes
    bool inPaint_ = false;       // inside paintEvent: ClearForm must not repaint widgets
    bool blitOnly_ = false;      // a repaint that only copies the surface to the screen
    QElapsedTimer tickFlush_;    // limits how often progress ticks go to the screen
    bool painted_ = false;       // the window has had its first paint
    int startDeferrals_ = 0;     // times the deferred start waited for that paint
    std::optional<VerdictResult> verdict_;
    // The file (bytes) the verdict is of, as it was then, and the stream judged (-1: raw words).
    std::string verdictFile_;
    uint64_t verdictFileSize_ = 0;
    int verdictStream_ = -1;
    int verdictStreamCount_ = 0;
    int verdictChannels_ = 2;
};

extern TForm1* Form1;

// The window's title, the web address shown on the About panel and the URL behind it.
QString WindowTitle();
QString WebUrl();
QString WebAddressText();

}  // namespace monodar
