// Entry of the dialog module, loaded at run time by the program in dialog
// mode so that the batch path never loads Qt.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <memory>

#include "platform/system.h"
#include "ui/qt/nail1.h"

namespace {

// SIGTERM and SIGHUP (the session ending, a service manager stopping the
// program) arrive through a pipe and close the window like its close
// button, so the settings are saved.
int terminatePipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(terminatePipe[1], &byte, 1);
}

std::unique_ptr<QSocketNotifier> CloseOnTerminateSignals(TForm1& form) {
    if (terminatePipe[0] < 0 && ::pipe2(terminatePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(terminatePipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &form, [&form] {
        char buffer[16];
        while (::read(terminatePipe[0], buffer, sizeof buffer) > 0) {
        }
        form.close();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    return notifier;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int miniaro_run_dialog(int argc, char** argv,
                                                                         const char* settingsPath,
                                                                         const char* exePath) {
    static char programName[] = "miniaro";
    static char* fallbackArgv[] = {programName, nullptr};
    int qtArgc = argc > 0 && argv != nullptr ? argc : 1;
    char** qtArgv = argc > 0 && argv != nullptr ? argv : fallbackArgv;

    QApplication app(qtArgc, qtArgv);
    // The application title; window titles are left as they are set.
    QApplication::setApplicationName(QStringLiteral("Miniaro"));
    TForm1 form(settingsPath != nullptr ? settingsPath : SettingsFilePath(),
                exePath != nullptr ? exePath : ExecutablePath());
#if QT_CONFIG(sessionmanager)
    // The desktop session is ending: close (and so save) now; a failed
    // save keeps the window open and asks the session to wait.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &form, [&form](QSessionManager& manager) {
        if (form.isVisible() && !form.close())
            manager.cancel();
    });
#endif
    const auto notifier = CloseOnTerminateSignals(form);
    form.show();
    app.exec();
    if (notifier) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
    }
    return 0;
}
