// The options dialog on Qt's offscreen platform: what it loads, what it
// writes on close, the clipboard and context-menu check boxes, the folder
// chooser and the hints.
#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QFocusEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "testsupport.h"
#include "ui/contextmenu.h"
#include "ui/qt/nail1.h"

using namespace testing_support;

namespace {

// Answers the next modal message box from inside its own loop, keeping its
// caption and text.
struct BoxAnswer {
    QString caption, text;
    bool seen = false;
};
void AnswerNextBox(BoxAnswer* answer, QMessageBox::StandardButton button = QMessageBox::Ok)
{
    QTimer::singleShot(0, [answer, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            AnswerNextBox(answer, button);  // not up yet
            return;
        }
        answer->seen = true;
        answer->caption = box->windowTitle();
        answer->text = box->text();
        if (QAbstractButton* b = box->button(button))
            b->click();
        else
            box->done(button);
    });
}

// The [Options] lines of a settings file, in file order.
std::vector<std::string> OptionLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(path));
    std::string line;
    bool inOptions = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[')
            inOptions = line == "[Options]";
        else if (inOptions && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

std::string OptionValue(const std::string& path, const std::string& key)
{
    for (const std::string& line : OptionLines(path))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<missing>";
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
        ini_ = tmp_ / "miniaro.ini";
        exe_ = tmp_ / "miniaro";
    }
    std::unique_ptr<TForm1> Open() { return std::make_unique<TForm1>(ini_, exe_); }
    void Settings(const std::string& lines) { WriteFileText(ini_, "[Options]\n" + lines); }
    static void LeaveField(QWidget* w)
    {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(w, &out);
    }

    TempDir tmp_;
    std::string ini_, exe_;
};

}  // namespace

TEST_F(DialogTest, FirstStartShowsEveryDefault)
{
    auto form = Open();
    EXPECT_EQ(form->windowTitle(), "Miniaro - Options");
    EXPECT_EQ(form->size(), QSize(qRound(330 * form->Scale()), qRound(431 * form->Scale())));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);

    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_EQ(form->ThumbSizing->ItemIndex(), 0);
    EXPECT_EQ(form->ThumbSizing->Buttons()[0]->text(), "Largest");
    EXPECT_EQ(form->wEdit->text(), "180");
    EXPECT_EQ(ComboItemIndex(form->SizeBox), 0);
    EXPECT_EQ(form->SizeBox->currentText(), "No Fixed Size");
    EXPECT_EQ(form->SizeBox->itemText(6), "1600  x 1200");
    EXPECT_EQ(form->rg1->ItemIndex(), 0);
    EXPECT_EQ(form->rg1->Buttons()[0]->text(), " Bitmap (*.bmp)");
    EXPECT_TRUE(form->rg1->isEnabled());
    EXPECT_FALSE(form->clipbox->isChecked());
    EXPECT_EQ(form->Ident->text(), "_th");
    EXPECT_FALSE(form->prefixit->isChecked());
    EXPECT_EQ(form->JPGQuality->Value(), 80);
    EXPECT_EQ(form->PNGComp->Value(), 6);
    EXPECT_EQ(form->Filters->currentText(), "Lanczos3");
    EXPECT_EQ(ComboItemIndex(form->Filters), 5);
    EXPECT_TRUE(form->SharpBox->isChecked());
    EXPECT_EQ(form->Edit1->text(), "");
    EXPECT_EQ(form->Label7->text(), "Thumbnail folder (blank = same as  original graphic)");
    // The warning above the fixed sizes is drawn in red.
    form->show();
    const QImage label = form->Label8->grab().toImage();
    int red = 0;
    for (int y = 0; y < label.height(); ++y)
        for (int x = 0; x < label.width(); ++x)
            red += QColor(label.pixel(x, y)).red() > 200 && QColor(label.pixel(x, y)).green() < 80;
    EXPECT_GT(red, 20);
    // Opening reads only; nothing is written until the window closes.
    EXPECT_FALSE(FileExists(ini_));
    EXPECT_FALSE(FileExists(ServiceMenuPath()));
}

TEST_F(DialogTest, CloseWritesTheTwelveKeysInOrder)
{
    {
        auto form = Open();
        form->show();
        QTest::keyClicks(form->wEdit, "x2-5");  // digits only reach the field
        form->Ident->setText(QStringLiteral("-small"));
        form->prefixit->setChecked(true);
        form->ThumbSizing->SetItemIndex(1);
        SetComboItemIndex(form->SizeBox, 7);
        form->rg1->SetItemIndex(3);
        form->clipbox->setChecked(true);
        form->Edit1->setText(QStringLiteral("/tmp/out/"));
        form->SharpBox->setChecked(false);
        EXPECT_TRUE(form->close());
    }
    EXPECT_EQ(
        OptionLines(ini_),
        (std::vector<std::string> {"Identity=-small", "Wide=18025", "Sizing=1", "Prefix=1", "FixedSize=7", "TYPE=3",
                                   "Clip=1", "Quality=80", "PNGComp=6", "Filter=6", "Folder=/tmp/out/", "Sharpen=0"}));
    // And they come back on the next opening.
    auto form = Open();
    EXPECT_EQ(form->Ident->text(), "-small");
    EXPECT_EQ(form->wEdit->Value(), 18025);
    EXPECT_EQ(form->ThumbSizing->ItemIndex(), 1);
    EXPECT_EQ(form->SizeBox->currentText(), "Half Size");
    EXPECT_EQ(form->rg1->ItemIndex(), 3);
    EXPECT_TRUE(form->clipbox->isChecked());
    EXPECT_FALSE(form->rg1->isEnabled());
    EXPECT_EQ(form->Edit1->text(), "/tmp/out/");
    EXPECT_FALSE(form->SharpBox->isChecked());
}

// Values outside the dialog's ranges open as the nearest (or no) selection
// and go back to the file as what the controls hold.
TEST_F(DialogTest, OutOfRangeValuesAreBroughtIntoTheControls)
{
    struct Case {
        const char* line;
        const char* key;
        const char* written;
    } cases[] = {
        {"Sizing=5", "Sizing", "2"},        {"Sizing=-7", "Sizing", "-1"},     {"Sizing=-1", "Sizing", "-1"},
        {"Filter=9", "Filter", "0"},        {"Filter=0", "Filter", "0"},       {"Filter=1", "Filter", "1"},
        {"FixedSize=9", "FixedSize", "-1"}, {"FixedSize=8", "FixedSize", "8"}, {"TYPE=4", "TYPE", "3"},
        {"TYPE=-2", "TYPE", "-1"},          {"Quality=500", "Quality", "100"}, {"Quality=0x14", "Quality", "20"},
        {"PNGComp=-3", "PNGComp", "0"},     {"Wide=-5", "Wide", "-5"},         {"Wide=abc", "Wide", "180"},
        {"Sharpen=2", "Sharpen", "1"},      {"Identity=", "Identity", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Settings(std::string(c.line) + "\n");
        auto form = Open();
        if (std::string(c.line) == "Sizing=5") {
            EXPECT_TRUE(form->ThumbSizing->Buttons()[2]->isChecked());  // "Height"
        }
        if (std::string(c.line) == "Filter=9") {
            EXPECT_EQ(form->Filters->currentText(), "");
        }
        ASSERT_TRUE(form->close());
        EXPECT_EQ(OptionValue(ini_, c.key), c.written);
    }
}

TEST_F(DialogTest, ClipboardGreysOutTheFormat)
{
    {
        auto form = Open();
        form->show();
        QTest::mouseClick(form->clipbox, Qt::LeftButton);
        EXPECT_TRUE(form->clipbox->isChecked());
        EXPECT_FALSE(form->rg1->isEnabled());
        QTest::mouseClick(form->clipbox, Qt::LeftButton);
        EXPECT_TRUE(form->rg1->isEnabled());
        QTest::mouseClick(form->clipbox, Qt::LeftButton);
        ASSERT_TRUE(form->close());
    }
    auto form = Open();
    EXPECT_TRUE(form->clipbox->isChecked());
    EXPECT_FALSE(form->rg1->isEnabled());
}

// Typed text is brought into range only when the field is left; a value
// never left is written as typed.
TEST_F(DialogTest, SpinEditsClampOnlyWhenLeft)
{
    auto form = Open();
    form->show();
    form->JPGQuality->Editor()->clear();
    QTest::keyClicks(form->JPGQuality, "500");
    form->PNGComp->Editor()->clear();
    QTest::keyClicks(form->PNGComp, "x-4");  // letters are refused
    EXPECT_EQ(form->PNGComp->text(), "-4");
    ASSERT_TRUE(form->close());
    EXPECT_EQ(OptionValue(ini_, "Quality"), "500");
    EXPECT_EQ(OptionValue(ini_, "PNGComp"), "-4");

    LeaveField(form->JPGQuality);
    LeaveField(form->PNGComp);
    EXPECT_EQ(form->JPGQuality->text(), "100");
    EXPECT_EQ(form->PNGComp->text(), "0");

    // Not an integer: the minimum.
    form->JPGQuality->Editor()->setText(QStringLiteral("5.5"));
    EXPECT_EQ(form->JPGQuality->Value(), 10);
    // The arrow keys step by one and stay in range.
    form->PNGComp->SetValue(8);
    QTest::keyClick(form->PNGComp, Qt::Key_Up);
    QTest::keyClick(form->PNGComp, Qt::Key_Up);
    EXPECT_EQ(form->PNGComp->Value(), 9);
    QTest::keyClick(form->PNGComp, Qt::Key_Down);
    EXPECT_EQ(form->PNGComp->Value(), 8);
}

// The combo boxes take typed text; text naming no item reads as no selection.
TEST_F(DialogTest, TypedComboTextMatchingNoItemIsNoSelection)
{
    auto form = Open();
    form->show();
    form->Filters->lineEdit()->setText(QStringLiteral("Lanczos"));
    form->SizeBox->lineEdit()->setText(QStringLiteral("800 x 600"));
    ASSERT_TRUE(form->close());
    EXPECT_EQ(OptionValue(ini_, "Filter"), "0");
    EXPECT_EQ(OptionValue(ini_, "FixedSize"), "2");
}

// A settings file that cannot be written (its folder missing, the file
// read-only in a writable folder) keeps the window open with the message;
// closing again once it can be written works.
TEST_F(DialogTest, FailedWriteKeepsTheWindowOpen)
{
    struct Case {
        const char* what;
        std::string ini;
        std::function<void()> obstruct, clear;
    };
    const std::string missing = tmp_ / "missing folder/miniaro.ini", readOnly = tmp_ / "read-only.ini";
    const std::vector<Case> cases = {
        {"missing folder", missing, [] {}, [&] { ASSERT_EQ(::mkdir((tmp_ / "missing folder").c_str(), 0755), 0); }},
        {"read-only file", readOnly,
         [&] {
             WriteFileText(readOnly, "[Options]\nWide=5\n");
             ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
         },
         [&] {
             EXPECT_EQ(ReadFileText(readOnly), "[Options]\nWide=5\n");
             ASSERT_EQ(::chmod(readOnly.c_str(), 0644), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ini_ = c.ini;
        c.obstruct();
        auto form = Open();
        form->show();
        BoxAnswer box;
        AnswerNextBox(&box);
        EXPECT_FALSE(form->close());
        EXPECT_TRUE(box.seen);
        EXPECT_EQ(box.caption, "Miniaro");
        EXPECT_EQ(box.text.toStdString(), "Unable to write to " + ini_);
        EXPECT_TRUE(form->isVisible());

        c.clear();
        EXPECT_TRUE(form->close());
        EXPECT_EQ(OptionLines(ini_).size(), 12u);
    }
}

// A settings file that is a symbolic link stays one: the target is written.
TEST_F(DialogTest, SettingsLinkIsWrittenThrough)
{
    WriteFileText(tmp_ / "real.ini", "[Options]\nWide=5\n");
    ASSERT_EQ(::symlink("real.ini", ini_.c_str()), 0);
    auto form = Open();
    EXPECT_EQ(form->wEdit->Value(), 5);
    form->wEdit->SetValue(7);
    ASSERT_TRUE(form->close());
    struct stat st { };
    ASSERT_EQ(::lstat(ini_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(OptionValue(tmp_ / "real.ini", "Wide"), "7");
}

// Told to end while the settings cannot be written: no box, the failure on
// standard error, and the window closes without asking again.
TEST_F(DialogTest, SaveForExitReportsOnStandardError)
{
    ini_ = tmp_ / "missing folder/miniaro.ini";
    auto form = Open();
    form->show();
    bool boxShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget() != nullptr) {
            boxShown = true;
            QApplication::activeModalWidget()->close();
        }
    });
    watch.start(10);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(form->SaveForExit());
    EXPECT_TRUE(form->close());
    QTest::qWait(50);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(boxShown);
    EXPECT_EQ(err, "miniaro: Unable to write to " + ini_ + "\n");
    EXPECT_FALSE(form->isVisible());
    // Reported once: asking again does not repeat it.
    testing::internal::CaptureStderr();
    form->SaveForExit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // When it can be written, it is, once.
    ini_ = tmp_ / "miniaro.ini";
    auto second = Open();
    second->wEdit->SetValue(42);
    EXPECT_TRUE(second->SaveForExit());
    EXPECT_EQ(OptionValue(ini_, "Wide"), "42");
}

// "~/" at the start of the folder is the home folder, shown so once the
// typing is done and written so.
TEST_F(DialogTest, FolderUnderTheHomeFolderIsExpanded)
{
    const std::string home = getenv("HOME");
    auto form = Open();
    form->show();
    form->Edit1->setFocus();
    form->Edit1->setText(QStringLiteral("~/thumbs/"));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    EXPECT_EQ(form->Edit1->text().toStdString(), home + "/thumbs/");
    form->Edit1->setText(QStringLiteral("~/a b"));
    ASSERT_TRUE(form->close());
    EXPECT_EQ(OptionValue(ini_, "Folder"), home + "/a b");
}

// A registration that fails leaves nothing behind: the box names the path
// and the reason, and the check box is not left ticked.
TEST_F(DialogTest, ContextMenuWriteFailureShowsTheErrorAndUnticksTheBox)
{
    ASSERT_EQ(Shell("mkdir -p '" + ServiceMenuPath() + "'").exitCode, 0);
    auto form = Open();
    form->show();
    BoxAnswer box;
    AnswerNextBox(&box);
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    EXPECT_TRUE(box.seen);
    EXPECT_EQ(box.caption, "Miniaro");
    EXPECT_EQ(box.text.toStdString(), "Failed to set data for ''\n" + ServiceMenuPath() + ": Is a directory");
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_FALSE(IsContextMenuRegistered());
    for (const std::string& script : ContextMenuScriptPaths()) EXPECT_FALSE(FileExists(script)) << script;
}

TEST_F(DialogTest, BrowseStartsAtTheProgramFolderAndAddsTheSlash)
{
    exe_ = tmp_ / "bin dir/miniaro";
    auto form = Open();
    form->Edit1->setText(QStringLiteral("/elsewhere/"));
    QString startedAt;
    std::optional<QString> answer = QStringLiteral("/chosen/folder");
    form->seldir1 = [&](const QString& start) {
        startedAt = start;
        return answer;
    };
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    EXPECT_EQ(startedAt.toStdString(), tmp_ / "bin dir/");
    EXPECT_EQ(form->Edit1->text(), "/chosen/folder/");

    answer = QStringLiteral("/");
    form->Button1->click();
    EXPECT_EQ(form->Edit1->text(), "/");

    answer = std::nullopt;  // cancelled
    form->Button1->click();
    EXPECT_EQ(form->Edit1->text(), "/");
}

// The chooser creates a typed folder that does not exist, parents included,
// once the user agrees, and not otherwise.
TEST_F(DialogTest, FolderChooserCreatesAMissingFolderOnRequest)
{
    for (bool agree : {false, true}) {
        SCOPED_TRACE(agree);
        const std::string wanted = tmp_ / "new parent/new child";
        TSelectDirectoryDialog dialog(nullptr, QString::fromStdString(tmp_.Path()));
        dialog.show();
        dialog.selectFile(QString::fromStdString(wanted));
        BoxAnswer box;
        AnswerNextBox(&box, agree ? QMessageBox::Yes : QMessageBox::No);
        dialog.accept();
        EXPECT_TRUE(box.seen);
        EXPECT_EQ(box.text, "The specified directory does not exist. Create it?");
        EXPECT_EQ(QFileInfo(QString::fromStdString(wanted)).isDir(), agree);
        EXPECT_EQ(dialog.result() == QDialog::Accepted, agree);
        if (agree) {
            EXPECT_EQ(dialog.selectedFiles().value(0).toStdString(), wanted);
        }
    }
}

// Hints appear in the status bar on hover (a control without one, inside a
// control with one, shows its parent's); no control has a tooltip.
TEST_F(DialogTest, HintsGoToTheStatusBar)
{
    auto form = Open();
    form->show();
    auto enter = [](QWidget* w) {
        QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(w, &e);
    };
    auto leave = [](QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    };
    enter(form->Ident);
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Added to original file name - NOTE: blank may over-write original!");
    enter(form->ThumbSizing);
    enter(form->ThumbSizing->Buttons()[1]);
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Specifies which dimension rules resizing");
    leave(form->ThumbSizing->Buttons()[1]);
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Specifies which dimension rules resizing");
    enter(form->Label6);
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Added to filename before extension");
    enter(form->JPGQuality);
    EXPECT_EQ(form->StatusBar1->currentMessage(), "");
    for (QWidget* w : form->findChildren<QWidget*>())
        EXPECT_TRUE(w->toolTip().isEmpty()) << w->objectName().toStdString();
}

TEST_F(DialogTest, TabOrderFollowsTheDesign)
{
    auto form = Open();
    std::vector<std::string> seen;
    QWidget* w = form->CheckBox1;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(form.get())) {
            QWidget* named = w;
            // A group's buttons count as the group, a spin edit's text field
            // as the spin edit.
            while (named->objectName().isEmpty() || named->objectName().startsWith(QStringLiteral("qt_")) ||
                   qobject_cast<QRadioButton*>(named) != nullptr)
                named = named->parentWidget();
            if (seen.empty() || seen.back() != named->objectName().toStdString())
                seen.push_back(named->objectName().toStdString());
        }
        w = w->nextInFocusChain();
    } while (w != form->CheckBox1);
    EXPECT_EQ(
        seen,
        (std::vector<std::string> {"CheckBox1", "wEdit", "rg1", "clipbox", "JPGQuality", "PNGComp", "Filters", "Ident",
                                   "Edit1", "Button1", "SharpBox", "SizeBox", "ThumbSizing", "prefixit"}));
}


// The layout for the application's font as it comes out at 96, 120 and 192
// dots per inch (the pixel size a point size has there): the design's
// places scaled by one factor (at least dpi / 96, more for a font wider than
// the 8 points the design was made for), no text cut off, every radio
// button inside its group's frame, and one font for the dialog and its boxes.
TEST_F(DialogTest, LayoutFitsItsFontAtEveryDpi)
{
    const QFont desktop = QApplication::font();
    const double points = desktop.pointSizeF() > 0 ? desktop.pointSizeF() : 9.0;
    std::vector<double> scales;
    for (int dpi : {96, 120, 192}) {
        SCOPED_TRACE(dpi);
        QFont font = desktop;
        font.setPixelSize(qRound(points * dpi / 72.0));
        QApplication::setFont(font);
        auto form = Open();
        form->show();
        const double scale = form->Scale();
        scales.push_back(scale);
        EXPECT_GE(scale, form->logicalDpiY() / 96.0);
        EXPECT_EQ(form->ClippedControls(), QStringList());
        for (TRadioGroup* group : {form->ThumbSizing, form->rg1}) {
            SCOPED_TRACE(group->objectName().toStdString());
            const QRect inside = group->contentsRect();
            EXPECT_GT(inside.top(), 0);
            for (QRadioButton* b : group->Buttons()) {
                EXPECT_TRUE(inside.contains(b->geometry())) << b->text().toStdString();
                EXPECT_GE(b->height(), b->sizeHint().height()) << b->text().toStdString();
            }
        }
        // The design's proportions: places are the design's pixels times the
        // factor (edges rounded).
        auto scaled = [scale](int l, int t, int w, int h) {
            const int x = qRound(l * scale), y = qRound(t * scale);
            return QRect(x, y, qRound((l + w) * scale) - x, qRound((t + h) * scale) - y);
        };
        EXPECT_EQ(form->size(), QSize(qRound(330 * scale), qRound(431 * scale)));
        EXPECT_EQ(form->Ident->geometry(), scaled(239, 206, 65, 21));
        EXPECT_EQ(form->rg1->geometry(), scaled(24, 130, 281, 60));
        EXPECT_EQ(form->wEdit->geometry(), scaled(241, 57, 41, 21));
        // wEdit lies in the empty fourth column of its group.
        EXPECT_GT(form->wEdit->x(), form->ThumbSizing->x() + form->ThumbSizing->Buttons()[2]->geometry().right());
        // One font: the application's, which message boxes and the folder
        // chooser use too.
        EXPECT_EQ(form->font(), QApplication::font());
        EXPECT_EQ(form->Label4->font(), QApplication::font());
    }
    QApplication::setFont(desktop);
    // The window grows with the dpi, about in proportion.
    EXPECT_NEAR(scales[1] / scales[0], 1.25, 0.1);
    EXPECT_NEAR(scales[2] / scales[0], 2.0, 0.15);
    // The font is no smaller than the layout's 8 points.
    EXPECT_GE(points, 8.0);
}
