// miniaro-dialog: the options dialog. The batch program replaces itself with
// this program in dialog mode (same process, so signals sent to it reach the
// dialog), passing the settings file and its own path; the batch program
// itself links no Qt.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QSocketNotifier>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "ui/qt/nail1.h"

namespace {

// SIGTERM and SIGHUP (the session ending, a service manager stopping the
// program) arrive through a pipe; the settings are saved and the program
// ends, also when they cannot be written (then standard error says so).
int terminatePipe[2] = {-1, -1};

void OnTerminateSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(terminatePipe[1], &byte, 1);
}

std::unique_ptr<QSocketNotifier> EndOnTerminateSignals(const std::function<void()>& end)
{
    if (terminatePipe[0] < 0 && ::pipe2(terminatePipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(terminatePipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [end] {
        char buffer[16];
        while (::read(terminatePipe[0], buffer, sizeof buffer) > 0) { }
        end();
    });
    struct sigaction action { };
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    return notifier;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: miniaro-dialog SETTINGS-FILE PROGRAM\n");
        return 1;
    }
    const std::string settingsPath = argv[1], exePath = argv[2];
    // Qt sees only the program name: the paths are no options of its own.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};

    QApplication app(qtArgc, qtArgv);
    // The application title; window titles are left as they are set.
    QApplication::setApplicationName(QStringLiteral("Miniaro"));
    // The installed icon: from the icon theme, or from the prefix the
    // program was installed under when that is not one the theme searches.
    const QString share = QString::fromStdString(exePath.substr(0, exePath.rfind('/'))) + "/../share/icons/hicolor/";
    QIcon icon;
    for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"})
        if (QFile::exists(share + size + "/apps/miniaro.png")) icon.addFile(share + size + "/apps/miniaro.png");
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("miniaro"), icon));
    UseDialogFont();
    TForm1 form(settingsPath, exePath);
    // Told to end (a signal, the session ending, any other quit): save once,
    // without a box, and end; a failed save is reported on standard error
    // and in the exit status.
    int status = 0;
    auto end = [&form, &status] {
        if (!form.SaveForExit()) status = 1;
        form.close();
        QCoreApplication::exit(status);
    };
#if QT_CONFIG(sessionmanager)
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &form, [end](QSessionManager&) { end(); });
#endif
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &form, [&form, &status] {
        if (!form.SaveForExit()) status = 1;
    });
    const auto notifier = EndOnTerminateSignals(end);
    form.show();
    app.exec();
    return status;
}
