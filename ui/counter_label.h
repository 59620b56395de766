#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QLabel>
#include <QRawFont>

#include <array>

namespace relay {

// A label for a counter that changes on every poll. A text of decimal digits is drawn from
// a table of the font's digit glyphs, placed exactly where the label's own text drawing puts
// them, so the pixels are the same while the text is not laid out and shaped on every paint.
// Any other text is drawn by the label itself.
class CounterLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct DigitTable {
        QFont font;
        QRawFont raw;
        std::array<quint32, 10> glyphs{};
        std::array<qreal, 10> advances{};
        qreal ascent = 0, height = 0;
        bool usable = false;
    };
    const DigitTable &digitTable();
    bool drawDigits(QPainter &painter);

    DigitTable m_table;
    bool m_tableBuilt = false;
};

} // namespace relay
