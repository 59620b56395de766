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
        m_beforeChoice = m_shown;
        m_selected = index;
        m_shown = shownNow();
        emit entryChosen(index);
    });
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
        m_selected = -1;
        m_shown = shownNow();
    });
}

void ListCombo::select(int index)
{
    setCurrentIndex(index);
    m_selected = index;
    m_shown = shownNow();
}

void ListCombo::undoChoice()
{
    if (m_beforeChoice.selected >= 0)
        select(m_beforeChoice.selected);
    else
        showText(m_beforeChoice.text);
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
    m_shown = shownNow();
}

} // namespace relay
