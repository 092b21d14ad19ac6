// monodar_png.so: draws the analysis onto a surface the size of the window's client area, with
// the graph painter the window uses, and saves it as PNG. Loaded by monodar-cli on demand.

#include "cli/PngPluginApi.h"
#include "graph/GraphPainter.h"
#include "platform/Canvas.h"

#include <QGuiApplication>
#include <QImage>
#include <QSaveFile>
#include <QString>

#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

using namespace monodar;
using namespace monodar::cli;

namespace {

bool Fail(char* error, size_t errorSize, const std::string& message) {
    if (error && errorSize > 0) std::snprintf(error, errorSize, "%s", message.c_str());
    return false;
}

// Qt's own chatter (missing runtime folders, font cache notes) is not the CLI's output; only
// real failures of Qt reach stderr.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "monodar-cli: Qt: %s\n", message.toLocal8Bit().constData());
}

// True unless `path` names something that is there and is no regular file. When it cannot be
// looked at, the rename will meet the same obstacle and say so.
bool NothingOrRegularFile(const char* path) {
    struct stat st {};
    return ::stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool MonodarExportPng(const PngRequest* request,
                                                                        char* error, size_t errorSize) {
    static_assert(std::is_same_v<decltype(&MonodarExportPng), PngExportFn>);
    if (!request || request->Abi != PngPluginAbi || !request->Record || !request->Path)
        return Fail(error, errorSize, "the PNG export plugin does not match this monodar-cli");
    try {
        const QtMessageHandler previousHandler = qInstallMessageHandler(QuietMessages);
        // Fonts need a QGuiApplication; without a display the offscreen platform serves.
        std::unique_ptr<QGuiApplication> app;
        if (!QCoreApplication::instance()) {
            setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
            static int argc = 1;
            static char name[] = "monodar-cli";
            static char* argv[] = {name, nullptr};
            app = std::make_unique<QGuiApplication>(argc, argv);
        }

        QImage image(PngWidth, PngHeight, QImage::Format_RGB32);
        image.fill(Colors::ButtonFace.ToRgb());
        Canvas canvas(image);
        canvas.SetFont(WindowFont());
        const int64_t lengthMs = std::max<int64_t>(request->LengthMs, 0);
        GraphPainter::Hooks hooks;
        hooks.LengthMs = [lengthMs] { return lengthMs; };
        GraphPainter painter(canvas, *request->Record, hooks, LocaleTimeSeparator());
        painter.DrawGraph();

        QSaveFile file(QString::fromLocal8Bit(request->Path));
        bool saved = file.open(QIODevice::WriteOnly) && image.save(&file, "PNG");
        std::string reason = file.errorString().toLocal8Bit().toStdString();
        // commit() renames the new file over the target, whatever it is by now (symbolic links
        // followed): never over a FIFO, a device or a folder.
        if (saved && !NothingOrRegularFile(request->Path)) {
            file.cancelWriting();
            saved = false;
            reason = "it exists and is not a regular file";
        }
        if (saved && !file.commit()) {
            saved = false;
            reason = file.errorString().toLocal8Bit().toStdString();
        }
        app.reset();
        qInstallMessageHandler(previousHandler);
        if (!saved)
            return Fail(error, errorSize, std::string("cannot write ") + request->Path + ": " + reason);
        return true;
    } catch (const std::exception& e) {
        return Fail(error, errorSize, e.what());
    }
}
