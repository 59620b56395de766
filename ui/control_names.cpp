/*
 * Gives the window's controls the names that assistive technology reads, ties labels to their
 * fields, sets the Tab order and keeps lamps and counters readable as their values change. The
 * fixed names are applied in one pass over the controls, while the lamp and counter functions can
 * be called again for each new value. Every name is translated at the moment it is set, so one
 * already on a control stays in the language it was given in. The controls must exist before
 * either set-up function runs, and the counters must already have their tooltips.
 */
#include "ui/control_names.h"

#include "ui/list_combo.h"
#include "ui/release_button.h"
#include "ui/window_controls.h"
#include "ui/window_layout.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <iterator>
#include <utility>

namespace relay {
namespace {

// The lookup key is the source text within the "ControlNames" context, so callers mark their
// literals with that same context. Without a matching translation, Qt returns the source text
// itself.
QString nameText(const char *source)
{
    return QCoreApplication::translate("ControlNames", source);
}

// Channels count from 0 in the code and from 1 on screen: channel 0 reads "通道1".
QString channelName(int channel)
{
    return nameText(QT_TRANSLATE_NOOP("ControlNames", "通道%1")).arg(channel + 1);
}

} // namespace

QString statusLampName(StatusLamp lamp)
{
    switch (lamp) {
    case StatusLamp::NotConnected:
        return nameText(QT_TRANSLATE_NOOP("ControlNames", "状态: 串口未连接"));
    case StatusLamp::Waiting:
        return nameText(QT_TRANSLATE_NOOP("ControlNames", "状态: 等待应答"));
    case StatusLamp::Answered:
        return nameText(QT_TRANSLATE_NOOP("ControlNames", "状态: 已应答"));
    }
    return QString();
}

// The whole sentence is translated before the channel name replaces %1, because the lookup needs
// the unfilled text and a translation may move the placeholder. Channel 1 switched on gives "通道2
// 状态: 吸合".
QString relayLampName(int channel, bool on)
{
    const char *state = on ? QT_TRANSLATE_NOOP("ControlNames", "%1 状态: 吸合")
                           : QT_TRANSLATE_NOOP("ControlNames", "%1 状态: 断开");
    return nameText(state).arg(channelName(channel));
}

QString relayLampUnreadName(int channel)
{
    return nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 状态: 尚未读取")).arg(channelName(channel));
}

// A cause goes on a second line below the fixed tip; an empty one adds no line break.
QString statusLampToolTip(const QString &cause)
{
    const QString tip = windowText(kStatusLampTip);
    return cause.isEmpty() ? tip : tip + QLatin1Char('\n') + cause;
}

// The MODBUS fields are named by their labels, without the label's spacing.
void nameControls(const WindowControls &c)
{
    // The macro only marks each literal for extraction and leaves it unchanged; the translation
    // happens in the loop below.
    const std::pair<QWidget *, const char *> names[] = {
        {c.cmdCom, QT_TRANSLATE_NOOP("ControlNames", "保存设置")},
        {c.txtStationID, QT_TRANSLATE_NOOP("ControlNames", "设备地址")},
        {c.txtFunID, QT_TRANSLATE_NOOP("ControlNames", "功能码")},
        {c.txtStartID, QT_TRANSLATE_NOOP("ControlNames", "超始地址")},
        {c.txtDataLength, QT_TRANSLATE_NOOP("ControlNames", "数据长度")},
        {c.txtTimerSet, QT_TRANSLATE_NOOP("ControlNames", "定时时长(ms)")},
        {c.comDoOnce, QT_TRANSLATE_NOOP("ControlNames", "单次查询")},
        {c.cmdOneM, QT_TRANSLATE_NOOP("ControlNames", "循环查询")},
        {c.cmdStopOnce, QT_TRANSLATE_NOOP("ControlNames", "停止循环查询")},
        {c.txtCommand, QT_TRANSLATE_NOOP("ControlNames", "发送命令")},
        {c.txtState, QT_TRANSLATE_NOOP("ControlNames", "接收数据")},
        {c.txtSetID[0], QT_TRANSLATE_NOOP("ControlNames", "当前地址")},
        {c.txtSetID[1], QT_TRANSLATE_NOOP("ControlNames", "新地址")},
        {c.cmdChangeID, QT_TRANSLATE_NOOP("ControlNames", "执行地址修改")},
        {c.cmdReadAdd, QT_TRANSLATE_NOOP("ControlNames", "读地址")},
    };
    for (const auto &[control, name] : names)
        control->setAccessibleName(nameText(name));
    // A combo box speaks its text as its name on Linux; the label it is given says what it is for.
    const std::pair<QLabel *, QWidget *> buddies[] = {
        {c.Label3, c.Combo1},         {c.Label5_2, c.Combo2},        {c.Label8[0], c.txtStationID},
        {c.Label8[3], c.txtFunID},    {c.Label8[1], c.txtStartID},   {c.Label8[2], c.txtDataLength},
        {c.Label8[4], c.txtTimerSet}, {c.Label7, c.txtCommand},
    };
    // A buddy also receives the focus when its label has a shortcut key.
    for (const auto &[label, field] : buddies)
        label->setBuddy(field);
    // Each channel owns two neighbouring cmdOpen buttons, high then low, and one cmdSaveState
    // button: channel 2 has cmdOpen[4], cmdOpen[5] and cmdSaveState[2].
    for (int channel = 0; channel < 4; ++channel) {
        const QString name = channelName(channel);
        c.cmdOpen[std::size_t(2 * channel)]->setAccessibleName(
            nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 置高")).arg(name));
        c.cmdOpen[std::size_t(2 * channel + 1)]->setAccessibleName(
            nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 置低")).arg(name));
        c.cmdSaveState[std::size_t(channel)]->setAccessibleName(
            nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 保存状态")).arg(name));
    }
    c.imgNotConnected->setAccessibleName(statusLampName(StatusLamp::NotConnected));
    c.ImgYellow->setAccessibleName(statusLampName(StatusLamp::Waiting));
    c.imgConnected->setAccessibleName(statusLampName(StatusLamp::Answered));
    // The text stays as it is; passing it through showCount builds the first accessible name from
    // tooltip and value.
    for (QLabel *counter : {c.lblErrCounter, c.lblCounter})
        showCount(counter, counter->text());
}

// Top to bottom, left to right, the relay panel channel by channel.
void setKeyboardOrder(const WindowControls &c)
{
    QWidget *const order[] = {
        c.Combo1, c.Combo2, c.cmdCom,
        c.txtStationID, c.txtFunID, c.txtStartID, c.txtDataLength,
        c.txtTimerSet, c.comDoOnce, c.cmdOneM, c.cmdStopOnce,
        c.cmdOpen[0], c.cmdOpen[1], c.cmdSaveState[0], c.cmdOpen[2], c.cmdOpen[3], c.cmdSaveState[1],
        c.cmdOpen[4], c.cmdOpen[5], c.cmdSaveState[2], c.cmdOpen[6], c.cmdOpen[7], c.cmdSaveState[3],
        c.txtCommand, c.txtState,
        c.txtSetID[0], c.txtSetID[1], c.cmdChangeID, c.cmdReadAdd,
    };
    // Each call places one control directly after its predecessor, so the pairs must be linked
    // from front to back. A control added to the array needs no change here.
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

namespace {

// Works on a copy of the lamp's palette so that its other colours survive. The name doubles as the
// tooltip, so the state can be read without relying on colour.
void colourRelayLamp(QWidget *lamp, bool on, const QString &name)
{
    QPalette palette = lamp->palette();
    palette.setColor(QPalette::Window, on ? RelayColours::On : RelayColours::Off);
    lamp->setPalette(palette);
    lamp->setAccessibleName(name);
    lamp->setToolTip(name);
}

} // namespace

void showRelayLamp(QWidget *lamp, int channel, bool on)
{
    colourRelayLamp(lamp, on, relayLampName(channel, on));
}

// The colour still follows the given state, but name and tooltip say that it has not been read
// yet.
void showRelayLampUnread(QWidget *lamp, int channel, bool on)
{
    colourRelayLamp(lamp, on, relayLampUnreadName(channel));
}

// Text and accessible name change together here; setting the label's text directly would leave the
// old number in the name. A tooltip "N" with value "12" gives "N: 12".
void showCount(QLabel *counter, const QString &value)
{
    counter->setText(value);
    counter->setAccessibleName(counter->toolTip() + QStringLiteral(": ") + value);
}

} // namespace relay
