// Entry of the dialog module, loaded at run time by the program in dialog
// mode so that the batch path never loads Qt.
#include <QApplication>

#include "platform/system.h"
#include "ui/qt/nail1.h"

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
    form.show();
    app.exec();
    return 0;
}
