// The small controls of the options dialog that Qt has no exact match for:
// a digits-only numeric edit, a spin edit that brings its value into range
// only when it loses the focus, a radio group with an item index, the
// editable combo box's item index, and the folder chooser.
#pragma once

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStringList>

#include <vector>

// Integers only (digits 0 to 9), no range; an empty text is 0.
class TNumEdit : public QLineEdit {
public:
    explicit TNumEdit(QWidget* parent = nullptr);
    int Value() const;
    void SetValue(int value);
};

// Accepts digits, "+", "-" and the decimal separator; steps by 1 with the
// arrows and the Up and Down keys. Its value is the integer its text spells,
// or MinValue when the text is not one. A typed value is brought into range
// only when the field loses the focus or a value is set from code.
class TSpinEdit : public QAbstractSpinBox {
public:
    TSpinEdit(int minValue, int maxValue, QWidget* parent = nullptr);
    int MinValue() const { return min_; }
    int MaxValue() const { return max_; }
    int Value() const;
    void SetValue(int value);
    QLineEdit* Editor() const { return lineEdit(); }

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int Clamp(int value) const;
    int min_, max_;
};

// A group box of radio buttons laid out in columns, filled column by column.
class TRadioGroup : public QGroupBox {
public:
    TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent = nullptr);
    // -1 when no button is checked.
    int ItemIndex() const;
    void SetItemIndex(int index);
    const std::vector<QRadioButton*>& Buttons() const { return buttons_; }
    // Places the buttons in the group's contents rectangle (done on every
    // resize; again after a change of font).
    void Arrange();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<QRadioButton*> buttons_;
    int columns_;
};

// The index of the item an editable combo box's text names, -1 for a text
// that matches no item.
int ComboItemIndex(const QComboBox* box);
// Selects an item, or none (empty text) for an index out of range.
void SetComboItemIndex(QComboBox* box, int index);

// The folder chooser of the browse button: folders only, new folders
// allowed. A typed folder that does not exist is created, with its missing
// parents, after the user agrees.
class TSelectDirectoryDialog : public QFileDialog {
public:
    TSelectDirectoryDialog(QWidget* parent, const QString& startFolder);
    void accept() override;
};
