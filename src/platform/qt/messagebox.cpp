// The plain message box of a batch run: caption, text and OK, modal.

#include "export.h"
#include "display_probe.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QMessageBox>

#include <cstdio>
#include <string>

namespace {

// Qt's own warnings (missing runtime folder, fonts...) are no business of a
// thumbnail run; only fatal messages reach standard error.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

bool WaylandReachable()
{
    if (!WaylandSocketReachable())
        return false;
    // Without Qt's Wayland plugin the application would abort at start.
    QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    return !platforms.entryList({"libqwayland*.so"}, QDir::Files).isEmpty();
}

// The platform plugin to start Qt with, or nullptr when no display answers
// (Qt itself would abort the process instead of failing).
const char* ReachablePlatform()
{
    if (X11DisplayReachable())
        return "xcb";
    if (WaylandReachable())
        return "wayland";
    return nullptr;
}

void RunBox(const char* caption, const char* text)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace

MINIARO_QT_EXPORT int miniaro_message_box(const char* caption, const char* text)
{
    if (caption == nullptr)
        caption = "";
    if (text == nullptr)
        text = "";
    // Inside the options dialog Qt is already running.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        RunBox(caption, text);
        return 1;
    }
    if (QCoreApplication::instance() != nullptr)
        return 0;
    const char* platform = ReachablePlatform();
    if (platform == nullptr)
        return 0;
    qInstallMessageHandler(QuietMessages);
    char arg0[] = "miniaro";
    char arg1[] = "-platform";
    std::string arg2 = platform;
    char* argv[] = {arg0, arg1, arg2.data(), nullptr};
    int argc = 3;
    QApplication app(argc, argv);
    RunBox(caption, text);
    return 1;
}
