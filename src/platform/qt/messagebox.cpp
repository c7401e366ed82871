// miniaro-message: the plain message box of a batch run (caption, text and
// OK, modal). The batch program starts it with the caption and the text as
// its two arguments and waits for it. Exit code 0 once the box has been
// shown and closed, 2 when no display answers.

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
    if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

bool WaylandReachable()
{
    if (!WaylandSocketReachable()) return false;
    // Without Qt's Wayland plugin the application would abort at start.
    QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    return !platforms.entryList({"libqwayland*.so"}, QDir::Files).isEmpty();
}

// The platform plugin to start Qt with, or nullptr when no display answers
// (Qt itself would abort the process instead of failing).
const char* ReachablePlatform()
{
    if (X11DisplayReachable()) return "xcb";
    if (WaylandReachable()) return "wayland";
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: miniaro-message CAPTION TEXT\n");
        return 1;
    }
    const QString caption = QString::fromUtf8(argv[1]);
    const QString text = QString::fromUtf8(argv[2]);
    const char* platform = ReachablePlatform();
    if (platform == nullptr) return 2;
    qInstallMessageHandler(QuietMessages);
    char arg0[] = "miniaro";
    char arg1[] = "-platform";
    std::string arg2 = platform;
    char* qtArgv[] = {arg0, arg1, arg2.data(), nullptr};
    int qtArgc = 3;
    QApplication app(qtArgc, qtArgv);
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
    // File names are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return 0;
}
