#pragma once

#include <QObject>
#include <QString>
#include <QTextLayout>
#include <QWidget>

class QPlainTextEdit;

namespace relay {

// What the program writes into the receive dump, shown by a light display laid over the
// editor's text area while the operator leaves the box alone: a text that fits the box is
// painted from one cached line layout instead of going through the editor's document,
// cursor and scroll bars twice per poll. The pixels are the editor's. Once the operator
// clicks into the box, gives it the focus, drops onto it, or a text does not fit, the editor
// gets the text and takes over, and keeps it while it has the focus; the program's next
// write after that goes to the light display again. A change to the editor's text made
// around this object (a paste, a drop) also puts the editor in charge. With the stock widgets
// (stock_widgets.h) there is no light display: the editor is always in charge.
class ReceiveDump : public QObject
{
    Q_OBJECT
public:
    explicit ReceiveDump(QPlainTextEdit *editor);

    void setText(const QString &text);
    QString text() const; // what the box shows, in either mode
    bool editorInCharge() const { return m_editorInCharge; }
    QWidget *display() const; // null with the stock widgets

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Display;
    bool fitsDisplay(const QString &text) const;
    void handOverToEditor();
    void editorChangedItself();
    void writeEditor(const QString &text);

    QPlainTextEdit *m_editor;
    Display *m_display = nullptr;
    QString m_text;
    bool m_editorInCharge = false;
    bool m_writingEditor = false;
    bool m_stock = false;
};

} // namespace relay
