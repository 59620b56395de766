#pragma once

#include "ui/window_controls.h"

#include <QRect>
#include <QString>

class QWidget;

namespace relay {

// The window's controls as a table: names, kinds, texts and places in twips
// (1/1440 inch). A control's place is relative to the panel or picture box holding it.
enum class ControlKind { Panel, Label, TextBox, MultiLineText, Combo, Button, PictureBox, Image, Line };

namespace ControlFlags {
constexpr unsigned Centred = 1;
constexpr unsigned RedText = 2;
constexpr unsigned RelayLamp = 4; // opaque background, highlighted-text colour
constexpr unsigned Opaque = 8;    // paints its own background, so a change repaints it alone
constexpr unsigned Counter = 16;  // a number that changes on every poll (CounterLabel, see stock_widgets.h)
constexpr unsigned ActsOnRelease = 32; // a button that may act on the release (ReleaseButton)
constexpr unsigned WithVersion = 64;   // the text's %1 is the program's version
}

struct ControlSpec {
    ControlKind kind;
    const char *name;   // objectName; array elements read "cmdOpen(3)"
    const char *parent; // nullptr: the window itself
    const char *text;   // the Chinese source text; shown through windowText()
    int left, top, width, height; // twips; for a line: x1, y1, x2, y2
    unsigned flags = 0;
    const char *toolTip = nullptr;
};

// The tip of the three status lamp images.
inline constexpr const char *kStatusLampTip = QT_TRANSLATE_NOOP("Window", "数据采集通讯状态指示");

constexpr int kTwipsPerPixel = 15;
constexpr int kClientWidthTwips = 9750;
constexpr int kClientHeightTwips = 7740;

// The design's twips on the screen: 15 to the pixel at scale 1, and in proportion at a larger
// scale (see layout_scale.h).
int twipsToPixels(int twips, double scale = 1.0);
QRect twipsToPixels(int left, int top, int width, int height, double scale = 1.0);

// A text of the table (a caption, label, button or tooltip) in the interface's language.
QString windowText(const char *source);

const QList<ControlSpec> &windowControls();

QString arrayName(const char *name, int index);

// Builds every control of the table on the window, at the scale given; returns those the
// program works with. A control of the window's that the table lacks, or builds as another
// type, stops the program at once with its name.
WindowControls buildControls(QWidget *window, double scale = 1.0);

} // namespace relay
