#include "ui/window_fonts.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>

namespace relay {

// "宋体" when installed; otherwise an installed font that draws Simplified Chinese.
QFont relayPanelCaptionFont(double scale)
{
    const QStringList families = QFontDatabase::families();
    QString family = QString::fromUtf8("宋体");
    if (!families.contains(family)) {
        const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
        family = chinese.isEmpty() ? QGuiApplication::font().family() : chinese.first();
        for (const QString &preferred : {QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                                         QStringLiteral("WenQuanYi Micro Hei")}) {
            if (chinese.contains(preferred)) {
                family = preferred;
                break;
            }
        }
    }
    QFont font(family);
    font.setPointSizeF(9 * scale);
    font.setBold(true);
    return font;
}

// "将地址       改为" leaves a run of spaces for txtSetID(0) to cover. Where the font is
// narrower than the one it was laid out for, "改为" would slip under the field: space the
// letters out until it starts just right of the field.
void widenGapForField(QLabel *label, const QWidget *field)
{
    const QString text = label->text();
    const int firstSpace = int(text.indexOf(' '));
    if (firstSpace < 0)
        return;
    const int before = firstSpace + int(text.count(' ')); // characters left of the gap's end
    const QFontMetricsF metrics(label->font());
    const qreal wanted = field->geometry().right() + 3 - label->x();
    const qreal now = metrics.horizontalAdvance(text.left(before));
    if (now >= wanted)
        return;
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, (wanted - now) / before);
    label->setFont(font);
}

// A font with every attribute marked as set, so it does not inherit from its parent.
QFont explicitFont(const QFont &base)
{
    QFont font(base);
    font.setFamilies(base.families().isEmpty() ? QStringList{base.family()} : base.families());
    font.setPointSizeF(base.pointSizeF());
    font.setWeight(base.weight());
    font.setItalic(base.italic());
    return font;
}

} // namespace relay
