// Runs the tests on Qt's offscreen platform, with a home and XDG folders of
// their own, so that no test touches the developer's display or files.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport.h"
#include "ui/qt/nail1.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing_support::TempDir home;
    setenv("HOME", home.Path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Miniaro"));
    UseDialogFont();  // as the dialog program does
    return RUN_ALL_TESTS();
}
