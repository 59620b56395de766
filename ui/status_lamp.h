#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPixmap>

namespace relay {

// A round lamp of size x size pixels: dark outline, small white highlight at the upper left.
QPixmap lampPixmap(const QColor &colour, int size = 16);

// The program's 32 x 32 icon: a green lamp on a relay-grey plate.
QPixmap iconPixmap();
// The same drawing at size x size pixels, and as an SVG picture, for the desktop's icon theme.
QImage iconImage(int size);
QByteArray iconSvg();

namespace LampColours {
inline const QColor Red{0xE0, 0x10, 0x10};
inline const QColor Yellow{0xF0, 0xD0, 0x00};
inline const QColor Green{0x10, 0xC0, 0x10};
}

} // namespace relay
