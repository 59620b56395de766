/*
 * Draws a round lamp in code, as pixels through QPainter and as SVG text. lampPixmap() and
 * iconImage() both end in paintLamp(), the first on an empty pixmap, the second over a plate laid
 * out on the IconDesign grid. iconSvg() does not pass through paintLamp(): it shares the grid,
 * colours and highlight alpha but repeats the 130 shading, the quarter-size highlight and its 0.22
 * and 0.18 offsets, so a change to one of these has to be made in both places.
 */
#include "ui/status_lamp.h"

#include <QPainter>
#include <QRadialGradient>

namespace relay {
namespace {

const QColor LampOutline(0x30, 0x30, 0x30);
constexpr int HighlightAlpha = 220;

void paintLamp(QPainter &painter, const QRectF &box, const QColor &colour)
{
    QRadialGradient body(box.center(), box.width() / 2);
    body.setColorAt(0.0, colour.lighter(130));
    body.setColorAt(1.0, colour.darker(130));
    painter.setPen(QPen(LampOutline, 1.0));
    painter.setBrush(body);
    painter.drawEllipse(box);

    // The highlight is placed by fractions of the box, so it keeps its look at any size. For the
    // icon's lamp, 17 wide at 7.5, it is 4.25 across with its corner at (11.24, 10.56).
    const qreal size = box.width() / 4;
    const QRectF highlight(box.left() + box.width() * 0.22, box.top() + box.height() * 0.18, size, size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, HighlightAlpha));
    painter.drawEllipse(highlight);
}

} // namespace

QPixmap lampPixmap(const QColor &colour, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's pixels are undefined; without the fill the corners round the lamp would show
    // them.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is one pixel wide and centred on the box's edge. At size 16 the box runs from
    // 0.5 to 15.5, so the stroke reaches from 0 to 16 and is not clipped.
    paintLamp(painter, QRectF(0.5, 0.5, size - 1, size - 1), colour);
    return pixmap;
}

// The icon's design on a 32 x 32 grid, shared by the picture and its SVG form.
namespace IconDesign {
constexpr qreal Grid = 32;
const QRectF Plate(1.5, 1.5, 29, 29);
constexpr qreal PlateRadius = 4;
const QColor PlateEdge(0x40, 0x40, 0x40);
const QColor PlateFill(0xB8, 0xB8, 0xB0);
const QRectF Lamp(7.5, 7.5, 17, 17);
}

QImage iconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The scale applies to pens too: at size 64 the factor is 2 and the outlines become two pixels
    // wide.
    painter.scale(size / IconDesign::Grid, size / IconDesign::Grid);
    painter.setPen(QPen(IconDesign::PlateEdge, 1.0));
    painter.setBrush(IconDesign::PlateFill);
    painter.drawRoundedRect(IconDesign::Plate, IconDesign::PlateRadius, IconDesign::PlateRadius);
    paintLamp(painter, IconDesign::Lamp, LampColours::Green);
    return image;
}

QPixmap iconPixmap()
{
    return QPixmap::fromImage(iconImage(32));
}

QByteArray iconSvg()
{
    using namespace IconDesign;
    const QColor lamp = LampColours::Green;
    const qreal highlight = Lamp.width() / 4;
    // Each arg() fills the lowest number still left, so the calls must stay in the order of the
    // numbers, not of their places in the text. The highlight is given by its centre and radius
    // here: (13.365, 12.685) and 2.125, with an opacity of 220 / 255 = 0.863.
    const QString svg = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">\n"
        "  <defs>\n"
        "    <radialGradient id=\"lamp\" cx=\"%8\" cy=\"%9\" r=\"%10\" gradientUnits=\"userSpaceOnUse\">\n"
        "      <stop offset=\"0\" stop-color=\"%11\"/>\n"
        "      <stop offset=\"1\" stop-color=\"%12\"/>\n"
        "    </radialGradient>\n"
        "  </defs>\n"
        "  <rect x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\" rx=\"%6\" fill=\"%7\" stroke=\"%13\" stroke-width=\"1\"/>\n"
        "  <circle cx=\"%8\" cy=\"%9\" r=\"%10\" fill=\"url(#lamp)\" stroke=\"%14\" stroke-width=\"1\"/>\n"
        "  <circle cx=\"%15\" cy=\"%16\" r=\"%17\" fill=\"#ffffff\" fill-opacity=\"%18\"/>\n"
        "</svg>\n")
        .arg(Grid).arg(Plate.x()).arg(Plate.y()).arg(Plate.width()).arg(Plate.height()).arg(PlateRadius)
        .arg(PlateFill.name()).arg(Lamp.center().x()).arg(Lamp.center().y()).arg(Lamp.width() / 2)
        .arg(lamp.lighter(130).name(), lamp.darker(130).name(), PlateEdge.name(), LampOutline.name())
        .arg(Lamp.left() + Lamp.width() * 0.22 + highlight / 2).arg(Lamp.top() + Lamp.height() * 0.18 + highlight / 2)
        .arg(highlight / 2).arg(HighlightAlpha / 255.0, 0, 'f', 3);
    return svg.toUtf8();
}

} // namespace relay
