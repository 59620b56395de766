#include "ui/window_layout.h"

#include "ui/counter_label.h"
#include "ui/list_combo.h"
#include "ui/release_button.h"
#include "ui/text_wrap.h"
#include "relay_version.h"

#include <QFontDatabase>
#include <QGroupBox>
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

QList<ControlSpec> relayColumns()
{
    static const int columnLeft[4] = {240, 2160, 4080, 6000};
    static const int lampLeft[4] = {480, 2325, 4155, 6240};
    static const char *const lampNames[4] = {"LblRelay(0)", "LblRelay(1)", "LblRelay(2)", "LblRelay(3)"};
    static const char *const openNames[8] = {"cmdOpen(0)", "cmdOpen(1)", "cmdOpen(2)", "cmdOpen(3)",
                                             "cmdOpen(4)", "cmdOpen(5)", "cmdOpen(6)", "cmdOpen(7)"};
    static const char *const saveNames[4] = {"cmdSaveState(0)", "cmdSaveState(1)", "cmdSaveState(2)",
                                             "cmdSaveState(3)"};
    QList<ControlSpec> specs;
    for (int n = 0; n < 4; ++n) {
        const int x = columnLeft[n];
        specs.append({K::Label, lampNames[n], "Frame24", "ON", lampLeft[n], 360, 615, 255, F::Centred | F::RelayLamp});
        specs.append({K::Button, openNames[2 * n], "Frame24", "置高", x, 840, 975, 375});
        specs.append({K::Button, openNames[2 * n + 1], "Frame24", "置低", x, 1320, 975, 375});
        specs.append({K::Button, saveNames[n], "Frame24", "保存状态", x, 1800, 975, 375});
    }
    return specs;
}

QList<ControlSpec> makeControls()
{
    QList<ControlSpec> specs = {
        {K::Panel, "Frame5", nullptr, "串口设置", 0, 0, 5835, 660},
        {K::Panel, "Frame6", nullptr, "运行状态指示", 6000, 0, 3615, 615},
        {K::Panel, "Frame10", nullptr, "MODBUS设置", 0, 720, 5775, 735},
        {K::Panel, "Frame11", nullptr, "数据查询操作", 6000, 720, 3615, 975},
        {K::Panel, "Frame24", nullptr, "I/O状态", 240, 2160, 9255, 2535},
        {K::Panel, "Frame1", nullptr, "二次开发命令观察窗口", 0, 5400, 5895, 1935},
        {K::Panel, "Frame12", nullptr, "设备ID修改操作(子功能号0x0B )", 6000, 6000, 3615, 1335},
        {K::Label, "Label4", nullptr, "TR5630K继电控制器 · Modbus RTU · 版本 " RELAY_VERSION, 120, 7440, 7935, 255},

        {K::Label, "Label3", "Frame5", "串口号", 120, 240, 615, 255},
        {K::Combo, "Combo1", "Frame5", "COM4", 720, 240, 1095, 300},
        {K::Label, "Label5(2)", "Frame5", "波特率", 2040, 240, 615, 255},
        {K::Combo, "Combo2", "Frame5", "19200", 2640, 240, 1095, 300},
        {K::Button, "cmdCom", "Frame5", "保存设置", 4560, 220, 1095, 375},

        {K::Label, "Label8(0)", "Frame10", "设备地址", 120, 360, 855, 255},
        {K::Label, "Label8(3)", "Frame10", "功 能 码", 1560, 360, 855, 255},
        {K::Label, "Label8(1)", "Frame10", "超始地址", 2880, 360, 855, 255},
        {K::Label, "Label8(2)", "Frame10", "数据长度", 4320, 360, 735, 255},
        {K::TextBox, "txtStationID", "Frame10", "2", 840, 360, 495, 270, F::Centred},
        {K::TextBox, "txtFunID", "Frame10", "3", 2280, 360, 495, 270, F::Centred},
        {K::TextBox, "txtStartID", "Frame10", "1", 3600, 360, 495, 270, F::Centred},
        {K::TextBox, "txtDataLength", "Frame10", "4", 5040, 360, 495, 270, F::Centred},

        {K::Label, "Label8(4)", "Frame11", "定时时长(ms)", 120, 240, 1215, 255},
        {K::TextBox, "txtTimerSet", "Frame11", "1000", 1380, 180, 615, 270},
        {K::Button, "comDoOnce", "Frame11", "单次", 240, 480, 795, 375, F::ActsOnRelease},
        {K::Button, "cmdOneM", "Frame11", "循环", 1320, 480, 795, 375},
        {K::Button, "cmdStopOnce", "Frame11", "停止", 2400, 480, 615, 375},

        {K::PictureBox, "Picture2", "Frame6", "", 120, 240, 900, 255, F::Opaque},
        {K::Image, "imgConnected", "Picture2", "", 360, 0, 240, 240, 0, kStatusLampTip},
        {K::Image, "ImgYellow", "Picture2", "", 360, 0, 240, 240, 0, kStatusLampTip},
        {K::Image, "imgNotConnected", "Picture2", "", 360, 0, 225, 240, 0, kStatusLampTip},
        {K::Label, "lblErrCounter", "Frame6", "0", 1200, 240, 855, 255, F::Centred | F::Opaque | F::Counter, "误码率"},
        {K::Line, "Line1", "Frame6", "", 2160, 240, 2040, 480},
        {K::Label, "lblCounter", "Frame6", "0", 2280, 240, 735, 255, F::Centred | F::Opaque | F::Counter, "测试统计"},

        {K::Label, "Label7", "Frame1", "发送命令:", 120, 240, 855, 255},
        {K::TextBox, "txtCommand", "Frame1", "", 960, 240, 4575, 315},
        {K::MultiLineText, "txtState", "Frame1", "", 120, 600, 5415, 1095},

        {K::Label, "Label2(7)", "Frame12", "将地址       改为", 240, 480, 1575, 255},
        {K::Label, "Label2(13)", "Frame12", "地址值范围为：1-249", 240, 840, 1815, 255, F::RedText},
        // Text boxes come after the label they overlap, so they lie above it.
        {K::TextBox, "txtSetID(0)", "Frame12", "1", 840, 480, 435, 270},
        {K::TextBox, "txtSetID(1)", "Frame12", "1", 1800, 480, 435, 270},
        {K::Button, "cmdChangeID", "Frame12", "执行", 2280, 480, 855, 255},
        {K::Button, "cmdReadAdd", "Frame12", "读地址", 2280, 840, 855, 255},
    };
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
        const QRect box = rect().adjusted(0, metrics.height() / 2, -2, -2);
        if (!box.adjusted(2, 2, -2, -2).contains(event->rect())) {
            painter.setPen(palette().color(QPalette::Mid));
            painter.drawRect(box);
            painter.setPen(palette().color(QPalette::Light));
            painter.drawRect(box.translated(1, 1));
        }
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
    LineControl(const ControlSpec &entry, QWidget *parent) : QWidget(parent)
    {
        const QPoint a(twipsToPixels(entry.left), twipsToPixels(entry.top));
        const QPoint b(twipsToPixels(entry.width), twipsToPixels(entry.height));
        const QRect box = QRect(a, b).normalized().adjusted(0, 0, 1, 1);
        setGeometry(box);
        m_from = a - box.topLeft();
        m_to = b - box.topLeft();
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

QWidget *createControl(const ControlSpec &entry, QWidget *parent)
{
    const QString text = QString::fromUtf8(entry.text);
    const Qt::Alignment align = (entry.flags & F::Centred) ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter;
    switch (entry.kind) {
    case K::Panel:
        return new PanelFrame(text, parent);
    case K::Label: {
        auto *label = (entry.flags & F::Counter) ? new CounterLabel(text, parent) : new QLabel(text, parent);
        label->setAlignment(align);
        return label;
    }
    case K::TextBox: {
        auto *edit = new QLineEdit(text, parent);
        edit->setAlignment(align);
        edit->setMaxLength(std::numeric_limits<int>::max()); // text boxes have no limit of their own
        return edit;
    }
    case K::MultiLineText: {
        auto *edit = new QPlainTextEdit(text, parent);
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
        if (entry.flags & F::ActsOnRelease)
            return new ReleaseButton(text, parent);
        return new QPushButton(text, parent);
    case K::PictureBox:
        return new QWidget(parent);
    case K::Image: {
        auto *image = new QLabel(parent);
        image->setScaledContents(true);
        return image;
    }
    case K::Line:
        return new LineControl(entry, parent);
    }
    return nullptr;
}

void applyLook(const ControlSpec &entry, QWidget *widget)
{
    widget->setObjectName(QString::fromUtf8(entry.name));
    if (entry.kind != K::Line)
        widget->setGeometry(twipsToPixels(entry.left, entry.top, entry.width, entry.height));
    if (entry.toolTip)
        widget->setToolTip(QString::fromUtf8(entry.toolTip));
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
    if (entry.flags & F::RelayLamp) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::HighlightedText));
        widget->setPalette(palette);
        widget->setAutoFillBackground(true);
    }
}

} // namespace

int twipsToPixels(int twips)
{
    return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel;
}

QRect twipsToPixels(int left, int top, int width, int height)
{
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width), twipsToPixels(height));
}

const QList<ControlSpec> &windowControls()
{
    static const QList<ControlSpec> controls = makeControls();
    return controls;
}

QString arrayName(const char *name, int index)
{
    return QStringLiteral("%1(%2)").arg(QString::fromUtf8(name)).arg(index);
}

QHash<QString, QWidget *> buildControls(QWidget *window)
{
    QHash<QString, QWidget *> byName;
    for (const ControlSpec &entry : windowControls()) {
        QWidget *parent = entry.parent ? byName.value(QString::fromUtf8(entry.parent)) : window;
        QWidget *widget = createControl(entry, parent);
        applyLook(entry, widget);
        byName.insert(widget->objectName(), widget);
    }
    return byName;
}

} // namespace relay
