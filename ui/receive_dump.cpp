#include "ui/receive_dump.h"

#include "ui/stock_widgets.h"

#include <QAccessible>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>

namespace relay {
namespace {
constexpr int kMostShown = 1024; // characters: far more than the box shows without scrolling
}

// Paints the text as the editor lays out and draws its only block: lines at the document
// margin, as wide as the text area less both margins, in the editor's text colour.
class ReceiveDump::Display : public QWidget
{
public:
    explicit Display(QPlainTextEdit *editor) : QWidget(editor), m_editor(editor)
    {
        setObjectName(QStringLiteral("txtStateDisplay"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents); // the editor's text area gets the mouse
        setFocusPolicy(Qt::NoFocus);
        setGeometry(editor->viewport()->geometry());
    }

    // Repaints where the old text was and where the new one goes, not the whole area.
    void setText(const QString &text)
    {
        if (text == m_shown) {
            layOut(text);
            return;
        }
        QRect dirty = textArea(m_shown);
        m_shown = text;
        dirty |= textArea(m_shown);
        if (!dirty.isEmpty())
            update(dirty);
    }

    // The height the editor's block would take for the text: its lines and the bottom margin.
    qreal blockHeight(const QString &text)
    {
        layOut(text);
        return m_layout.boundingRect().height() + margin();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QWidget *area = m_editor->viewport();
        const QBrush background = area->palette().brush(area->backgroundRole());
        painter.fillRect(rect(), background);
        if (m_shown.isEmpty())
            return;
        const QColor ink = m_editor->palette().color(QPalette::Text);
        if (background.style() != Qt::SolidPattern) {
            layOut(m_shown);
            painter.setPen(ink);
            m_layout.draw(&painter, QPointF(0, margin()));
            return;
        }
        painter.drawImage(textArea(m_shown).topLeft(), pictureOf(m_shown, background.color(), ink));
    }

private:
    // The text drawn once on its background: a poll that shows the same reply again copies
    // pixels instead of blending every glyph anew.
    const QImage &pictureOf(const QString &text, const QColor &background, const QColor &ink)
    {
        const QRect area = textArea(text);
        const qreal ratio = devicePixelRatioF();
        if (m_picture.isNull() || m_pictureText != text || !(m_pictureKey == layoutKey())
            || m_pictureColours != qMakePair(background.rgba(), ink.rgba()) || m_picture.devicePixelRatio() != ratio
            || m_pictureOrigin != area.topLeft()) {
            m_picture = QImage((QSizeF(area.size()) * ratio).toSize(), QImage::Format_RGB32);
            m_picture.setDevicePixelRatio(ratio);
            m_picture.fill(background);
            QPainter painter(&m_picture);
            painter.translate(-area.topLeft());
            painter.setPen(ink);
            m_layout.draw(&painter, QPointF(0, margin()));
            m_pictureText = text;
            m_pictureKey = layoutKey();
            m_pictureColours = qMakePair(background.rgba(), ink.rgba());
            m_pictureOrigin = area.topLeft();
        }
        return m_picture;
    }

    struct LayoutKey {
        QFont font;
        int width = -1;
        qreal margin = 0;
        bool operator==(const LayoutKey &other) const
        {
            return width == other.width && margin == other.margin && font == other.font;
        }
    };

    qreal margin() const { return m_editor->document()->documentMargin(); }
    LayoutKey layoutKey() const { return {m_editor->document()->defaultFont(), width(), margin()}; }

    // The pixels the text covers, with room for glyphs that reach past their advance.
    QRect textArea(const QString &text)
    {
        if (text.isEmpty())
            return QRect();
        layOut(text);
        QRectF area;
        for (int i = 0; i < m_layout.lineCount(); ++i)
            area |= m_layout.lineAt(i).naturalTextRect();
        return area.translated(0, margin()).toAlignedRect().adjusted(-2, -1, 3, 1) & rect();
    }

    void layOut(const QString &text)
    {
        if (text == m_layout.text() && m_laidOutFor == layoutKey())
            return;
        m_layout.clearLayout();
        m_layout.setText(text);
        m_layout.setFont(m_editor->document()->defaultFont());
        m_layout.setTextOption(m_editor->document()->defaultTextOption());
        m_layout.setCacheEnabled(true);
        const qreal lineWidth = width() - 2 * margin();
        qreal y = 0;
        m_layout.beginLayout();
        for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(lineWidth);
            line.setPosition(QPointF(margin(), y));
            y += line.height();
        }
        m_layout.endLayout();
        m_laidOutFor = layoutKey();
    }

    QPlainTextEdit *m_editor;
    QTextLayout m_layout; // of the text shown, or of the one last measured
    LayoutKey m_laidOutFor;
    QString m_shown;
    QImage m_picture;
    QString m_pictureText;
    LayoutKey m_pictureKey;
    QPair<QRgb, QRgb> m_pictureColours;
    QPoint m_pictureOrigin;
};

ReceiveDump::ReceiveDump(QPlainTextEdit *editor) : QObject(editor), m_editor(editor)
{
    m_text = editor->toPlainText();
    if (stockWidgets()) {
        m_stock = true;
        m_editorInCharge = true;
        return;
    }
    m_display = new Display(editor);
    m_editorInCharge = !fitsDisplay(m_text);
    m_display->setText(m_editorInCharge ? QString() : m_text);
    m_display->setVisible(!m_editorInCharge);
    m_display->raise();
    editor->installEventFilter(this);
    editor->viewport()->installEventFilter(this);
    // Whatever else changes the editor's text (a paste, a drop, a caller of its own) puts
    // the editor in charge with that text.
    connect(editor, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_writingEditor)
            editorChangedItself();
    });
}

void ReceiveDump::setText(const QString &text)
{
    if (m_stock) {
        writeEditor(text);
        return;
    }
    if (m_editorInCharge && !m_editor->hasFocus() && fitsDisplay(text)) {
        // The operator has left the box: back to the light display, under which the editor
        // is emptied once.
        m_editorInCharge = false;
        writeEditor(QString());
        m_display->setText(text);
        m_display->show();
    }
    m_text = text;
    if (m_editorInCharge) {
        writeEditor(text);
        return;
    }
    if (!fitsDisplay(text)) {
        handOverToEditor();
        return;
    }
    m_display->setText(text);
}

QString ReceiveDump::text() const
{
    return m_editorInCharge ? m_editor->toPlainText() : m_text;
}

// A text fits when the editor would show it whole with its scroll bar at rest. An assistive
// tool reads the editor's document, so while one is active the editor shows everything.
bool ReceiveDump::fitsDisplay(const QString &text) const
{
    if (QAccessible::isActive())
        return false;
    if (text.isEmpty())
        return true;
    // No more than a few lines fit; a longer text is not laid out to find that out.
    if (text.size() > kMostShown || text.contains(QLatin1Char('\n')) || text.contains(QChar::ParagraphSeparator))
        return false;
    const qreal margin = m_editor->document()->documentMargin();
    return m_display->blockHeight(text) <= m_editor->viewport()->height() - margin - 1;
}

void ReceiveDump::handOverToEditor()
{
    if (m_editorInCharge)
        return;
    m_editorInCharge = true;
    writeEditor(m_text);
    m_display->hide();
    m_display->setText(QString());
}

void ReceiveDump::editorChangedItself()
{
    if (m_editorInCharge)
        return;
    m_editorInCharge = true;
    m_display->hide();
    m_display->setText(QString());
}

void ReceiveDump::writeEditor(const QString &text)
{
    m_writingEditor = true;
    if (text.isEmpty())
        m_editor->clear();
    else
        m_editor->setPlainText(text);
    m_writingEditor = false;
}

bool ReceiveDump::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::DragEnter:
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
        handOverToEditor();
        break;
    case QEvent::Resize:
        if (watched == m_editor->viewport())
            m_display->setGeometry(m_editor->viewport()->geometry());
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace relay
