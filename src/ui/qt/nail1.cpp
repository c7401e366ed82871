/*
 * The options window. It builds its controls at fixed design rectangles, scales that design until
 * no text is cut off, loads the saved settings into the controls and writes them back on close.
 * Construction runs BuildControls, Layout and FormCreate in that order, so the signal connections
 * made while building already react to the loaded values. WriteSettings writes all settings as one
 * batch, either from an ordinary close, where an error box keeps the window open, or once from
 * SaveForExit, which reports errors on standard error. An event filter on the children shows hints
 * in the status bar.
 */
#include "ui/qt/nail1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QSignalBlocker>

#include <algorithm>
#include <cstdio>

#include "base/exceptions.h"
#include "platform/profile.h"
#include "platform/settingkeys.h"
#include "platform/userdirs.h"
#include "ui/contextmenu.h"

namespace {

// Title of the error boxes.
constexpr const char* kApplicationTitle = "Miniaro";

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}
std::string S(const QString& s)
{
    return s.toStdString();
}

// Clamps into [low, high]: Limit(7, 0, 2) gives 2, Limit(-1, 0, 2) gives 0.
int Limit(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Plain text, so a caption is never read as rich text; the object name is what ClippedControls
    // reports.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

void UseDialogFont()
{
    // The layout was made for an 8-point font. The desktop's small font is
    // used when it is smaller than its general one (and still readable),
    // never below 8 points; without a desktop to say, the general font.
    QFont font = QApplication::font();
    const double general = font.pointSizeF();
    const double small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF();
    // A font set in pixels reports a point size of -1, and then the font stays as it is.
    if (general <= 0 || small <= 0) return;
    // Examples: general 10 and small 7 give max(8, 7) = 8; general 9 and small 8.5 give 8.5.
    const double size = std::max(8.0, std::min(small, general));
    if (size != general) {
        font.setPointSizeF(size);
        QApplication::setFont(font);
    }
}

// A title bar with system menu and close button only, kept above other windows.
TForm1::TForm1(std::string settingsPath, std::string exePath, QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      settingsPath_(std::move(settingsPath)), exePath_(std::move(exePath))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Miniaro - Options"));
    // The dialog uses the application's font, as its message boxes and the
    // folder chooser do (see UseDialogFont). The layout is in pixels at 96
    // dots per inch for a small 8-point font; Layout scales it for the
    // screen's dots per inch and for the font's size.
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    BuildControls();
    Layout();

    // Centred on the primary screen using the size Layout has just fixed; without a screen the
    // position is left to the system.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }

    // Gives the chosen folder, or nothing on cancel; Button1Click asks only through this member
    // and does nothing when it is empty.
    seldir1 = [this](const QString& startFolder) -> std::optional<QString> {
        TSelectDirectoryDialog dialog(this, startFolder);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().first();
    };

    // Last, so saved values replace the defaults set in BuildControls and reach the handlers
    // connected there.
    FormCreate();
}

void TForm1::BuildControls()
{
    CheckBox1 = new QCheckBox(QStringLiteral("Run in context menu"), this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    // Place only records the rectangle, in 96-dpi design pixels; ApplyScale later sets it scaled.
    Place(CheckBox1, 24, 13, 129, 17);

    clipbox = new QCheckBox(QStringLiteral("Save to clipboard"), this);
    clipbox->setObjectName(QStringLiteral("clipbox"));
    Place(clipbox, 184, 13, 113, 17);
    SetHint(clipbox, QStringLiteral("Copies to clipboard - file NOT saved"));

    // Four columns for three items, so Arrange leaves the fourth column free.
    ThumbSizing =
        new TRadioGroup(QStringLiteral("Maximum dimensions in pixels"),
                        {QStringLiteral("Largest"), QStringLiteral("Width"), QStringLiteral("Height")}, 4, this);
    ThumbSizing->setObjectName(QStringLiteral("ThumbSizing"));
    Place(ThumbSizing, 24, 39, 281, 49);
    ThumbSizing->SetItemIndex(settings::Sizing.Default);
    SetHint(ThumbSizing, QStringLiteral("Specifies which dimension rules resizing"));

    // Lies in the radio group's empty fourth column.
    wEdit = new TNumEdit(this);
    wEdit->setObjectName(QStringLiteral("wEdit"));
    Place(wEdit, 241, 57, 41, 21);
    wEdit->SetValue(settings::Wide.Default);
    SetHint(wEdit, QStringLiteral("Maximum thumbnail dimension in pixels"));

    Label8 = MakeLabel(this, "Label8", QStringLiteral("Fixed size over-rides thumb sizing"));
    // A label's room reaches to the next control on its line.
    Place(Label8, 25, 101, 167, 17);
    QPalette red = Label8->palette();
    // The form's button-face background makes its labels draw with the
    // button text colour.
    red.setColor(QPalette::WindowText, Qt::red);
    red.setColor(QPalette::ButtonText, Qt::red);
    Label8->setPalette(red);

    SizeBox = new QComboBox(this);
    SizeBox->setObjectName(QStringLiteral("SizeBox"));
    SizeBox->setEditable(true);
    // Typed text is never added as an item; ComboItemIndex maps it to an item or to -1, and that
    // index is what gets saved.
    SizeBox->setInsertPolicy(QComboBox::NoInsert);
    SizeBox->addItems({QStringLiteral("No Fixed Size"), QStringLiteral("640 x 480"), QStringLiteral("800 x 600"),
                       QStringLiteral("1024 x 768"), QStringLiteral("1280 x 960"), QStringLiteral("1440 x 900"),
                       QStringLiteral("1600  x 1200"), QStringLiteral("Half Size"), QStringLiteral("Quarter Size")});
    Place(SizeBox, 192, 99, 113, 21);
    SetComboItemIndex(SizeBox, settings::FixedSize.Default);
    SetHint(SizeBox, QStringLiteral("NOTE: Fixed sizing may distort output"));

    QStringList formats;
    // The list follows the order of settings::kOutputFormats, so the saved TYPE is an index into
    // that table.
    for (const settings::TOutputFormat& format : settings::kOutputFormats) formats << QString::fromLatin1(format.Label);
    rg1 = new TRadioGroup(QStringLiteral("Save thumbnail as"), formats, 2, this);
    rg1->setObjectName(QStringLiteral("rg1"));
    Place(rg1, 24, 130, 281, 60);
    rg1->SetItemIndex(settings::TYPE.Default);
    SetHint(rg1, QStringLiteral("Thumbnail file format"));

    Label6 = MakeLabel(this, "Label6", QStringLiteral("Thumbnail file identifier "));
    Place(Label6, 24, 210, 120, 17);
    SetHint(Label6, QStringLiteral("Added to filename before extension"));

    prefixit = new QCheckBox(QStringLiteral("Prefix identifier"), this);
    prefixit->setObjectName(QStringLiteral("prefixit"));
    Place(prefixit, 144, 208, 89, 17);
    SetHint(prefixit, QStringLiteral("Set identifier as a prefix not a suffix"));

    Ident = new QLineEdit(QString::fromLatin1(settings::Identity.Default), this);
    Ident->setObjectName(QStringLiteral("Ident"));
    Place(Ident, 239, 206, 65, 21);
    SetHint(Ident, QStringLiteral("Added to original file name - NOTE: blank may over-write original!"));

    Label3 = MakeLabel(this, "Label3", QStringLiteral("JPG : Quality - (higher value = better quality)"));
    Place(Label3, 24, 237, 240, 17);
    // The bounds come from the setting's Low and High; a typed value outside them is corrected
    // when the field loses the focus.
    JPGQuality = new TSpinEdit(settings::Quality.Low, settings::Quality.High, this);
    JPGQuality->setObjectName(QStringLiteral("JPGQuality"));
    Place(JPGQuality, 264, 234, 41, 22);
    JPGQuality->SetValue(settings::Quality.Default);

    Label4 = MakeLabel(this, "Label4", QStringLiteral("PNG: Compression - (higher value = better comp.)"));
    Place(Label4, 24, 264, 240, 17);
    PNGComp = new TSpinEdit(settings::PNGComp.Low, settings::PNGComp.High, this);
    PNGComp->setObjectName(QStringLiteral("PNGComp"));
    Place(PNGComp, 264, 261, 41, 22);
    PNGComp->SetValue(settings::PNGComp.Default);

    Label5 = MakeLabel(this, "Label5", QStringLiteral("Filter used to resample/resize"));
    Place(Label5, 24, 292, 168, 17);
    Filters = new QComboBox(this);
    Filters->setObjectName(QStringLiteral("Filters"));
    Filters->setEditable(true);
    Filters->setInsertPolicy(QComboBox::NoInsert);
    Filters->addItems({QStringLiteral("Box"), QStringLiteral("Triangle"), QStringLiteral("Hermite"),
                       QStringLiteral("Bell"), QStringLiteral("BSpline"), QStringLiteral("Lanczos3"),
                       QStringLiteral("Mitchell")});
    Place(Filters, 192, 288, 113, 21);
    // The saved filter counts from 1, the list from 0.
    SetComboItemIndex(Filters, settings::Filter.Default - 1);

    SharpBox = new QCheckBox(QStringLiteral("Sharpen thumbnail after resizing "), this);
    SharpBox->setObjectName(QStringLiteral("SharpBox"));
    Place(SharpBox, 24, 320, 233, 17);
    SharpBox->setChecked(settings::Sharpen.Default);

    Label7 = MakeLabel(this, "Label7", QStringLiteral("Thumbnail folder (blank = same as  original graphic)"));
    Place(Label7, 24, 350, 306, 17);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Place(Edit1, 25, 370, 264, 21);

    // "~/thumbs" means the thumbs folder in the home folder; the field shows
    // it so once the typing is done.
    connect(Edit1, &QLineEdit::editingFinished, this, [this] {
        const QString expanded = Q(ExpandHomeFolder(S(Edit1->text())));
        // Rewritten only when expansion changed the text.
        if (expanded != Edit1->text()) Edit1->setText(expanded);
    });

    Button1 = new QPushButton(QStringLiteral("<>"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Place(Button1, 289, 370, 17, 22);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    // Its bottom, 412 + 19 = 431, is the design height that ApplyScale scales together with the
    // width 330.
    Place(StatusBar1, 0, 412, 330, 19);

    // Tab order: CheckBox1, wEdit, rg1, clipbox, JPGQuality, PNGComp,
    // Filters, Ident, Edit1, Button1, SharpBox, SizeBox, ThumbSizing, prefixit.
    std::vector<QWidget*> order {CheckBox1, wEdit};
    // A radio group contributes its buttons, since they are what takes the focus.
    order.insert(order.end(), rg1->Buttons().begin(), rg1->Buttons().end());
    for (QWidget* w : std::initializer_list<QWidget*> {clipbox, JPGQuality, PNGComp, Filters, Ident, Edit1, Button1,
                                                       SharpBox, SizeBox})
        order.push_back(w);
    order.insert(order.end(), ThumbSizing->Buttons().begin(), ThumbSizing->Buttons().end());
    order.push_back(prefixit);
    // Each setTabOrder(a, b) puts b right after a, so chaining neighbouring pairs orders the whole
    // list.
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    // Connected before FormCreate, so loading triggers these: a registered entry checks the box
    // and calls RegisterContextMenu, which finds the entry and does nothing.
    connect(CheckBox1, &QCheckBox::toggled, this, [this] { CheckBox1Click(); });
    connect(clipbox, &QCheckBox::toggled, this, [this] { clipboxClick(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

    // Hints go to the status bar, never into tooltips.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

void TForm1::Place(QWidget* widget, int left, int top, int width, int height)
{
    design_.emplace_back(widget, QRect(left, top, width, height));
}

// The design's pixels times the scale, edges rounded, so that neighbours
// stay neighbours.
static QRect Scaled(const QRect& r, double scale)
{
    // Both edges are rounded, not the width: left 24 and width 281 at scale 1.25 give left 30 and
    // right round(381.25) = 381, the same edge a neighbour starting at 305 gets.
    const int left = qRound(r.left() * scale), top = qRound(r.top() * scale);
    return QRect(left, top, qRound((r.left() + r.width()) * scale) - left,
                 qRound((r.top() + r.height()) * scale) - top);
}

void TForm1::ApplyScale(double scale)
{
    scale_ = scale;
    setFixedSize(Scaled(QRect(0, 0, 330, 431), scale).size());
    for (const auto& [widget, rect] : design_) widget->setGeometry(Scaled(rect, scale));
    // The radio buttons are not in design_; their groups place them again inside their new
    // contents rectangles.
    ThumbSizing->Arrange();
    rg1->Arrange();
}

// Starts at the screen's dots per inch over 96 and grows in steps of 5 %
// until no text is cut off: a font larger than the 8 points the layout was
// made for scales the whole layout, which keeps its proportions.
void TForm1::Layout()
{
    // Never below 1: at 120 dpi the start is 1.25, and each step adds 0.0625.
    const double dpiScale = std::max(1.0, logicalDpiY() / 96.0);
    double scale = dpiScale;
    // At most 60 tries; if text is still cut off after them, the last scale tried stays applied.
    for (int step = 0; step < 60; ++step) {
        ApplyScale(scale);
        if (ClippedControls().isEmpty()) return;
        scale += 0.05 * dpiScale;
    }
}

QStringList TForm1::ClippedControls() const
{
    QStringList clipped;
    // Reports the nearest named ancestor, plus the class for an unnamed widget, e.g. "ThumbSizing:
    // QRadioButton".
    auto name = [](const QWidget* w) {
        const QWidget* named = w;
        while (named != nullptr && named->objectName().isEmpty()) named = named->parentWidget();
        return (named ? named->objectName() : QString()) +
            (named == w ? QString() : QStringLiteral(": ") + w->metaObject()->className());
    };
    auto fits = [](const QWidget* w, QSize need) { return need.width() <= w->width() && need.height() <= w->height(); };
    for (const QWidget* w : findChildren<QWidget*>()) {
        if (!w->isVisibleTo(this)) continue;
        bool ok = true;
        if (qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w) ||
            qobject_cast<const QLabel*>(w)) {
            // These need their full size hint in both directions.
            ok = fits(w, w->sizeHint());
        } else if (auto* combo = qobject_cast<const QComboBox*>(w)) {
            // A combo box needs its full hint width but only its minimum height.
            ok = fits(w, QSize(combo->sizeHint().width(), combo->minimumSizeHint().height()));
        } else if (dynamic_cast<const TSpinEdit*>(w) || qobject_cast<const QLineEdit*>(w)) {
            if (dynamic_cast<const TSpinEdit*>(w->parentWidget()) || qobject_cast<const QComboBox*>(w->parentWidget()))
                continue;  // the text field inside: its owner counts
            // Edits are checked for height only; a spin edit must also fit its minimum width.
            ok = w->minimumSizeHint().height() <= w->height();
            if (auto* spin = dynamic_cast<const TSpinEdit*>(w))
                ok = ok && spin->minimumSizeHint().width() <= w->width();
        } else if (auto* button = qobject_cast<const QPushButton*>(w)) {
            // The button's text plus 2 pixels must fit both ways.
            ok = button->fontMetrics().horizontalAdvance(button->text()) + 2 <= w->width() &&
                button->fontMetrics().height() + 2 <= w->height();
        } else if (auto* group = dynamic_cast<const TRadioGroup*>(w)) {
            // The caption, and every button inside the group's frame.
            ok = group->fontMetrics().horizontalAdvance(group->title()) + group->fontMetrics().height() <= w->width();
            // Each button must lie wholly inside the group's contents rectangle, where Arrange put
            // it.
            for (const QRadioButton* b : group->Buttons()) ok = ok && group->contentsRect().contains(b->geometry());
        } else if (w == StatusBar1) {
            ok = w->fontMetrics().height() + 2 <= w->height();
        }
        if (!ok) clipped << name(w);
    }
    return clipped;
}

void TForm1::SetHint(QWidget* widget, const QString& hint)
{
    hints_[widget] = hint;
}

QString TForm1::HintFor(const QWidget* widget) const
{
    // Walks up to the form, so an unnamed inner child, such as a radio button or a combo's editor,
    // shows its owner's hint; empty hints are passed over.
    for (const QWidget* w = widget; w != nullptr && w != this; w = w->parentWidget()) {
        auto it = hints_.find(w);
        if (it != hints_.end() && !it->second.isEmpty()) return it->second;
    }
    return QString();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (auto* widget = qobject_cast<QWidget*>(watched)) {
        switch (event->type()) {
        // An empty hint clears the status bar.
        case QEvent::Enter: StatusBar1->showMessage(HintFor(widget)); break;
        case QEvent::Leave:
            // Leaving a control lands on its parent, unless a sibling's
            // Enter follows and replaces the text.
            StatusBar1->showMessage(HintFor(widget->parentWidget()));
            break;
        // Swallowed, so no tooltip ever shows.
        case QEvent::ToolTip: return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::ShowError(const QString& text)
{
    QMessageBox::critical(this, QString::fromLatin1(kApplicationTitle), text);
}

void TForm1::FormCreate()
{
    // The box shows whether the entry exists on disk, not a saved setting.
    CheckBox1->setChecked(IsContextMenuRegistered());

    using settings::Read;
    const TIniFile ini(settingsPath_);
    Ident->setText(Q(Read(ini, settings::Identity)));
    wEdit->SetValue(Read(ini, settings::Wide));
    const int fixedSize = Read(ini, settings::FixedSize);
    // A stored index outside 0 to High selects nothing and clears the text.
    SetComboItemIndex(SizeBox, fixedSize >= 0 && fixedSize <= settings::FixedSize.High ? fixedSize : -1);
    prefixit->setChecked(Read(ini, settings::Prefix));
    // A stored index out of range is pulled to the nearest bound.
    ThumbSizing->SetItemIndex(Limit(Read(ini, settings::Sizing), settings::Sizing.Low, settings::Sizing.High));
    rg1->SetItemIndex(Limit(Read(ini, settings::TYPE), settings::TYPE.Low, settings::TYPE.High));
    clipbox->setChecked(Read(ini, settings::Clip));
    // Applied here as clipboxClick does.
    rg1->setEnabled(!clipbox->isChecked());
    // SetValue clamps stored values into the fields' ranges.
    JPGQuality->SetValue(Read(ini, settings::Quality));
    PNGComp->SetValue(Read(ini, settings::PNGComp));
    // Filter is 1-based; 0 says the list had no selected item.
    const int filter = Read(ini, settings::Filter);
    // Example: a stored 3 selects item 2, "Hermite"; 0 or a value above High selects nothing.
    SetComboItemIndex(Filters, filter >= 1 && filter <= settings::Filter.High ? filter - 1 : -1);
    Edit1->setText(Q(Read(ini, settings::Folder)));
    SharpBox->setChecked(Read(ini, settings::Sharpen));
}

void TForm1::CheckBox1Click()
{
    try {
        // Registers or removes according to the new check state.
        if (CheckBox1->isChecked())
            RegisterContextMenu(exePath_);
        else
            UnregisterContextMenu();
    } catch (const Exception& e) {
        // A failed registration leaves nothing behind, and the box says so.
        {
            // Signals are blocked so that correcting the box does not call this handler again.
            const QSignalBlocker quiet(CheckBox1);
            CheckBox1->setChecked(IsContextMenuRegistered());
        }
        ShowError(Q(e.Message()));
    }
}

void TForm1::clipboxClick()
{
    // The output format choice is disabled while clipboard output is checked.
    rg1->setEnabled(!clipbox->isChecked());
}

void TForm1::Button1Click()
{
    // Starts at the executable's folder, not at the folder in Edit1.
    QString start = Q(exePath_);
    // Keeps the text up to the last slash: "/usr/bin/miniaro" gives "/usr/bin/"; a path without
    // one truncates to empty, hence "/".
    start.truncate(start.lastIndexOf(u'/') + 1);
    if (start.isEmpty()) start = QStringLiteral("/");
    const std::optional<QString> chosen = seldir1 ? seldir1(start) : std::nullopt;
    if (!chosen) return;
    QString folder = *chosen;
    // A trailing slash is added: "/data/thumbs" becomes "/data/thumbs/".
    if (!folder.endsWith(u'/')) folder += u'/';
    Edit1->setText(folder);
}

void TForm1::WriteSettings()
{
    // One replacement of the file, so that a batch job starting meanwhile
    // reads either all the old settings or all the new ones.
    auto number = [](int v) { return std::to_string(v); };
    auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
    TIniFile ini(settingsPath_);
    // Values are read from the controls at save time: no filter item saves 0, an unmatched fixed
    // size saves -1, and the folder text is expanded again before saving.
    ini.WriteStrings(settings::kSection,
                     {
                         {settings::Identity.Name, S(Ident->text())},
                         {settings::Wide.Name, number(wEdit->Value())},
                         {settings::Sizing.Name, number(ThumbSizing->ItemIndex())},
                         {settings::Prefix.Name, flag(prefixit->isChecked())},
                         {settings::FixedSize.Name, number(ComboItemIndex(SizeBox))},
                         {settings::TYPE.Name, number(rg1->ItemIndex())},
                         {settings::Clip.Name, flag(clipbox->isChecked())},
                         {settings::Quality.Name, number(JPGQuality->Value())},
                         {settings::PNGComp.Name, number(PNGComp->Value())},
                         {settings::Filter.Name, number(ComboItemIndex(Filters) + 1)},
                         {settings::Folder.Name, ExpandHomeFolder(S(Edit1->text()))},
                         {settings::Sharpen.Name, flag(SharpBox->isChecked())},
                     });
}

bool TForm1::FormCloseQuery()
{
    try {
        WriteSettings();
    } catch (const Exception& e) {
        ShowError(Q(e.Message()));
        // The box has been shown; false makes closeEvent ignore the close, so the window stays
        // open.
        return false;
    }
    // Lets a later SaveForExit skip writing again.
    saved_ = true;
    return true;
}

bool TForm1::SaveForExit()
{
    // From here on closeEvent accepts without saving or showing a box.
    exiting_ = true;
    // Already written by an ordinary close.
    if (saved_) return true;
    saved_ = true;  // written or reported, once
    try {
        WriteSettings();
    } catch (const Exception& e) {
        // Nobody may be left to answer a box: standard error it is.
        std::fprintf(stderr, "miniaro: %s\n", e.Message().c_str());
        std::fflush(stderr);
        return false;
    }
    return true;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // An ordinary close saves first and is refused when saving fails; while exiting it always goes
    // through.
    if (exiting_ || FormCloseQuery())
        event->accept();
    else
        event->ignore();
}
