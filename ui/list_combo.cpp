#include "ui/list_combo.h"

#include <QLineEdit>

namespace relay {

ListCombo::ListCombo(QWidget *parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // A typed text never becomes a choice, not even when it matches an entry: drop the
    // completer and the box's own matching on Enter and on leaving the field.
    setCompleter(nullptr);
    disconnect(lineEdit(), &QLineEdit::returnPressed, this, nullptr);
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    connect(this, &QComboBox::activated, this, [this](int index) {
        m_selected = index;
        emit entryChosen(index);
    });
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { m_selected = -1; });
}

void ListCombo::select(int index)
{
    setCurrentIndex(index);
    m_selected = index;
}

void ListCombo::showPopup()
{
    emit listOpening();
    QComboBox::showPopup();
}

void ListCombo::showText(const QString &text)
{
    setCurrentIndex(-1);
    setEditText(text);
    m_selected = -1;
}

} // namespace relay
