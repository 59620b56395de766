#pragma once

#include <QComboBox>

namespace relay {

// A combo box whose text can be typed as well as chosen from its list. A typed text leaves
// the box without a selected entry, even while the list still highlights an old one.
class ListCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit ListCombo(QWidget *parent = nullptr);

    // The entry chosen from the list, or -1 when none is chosen or a text was typed.
    int selectedIndex() const { return m_selected; }
    // Selects an entry from code; the caller runs what a choice runs.
    void select(int index);
    // Shows a text without selecting an entry.
    void showText(const QString &text);
    void showPopup() override;
    // Puts back the entry or text the box showed before the last choice from the list, for an
    // entry that does something else than being selected.
    void undoChoice();

signals:
    // The operator chose an entry, the one already selected included.
    void entryChosen(int index);
    // The list is about to open.
    void listOpening();

private:
    struct Shown
    {
        int selected = -1;
        QString text;
    };
    Shown shownNow() const { return {m_selected, currentText()}; }

    int m_selected = -1;
    Shown m_shown;       // kept up to date, since a choice replaces the text before it is told
    Shown m_beforeChoice;
};

} // namespace relay
