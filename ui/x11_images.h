#pragma once

#include <QByteArray>

namespace relay {

// Turns off Qt's shared-memory images on X11 for this process only.
//
// With them, Qt's X11 backing store waits for the display server (a round trip) at the start
// of every repaint, so as not to draw into an image the server may still be reading. The
// console repaints a few small areas twice per poll, and sending those pixels through the
// display socket costs less than the two waits. A remote display has no shared memory, so
// nothing changes there.
//
// Qt reads the switch (the variable QT_XCB_NO_MITSHM) once, when the application object
// connects to the display: construct this before the QApplication and call connected() after
// it, which removes the variable again, so that no program started from the console inherits
// it. A value the user set is left as it is, and with the stock widgets (stock_widgets.h) the
// variable is not set.
class PlainX11Images
{
public:
    PlainX11Images();
    void connected();

private:
    bool m_set = false;
};

} // namespace relay
