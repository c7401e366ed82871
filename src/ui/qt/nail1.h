// The options dialog: shows every setting, writes them all back when it
// closes, and adds or removes the file-manager entry at once.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/qt/controls.h"

// One font for the dialog, its message boxes and its folder chooser: the
// desktop's font, at its small size when the desktop has one (8 points at
// least), else at its general size. Call once the application exists,
// before the dialog is made.
void UseDialogFont();

class TForm1 : public QWidget {
public:
    // settingsPath: the settings file; exePath: the program the file-manager
    // entry starts (its folder is also where the folder chooser starts).
    TForm1(std::string settingsPath, std::string exePath, QWidget* parent = nullptr);

    QCheckBox* CheckBox1;
    QCheckBox* clipbox;
    TRadioGroup* ThumbSizing;
    TNumEdit* wEdit;
    QLabel* Label8;
    QComboBox* SizeBox;
    TRadioGroup* rg1;
    QLabel* Label6;
    QCheckBox* prefixit;
    QLineEdit* Ident;
    QLabel* Label3;
    TSpinEdit* JPGQuality;
    QLabel* Label4;
    TSpinEdit* PNGComp;
    QLabel* Label5;
    QComboBox* Filters;
    QCheckBox* SharpBox;
    QLabel* Label7;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QStatusBar* StatusBar1;

    // The folder chooser run by Button1 with its starting folder; returns
    // nothing when the user cancels. Tests replace it.
    std::function<std::optional<QString>(const QString& startFolder)> seldir1;

    // The factor from the design's pixels to the window's: the screen's dots
    // per inch over 96, or more for a font that needs more room.
    double Scale() const { return scale_; }
    // The controls whose text (or, for a radio group, whose buttons) do not
    // fit their place; empty once laid out.
    QStringList ClippedControls() const;

    // The hint shown in the status bar for a control (walking up to its
    // parents), empty when none has one.
    QString HintFor(const QWidget* widget) const;

    void FormCreate();
    void CheckBox1Click();
    void clipboxClick();
    void Button1Click();
    // Writes the twelve settings; false (after the error box) when a write
    // failed, and the window then stays open.
    bool FormCloseQuery();
    // The program is told to end (a termination signal, the desktop session
    // ending): writes the settings once more unless a close has already
    // written them, reports a failure on standard error (no box), and lets
    // the window close without asking again. False when the write failed.
    bool SaveForExit();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    // Records a control's place in the design (pixels at 96 dots per inch).
    void Place(QWidget* widget, int left, int top, int width, int height);
    void ApplyScale(double scale);
    void Layout();
    void SetHint(QWidget* widget, const QString& hint);
    void ShowError(const QString& text);
    // Raises "Unable to write to %s" when the file cannot be written.
    void WriteSettings();

    std::string settingsPath_;
    std::string exePath_;
    std::map<const QWidget*, QString> hints_;
    std::vector<std::pair<QWidget*, QRect>> design_;
    double scale_ = 1.0;
    // saved_: the settings were written by a close (or written or reported
    // by SaveForExit); exiting_: the program is ending, the window closes
    // without writing again.
    bool saved_ = false;
    bool exiting_ = false;
};
