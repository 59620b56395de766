#include "ui/status_lamp.h"

#include <QPainter>
#include <QRadialGradient>

namespace relay {
namespace {

void paintLamp(QPainter &painter, const QRectF &box, const QColor &colour)
{
    QRadialGradient body(box.center(), box.width() / 2);
    body.setColorAt(0.0, colour.lighter(130));
    body.setColorAt(1.0, colour.darker(130));
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.0));
    painter.setBrush(body);
    painter.drawEllipse(box);

    const qreal size = box.width() / 4;
    const QRectF highlight(box.left() + box.width() * 0.22, box.top() + box.height() * 0.18, size, size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 220));
    painter.drawEllipse(highlight);
}

} // namespace

QPixmap lampPixmap(const QColor &colour)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintLamp(painter, QRectF(0.5, 0.5, 15, 15), colour);
    return pixmap;
}

QPixmap iconPixmap()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.0));
    painter.setBrush(QColor(0xB8, 0xB8, 0xB0));
    painter.drawRoundedRect(QRectF(1.5, 1.5, 29, 29), 4, 4);
    paintLamp(painter, QRectF(7.5, 7.5, 17, 17), LampColours::Green);
    return pixmap;
}

} // namespace relay
