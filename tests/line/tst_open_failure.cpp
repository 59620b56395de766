/*
 * Checks the messages shown when a port or gateway cannot be opened, and the parser that finds the
 * holder in a lock file's contents. A row builds an OpenFailure by hand, so no device or network
 * is touched; the text made from it must contain each fragment in says and, for the Chinese text,
 * none in neverSays. The fragments leave the rest of the wording free to change. The lock file
 * rows work on bytes in memory in the same way.
 */
#include "line/lock_file.h"
#include "line/open_failure.h"

#include <QRegularExpression>
#include <QTest>

using relay::LockHolder;
using relay::OpenFailure;
using Kind = relay::OpenFailure::Kind;

// Lets QVariant carry an OpenFailure, which addColumn and QFETCH need; it has to come before their
// first use with the type.
Q_DECLARE_METATYPE(OpenFailure)

namespace {
// Sets the two remedy fields by name on a copy, so a row that needs them can keep its initializer
// short and does not depend on where they stand in the struct.
OpenFailure withRemedyHints(OpenFailure failure, const QString &commPortsPath, const QString &vendorId)
{
    failure.commPortsPath = commPortsPath;
    failure.vendorId = vendorId;
    return failure;
}
} // namespace

namespace {

// A timeout has no words from the system, only the time waited, so the third field stays empty and
// waitedMs is set by name.
OpenFailure timedOut(int waitedMs)
{
    OpenFailure failure{Kind::TimedOut, "tcp://[::1]:23", {}, {}, 0, {}};
    failure.waitedMs = waitedMs;
    return failure;
}

} // namespace

class TestOpenFailure : public QObject
{
    Q_OBJECT

private slots:
    void causeTexts_data()
    {
        QTest::addColumn<OpenFailure>("failure");
        QTest::addColumn<QStringList>("says");
        QTest::addColumn<QStringList>("neverSays");

        // The device's own group must reach the usermod command: with uucp given, the fallback
        // dialout may not appear anywhere.
        QTest::newRow("permission names the owning group and the remedy")
            << OpenFailure{Kind::Permission, "/dev/ttyUSB0", "Permission denied", "uucp", 0, {}, {}, {}}
            << QStringList{"/dev/ttyUSB0", "Permission denied", "权限", "组 uucp",
                           "sudo usermod -aG uucp $USER", "重新登录"}
            << QStringList{"dialout", "占用"};
        QTest::newRow("permission with no group known suggests dialout")
            << OpenFailure{Kind::Permission, "/dev/ttyS0", "Permission denied", {}, 0, {}, {}, {}}
            << QStringList{"/dev/ttyS0", "sudo usermod -aG dialout $USER"} << QStringList{};
        // With commPortsPath left empty the text must still mention comm.ports; a later row sets
        // the path and expects it in full.
        QTest::newRow("no such device lists where to look")
            << OpenFailure{Kind::NoSuchDevice, "/dev/ttyUSB3", "No such file or directory", {}, 0, {}, {}, {}}
            << QStringList{"/dev/ttyUSB3", "不存在", "No such file or directory", "relay-console --ports",
                           "ls /dev/serial/by-id", "comm.ports", "COMn"}
            << QStringList{"usermod", "占用"};
        QTest::newRow("held by a program that the lock file names")
            << OpenFailure{Kind::InUse, "/dev/ttyUSB0", "Permission error while locking the device", {}, 4242, "minicom", {}, {}}
            << QStringList{"/dev/ttyUSB0", "占用", "4242", "minicom", "Permission error while locking the device"}
            << QStringList{"usermod", "不存在"};
        QTest::newRow("held, PID without a name")
            << OpenFailure{Kind::InUse, "/dev/ttyACM0", "Device or resource busy", {}, 77, {}, {}, {}}
            << QStringList{"/dev/ttyACM0", "占用", "进程 77", "Device or resource busy"} << QStringList{"usermod"};
        // PID 0 stands for an unknown holder: the text still says the device is in use, but the
        // word for process must be missing, or it would read "process 0".
        QTest::newRow("held, no lock file")
            << OpenFailure{Kind::InUse, "/dev/ttyACM0", "Device or resource busy", {}, 0, {}, {}, {}}
            << QStringList{"/dev/ttyACM0", "占用"} << QStringList{"进程"};
        // Joining group root would hand out far more than one serial port, so "-aG" is barred
        // altogether and a rule moving the device to dialout is expected. The device field holds a
        // by-id link and its target, and the rule matches on the vendor id 0403, not on either
        // path.
        QTest::newRow("a device of group root gets a udev rule, never the root group")
            << withRemedyHints(OpenFailure{Kind::Permission, "/dev/serial/by-id/usb-FTDI-port0 → /dev/ttyUSB0", "Permission denied", "root", 0, {}}, {}, "0403")
            << QStringList{"root 组", "udev", "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", GROUP=\"dialout\"", "管理员"}
            << QStringList{"usermod -aG root", "-aG"};
        // With no vendor id the rule falls back to the kernel's name, the last part of the path:
        // /dev/ttyACM0 gives ttyACM0.
        QTest::newRow("a root device without a vendor id is matched by its name")
            << OpenFailure{Kind::Permission, "/dev/ttyACM0", "Permission denied", "root", 0, {}}
            << QStringList{"KERNEL==\"ttyACM0\""} << QStringList{"usermod"};
        QTest::newRow("no such device names this copy's comm.ports")
            << withRemedyHints(OpenFailure{Kind::NoSuchDevice, "/dev/ttyUSB3", "No such file or directory", {}, 0, {}},
                               "/home/op/.config/relay-console/comm.ports", {})
            << QStringList{"文件 /home/op/.config/relay-console/comm.ports"} << QStringList{"程序目录"};
        // DeviceLost is worded apart from NoSuchDevice: the port was there before, so the text
        // promises that it will be opened again and must not say that it does not exist.
        QTest::newRow("a device that went away")
            << OpenFailure{Kind::DeviceLost, "/dev/ttyUSB0", {}, {}, 0, {}}
            << QStringList{"设备 /dev/ttyUSB0 已断开", "自行重新打开"} << QStringList{"不存在", "占用"};
        QTest::newRow("any other failure still names the device and the system's words")
            << OpenFailure{Kind::Other, "/srv/notatty", "Inappropriate ioctl for device", {}, 0, {}, {}, {}}
            << QStringList{"/srv/notatty", "Inappropriate ioctl for device"}
            << QStringList{"usermod", "占用", "不存在"};
        // For a network address the hint to look in /dev/serial/by-id would mislead, so it must be
        // absent while comm.ports stays.
        QTest::newRow("an unknown gateway name")
            << OpenFailure{Kind::HostNotFound, "tcp://gw.invalid:4196", "Host not found", {}, 0, {}}
            << QStringList{"tcp://gw.invalid:4196", "找不到主机", "Host not found", "comm.ports"}
            << QStringList{"usermod", "/dev/serial/by-id"};
        QTest::newRow("a refused connection")
            << OpenFailure{Kind::Refused, "modbus-tcp://127.0.0.1:502", "Connection refused", {}, 0, {}}
            << QStringList{"modbus-tcp://127.0.0.1:502", "拒绝连接", "Connection refused", "端口"}
            << QStringList{"usermod", "不存在"};
        // 2500 ms is shown as 2.5 seconds. As the system gave no words, the label that introduces
        // them must be left out too.
        QTest::newRow("a connection never answered gives the time waited")
            << timedOut(2500)
            << QStringList{"tcp://[::1]:23", "超时", "2.5 秒"} << QStringList{"系统提示"};
        // The same Kind as the unplugged device above; the address decides the wording, so advice
        // about pulling out or plugging in may not show up here.
        QTest::newRow("a lost connection is made again, nothing to plug in")
            << OpenFailure{Kind::DeviceLost, "modbus-tcp://10.0.0.5:502", {}, {}, 0, {}}
            << QStringList{"modbus-tcp://10.0.0.5:502", "连接已断开", "重新连接"} << QStringList{"插回", "拔出"};
        QTest::newRow("an unreachable network")
            << OpenFailure{Kind::Unreachable, "tcp://h:1", "Network unreachable", {}, 0, {}}
            << QStringList{"tcp://h:1", "无法连接", "Network unreachable"} << QStringList{"usermod"};
    }
    void causeTexts()
    {
        QFETCH(OpenFailure, failure);
        QFETCH(QStringList, says);
        QFETCH(QStringList, neverSays);
        const QString text = relay::openFailureText(failure);
        // The message prints the whole text beside the fragment, since one row checks several and
        // the row name alone would not tell which failed.
        for (const QString &part : says)
            QVERIFY2(text.contains(part), qPrintable(text + " lacks " + part));
        for (const QString &part : neverSays)
            QVERIFY2(!text.contains(part), qPrintable(text + " has " + part));
    }

    // The first line says what happened; the remedy comes on the second.
    void causeFirstRemedySecond()
    {
        const QStringList lines = relay::openFailureText(
            OpenFailure{Kind::Permission, "/dev/ttyUSB0", "Permission denied", "dialout", 0, {}}).split('\n');
        // Must come before the indexing below: a failed QCOMPARE returns, so lines[1] is not read
        // from a shorter list.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].contains("/dev/ttyUSB0") && lines[0].contains("Permission denied") && !lines[0].contains("usermod"),
                 qPrintable(lines[0]));
        QVERIFY(lines[1].contains("sudo usermod -aG dialout $USER"));
    }

    // relay-ctl's words: the same causes and remedies, in English.
    void englishTexts_data()
    {
        QTest::addColumn<OpenFailure>("failure");
        QTest::addColumn<QStringList>("says");
        // The last fragment starts with a line break, which pins the remedy to the start of a new
        // line here as well.
        QTest::newRow("permission")
            << OpenFailure{Kind::Permission, "/dev/ttyUSB0", "Permission denied", "uucp", 0, {}}
            << QStringList{"no permission to open /dev/ttyUSB0", "Permission denied", "\nJoin the device's group uucp: sudo usermod -aG uucp $USER"};
        QTest::newRow("group root")
            << OpenFailure{Kind::Permission, "/dev/ttyUSB0", "Permission denied", "root", 0, {}}
            << QStringList{"group root", "udev rule", "KERNEL==\"ttyUSB0\""};
        QTest::newRow("missing")
            << OpenFailure{Kind::NoSuchDevice, "/dev/ttyUSB3", "No such file or directory", {}, 0, {}}
            << QStringList{"/dev/ttyUSB3 does not exist", "relay-console --ports", "ls /dev/serial/by-id"};
        QTest::newRow("in use")
            << OpenFailure{Kind::InUse, "/dev/ttyUSB0", "busy", {}, 4242, "minicom"}
            << QStringList{"in use by another program (process 4242 minicom)", "Close that program"};
    }
    void englishTexts()
    {
        QFETCH(OpenFailure, failure);
        QFETCH(QStringList, says);
        const QString text = relay::openFailureTextEnglish(failure);
        for (const QString &part : says)
            QVERIFY2(text.contains(part), qPrintable(text + " lacks " + part));
        // The range U+4E00 to U+9FFF holds the common Chinese characters, so a phrase left
        // untranslated fails whichever row it turns up in.
        QVERIFY2(!text.contains(QRegularExpression("[\\x{4e00}-\\x{9fff}]")), qPrintable(text));
    }

    void noFailureHasNoText()
    {
        // A default-constructed failure stands for no failure, so callers can pass it on and get
        // an empty text.
        QCOMPARE(relay::openFailureText(OpenFailure{}), QString());
    }

    // Placeholders in outside text are never filled in a second time.
    void percentSignsInTheDevicePathStayAsTheyAre()
    {
        // With chained QString::arg() calls, a "%1" brought in by the device path would be
        // replaced by a later argument. Device, system text and holder name each carry such a
        // marker and must come out unchanged.
        const QString text = relay::openFailureText(
            OpenFailure{Kind::InUse, "/dev/%2%1", "busy %1", {}, 5, "x%3", {}, {}});
        QVERIFY2(text.contains("/dev/%2%1") && text.contains("busy %1") && text.contains("x%3"), qPrintable(text));
    }

    void lockFiles_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<qlonglong>("pid"); // 0: no holder
        QTest::addColumn<QString>("name");

        // The name is taken from the second line; the host and the line after it play no part in
        // the result.
        QTest::newRow("Qt's lock: PID, program, host")
            << QByteArray("17157\nrelay-console\nbench\n3d12\n") << 17157LL << "relay-console";
        QTest::newRow("a padded PID alone, as minicom writes it") << QByteArray("      4242\n") << 4242LL << "";
        QTest::newRow("binary PID or junk") << QByteArray("\x01\x02\x03\x04", 4) << 0LL << "";
        QTest::newRow("empty") << QByteArray() << 0LL << "";
        QTest::newRow("PID 0") << QByteArray("0\nx\n") << 0LL << "";
        QTest::newRow("negative PID") << QByteArray("-5\nx\n") << 0LL << "";
        // The name ends at the escape byte, so a colour sequence in a lock file cannot reach the
        // terminal through the message.
        QTest::newRow("name cut at a control character") << QByteArray("12\nabc\x1b[31mred\n") << 12LL << "abc";
        // 200 letters go in and 64 come out, which keeps a lock file from flooding the message.
        QTest::newRow("long name cut to 64 characters")
            << QByteArray("12\n" + QByteArray(200, 'n') + "\n") << 12LL << QString(64, 'n');
    }
    void lockFiles()
    {
        QFETCH(QByteArray, contents);
        QFETCH(qlonglong, pid);
        QFETCH(QString, name);
        const std::optional<LockHolder> holder = relay::parseLockFile(contents);
        // PID 0 in a row means that no holder may be returned. This is compared first, so the
        // block below is skipped only for rows that expect none.
        QCOMPARE(holder.has_value(), pid != 0);
        if (holder) {
            QCOMPARE(holder->pid, pid);
            QCOMPARE(holder->name, name);
        }
    }
};

// Runs the tests without creating an application object, so the functions called here have to work
// without one.
QTEST_APPLESS_MAIN(TestOpenFailure)
#include "tst_open_failure.moc"
