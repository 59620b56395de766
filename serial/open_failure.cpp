#include "serial/open_failure.h"

#include <QCoreApplication>

namespace relay {
namespace {

QString failureText(const char *source)
{
    return QCoreApplication::translate("OpenFailure", source);
}

QString systemSaid(const OpenFailure &failure)
{
    if (failure.systemText.isEmpty())
        return QString();
    return failureText(QT_TRANSLATE_NOOP("OpenFailure", "（系统提示：%1）")).arg(failure.systemText);
}

QString deviceName(const OpenFailure &failure)
{
    return failure.device.isEmpty() ? failureText(QT_TRANSLATE_NOOP("OpenFailure", "（未知设备）")) : failure.device;
}

QString permissionText(const OpenFailure &failure)
{
    const QString group = failure.deviceGroup.isEmpty() ? QStringLiteral("dialout") : failure.deviceGroup;
    return failureText(QT_TRANSLATE_NOOP("OpenFailure", "没有打开 %1 的权限%2。请把当前用户加入设备所属的组 %3："
                                                        "sudo usermod -aG %3 $USER，然后重新登录。"))
        .arg(deviceName(failure), systemSaid(failure), group);
}

QString noSuchDeviceText(const OpenFailure &failure)
{
    return failureText(QT_TRANSLATE_NOOP("OpenFailure", "设备 %1 不存在%2。用 relay-console --ports 或 ls /dev/serial/by-id "
                                                        "查看已插入的设备；程序目录中的 comm.ports 文件把 COMn 对应到设备。"))
        .arg(deviceName(failure), systemSaid(failure));
}

QString holder(const OpenFailure &failure)
{
    if (failure.holderPid <= 0)
        return QString();
    if (failure.holderName.isEmpty())
        return failureText(QT_TRANSLATE_NOOP("OpenFailure", "（进程 %1）")).arg(failure.holderPid);
    return failureText(QT_TRANSLATE_NOOP("OpenFailure", "（进程 %1 %2）"))
        .arg(failure.holderPid)
        .arg(failure.holderName);
}

QString inUseText(const OpenFailure &failure)
{
    return failureText(QT_TRANSLATE_NOOP("OpenFailure", "设备 %1 正被其他程序占用%2%3。请先关闭该程序。"))
        .arg(deviceName(failure), holder(failure), systemSaid(failure));
}

QString otherText(const OpenFailure &failure)
{
    return failureText(QT_TRANSLATE_NOOP("OpenFailure", "无法打开设备 %1%2。"))
        .arg(deviceName(failure), systemSaid(failure));
}

} // namespace

QString openFailureText(const OpenFailure &failure)
{
    switch (failure.kind) {
    case OpenFailure::Kind::None:
        return QString();
    case OpenFailure::Kind::Permission:
        return permissionText(failure);
    case OpenFailure::Kind::NoSuchDevice:
        return noSuchDeviceText(failure);
    case OpenFailure::Kind::InUse:
        return inUseText(failure);
    case OpenFailure::Kind::Other:
        return otherText(failure);
    }
    return QString();
}

} // namespace relay
