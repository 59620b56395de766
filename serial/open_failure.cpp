/*
 * Builds the operator's sentence about a failed opening from the fields of one OpenFailure.
 * openFailureText() picks the wording by kind, and small helpers supply the parts that may be
 * missing: the device, the system's own words, the process holding the device. A missing part
 * becomes an empty text or a fallback, so the sentence still reads whole. Nothing is kept between
 * calls.
 */
#include "serial/open_failure.h"

#include <QCoreApplication>

namespace relay {
namespace {

QString systemSaid(const OpenFailure &failure)
{
    // Empty text makes the slot vanish. The full-width brackets come with the text, so the
    // templates put no space before it.
    if (failure.systemText.isEmpty())
        return QString();
    return QString::fromUtf8("（系统提示：%1）").arg(failure.systemText);
}

QString deviceName(const OpenFailure &failure)
{
    return failure.device.isEmpty() ? QString::fromUtf8("（未知设备）") : failure.device;
}

QString permissionText(const OpenFailure &failure)
{
    const QString group = failure.deviceGroup.isEmpty() ? QStringLiteral("dialout") : failure.deviceGroup;
    // The multi-argument arg() fills the slots in one pass, so a "%1" inside a device name or
    // system text stays as it is. %3 occurs twice and gets the group both times.
    return QString::fromUtf8("没有打开 %1 的权限%2。请把当前用户加入设备所属的组 %3："
                             "sudo usermod -aG %3 $USER，然后重新登录。")
        .arg(deviceName(failure), systemSaid(failure), group);
}

QString noSuchDeviceText(const OpenFailure &failure)
{
    return QString::fromUtf8("设备 %1 不存在%2。用 relay-console --ports 或 ls /dev/serial/by-id "
                             "查看已插入的设备；程序目录中的 comm.ports 文件把 COMn 对应到设备。")
        .arg(deviceName(failure), systemSaid(failure));
}

QString holder(const OpenFailure &failure)
{
    if (failure.holderPid <= 0)
        return QString();
    if (failure.holderName.isEmpty())
        return QString::fromUtf8("（进程 %1）").arg(failure.holderPid);
    // The name goes in last, so a percent sign in it is not taken for a slot. Pid 812 with the
    // name term gives "（进程 812 term）".
    return QString::fromUtf8("（进程 %1 %2）").arg(failure.holderPid).arg(failure.holderName);
}

QString inUseText(const OpenFailure &failure)
{
    return QString::fromUtf8("设备 %1 正被其他程序占用%2%3。请先关闭该程序。")
        .arg(deviceName(failure), holder(failure), systemSaid(failure));
}

QString otherText(const OpenFailure &failure)
{
    return QString::fromUtf8("无法打开设备 %1%2。").arg(deviceName(failure), systemSaid(failure));
}

QString networkText(const char *text, const OpenFailure &failure)
{
    return QCoreApplication::translate("OpenFailure", text).arg(deviceName(failure), systemSaid(failure));
}

QString timedOutText(const OpenFailure &failure)
{
    // Three significant digits without trailing zeros: 3000 ms gives "3", 2500 ms gives "2.5".
    const QString seconds = QString::number(failure.waitedMs / 1000.0, 'g', 3);
    return QCoreApplication::translate("OpenFailure", "连接 %1 超时：%2 秒内没有应答。请检查网关是否通电、"
                                                      "地址是否正确、网络是否连通。")
        .arg(deviceName(failure), seconds);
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
    case OpenFailure::Kind::HostNotFound:
        return networkText("找不到主机 %1%2。请检查 comm.ports 中网关的名称或地址。", failure);
    case OpenFailure::Kind::Refused:
        return networkText("%1 拒绝连接%2。请检查网关的端口号，以及网关是否正被其他程序连接。", failure);
    case OpenFailure::Kind::TimedOut:
        return timedOutText(failure);
    case OpenFailure::Kind::Unreachable:
        return networkText("无法连接 %1%2。请检查网络连接和网关的地址。", failure);
    }
    // Reached when kind holds a value outside the enumerators. With no default label above, a
    // compiler can warn about a Kind that has no case.
    return QString();
}

} // namespace relay
