/*
 * Keeps one label showing the state of the port and of the latest request. The port's messages go
 * through showPort(), which remembers them as the text to return to; requestSent() starts a
 * one-shot timer, and a reply, an exception, an unsent request or a new port state stops it before
 * showNoReply() can run. All texts end in show(), which keeps the whole text for the tooltip and
 * the screen reader, while fitText() puts on the label only what its width can hold.
 */
#include "ui/status_line.h"

#include "line/line_settings.h"

#include <algorithm>

#include <QCoreApplication>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>

namespace relay {

namespace {

// The class name alone is the context, as lupdate records it.
QString translated(const char *source)
{
    return QCoreApplication::translate("StatusLine", source);
}

// This property does two jobs: its presence marks a widget as the status line for the factory, and
// its value is the uncut text read out as the name.
const char *const kStatusObject = "statusLine";

// The footer as a screen reader should see it: the window's status bar, named by its text.
class StatusAccessible : public QAccessibleWidget
{
public:
    explicit StatusAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::StatusBar) {}
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return widget()->property(kStatusObject).toString();
        return QAccessibleWidget::text(kind);
    }
};

// Returning null leaves every other object to the other accessibility factories.
QAccessibleInterface *statusAccessibleFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (widget && widget->property(kStatusObject).isValid())
        return new StatusAccessible(widget);
    return nullptr;
}

QString firstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

} // namespace

StatusLine::StatusLine(QLabel *label, const QString &credit) : QObject(label), m_label(label), m_credit(credit)
{
    // The static's initialiser runs once in the process, so further status lines do not install
    // the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(statusAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // The property has to be set before the old interface is dropped, since the factory recognises
    // the label by it when the next one is asked for.
    m_label->setProperty(kStatusObject, m_label->text());
    // An interface made before the label became the status line would stay a plain text's.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(m_label))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    m_noReply.setSingleShot(true);
    m_noReply.setTimerType(Qt::PreciseTimer); // the footer then says this much time passed: never early
    connect(&m_noReply, &QTimer::timeout, this, &StatusLine::showNoReply);
    m_label->installEventFilter(this);
    show(m_label->text());
}

void StatusLine::showOpened(int port, const QString &shortName, const QString &device, int baud)
{
    const char *const opened = QT_TRANSLATE_NOOP("StatusLine", "COM%1 已打开，%2 波特：%3");
    const QString portNumber = QString::number(port);
    const QString rate = QString::number(baud);
    // The three-argument arg() replaces all places in one pass, so a "%1" inside a device name
    // stays as it is. The first text is for the line, the second for the tooltip.
    showPort(translated(opened).arg(portNumber, rate, shortName), translated(opened).arg(portNumber, rate, device));
}

void StatusLine::showNotOpened(int port, const QString &cause)
{
    // No full text is passed, so the tooltip too holds only the first line of the cause.
    showPort(translated(QT_TRANSLATE_NOOP("StatusLine", "COM%1 未打开：%2")).arg(QString::number(port), firstLine(cause)));
}

void StatusLine::showLost(int port, const QString &cause)
{
    showPort(translated(QT_TRANSLATE_NOOP("StatusLine", "COM%1 已断开：%2")).arg(QString::number(port), firstLine(cause)));
}

// Short enough for the line at the window's own font: the remedy is the part that matters.
void StatusLine::showServedByService(int port, qint64 pid, const QString &address)
{
    const QString portNumber = QString::number(port);
    const QString process = QString::number(pid);
    if (address.isEmpty())
        showPort(translated(QT_TRANSLATE_NOOP("StatusLine", "COM%1 由 relay-busd（进程 %2）占用：请改用它 listen 设置的 modbus-tcp:// 地址"))
                     .arg(portNumber, process));
    else
        showPort(translated(QT_TRANSLATE_NOOP("StatusLine", "COM%1 由 relay-busd（进程 %2）占用：请改用 %3")).arg(portNumber, process, address));
}

void StatusLine::showNoPortChosen()
{
    showPort(noPortChosenText());
}

QString StatusLine::noPortChosenText()
{
    return translated(QT_TRANSLATE_NOOP("StatusLine", "未选择串口：请在左上方“串口设置”的“串口号”列表中选择一个串口"));
}

void StatusLine::showPort(const QString &text, const QString &fullText)
{
    // A wait begun before the port changed must not replace the new state with a no-reply message.
    m_noReply.stop();
    m_portText = text;
    m_portTip = fullText.isEmpty() ? text : fullText;
    show(m_portText, m_portTip);
}

void StatusLine::requestNotSent()
{
    // m_portText and m_portTip stay untouched, so a second unsent request does not put its prefix
    // on the first one's, and the next reply can bring the plain port state back.
    m_noReply.stop();
    const QString notSent = translated(QT_TRANSLATE_NOOP("StatusLine", "请求未发出：%1"));
    show(notSent.arg(m_portText), notSent.arg(m_portTip));
}

void StatusLine::requestSent(int baud, int requestBytes, int replyBytes, Transport transport)
{
    m_baud = baud;
    // A negative count is raised to 0 before the cast, as -1 would become a huge std::size_t.
    // Starting a running timer restarts it, so the wait counts from the latest request.
    m_replyTimeMs = int(replyWait(baud, std::size_t(std::max(requestBytes, 0)), std::size_t(std::max(replyBytes, 0)), transport).count());
    m_noReply.start(m_replyTimeMs);
}

void StatusLine::replyReceived()
{
    m_noReply.stop();
    // While replies arrive in time the text is already the port's, so regular polling neither
    // touches the label nor makes a screen reader announce it again.
    if (m_text != m_portText)
        show(m_portText, m_portTip);
}

void StatusLine::exceptionReceived(int station, int function, int code)
{
    m_noReply.stop();
    // Two upper-case hex digits: code 2, station 1 and function 3 give "异常应答：02 非法数据地址（站 1，功能
    // 03）".
    const auto hex = [](int value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper(); };
    show(translated(QT_TRANSLATE_NOOP("StatusLine", "异常应答：%1 %2（站 %3，功能 %4）"))
             .arg(hex(code), exceptionText(code), QString::number(station), hex(function)));
}

QString StatusLine::exceptionText(int code)
{
    switch (code) {
    case 0x01: return translated(QT_TRANSLATE_NOOP("StatusLine", "非法功能"));
    case 0x02: return translated(QT_TRANSLATE_NOOP("StatusLine", "非法数据地址"));
    case 0x03: return translated(QT_TRANSLATE_NOOP("StatusLine", "非法数据值"));
    case 0x04: return translated(QT_TRANSLATE_NOOP("StatusLine", "从站设备故障"));
    case 0x05: return translated(QT_TRANSLATE_NOOP("StatusLine", "已确认，正在处理"));
    case 0x06: return translated(QT_TRANSLATE_NOOP("StatusLine", "从站设备忙"));
    case 0x08: return translated(QT_TRANSLATE_NOOP("StatusLine", "存储奇偶校验错误"));
    case 0x0A: return translated(QT_TRANSLATE_NOOP("StatusLine", "网关路径不可用"));
    case 0x0B: return translated(QT_TRANSLATE_NOOP("StatusLine", "网关目标设备无响应"));
    // Codes between the listed ones, such as 0x07 and 0x09, end here too; exceptionReceived()
    // still shows their number.
    default: return translated(QT_TRANSLATE_NOOP("StatusLine", "未知代码"));
    }
}

void StatusLine::showNoReply()
{
    show(translated(QT_TRANSLATE_NOOP("StatusLine", "无应答：请求发出已超过 %1 ms（%2 波特下的应答时间），没有收到回复"))
             .arg(QString::number(m_replyTimeMs), QString::number(m_baud)));
}

void StatusLine::show(const QString &text, const QString &fullText)
{
    m_text = text;
    const QString tip = fullText.isEmpty() ? text : fullText;
    m_label->setProperty(kStatusObject, text);
    // The credit goes on a second line, and is left out when the status text is the credit itself,
    // so that it does not appear twice.
    m_label->setToolTip(m_credit.isEmpty() || tip == m_credit ? tip : tip + QLatin1Char('\n') + m_credit);
    fitText();
    // Sent after the property is set, because a screen reader answers it by asking for the name.
    QAccessibleEvent event(m_label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

bool StatusLine::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        fitText();
    // The base filter returns false, so the label still handles its own resize or font change.
    return QObject::eventFilter(watched, event);
}

void StatusLine::fitText()
{
    // Cut from m_text and not from the label's text, so that a wider label gets back what a narrow
    // one lost.
    const QString shown = m_label->fontMetrics().elidedText(m_text, Qt::ElideRight, m_label->width());
    if (m_label->text() != shown)
        m_label->setText(shown);
}

} // namespace relay
