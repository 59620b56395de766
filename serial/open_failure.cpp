#include "serial/open_failure.h"

namespace relay {
namespace {

QString systemSaid(const OpenFailure &failure)
{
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
    return QString::fromUtf8("（进程 %1 %2）").arg(failure.holderPid).arg(failure.holderName);
}

QString inUseText(const OpenFailure &failure)
{
    return QString::fromUtf8("设备 %1 正被其他程序占用%2%3。请先关闭该程序。")
        .arg(deviceName(failure), holder(failure), systemSaid(failure));
}

QString staleLockText(const OpenFailure &failure)
{
    return QString::fromUtf8("设备 %1 的锁文件 %2 是已结束的进程 %3 留下的，但无法删除（%4）。"
                             "请删除它：sudo rm %2")
        .arg(deviceName(failure), failure.lockPath, QString::number(failure.holderPid), failure.lockProblem);
}

QString badLockText(const OpenFailure &failure)
{
    return QString::fromUtf8("设备 %1 的锁文件 %2 无法读取（%3）。若没有其他程序在使用该设备，"
                             "请删除它：sudo rm %2")
        .arg(deviceName(failure), failure.lockPath, failure.lockProblem);
}

QString otherText(const OpenFailure &failure)
{
    return QString::fromUtf8("无法打开设备 %1%2。").arg(deviceName(failure), systemSaid(failure));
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
    case OpenFailure::Kind::StaleLock:
        return staleLockText(failure);
    case OpenFailure::Kind::BadLock:
        return badLockText(failure);
    }
    return QString();
}

} // namespace relay
