#include "ui/control_names.h"

#include "ui/window_layout.h"

#include <QCoreApplication>
#include <QLabel>
#include <QWidget>

namespace relay {
namespace {

struct NamedControl {
    const char *objectName;
    const char *name;
};

// The MODBUS fields are named by their labels, without the label's spacing.
const NamedControl kNames[] = {
    {"cmdCom", QT_TRANSLATE_NOOP("ControlNames", "保存设置")},
    {"txtStationID", QT_TRANSLATE_NOOP("ControlNames", "设备地址")},
    {"txtFunID", QT_TRANSLATE_NOOP("ControlNames", "功能码")},
    {"txtStartID", QT_TRANSLATE_NOOP("ControlNames", "超始地址")},
    {"txtDataLength", QT_TRANSLATE_NOOP("ControlNames", "数据长度")},
    {"txtTimerSet", QT_TRANSLATE_NOOP("ControlNames", "定时时长(ms)")},
    {"comDoOnce", QT_TRANSLATE_NOOP("ControlNames", "单次查询")},
    {"cmdOneM", QT_TRANSLATE_NOOP("ControlNames", "循环查询")},
    {"cmdStopOnce", QT_TRANSLATE_NOOP("ControlNames", "停止循环查询")},
    {"txtCommand", QT_TRANSLATE_NOOP("ControlNames", "发送命令")},
    {"txtState", QT_TRANSLATE_NOOP("ControlNames", "接收数据")},
    {"txtSetID(0)", QT_TRANSLATE_NOOP("ControlNames", "当前地址")},
    {"txtSetID(1)", QT_TRANSLATE_NOOP("ControlNames", "新地址")},
    {"cmdChangeID", QT_TRANSLATE_NOOP("ControlNames", "执行地址修改")},
    {"cmdReadAdd", QT_TRANSLATE_NOOP("ControlNames", "读地址")},
};

// A combo box speaks its text as its name on Linux; the label it is given says what it is for.
const NamedControl kLabels[] = {
    {"Label3", "Combo1"},
    {"Label5(2)", "Combo2"},
    {"Label8(0)", "txtStationID"},
    {"Label8(3)", "txtFunID"},
    {"Label8(1)", "txtStartID"},
    {"Label8(2)", "txtDataLength"},
    {"Label8(4)", "txtTimerSet"},
    {"Label7", "txtCommand"},
};

const char *const kKeyboardOrder[] = {
    "Combo1", "Combo2", "cmdCom",
    "txtStationID", "txtFunID", "txtStartID", "txtDataLength",
    "txtTimerSet", "comDoOnce", "cmdOneM", "cmdStopOnce",
    "cmdOpen(0)", "cmdOpen(1)", "cmdSaveState(0)", "cmdOpen(2)", "cmdOpen(3)", "cmdSaveState(1)",
    "cmdOpen(4)", "cmdOpen(5)", "cmdSaveState(2)", "cmdOpen(6)", "cmdOpen(7)", "cmdSaveState(3)",
    "txtCommand", "txtState",
    "txtSetID(0)", "txtSetID(1)", "cmdChangeID", "cmdReadAdd",
};

QString nameText(const char *source)
{
    return QCoreApplication::translate("ControlNames", source);
}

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

QString relayLampName(int channel, bool on)
{
    const char *state = on ? QT_TRANSLATE_NOOP("ControlNames", "%1 状态: 吸合")
                           : QT_TRANSLATE_NOOP("ControlNames", "%1 状态: 断开");
    return nameText(state).arg(channelName(channel));
}

QString statusLampToolTip(const QString &cause)
{
    const QString tip = windowText(kStatusLampTip);
    return cause.isEmpty() ? tip : tip + QLatin1Char('\n') + cause;
}

void nameControls(const QHash<QString, QWidget *> &controls)
{
    for (const NamedControl &entry : kNames)
        controls.value(QString::fromUtf8(entry.objectName))->setAccessibleName(nameText(entry.name));
    for (const NamedControl &entry : kLabels)
        static_cast<QLabel *>(controls.value(QString::fromUtf8(entry.objectName)))
            ->setBuddy(controls.value(QString::fromUtf8(entry.name)));
    for (int channel = 0; channel < 4; ++channel) {
        const QString name = channelName(channel);
        controls.value(arrayName("cmdOpen", 2 * channel))
            ->setAccessibleName(nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 置高")).arg(name));
        controls.value(arrayName("cmdOpen", 2 * channel + 1))
            ->setAccessibleName(nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 置低")).arg(name));
        controls.value(arrayName("cmdSaveState", channel))
            ->setAccessibleName(nameText(QT_TRANSLATE_NOOP("ControlNames", "%1 保存状态")).arg(name));
    }
    controls.value(QStringLiteral("imgNotConnected"))->setAccessibleName(statusLampName(StatusLamp::NotConnected));
    controls.value(QStringLiteral("ImgYellow"))->setAccessibleName(statusLampName(StatusLamp::Waiting));
    controls.value(QStringLiteral("imgConnected"))->setAccessibleName(statusLampName(StatusLamp::Answered));
    for (const char *counter : {"lblErrCounter", "lblCounter"}) {
        auto *label = static_cast<QLabel *>(controls.value(QString::fromUtf8(counter)));
        showCount(label, label->text());
    }
}

void setKeyboardOrder(const QHash<QString, QWidget *> &controls)
{
    QWidget *previous = nullptr;
    for (const char *name : kKeyboardOrder) {
        QWidget *next = controls.value(QString::fromUtf8(name));
        if (previous)
            QWidget::setTabOrder(previous, next);
        previous = next;
    }
}

void showRelayLamp(QWidget *lamp, int channel, bool on)
{
    QPalette palette = lamp->palette();
    palette.setColor(QPalette::Window, on ? RelayColours::On : RelayColours::Off);
    lamp->setPalette(palette);
    lamp->setAccessibleName(relayLampName(channel, on));
}

void showCount(QLabel *counter, const QString &value)
{
    counter->setText(value);
    counter->setAccessibleName(counter->toolTip() + QStringLiteral(": ") + value);
}

} // namespace relay
