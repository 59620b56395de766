/*
 * Works out why a device could not be opened and puts it into words, in Chinese for the window or
 * in English for the command line. describeOpenFailure() fills an OpenFailure from the error, the
 * file system and the lock file; explanation() then picks a cause and usually a remedy by its
 * kind. Both languages share that code and differ only in the Wording table passed down through
 * the helpers. The one piece of shared state is the name of a service's configuration file, which
 * changes the English advice for a missing device.
 */
#include "line/open_failure.h"

#include "modbus/network_device.h"
#include "line/bus_service_note.h"
#include "line/lock_file.h"
#include "line/serial_devices.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace relay {
namespace {

// The words of the explanations; the arguments are filled in one call, so that a '%' in a
// device name or in the system's words is never taken for a placeholder.
struct Wording
{
    // The two tables below fill these members by position, and all but this one have the same
    // type. A text added or moved in one table but not at the same place in the other still
    // compiles and shows the wrong sentence.
    bool translated;           // through the translations of the window's language
    const char *systemSaid;    // %1: the system's words
    const char *unknownDevice;
    const char *permission;    // %1 device, %2 systemSaid
    const char *joinGroup;     // %1 group
    const char *askForRule;    // %1 the rule
    const char *noSuchDevice;  // %1 device, %2 systemSaid
    const char *whereToLook;   // %1 the comm.ports file
    const char *commPortsFile; // %1 its path
    const char *someCommPorts;
    const char *inUse;         // %1 device, %2 holder, %3 systemSaid
    const char *closeHolder;
    const char *servedByService; // %1 pid, %2 the address it serves on
    const char *holderPid;     // %1 pid
    const char *holderPidName; // %1 pid, %2 name
    const char *other;         // %1 device, %2 systemSaid
    const char *lost;          // %1 device
    const char *lostRemedy;
    const char *staleLock;        // %1 device, %2 lock file, %3 pid, %4 why it stays
    const char *removeLock;       // %1 lock file
    const char *badLock;          // %1 device, %2 lock file, %3 what is wrong
    const char *removeUnusedLock; // %1 lock file
    const char *hostNotFound;  // %1 device, %2 systemSaid
    const char *checkAddress;
    const char *refused;       // %1 device, %2 systemSaid
    const char *checkPort;
    const char *timedOut;      // %1 device, %2 seconds
    const char *checkGateway;
    const char *unreachable;   // %1 device, %2 systemSaid
    const char *connectionLost; // %1 device
    const char *reconnects;
    const char *closedFolder;   // %1 device, %2 folder, %3 systemSaid
    const char *openFolder;     // %1 folder
};

// QT_TRANSLATE_NOOP only marks a text for extraction and leaves it as it is. The context given
// here must stay the same as the one in words(), or the translation is not found.
const Wording kChinese = {
    true,
    QT_TRANSLATE_NOOP("relay::OpenFailure", "（系统提示：%1）"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "（未知设备）"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "没有打开 %1 的权限%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "请把当前用户加入设备所属的组 %1：sudo usermod -aG %1 $USER，然后重新登录。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure",
                      "设备属于 root 组，加入该组不能解决，也不安全。请管理员添加 udev 规则，例如在 "
                      "/etc/udev/rules.d/60-relay-console.rules 中写入 %1，重新插入设备，并把当前用户加入 dialout 组。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "设备 %1 不存在%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure",
                      "用 relay-console --ports 或 ls /dev/serial/by-id 查看已插入的设备；%1把 COMn 对应到设备，每行一个，"
                      "例如 COM3=/dev/serial/by-id/…。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "文件 %1 "),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "comm.ports 文件"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "设备 %1 正被其他程序占用%2%3。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "请先关闭该程序。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "该总线由 relay-busd（进程 %1）提供服务：请在 comm.ports 中改用 COMn=%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "（进程 %1）"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "（进程 %1 %2）"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "无法打开设备 %1%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "设备 %1 已断开（拔出或被关闭）。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "插回后程序会自行重新打开它。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "设备 %1 的锁文件 %2 是已结束的进程 %3 留下的，但无法删除（%4）。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "请删除它：sudo rm %1"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "设备 %1 的锁文件 %2 无法读取（%3）。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "若没有其他程序在使用该设备，请删除它：sudo rm %1"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "找不到主机 %1%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "请检查 comm.ports 中网关的名称或地址。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "%1 拒绝连接%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "请检查网关的端口号，以及网关是否正被其他程序连接。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "连接 %1 超时：%2 秒内没有应答。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "请检查网关是否通电、地址是否正确、网络是否连通。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "无法连接 %1%2。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "到 %1 的连接已断开。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "程序会定时重新连接。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure", "无法访问 %1：当前用户不能进入文件夹 %2%3。"),
    QT_TRANSLATE_NOOP("relay::OpenFailure",
                      "ls -ld %1 可查看它的所有者和权限；请管理员允许当前用户进入它，或改用它之外的设备路径（ls /dev/serial/by-id）。"),
};

// Fragments carry their own spacing because the sentences join them without any: for process 4242
// named minicom the result reads "/dev/ttyUSB0 is in use by another program (process 4242
// minicom)." An empty fragment leaves no stray space. For the same reason the two texts about the
// comm.ports file end with a space.
const Wording kEnglish = {
    false,
    " (the system said: %1)",
    "(unknown device)",
    "no permission to open %1%2.",
    "Join the device's group %1: sudo usermod -aG %1 $USER, then log in again.",
    "The device belongs to group root, which is neither a remedy nor safe to join. Ask the administrator for "
    "a udev rule, for example %1 in /etc/udev/rules.d/60-relay-console.rules, then plug the device in again "
    "and join group dialout.",
    "%1 does not exist%2.",
    "See the devices plugged in with relay-console --ports or ls /dev/serial/by-id; %1maps COMn to a device, "
    "one line each, for example COM3=/dev/serial/by-id/....",
    "the file %1 ",
    "the file comm.ports ",
    "%1 is in use by another program%2%3.",
    "Close that program first.",
    "the bus is served by relay-busd (PID %1): use COMn=%2 in comm.ports.",
    " (process %1)",
    " (process %1 %2)",
    "cannot open %1%2.",
    "%1 went away (unplugged or closed).",
    "Plug it in again.",
    "the lock file %2 of %1 was left by process %3, which has ended, but cannot be removed (%4).",
    "Remove it: sudo rm %1",
    "the lock file %2 of %1 cannot be read as a lock (%3).",
    "If no other program uses the device, remove it: sudo rm %1",
    "host of %1 not found%2.",
    "Check the gateway's name or address in comm.ports.",
    "%1 refused the connection%2.",
    "Check the gateway's port, and whether another program is connected to it.",
    "no answer from %1 in %2 s.",
    "Check that the gateway is powered, its address is right and the network reaches it.",
    "cannot connect to %1%2.",
    "the connection to %1 was lost.",
    "It is made again from time to time.",
    "%1 cannot be reached: this user may not enter the folder %2%3.",
    "ls -ld %1 shows its owner and rights; the administrator can let this user enter it, or the device can be "
    "named by a path outside it (ls /dev/serial/by-id).",
};

// The Chinese texts are marked for lupdate in kChinese and translated here.
QString words(const Wording &w, const char *text)
{
    // When no translation is loaded, translate() returns its source text, so the window then shows
    // the Chinese.
    return w.translated ? QCoreApplication::translate("relay::OpenFailure", text) : QString::fromUtf8(text);
}

QString systemSaid(const Wording &w, const OpenFailure &failure)
{
    // Without words from the system the whole parenthesis goes, not just its contents.
    return failure.systemText.isEmpty() ? QString() : words(w, w.systemSaid).arg(failure.systemText);
}

QString deviceName(const Wording &w, const OpenFailure &failure)
{
    return failure.device.isEmpty() ? words(w, w.unknownDevice) : failure.device;
}

// The device itself where the text shows "name → device".
QString openedPath(const QString &shown)
{
    const qsizetype arrow = shown.lastIndexOf(QStringLiteral(" → "));
    // The separator is three characters long: in "COM3 → /dev/ttyUSB0" it starts at 4, and the
    // device at 4 + 3 = 7. The last arrow counts if there are several, and a text without one is
    // taken as the device itself.
    return arrow < 0 ? shown : shown.mid(arrow + 3);
}

QString udevRule(const QString &device, const QString &vendorId)
{
    // The vendor id matches the adapter whatever number the kernel gives it, so it is preferred.
    // With id 1234 the rule contains ATTRS{idVendor}=="1234"; without one it falls back to the
    // kernel name, such as KERNEL=="ttyUSB0", which fits only while the device keeps that name.
    const QString match = vendorId.isEmpty()
        ? QStringLiteral("KERNEL==\"%1\"").arg(QFileInfo(device).fileName())
        : QStringLiteral("ATTRS{idVendor}==\"%1\"").arg(vendorId);
    return QStringLiteral("SUBSYSTEM==\"tty\", %1, GROUP=\"dialout\", MODE=\"0660\"").arg(match);
}

QString permissionRemedy(const Wording &w, const QString &device, const QString &group, const QString &vendorId)
{
    // Root is asked about first, since joining the owning group is the advice for other groups. An
    // empty group is not root and is answered with dialout.
    if (ownedByRoot(group))
        return words(w, w.askForRule).arg(udevRule(device, vendorId));
    return words(w, w.joinGroup).arg(group.isEmpty() ? QStringLiteral("dialout") : group);
}

QString holder(const Wording &w, const OpenFailure &failure)
{
    // No PID means that the holder is unknown; the sentence then says only that another program
    // uses the device.
    if (failure.holderPid <= 0)
        return QString();
    if (failure.holderName.isEmpty())
        return words(w, w.holderPid).arg(failure.holderPid);
    // Both values go in with one call. In two chained calls, a program name containing "%1" or
    // "%2" could be mistaken for a placeholder.
    return words(w, w.holderPidName).arg(QString::number(failure.holderPid), failure.holderName);
}

// A line that relay-busd serves is to be reached through it, not taken from it.
QString holderRemedy(const Wording &w, const OpenFailure &failure)
{
    // The match is on the program's exact name, so a holder whose name is not known gets the
    // general advice to close it.
    if (failure.holderName != QLatin1String(BusServiceProgram))
        return words(w, w.closeHolder);
    return words(w, w.servedByService)
        .arg(QString::number(failure.holderPid),
             servedAddress(failure.holderPid, openedPath(failure.device)).value_or(QStringLiteral("modbus-tcp://HOST:PORT")));
}

QString commPortsFile(const Wording &w, const OpenFailure &failure)
{
    return failure.commPortsPath.isEmpty() ? words(w, w.someCommPorts) : words(w, w.commPortsFile).arg(failure.commPortsPath);
}

// The file whose device = key names the device, for a service; empty for the console and relay-ctl.
QString &deviceConfigurationFile()
{
    // Created at first use, so it does not depend on the order in which the program's static
    // objects are initialized. Returning a reference lets setDeviceConfigurationFile() assign
    // through the same function.
    static QString file;
    return file;
}

QString whereToLook(const Wording &w, const OpenFailure &failure)
{
    // Only the English text knows of a service's own file; the Chinese one points to comm.ports
    // regardless.
    if (!w.translated && !deviceConfigurationFile().isEmpty()) {
        return QStringLiteral("Check the device = line of %1; ls /dev/serial/by-id lists the adapters plugged in, "
                              "by names that survive replugging.")
            .arg(deviceConfigurationFile());
    }
    return words(w, w.whereToLook).arg(commPortsFile(w, failure));
}

QString lines(const QString &cause, const QString &remedy)
{
    // The cause and the remedy are separated by one newline, and without a remedy no empty line
    // trails behind.
    return remedy.isEmpty() ? cause : cause + QLatin1Char('\n') + remedy;
}

QString explanation(const Wording &w, const OpenFailure &failure)
{
    const QString device = deviceName(w, failure);
    const QString said = systemSaid(w, failure);
    // There is no default case, so a compiler that checks switches over enumerations can point out
    // a kind added without its text. The return after the switch covers values outside the
    // enumeration.
    switch (failure.kind) {
    case OpenFailure::Kind::None:
        return QString();
    case OpenFailure::Kind::Permission:
        return lines(words(w, w.permission).arg(device, said),
                     permissionRemedy(w, openedPath(failure.device), failure.deviceGroup, failure.vendorId));
    case OpenFailure::Kind::ClosedFolder:
        return lines(words(w, w.closedFolder).arg(device, failure.closedFolder, said),
                     words(w, w.openFolder).arg(failure.closedFolder));
    case OpenFailure::Kind::NoSuchDevice:
        return lines(words(w, w.noSuchDevice).arg(device, said), whereToLook(w, failure));
    case OpenFailure::Kind::InUse:
        return lines(words(w, w.inUse).arg(device, holder(w, failure), said), holderRemedy(w, failure));
    case OpenFailure::Kind::Other:
        return words(w, w.other).arg(device, said);
    case OpenFailure::Kind::DeviceLost:
        // A lost gateway connection and an unplugged adapter share this kind. The device's name
        // decides between them, because one is connected again by the program and the other has to
        // be plugged in by hand.
        if (isNetworkDeviceName(failure.device.toStdString()))
            return lines(words(w, w.connectionLost).arg(device), words(w, w.reconnects));
        return lines(words(w, w.lost).arg(device), words(w, w.lostRemedy));
    case OpenFailure::Kind::StaleLock:
        return lines(words(w, w.staleLock).arg(device, failure.lockPath, QString::number(failure.holderPid), failure.lockProblem),
                     words(w, w.removeLock).arg(failure.lockPath));
    case OpenFailure::Kind::BadLock:
        return lines(words(w, w.badLock).arg(device, failure.lockPath, failure.lockProblem),
                     words(w, w.removeUnusedLock).arg(failure.lockPath));
    case OpenFailure::Kind::HostNotFound:
        return lines(words(w, w.hostNotFound).arg(device, said), words(w, w.checkAddress));
    case OpenFailure::Kind::Refused:
        return lines(words(w, w.refused).arg(device, said), words(w, w.checkPort));
    case OpenFailure::Kind::TimedOut:
        // Three significant digits without trailing zeros: 3000 ms shows as 3, 2500 ms as 2.5 and
        // 1234 ms as 1.23.
        return lines(words(w, w.timedOut).arg(device, QString::number(failure.waitedMs / 1000.0, 'g', 3)),
                     words(w, w.checkGateway));
    case OpenFailure::Kind::Unreachable:
        return lines(words(w, w.unreachable).arg(device, said), words(w, w.checkGateway));
    }
    return QString();
}

QString vendorIdOf(const QString &device)
{
    for (const SerialDevice &found : systemSerialDevices()) {
        // Compared with sameDevice() instead of as text, since one device can be named by several
        // paths. When no listed device matches, the empty result makes udevRule() use the kernel
        // name.
        if (sameDevice(device, found.device))
            return found.vendorId;
    }
    return {};
}

} // namespace

namespace {

// The first folder on the way to path that this user may not enter (search permission), if any.
QString firstClosedFolder(const QString &path)
{
    // Only absolute paths are examined; a relative name or a gateway's address gives no closed
    // folder.
    if (!path.startsWith(QLatin1Char('/')))
        return QString();
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder;
    // The last part, the device itself, is left out: for /dev/serial/by-id/x the folders tried are
    // /dev, /dev/serial and /dev/serial/by-id, in that order.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        folder += QLatin1Char('/') + parts[i];
        // Only a refusal counts. A folder that does not exist fails with another error and is left
        // for the caller to report as a missing device.
        if (::access(QFile::encodeName(folder).constData(), X_OK) != 0 && errno == EACCES)
            return folder;
    }
    return QString();
}

} // namespace

// Tries the causes in a fixed order, each test relying on the ones before it: closed folder,
// missing device, an error other than permission, a lock holder, missing rights, and last a use by
// a program that left no lock.
OpenFailure describeOpenFailure(const QString &device, QSerialPort::SerialPortError error, const QString &errorText)
{
    OpenFailure failure;
    failure.device = device;
    // For NoError the text is dropped, as the system's words would then say that nothing went
    // wrong.
    failure.systemText = error == QSerialPort::NoError ? QString() : errorText;
    const QFileInfo file(device);
    // A device behind a folder the user may not enter cannot be looked at: it is not missing.
    if (const QString closed = firstClosedFolder(device); !closed.isEmpty()) {
        failure.kind = OpenFailure::Kind::ClosedFolder;
        failure.closedFolder = closed;
    } else if (error == QSerialPort::DeviceNotFoundError || !file.exists()) {
        // The file is looked at as well as the error code, so a device that vanished under some
        // other error is still reported as missing. A link whose target is gone counts as missing
        // too.
        failure.kind = OpenFailure::Kind::NoSuchDevice;
    } else if (error != QSerialPort::PermissionError) {
        failure.kind = OpenFailure::Kind::Other;
    } else if (const std::optional<LockHolder> holder = deviceLockHolder(device)) {
        // The port library reports a device held by another program as a permission error as well,
        // so the lock is looked at before the access rights. Otherwise a busy device could be
        // blamed on the user's groups.
        failure.kind = OpenFailure::Kind::InUse;
        failure.holderPid = holder->pid;
        failure.holderName = holder->name;
    } else if (!file.isReadable() || !file.isWritable()) {
        failure.kind = OpenFailure::Kind::Permission;
        failure.deviceGroup = file.group();
        // Looked up only in this branch, since it goes through the system's serial devices and
        // only the udev advice uses it.
        failure.vendorId = vendorIdOf(device);
    } else {
        // The rights are sufficient and no lock names a holder, yet the opening was refused:
        // something else has the device, and no process can be named.
        failure.kind = OpenFailure::Kind::InUse;
    }
    return failure;
}

QString openFailureText(const OpenFailure &failure)
{
    return explanation(kChinese, failure);
}

QString openFailureTextEnglish(const OpenFailure &failure)
{
    return explanation(kEnglish, failure);
}

void setDeviceConfigurationFile(const QString &file)
{
    // Holds for the whole process and affects the texts made after this call; an empty name
    // restores the advice about comm.ports.
    deviceConfigurationFile() = file;
}

bool ownedByRoot(const QString &group)
{
    // Compares the group's name, not its number. An empty name is not root, which is why
    // permissionRemedy() can go on to suggest dialout for it.
    return group == QLatin1String("root");
}

QString permissionRemedyEnglish(const QString &device, const QString &group, const QString &vendorId)
{
    // The device is expected as a plain path here: unlike explanation(), this does not strip a
    // "name → " in front of it.
    return permissionRemedy(kEnglish, device, group, vendorId);
}

QString openedDevice(const OpenFailure &failure)
{
    return openedPath(failure.device);
}

} // namespace relay
