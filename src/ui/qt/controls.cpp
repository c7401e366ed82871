/*
 * Small controls for the options dialog, each keeping its state in its Qt widgets. Both numeric
 * fields get their value by parsing their text with ParseInteger, which neither throws nor
 * overflows. TNumEdit limits what can be typed, while TSpinEdit takes loose text and tidies it
 * only in SetValue, when stepping and on focus loss. TRadioGroup places its own buttons through
 * Arrange on every resize. The folder chooser creates a missing folder before it lets the dialog
 * accept.
 */
#include "ui/qt/controls.h"

#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include <climits>

namespace {

// Optional sign and decimal digits, nothing else; false for anything else
// and for values outside 32 bits.
bool ParseInteger(const QString& text, int& out)
{
    if (text.isEmpty()) return false;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size()) return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        QChar c = text[i];
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c.unicode() - u'0');
        // Stops as soon as the magnitude passes INT_MAX + 1, so a long run of digits cannot
        // overflow long long; INT_MAX + 1 itself is let through for the negative case.
        if (value > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) value = -value;
    // Example: "-2147483648" reaches 2147483648 and becomes INT_MIN, which fits; "+2147483648"
    // stays 2147483648 and is rejected here.
    if (value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

// --- TNumEdit ---------------------------------------------------------------

TNumEdit::TNumEdit(QWidget* parent) : QLineEdit(parent)
{
    // The whole text must match digits only, so no sign or separator can be typed and a typed text
    // is empty, a number or too many digits.
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

int TNumEdit::Value() const
{
    const QString t = text();
    if (t.isEmpty()) return 0;
    int value = 0;
    if (ParseInteger(t, value)) return value;
    // Only digits can be typed: what does not fit is the largest integer.
    return t.startsWith(u'-') ? INT_MIN : INT_MAX;
}

void TNumEdit::SetValue(int value)
{
    setText(QString::number(value));
}

// --- TSpinEdit --------------------------------------------------------------

TSpinEdit::TSpinEdit(int minValue, int maxValue, QWidget* parent)
    : QAbstractSpinBox(parent), min_(minValue), max_(maxValue)
{
    setKeyboardTracking(true);
    lineEdit()->setText(QString::number(min_));
}

int TSpinEdit::Clamp(int value) const
{
    // Equal bounds, e.g. TSpinEdit(0, 0), switch clamping off and pass any value through.
    if (max_ == min_) return value;  // no range
    return value < min_ ? min_ : (value > max_ ? max_ : value);
}

int TSpinEdit::Value() const
{
    int value = 0;
    // Text such as "7.5", "+" or "" is no integer and reads as min_; an integer outside the range
    // reads as typed, e.g. 500.
    return ParseInteger(text(), value) ? value : min_;
}

void TSpinEdit::SetValue(int value)
{
    const QString t = QString::number(Clamp(value));
    if (lineEdit()->text() != t) lineEdit()->setText(t);
}

QValidator::State TSpinEdit::validate(QString& input, int&) const
{
    const QChar decimal = QLocale().decimalPoint().isEmpty() ? QChar(u'.') : QLocale().decimalPoint()[0];
    for (QChar c : input) {
        if (!(c.isDigit() && c.unicode() < 128) && c != u'+' && c != u'-' && c != decimal && c != u'.')
            return QValidator::Invalid;
    }
    // Never Intermediate: any mix of these characters is Acceptable, so nothing blocks typing, and
    // the range is applied later by focusOutEvent.
    return QValidator::Acceptable;
}

void TSpinEdit::fixup(QString&) const { }

void TSpinEdit::stepBy(int steps)
{
    // Summed in long long so that Value() + steps cannot overflow int; SetValue then clamps into
    // range, e.g. 100 + 1 with a maximum of 100 stays 100.
    long long next = static_cast<long long>(Value()) + steps;
    next = next < INT_MIN ? INT_MIN : (next > INT_MAX ? INT_MAX : next);
    SetValue(static_cast<int>(next));
    lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const
{
    return StepUpEnabled | StepDownEnabled;
}

void TSpinEdit::focusOutEvent(QFocusEvent* event)
{
    QAbstractSpinBox::focusOutEvent(event);
    const int value = Value();
    // Rewrites text that is out of range or not in plain form: "+05" reads 5 and becomes "5";
    // "abc" reads min_ and becomes the minimum.
    if (Clamp(value) != value || text() != QString::number(value)) SetValue(value);
}

// --- TRadioGroup ------------------------------------------------------------

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent)
    : QGroupBox(caption, parent), columns_(columns < 1 ? 1 : columns)
{
    for (const QString& item : items) {
        auto* button = new QRadioButton(item, this);
        button->setAutoExclusive(true);
        buttons_.push_back(button);
    }
    Arrange();
}

int TRadioGroup::ItemIndex() const
{
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked()) return static_cast<int>(i);
    return -1;
}

void TRadioGroup::SetItemIndex(int index)
{
    if (index >= 0 && index < static_cast<int>(buttons_.size())) {
        buttons_[index]->setChecked(true);
        return;
    }
    // Exclusive buttons cannot be unchecked one by one.
    for (QRadioButton* b : buttons_) {
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
    }
}

void TRadioGroup::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    Arrange();
}

// Columns of equal width inside the frame, below the caption (the group's
// contents rectangle, which the style computes); the rows share its height,
// the remainder split above and below.
void TRadioGroup::Arrange()
{
    // With no buttons there is nothing to place, and perColumn below would be zero.
    if (buttons_.empty()) return;
    const QRect area = contentsRect();
    const int count = static_cast<int>(buttons_.size());
    // Rows per column, rounded up: 3 items in 4 columns give 1 row and leave the fourth column
    // empty; 5 items in 2 columns give 3 rows.
    const int perColumn = (count + columns_ - 1) / columns_;
    const int buttonWidth = area.width() / columns_;
    const int buttonHeight = area.height() / perColumn;
    // Example: height 32 over 3 rows gives rows of 10 and a top offset of (32 % 3) / 2 = 1.
    const int top = area.top() + (area.height() % perColumn) / 2;
    for (int i = 0; i < count; ++i) {
        buttons_[i]->setGeometry(area.left() + (i / perColumn) * buttonWidth, top + (i % perColumn) * buttonHeight,
                                 buttonWidth, buttonHeight);
    }
}

// --- Combo boxes ------------------------------------------------------------

int ComboItemIndex(const QComboBox* box)
{
    const QString text = box->currentText();
    const int current = box->currentIndex();
    // The current item wins while its text still matches, which also picks it over an earlier item
    // with the same text; otherwise the first exact, case-sensitive match, or -1.
    if (current >= 0 && box->itemText(current) == text) return current;
    return box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void SetComboItemIndex(QComboBox* box, int index)
{
    // An index out of range selects nothing and clears the edit text, which an editable combo box
    // would otherwise keep.
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
    if (index < 0 || index >= box->count()) box->setEditText(QString());
}

// --- TSelectDirectoryDialog -------------------------------------------------

TSelectDirectoryDialog::TSelectDirectoryDialog(QWidget* parent, const QString& startFolder)
    : QFileDialog(parent, QStringLiteral("Select Directory"), startFolder)
{
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
    // Qt's own dialog, so that a folder that does not exist yet can be typed.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setAcceptMode(QFileDialog::AcceptOpen);
}

void TSelectDirectoryDialog::accept()
{
    const QStringList files = selectedFiles();
    if (!files.isEmpty()) {
        const QString path = files.first();
        const QFileInfo info(path);
        if (!info.exists()) {
            const auto answer = QMessageBox::question(
                this, QStringLiteral("Confirm"), QStringLiteral("The specified directory does not exist. Create it?"),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
            if (answer != QMessageBox::Yes) return;
            // mkpath creates missing parents too; on failure the error is shown and the dialog
            // stays open.
            if (!QDir().mkpath(path)) {
                QMessageBox::critical(this, QStringLiteral("Miniaro"),
                                      QStringLiteral("Unable to create directory %1").arg(path));
                return;
            }
        }
    }
    QFileDialog::accept();
}
