#include "ui/qt/nail1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QSignalBlocker>

#include <cstdio>

#include "base/exceptions.h"
#include "platform/profile.h"
#include "platform/userdirs.h"
#include "ui/contextmenu.h"

namespace {

constexpr const char* kSection = "Options";
constexpr const char* kApplicationTitle = "Miniaro";

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

int Limit(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->adjustSize();
    label->move(left, top);
    return label;
}

}  // namespace

TForm1::TForm1(std::string settingsPath, std::string exePath, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      settingsPath_(std::move(settingsPath)),
      exePath_(std::move(exePath)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Miniaro - Options"));
    // The layout is in pixels at 96 dots per inch (Qt scales it with the
    // desktop's scale factor) and was made for a narrow 8-point sans serif:
    // the nearest installed one is used, shrunk if a caption would not fit.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Arial"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setFixedSize(330, 431);

    BuildControls();
    FitFont();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }

    seldir1 = [this](const QString& startFolder) -> std::optional<QString> {
        TSelectDirectoryDialog dialog(this, startFolder);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().first();
    };

    FormCreate();
}

void TForm1::BuildControls() {
    CheckBox1 = new QCheckBox(QStringLiteral("Run in context menu"), this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setGeometry(24, 13, 129, 17);

    clipbox = new QCheckBox(QStringLiteral("Save to clipboard"), this);
    clipbox->setObjectName(QStringLiteral("clipbox"));
    clipbox->setGeometry(184, 13, 113, 17);
    SetHint(clipbox, QStringLiteral("Copies to clipboard - file NOT saved"));

    ThumbSizing = new TRadioGroup(QStringLiteral("Maximum dimensions in pixels"),
                                  {QStringLiteral("Largest"), QStringLiteral("Width"), QStringLiteral("Height")}, 4,
                                  this);
    ThumbSizing->setObjectName(QStringLiteral("ThumbSizing"));
    ThumbSizing->setGeometry(24, 39, 281, 49);
    ThumbSizing->SetItemIndex(0);
    SetHint(ThumbSizing, QStringLiteral("Specifies which dimension rules resizing"));

    // Lies in the radio group's empty fourth column.
    wEdit = new TNumEdit(this);
    wEdit->setObjectName(QStringLiteral("wEdit"));
    wEdit->setGeometry(241, 57, 41, 21);
    wEdit->SetValue(180);
    SetHint(wEdit, QStringLiteral("Maximum thumbnail dimension in pixels"));

    Label8 = MakeLabel(this, "Label8", QStringLiteral("Fixed size over-rides thumb sizing"), 25, 101);
    QPalette red = Label8->palette();
    // The form's button-face background makes its labels draw with the
    // button text colour.
    red.setColor(QPalette::WindowText, Qt::red);
    red.setColor(QPalette::ButtonText, Qt::red);
    Label8->setPalette(red);

    SizeBox = new QComboBox(this);
    SizeBox->setObjectName(QStringLiteral("SizeBox"));
    SizeBox->setEditable(true);
    SizeBox->setInsertPolicy(QComboBox::NoInsert);
    SizeBox->addItems({QStringLiteral("No Fixed Size"), QStringLiteral("640 x 480"), QStringLiteral("800 x 600"),
                       QStringLiteral("1024 x 768"), QStringLiteral("1280 x 960"), QStringLiteral("1440 x 900"),
                       QStringLiteral("1600  x 1200"), QStringLiteral("Half Size"), QStringLiteral("Quarter Size")});
    SizeBox->setGeometry(192, 99, 113, 21);
    SetComboItemIndex(SizeBox, 0);
    SetHint(SizeBox, QStringLiteral("NOTE: Fixed sizing may distort output"));

    rg1 = new TRadioGroup(QStringLiteral("Save thumbnail as"),
                          {QStringLiteral(" Bitmap (*.bmp)"), QStringLiteral(" JPEG (*.jpg)"),
                           QStringLiteral(" GIF (*.gif)"), QStringLiteral(" PNG (*.png)")},
                          2, this);
    rg1->setObjectName(QStringLiteral("rg1"));
    rg1->setGeometry(24, 130, 281, 60);
    rg1->SetItemIndex(0);
    SetHint(rg1, QStringLiteral("Thumbnail file format"));

    Label6 = MakeLabel(this, "Label6", QStringLiteral("Thumbnail file identifier "), 24, 210);
    SetHint(Label6, QStringLiteral("Added to filename before extension"));

    prefixit = new QCheckBox(QStringLiteral("Prefix identifier"), this);
    prefixit->setObjectName(QStringLiteral("prefixit"));
    prefixit->setGeometry(144, 208, 89, 17);
    SetHint(prefixit, QStringLiteral("Set identifier as a prefix not a suffix"));

    Ident = new QLineEdit(QStringLiteral("_th"), this);
    Ident->setObjectName(QStringLiteral("Ident"));
    Ident->setGeometry(239, 206, 65, 21);
    SetHint(Ident, QStringLiteral("Added to original file name - NOTE: blank may over-write original!"));

    Label3 = MakeLabel(this, "Label3", QStringLiteral("JPG : Quality - (higher value = better quality)"), 24, 237);
    JPGQuality = new TSpinEdit(10, 100, this);
    JPGQuality->setObjectName(QStringLiteral("JPGQuality"));
    JPGQuality->setGeometry(264, 234, 41, 22);
    JPGQuality->SetValue(80);

    Label4 = MakeLabel(this, "Label4", QStringLiteral("PNG: Compression - (higher value = better comp.)"), 24, 264);
    PNGComp = new TSpinEdit(0, 9, this);
    PNGComp->setObjectName(QStringLiteral("PNGComp"));
    PNGComp->setGeometry(264, 261, 41, 22);
    PNGComp->SetValue(6);

    Label5 = MakeLabel(this, "Label5", QStringLiteral("Filter used to resample/resize"), 24, 292);
    Filters = new QComboBox(this);
    Filters->setObjectName(QStringLiteral("Filters"));
    Filters->setEditable(true);
    Filters->setInsertPolicy(QComboBox::NoInsert);
    Filters->addItems({QStringLiteral("Box"), QStringLiteral("Triangle"), QStringLiteral("Hermite"),
                       QStringLiteral("Bell"), QStringLiteral("BSpline"), QStringLiteral("Lanczos3"),
                       QStringLiteral("Mitchell")});
    Filters->setGeometry(192, 288, 113, 21);
    SetComboItemIndex(Filters, 5);

    SharpBox = new QCheckBox(QStringLiteral("Sharpen thumbnail after resizing "), this);
    SharpBox->setObjectName(QStringLiteral("SharpBox"));
    SharpBox->setGeometry(24, 320, 233, 17);
    SharpBox->setChecked(true);

    Label7 = MakeLabel(this, "Label7", QStringLiteral("Thumbnail folder (blank = same as  original graphic)"), 24, 350);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(25, 370, 264, 21);

    // "~/thumbs" means the thumbs folder in the home folder; the field shows
    // it so once the typing is done.
    connect(Edit1, &QLineEdit::editingFinished, this, [this] {
        const QString expanded = Q(ExpandHomeFolder(S(Edit1->text())));
        if (expanded != Edit1->text())
            Edit1->setText(expanded);
    });

    Button1 = new QPushButton(QStringLiteral("<>"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(289, 370, 17, 22);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, 412, 330, 19);

    // Tab order: CheckBox1, wEdit, rg1, clipbox, JPGQuality, PNGComp,
    // Filters, Ident, Edit1, Button1, SharpBox, SizeBox, ThumbSizing, prefixit.
    std::vector<QWidget*> order{CheckBox1, wEdit};
    order.insert(order.end(), rg1->Buttons().begin(), rg1->Buttons().end());
    for (QWidget* w : std::initializer_list<QWidget*>{clipbox, JPGQuality, PNGComp, Filters, Ident, Edit1, Button1,
                                                      SharpBox, SizeBox})
        order.push_back(w);
    order.insert(order.end(), ThumbSizing->Buttons().begin(), ThumbSizing->Buttons().end());
    order.push_back(prefixit);
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    connect(CheckBox1, &QCheckBox::toggled, this, [this] { CheckBox1Click(); });
    connect(clipbox, &QCheckBox::toggled, this, [this] { clipboxClick(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

    // Hints go to the status bar, never into tooltips.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

// Shrinks the font in half points (down to 6 points) until every caption
// fits the room the fixed layout gives it.
void TForm1::FitFont() {
    const std::vector<std::pair<QWidget*, int>> rooms{
        {CheckBox1, CheckBox1->width()}, {clipbox, clipbox->width()}, {prefixit, prefixit->width()},
        {SharpBox, SharpBox->width()},   {Label8, 192 - 25},          {Label6, 144 - 24},
        {Label3, 264 - 24},              {Label4, 264 - 24},          {Label5, 192 - 24},
        {Label7, width() - 24},
    };
    QFont f = font();
    for (;;) {
        bool fits = true;
        for (const auto& [widget, room] : rooms) {
            if (widget->sizeHint().width() > room)
                fits = false;
        }
        if (fits || f.pointSizeF() <= 6.0)
            break;
        f.setPointSizeF(f.pointSizeF() - 0.5);
        setFont(f);
    }
    for (QLabel* label : findChildren<QLabel*>())
        label->adjustSize();
}

void TForm1::SetHint(QWidget* widget, const QString& hint) { hints_[widget] = hint; }

QString TForm1::HintFor(const QWidget* widget) const {
    for (const QWidget* w = widget; w != nullptr && w != this; w = w->parentWidget()) {
        auto it = hints_.find(w);
        if (it != hints_.end() && !it->second.isEmpty())
            return it->second;
    }
    return QString();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (auto* widget = qobject_cast<QWidget*>(watched)) {
        switch (event->type()) {
        case QEvent::Enter:
            StatusBar1->showMessage(HintFor(widget));
            break;
        case QEvent::Leave:
            // Leaving a control lands on its parent, unless a sibling's
            // Enter follows and replaces the text.
            StatusBar1->showMessage(HintFor(widget->parentWidget()));
            break;
        case QEvent::ToolTip:
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::ShowError(const QString& text) {
    QMessageBox::critical(this, QString::fromLatin1(kApplicationTitle), text);
}

void TForm1::FormCreate() {
    CheckBox1->setChecked(IsContextMenuRegistered());

    const TIniFile ini(settingsPath_);
    Ident->setText(Q(ini.ReadString(kSection, "Identity", "_th")));
    wEdit->SetValue(ini.ReadInteger(kSection, "Wide", 180));
    const int fixedSize = ini.ReadInteger(kSection, "FixedSize", 0);
    SetComboItemIndex(SizeBox, fixedSize >= 0 && fixedSize <= 8 ? fixedSize : -1);
    prefixit->setChecked(ini.ReadBool(kSection, "Prefix", false));
    ThumbSizing->SetItemIndex(Limit(ini.ReadInteger(kSection, "Sizing", 0), -1, 2));
    rg1->SetItemIndex(Limit(ini.ReadInteger(kSection, "TYPE", 0), -1, 3));
    clipbox->setChecked(ini.ReadBool(kSection, "Clip", false));
    rg1->setEnabled(!clipbox->isChecked());
    JPGQuality->SetValue(ini.ReadInteger(kSection, "Quality", 80));
    PNGComp->SetValue(ini.ReadInteger(kSection, "PNGComp", 6));
    const int filter = ini.ReadInteger(kSection, "Filter", 6);
    SetComboItemIndex(Filters, filter >= 1 && filter <= 7 ? filter - 1 : -1);
    Edit1->setText(Q(ini.ReadString(kSection, "Folder", "")));
    SharpBox->setChecked(ini.ReadBool(kSection, "Sharpen", true));
}

void TForm1::CheckBox1Click() {
    try {
        if (CheckBox1->isChecked())
            RegisterContextMenu(exePath_);
        else
            UnregisterContextMenu();
    } catch (const Exception& e) {
        // A failed registration leaves nothing behind, and the box says so.
        {
            const QSignalBlocker quiet(CheckBox1);
            CheckBox1->setChecked(IsContextMenuRegistered());
        }
        ShowError(Q(e.Message()));
    }
}

void TForm1::clipboxClick() { rg1->setEnabled(!clipbox->isChecked()); }

void TForm1::Button1Click() {
    // Starts at the executable's folder, not at the folder in Edit1.
    QString start = Q(exePath_);
    start.truncate(start.lastIndexOf(u'/') + 1);
    if (start.isEmpty())
        start = QStringLiteral("/");
    const std::optional<QString> chosen = seldir1 ? seldir1(start) : std::nullopt;
    if (!chosen)
        return;
    QString folder = *chosen;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    Edit1->setText(folder);
}

void TForm1::WriteSettings() {
    // One replacement of the file, so that a batch job starting meanwhile
    // reads either all the old settings or all the new ones.
    auto number = [](int v) { return std::to_string(v); };
    auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
    TIniFile ini(settingsPath_);
    ini.WriteStrings(kSection, {
                                   {"Identity", S(Ident->text())},
                                   {"Wide", number(wEdit->Value())},
                                   {"Sizing", number(ThumbSizing->ItemIndex())},
                                   {"Prefix", flag(prefixit->isChecked())},
                                   {"FixedSize", number(ComboItemIndex(SizeBox))},
                                   {"TYPE", number(rg1->ItemIndex())},
                                   {"Clip", flag(clipbox->isChecked())},
                                   {"Quality", number(JPGQuality->Value())},
                                   {"PNGComp", number(PNGComp->Value())},
                                   {"Filter", number(ComboItemIndex(Filters) + 1)},
                                   {"Folder", ExpandHomeFolder(S(Edit1->text()))},
                                   {"Sharpen", flag(SharpBox->isChecked())},
                               });
}

bool TForm1::FormCloseQuery() {
    try {
        WriteSettings();
    } catch (const Exception& e) {
        ShowError(Q(e.Message()));
        return false;
    }
    saved_ = true;
    return true;
}

bool TForm1::SaveForExit() {
    exiting_ = true;
    if (saved_)
        return true;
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

void TForm1::closeEvent(QCloseEvent* event) {
    if (exiting_ || FormCloseQuery())
        event->accept();
    else
        event->ignore();
}
