#include "ui/counter_label.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace relay {
namespace {

bool allDigits(const QString &text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

void CounterLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        m_tableBuilt = false;
    QLabel::changeEvent(event);
}

// The glyphs and advances of "0" to "9" as a layout of the text would give them, with the
// line metrics the text drawing centres by. Usable only where each digit is one glyph of
// one font with no offset, so that a digit run looks the same however it was composed.
const CounterLabel::DigitTable &CounterLabel::digitTable()
{
    if (m_tableBuilt)
        return m_table;
    m_tableBuilt = true;
    m_table = DigitTable{};
    m_table.font = font();
    QTextLayout layout(QStringLiteral("0123456789"), font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (!line.isValid() || runs.size() != 1 || runs.first().glyphIndexes().size() != 10)
        return m_table;
    const QGlyphRun &run = runs.first();
    const QList<QPointF> positions = run.positions();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> advances = run.rawFont().advancesForGlyphIndexes(glyphs);
    for (int i = 0; i < 10; ++i) {
        if (positions[i].y() != positions[0].y())
            return m_table;
        m_table.glyphs[std::size_t(i)] = glyphs[i];
        m_table.advances[std::size_t(i)] = i < 9 ? positions[i + 1].x() - positions[i].x() : advances[i].x();
    }
    m_table.raw = run.rawFont();
    m_table.ascent = line.ascent();
    m_table.height = line.height();
    m_table.usable = true;
    return m_table;
}

void CounterLabel::paintEvent(QPaintEvent *event)
{
    const bool plain = textFormat() != Qt::RichText && !wordWrap() && frameShape() == QFrame::NoFrame && margin() == 0
                       && indent() <= 0 && alignment() == Qt::AlignCenter && layoutDirection() == Qt::LeftToRight
                       && isEnabled() && allDigits(text());
    if (plain) {
        QPainter painter(this);
        if (drawDigits(painter))
            return;
    }
    QLabel::paintEvent(event);
}

bool CounterLabel::drawDigits(QPainter &painter)
{
    const DigitTable &table = digitTable();
    if (!table.usable)
        return false;
    const QString digits = text();
    QList<quint32> glyphs;
    QList<QPointF> positions;
    glyphs.reserve(digits.size());
    positions.reserve(digits.size());
    qreal width = 0;
    for (const QChar c : digits) {
        const std::size_t digit = std::size_t(c.unicode() - '0');
        glyphs.append(table.glyphs[digit]);
        positions.append(QPointF(width, 0));
        width += table.advances[digit];
    }
    // As the label's text drawing centres a line: on a whole pixel row, then by half the room.
    const QRectF box = contentsRect();
    const qreal x = box.x() + (box.width() - width) / 2;
    const qreal y = box.y() + (box.height() - table.height) / 2 + table.ascent;
    QGlyphRun run;
    run.setRawFont(table.raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawGlyphRun(QPointF(x, y), run);
    return true;
}

} // namespace relay
