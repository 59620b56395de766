#pragma once

namespace relay {

// The widgets that change on every poll are lighter than the stock controls: the counters
// draw their digits from a table of glyphs, one lamp widget paints the front status image,
// a display laid over the receive dump paints short dumps, 单次 may act on the release, and
// X11 images go without shared memory (see counter_label.h, front_lamp.h, receive_dump.h,
// release_button.h, x11_images.h). Each re-implements a little of what Qt does, so an
// update of Qt, a font or a style could make one look or act unlike its stock control.
// RELAY_STOCK_WIDGETS=1 in the environment puts the stock controls back in their places:
// plain labels, the three lamp images shown and hidden, the editor alone, a button that
// acts on its click, and Qt's own choice of images. Read when a window is built.
bool stockWidgets();

} // namespace relay
