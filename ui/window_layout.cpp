/*
 * Builds the window's controls from one table of specifications. buildControls() walks the table,
 * has createControl() make the widget for each entry's kind and applyLook() name, place and colour
 * it, and records it by name; findControls() then turns those names into the typed pointers of
 * WindowControls. The table's order matters: a parent has to stand before its children, and of two
 * overlapping siblings the later lies on top. Positions are in twips and become pixels only while
 * a window is built, so one table serves every scale.
 */
#include "ui/window_layout.h"

#include "ui/counter_label.h"
#include "ui/list_combo.h"
#include "ui/release_button.h"
#include "ui/stock_widgets.h"
#include "ui/text_wrap.h"
#include "relay_version.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include <limits>

namespace relay {
namespace {

using K = ControlKind;
namespace F = ControlFlags;

// Each column takes one lamp, two consecutive cmdOpen buttons and one save button. Column 2 has
// its buttons at 4080 and gets LblRelay(2), cmdOpen(4) for 置高, cmdOpen(5) for 置低 and
// cmdSaveState(2).
QList<ControlSpec> relayColumns()
{
    static const int columnLeft[4] = {240, 2160, 4080, 6000};
    // The lamps have their own left edges because their distance from the column is not constant:
    // 240, 165, 75 and 240 twips.
    static const int lampLeft[4] = {480, 2325, 4155, 6240};
    // The names must be spelled as arrayName() spells them, since findControls() looks the
    // elements up in that form.
    static const char *const lampNames[4] = {"LblRelay(0)", "LblRelay(1)", "LblRelay(2)", "LblRelay(3)"};
    static const char *const openNames[8] = {"cmdOpen(0)", "cmdOpen(1)", "cmdOpen(2)", "cmdOpen(3)",
                                             "cmdOpen(4)", "cmdOpen(5)", "cmdOpen(6)", "cmdOpen(7)"};
    static const char *const saveNames[4] = {"cmdSaveState(0)", "cmdSaveState(1)", "cmdSaveState(2)",
                                             "cmdSaveState(3)"};
    QList<ControlSpec> specs;
    for (int n = 0; n < 4; ++n) {
        const int x = columnLeft[n];
        specs.append({K::Label, lampNames[n], "Frame24", "ON", lampLeft[n], 360, 615, 255, F::Centred | F::RelayLamp});
        specs.append({K::Button, openNames[2 * n], "Frame24", QT_TRANSLATE_NOOP("Window", "置高"), x, 840, 975, 375});
        specs.append({K::Button, openNames[2 * n + 1], "Frame24", QT_TRANSLATE_NOOP("Window", "置低"), x, 1320, 975, 375});
        specs.append({K::Button, saveNames[n], "Frame24", QT_TRANSLATE_NOOP("Window", "保存状态"), x, 1800, 975, 375});
    }
    return specs;
}

// QT_TRANSLATE_NOOP only marks a text for translation and leaves it as it is. The table therefore
// keeps the source texts, and windowText() looks them up when a window is built, in the language
// installed by then. An entry without a parent name lies directly on the window.
QList<ControlSpec> makeControls()
{
    QList<ControlSpec> specs = {
        {K::Panel, "Frame5", nullptr, QT_TRANSLATE_NOOP("Window", "串口设置"), 0, 0, 5835, 660},
        {K::Panel, "Frame6", nullptr, QT_TRANSLATE_NOOP("Window", "运行状态指示"), 6000, 0, 3615, 615},
        {K::Panel, "Frame10", nullptr, QT_TRANSLATE_NOOP("Window", "MODBUS设置"), 0, 720, 5775, 735},
        {K::Panel, "Frame11", nullptr, QT_TRANSLATE_NOOP("Window", "数据查询操作"), 6000, 720, 3615, 975},
        {K::Panel, "Frame24", nullptr, QT_TRANSLATE_NOOP("Window", "I/O状态"), 240, 2160, 9255, 2535},
        {K::Panel, "Frame1", nullptr, QT_TRANSLATE_NOOP("Window", "二次开发命令观察窗口"), 0, 5400, 5895, 1935},
        {K::Panel, "Frame12", nullptr, QT_TRANSLATE_NOOP("Window", "设备ID修改操作(子功能号0x0B )"), 6000, 6000, 3615, 1335},
        {K::Label, "Label4", nullptr, QT_TRANSLATE_NOOP("Window", "TR5630K继电控制器 · Modbus RTU · 版本 %1"), 120, 7440, 7935, 255,
         F::WithVersion},

        {K::Label, "Label3", "Frame5", QT_TRANSLATE_NOOP("Window", "串口号"), 120, 240, 615, 255},
        {K::Combo, "Combo1", "Frame5", "COM4", 720, 240, 1095, 300},
        {K::Label, "Label5(2)", "Frame5", QT_TRANSLATE_NOOP("Window", "波特率"), 2040, 240, 615, 255},
        {K::Combo, "Combo2", "Frame5", "19200", 2640, 240, 1095, 300},
        {K::Button, "cmdCom", "Frame5", QT_TRANSLATE_NOOP("Window", "保存设置"), 4560, 220, 1095, 375},

        {K::Label, "Label8(0)", "Frame10", QT_TRANSLATE_NOOP("Window", "设备地址"), 120, 360, 855, 255},
        {K::Label, "Label8(3)", "Frame10", QT_TRANSLATE_NOOP("Window", "功 能 码"), 1560, 360, 855, 255},
        {K::Label, "Label8(1)", "Frame10", QT_TRANSLATE_NOOP("Window", "超始地址"), 2880, 360, 855, 255},
        {K::Label, "Label8(2)", "Frame10", QT_TRANSLATE_NOOP("Window", "数据长度"), 4320, 360, 735, 255},
        {K::TextBox, "txtStationID", "Frame10", "2", 840, 360, 495, 270, F::Centred},
        {K::TextBox, "txtFunID", "Frame10", "3", 2280, 360, 495, 270, F::Centred},
        {K::TextBox, "txtStartID", "Frame10", "1", 3600, 360, 495, 270, F::Centred},
        {K::TextBox, "txtDataLength", "Frame10", "4", 5040, 360, 495, 270, F::Centred},

        {K::Label, "Label8(4)", "Frame11", QT_TRANSLATE_NOOP("Window", "定时时长(ms)"), 120, 240, 1215, 255},
        {K::TextBox, "txtTimerSet", "Frame11", "1000", 1380, 180, 615, 270},
        {K::Button, "comDoOnce", "Frame11", QT_TRANSLATE_NOOP("Window", "单次"), 240, 480, 795, 375, F::ActsOnRelease},
        {K::Button, "cmdOneM", "Frame11", QT_TRANSLATE_NOOP("Window", "循环"), 1320, 480, 795, 375},
        {K::Button, "cmdStopOnce", "Frame11", QT_TRANSLATE_NOOP("Window", "停止"), 2400, 480, 615, 375},

        {K::PictureBox, "Picture2", "Frame6", "", 120, 240, 900, 255, F::Opaque},
        {K::Image, "imgConnected", "Picture2", "", 360, 0, 240, 240, 0, kStatusLampTip},
        {K::Image, "ImgYellow", "Picture2", "", 360, 0, 240, 240, 0, kStatusLampTip},
        {K::Image, "imgNotConnected", "Picture2", "", 360, 0, 225, 240, 0, kStatusLampTip},
        {K::Label, "lblErrCounter", "Frame6", "0", 1200, 240, 855, 255, F::Centred | F::Opaque | F::Counter,
         QT_TRANSLATE_NOOP("Window", "误码率")},
        {K::Line, "Line1", "Frame6", "", 2160, 240, 2040, 480},
        {K::Label, "lblCounter", "Frame6", "0", 2280, 240, 735, 255, F::Centred | F::Opaque | F::Counter,
         QT_TRANSLATE_NOOP("Window", "测试统计")},

        {K::Label, "Label7", "Frame1", QT_TRANSLATE_NOOP("Window", "发送命令:"), 120, 240, 855, 255},
        {K::TextBox, "txtCommand", "Frame1", "", 960, 240, 4575, 315},
        {K::MultiLineText, "txtState", "Frame1", "", 120, 600, 5415, 1095},

        {K::Label, "Label2(7)", "Frame12", QT_TRANSLATE_NOOP("Window", "将地址       改为"), 240, 480, 1575, 255},
        {K::Label, "Label2(13)", "Frame12", QT_TRANSLATE_NOOP("Window", "地址值范围为：1-249"), 240, 840, 1815, 255, F::RedText},
        // Text boxes come after the label they overlap, so they lie above it.
        {K::TextBox, "txtSetID(0)", "Frame12", "1", 840, 480, 435, 270},
        {K::TextBox, "txtSetID(1)", "Frame12", "1", 1800, 480, 435, 270},
        {K::Button, "cmdChangeID", "Frame12", QT_TRANSLATE_NOOP("Window", "执行"), 2280, 480, 855, 255},
        {K::Button, "cmdReadAdd", "Frame12", QT_TRANSLATE_NOOP("Window", "读地址"), 2280, 840, 855, 255},
    };
    // Appended at the end, when their parent Frame24 is already in the table. Unless it is set
    // elsewhere, Qt's Tab order follows creation, so moving entries also moves the keyboard's
    // path.
    specs.append(relayColumns());
    return specs;
}

// A panel drawn as the console's frames always looked: an etched line whose top runs through
// the middle of the caption, and the caption over it. Its children start at its top-left.
// Opaque, so that a change inside repaints no more than the panel, and the caption is drawn
// only when the area to paint reaches it.
class PanelFrame : public QGroupBox
{
public:
    PanelFrame(const QString &title, QWidget *parent) : QGroupBox(title, parent)
    {
        setAutoFillBackground(true);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        const QFontMetrics metrics(font());
        // drawRect() covers one pixel more than the rectangle's size, and the light copy lies one
        // further. In a panel 100 pixels wide the box is 98 wide, its dark stroke ends at pixel 98
        // and the light one at 99, the panel's last.
        const QRect box = rect().adjusted(0, metrics.height() / 2, -2, -2);
        // The strokes lie outside this inner area, so when the area to paint is wholly within it,
        // as for a count changing in the middle of a panel, they need not be drawn.
        if (!box.adjusted(2, 2, -2, -2).contains(event->rect())) {
            painter.setPen(palette().color(QPalette::Mid));
            painter.drawRect(box);
            painter.setPen(palette().color(QPalette::Light));
            // The light stroke, one pixel down and to the right of the dark one, makes the line
            // look etched.
            painter.drawRect(box.translated(1, 1));
        }
        // Four pixels wider than the text, which leaves two of background on each side of it. It
        // is filled after the strokes, so that it interrupts the line behind the caption.
        const QRect caption(8, 0, metrics.horizontalAdvance(title()) + 4, metrics.height());
        if (!event->rect().intersects(caption))
            return;
        painter.fillRect(caption, palette().color(QPalette::Window));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(caption, Qt::AlignCenter, title());
    }
};

// A straight stroke between two points given in the parent's twips.
class LineControl : public QWidget
{
public:
    LineControl(const ControlSpec &entry, QWidget *parent, double scale) : QWidget(parent)
    {
        // For a line, width and height hold the second point, not a size: Line1 goes from (2160,
        // 240) to (2040, 480).
        const QPoint a(twipsToPixels(entry.left, scale), twipsToPixels(entry.top, scale));
        const QPoint b(twipsToPixels(entry.width, scale), twipsToPixels(entry.height, scale));
        // The second point may lie left of or above the first, as Line1's does, and normalized()
        // puts the corners in order. The extra pixel at the right and bottom keeps the ends of the
        // stroke inside the widget.
        const QRect box = QRect(a, b).normalized().adjusted(0, 0, 1, 1);
        setGeometry(box);
        // Painting uses the widget's own coordinates, so both ends are kept relative to its
        // corner.
        m_from = a - box.topLeft();
        m_to = b - box.topLeft();
        // The widget covers the whole rectangle round the stroke; the mouse passes through it to
        // what lies beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawLine(m_from, m_to);
    }

private:
    QPoint m_from, m_to;
};

QString shownText(const ControlSpec &entry)
{
    const QString text = windowText(entry.text);
    // Only flagged entries go through arg(), which would log a warning for a text without a place
    // to fill. RELAY_VERSION has to be a string literal for QStringLiteral to accept it.
    return (entry.flags & F::WithVersion) ? text.arg(QStringLiteral(RELAY_VERSION)) : text;
}

QWidget *createControl(const ControlSpec &entry, QWidget *parent, double scale)
{
    const QString text = shownText(entry);
    const Qt::Alignment align = (entry.flags & F::Centred) ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter;
    switch (entry.kind) {
    case K::Panel:
        return new PanelFrame(text, parent);
    case K::Label: {
        // The choice is made as each label is created, so changing the environment later does not
        // alter a window already built.
        const bool counter = (entry.flags & F::Counter) && !stockWidgets();
        auto *label = counter ? new CounterLabel(text, parent) : new QLabel(text, parent);
        label->setAlignment(align);
        return label;
    }
    case K::TextBox: {
        auto *edit = new QLineEdit(text, parent);
        edit->setAlignment(align);
        // QLineEdit would otherwise stop at 32767 characters.
        edit->setMaxLength(std::numeric_limits<int>::max()); // text boxes have no limit of their own
        return edit;
    }
    case K::MultiLineText: {
        auto *edit = new QPlainTextEdit(text, parent);
        // With the bar always there, the text's width stays the same when its lines outgrow the
        // box, so it is not wrapped anew at that moment.
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setTabChangesFocus(true); // Tab leaves the box, so the keyboard is never caught in it
        wrapLongRunsAnywhere(edit);
        return edit;
    }
    case K::Combo: {
        auto *combo = new ListCombo(parent);
        combo->showText(text);
        return combo;
    }
    case K::Button:
        // findControls() asks for comDoOnce as a ReleaseButton, so the flag in the table and the
        // member's type have to agree.
        if (entry.flags & F::ActsOnRelease)
            return new ReleaseButton(text, parent);
        return new QPushButton(text, parent);
    case K::PictureBox:
        return new QWidget(parent);
    case K::Image: {
        auto *image = new QLabel(parent);
        // The picture is stretched to the label's size, which comes from the table and the scale,
        // whatever its own size is.
        image->setScaledContents(true);
        return image;
    }
    case K::Line:
        return new LineControl(entry, parent, scale);
    }
    // Reached only by a kind without a case above. applyLook() uses the widget without testing it,
    // so a new kind in the table needs its own case.
    return nullptr;
}

// The geometry comes first because a counter's fixed size is taken from the size it has just been
// given.
void applyLook(const ControlSpec &entry, QWidget *widget, double scale)
{
    // buildControls() files the widget under this name, and children find their parent by it.
    widget->setObjectName(QString::fromUtf8(entry.name));
    // A line has set its own geometry from its two points; read as a size, its second point would
    // give a wrong rectangle.
    if (entry.kind != K::Line)
        widget->setGeometry(twipsToPixels(entry.left, entry.top, entry.width, entry.height, scale));
    if (entry.toolTip)
        widget->setToolTip(windowText(entry.toolTip));
    if (entry.flags & F::RedText) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, QColor(0xFF, 0x00, 0x00));
        widget->setPalette(palette);
    }
    if (entry.flags & F::Opaque)
        widget->setAutoFillBackground(true);
    // With a fixed size, a new count does not post a layout request to the panel.
    if (entry.flags & F::Counter)
        widget->setFixedSize(widget->size());
    // The caption takes the colour meant for text on a highlight. The label fills itself with its
    // palette's Window colour, so a lamp's background can be changed through that role alone.
    if (entry.flags & F::RelayLamp) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::HighlightedText));
        widget->setPalette(palette);
        widget->setAutoFillBackground(true);
    }
}

} // namespace

int twipsToPixels(int twips, double scale)
{
    // The product is a double, so nothing is cut off before the rounding to the nearest pixel.
    return qRound(twips * scale / kTwipsPerPixel);
}

QRect twipsToPixels(int left, int top, int width, int height, double scale)
{
    // Here the width and height are rounded by themselves, so controls of equal size in the table
    // are equal in pixels wherever they stand.
    if (scale == 1.0)
        return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width), twipsToPixels(height));
    // Scaled, each edge is rounded on its own, so that controls the design puts side by side
    // stay side by side rather than a pixel over each other.
    const QPoint topLeft(twipsToPixels(left, scale), twipsToPixels(top, scale));
    // A control starting at 10.6 pixels and 10.6 wide ends at 21.2, so its edges are 11 and 21 and
    // its width 10. Rounding the width alone would give 11 and an end at 22, one pixel over a
    // neighbour that starts at 21.
    const QPoint end(twipsToPixels(left + width, scale), twipsToPixels(top + height, scale));
    return QRect(topLeft, QSize(end.x() - topLeft.x(), end.y() - topLeft.y()));
}

QString windowText(const char *source)
{
    // The context has to be the "Window" of the table's QT_TRANSLATE_NOOP marks, or no translation
    // is found. Without one, translate() returns the source text itself.
    return QCoreApplication::translate("Window", source);
}

const QList<ControlSpec> &windowControls()
{
    // Made at the first call and then shared, so every window is built from the same list and the
    // returned reference stays valid until the program ends.
    static const QList<ControlSpec> controls = makeControls();
    return controls;
}

QString arrayName(const char *name, int index)
{
    // "Label8" and 3 give "Label8(3)".
    return QStringLiteral("%1(%2)").arg(QString::fromUtf8(name)).arg(index);
}

namespace {

// Finds the window's controls in the table's controls by name, each checked for its type.
class ControlFinder
{
public:
    explicit ControlFinder(const QHash<QString, QWidget *> &byName) : m_byName(byName) {}

    template<typename T>
    void find(T *&control, const QString &name) const
    {
        // A name not in the table gives null, and so does a widget of another type; both end in
        // qFatal(), which stops the program. Past this point a control that was looked up is never
        // null.
        control = qobject_cast<T *>(m_byName.value(name));
        if (!control)
            qFatal("the window's layout has no %s named %s", T::staticMetaObject.className(), qPrintable(name));
    }
    template<typename T>
    void find(T *&control, const char *name) const
    {
        find(control, QString::fromUtf8(name));
    }
    // The array's own type says how many elements to look for: five for Label8, from Label8(0) to
    // Label8(4). Their order in the table does not matter, and a gap in the numbers is fatal.
    template<typename T, std::size_t N>
    void find(std::array<T *, N> &controls, const char *name) const
    {
        for (std::size_t i = 0; i < N; ++i)
            find(controls[i], arrayName(name, int(i)));
    }

private:
    // A reference, so the finder must not outlive the hash it was given.
    const QHash<QString, QWidget *> &m_byName;
};

// A control added to WindowControls needs a line here as well; without one its pointer stays null
// and nothing reports it.
WindowControls findControls(const QHash<QString, QWidget *> &byName)
{
    const ControlFinder table(byName);
    WindowControls c;
    table.find(c.Combo1, "Combo1");
    table.find(c.Combo2, "Combo2");
    table.find(c.cmdCom, "cmdCom");
    table.find(c.Label3, "Label3");
    // A single element of an array is asked for by its full name, here "Label5(2)", because the
    // array overload would start at index 0.
    table.find(c.Label5_2, arrayName("Label5", 2));
    table.find(c.Label8, "Label8");
    table.find(c.txtStationID, "txtStationID");
    table.find(c.txtFunID, "txtFunID");
    table.find(c.txtStartID, "txtStartID");
    table.find(c.txtDataLength, "txtDataLength");
    table.find(c.txtTimerSet, "txtTimerSet");
    table.find(c.comDoOnce, "comDoOnce");
    table.find(c.cmdOneM, "cmdOneM");
    table.find(c.cmdStopOnce, "cmdStopOnce");
    table.find(c.imgNotConnected, "imgNotConnected");
    table.find(c.ImgYellow, "ImgYellow");
    table.find(c.imgConnected, "imgConnected");
    table.find(c.lblErrCounter, "lblErrCounter");
    table.find(c.lblCounter, "lblCounter");
    table.find(c.Frame24, "Frame24");
    table.find(c.LblRelay, "LblRelay");
    table.find(c.cmdOpen, "cmdOpen");
    table.find(c.cmdSaveState, "cmdSaveState");
    table.find(c.Label7, "Label7");
    table.find(c.txtCommand, "txtCommand");
    table.find(c.txtState, "txtState");
    table.find(c.Label2_7, arrayName("Label2", 7));
    table.find(c.txtSetID, "txtSetID");
    table.find(c.cmdChangeID, "cmdChangeID");
    table.find(c.cmdReadAdd, "cmdReadAdd");
    table.find(c.Label4, "Label4");
    return c;
}

} // namespace

WindowControls buildControls(QWidget *window, double scale)
{
    QHash<QString, QWidget *> byName;
    for (const ControlSpec &entry : windowControls()) {
        // value() gives null for a name not built yet, and a widget with a null parent would
        // become a window of its own.
        QWidget *parent = entry.parent ? byName.value(QString::fromUtf8(entry.parent)) : window;
        QWidget *widget = createControl(entry, parent, scale);
        applyLook(entry, widget, scale);
        // A second entry with the same name would replace the first in the hash, though both
        // widgets would exist.
        byName.insert(widget->objectName(), widget);
    }
    // The lookup runs once all entries are built. The result holds plain pointers, and the widgets
    // belong to their Qt parents; those that WindowControls does not name, such as Line1 or
    // Label2(13), are reached only through them.
    return findControls(byName);
}

} // namespace relay
