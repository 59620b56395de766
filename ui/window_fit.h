#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace relay {

// The client size that shows as much of `content` as the room allows. Where the content is
// larger than the room it scrolls, and the scroll bar of one direction takes room from the
// other: a window that scrolls up and down is made wider by the bar where the room allows, so
// that no sideways bar is needed.
QSize fittedClientSize(const QSize &content, const QSize &room, int scrollBarExtent);

// The room for a window's client area on a screen: its available area less the frame the
// window manager puts round the window.
QSize clientRoom(const QRect &available, const QMargins &frame);

// The frame assumed before the window manager has told it: a title bar and thin borders.
QMargins assumedWindowFrame();

// Where the frame's top-left corner of a window of this client size goes: the window centred
// on the available area, its title bar never above or left of it.
QPoint frameOnScreen(const QSize &client, const QMargins &frame, const QRect &available);

// Gives the window a scrolling area that fills it and holds a canvas of the content's size,
// which it returns; the window's controls are built on the canvas.
QWidget *scrollingCanvas(QWidget *window, const QSize &content);

// Once the controls are on the canvas: a control reached with Tab is scrolled into view whole,
// and the wheel over a list box without the focus scrolls the window rather than choosing
// another entry (a port, a baud rate) on the way.
void scrollWithOperator(QWidget *canvas);

// The scroll bars' thickness of the window's style.
int scrollBarExtent(const QWidget *window);

} // namespace relay
