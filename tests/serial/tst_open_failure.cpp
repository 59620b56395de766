/*
 * Checks how a failed opening is put into words for the user, and how the bytes of a lock file are
 * read into a holder or none. Both are table tests: a function ending in _data supplies rows, and
 * its namesake runs once per row. Messages are compared by fragments, so their wording may change
 * around these, while fragments that belong to other causes must be absent. The tests work on
 * values in memory and open no device.
 */
#include "serial/lock_file.h"
#include "serial/open_failure.h"

#include <QTest>

using relay::LockHolder;
using relay::OpenFailure;
using Kind = relay::OpenFailure::Kind;

// addColumn() and QFETCH pass the value through QVariant, which needs this declaration at file
// scope ahead of their first use.
Q_DECLARE_METATYPE(OpenFailure)

class TestOpenFailure : public QObject
{
    Q_OBJECT

private slots:
    // The rows fill OpenFailure in member order: kind, device, the system's words, owning group,
    // holder's PID, holder's name and, where given, the milliseconds waited. A reordering of the
    // members would break them.
    void causeTexts_data()
    {
        QTest::addColumn<OpenFailure>("failure");
        QTest::addColumn<QStringList>("says");
        QTest::addColumn<QStringList>("neverSays");

        // The remedy has to use the group given, so the fallback name dialout must not show up.
        QTest::newRow("permission names the owning group and the remedy")
            << OpenFailure{Kind::Permission, "/dev/ttyUSB0", "Permission denied", "uucp", 0, {}}
            << QStringList{"/dev/ttyUSB0", "Permission denied", "权限", "组 uucp",
                           "sudo usermod -aG uucp $USER", "重新登录"}
            << QStringList{"dialout", "占用"};
        QTest::newRow("permission with no group known suggests dialout")
            << OpenFailure{Kind::Permission, "/dev/ttyS0", "Permission denied", {}, 0, {}}
            << QStringList{"/dev/ttyS0", "sudo usermod -aG dialout $USER"} << QStringList{};
        QTest::newRow("no such device lists where to look")
            << OpenFailure{Kind::NoSuchDevice, "/dev/ttyUSB3", "No such file or directory", {}, 0, {}}
            << QStringList{"/dev/ttyUSB3", "不存在", "No such file or directory", "relay-console --ports",
                           "ls /dev/serial/by-id", "comm.ports", "COMn"}
            << QStringList{"usermod", "占用"};
        // The system's words speak of permission, but the kind decides the advice: a held port
        // must not suggest usermod.
        QTest::newRow("held by a program that the lock file names")
            << OpenFailure{Kind::InUse, "/dev/ttyUSB0", "Permission error while locking the device", {}, 4242, "minicom"}
            << QStringList{"/dev/ttyUSB0", "占用", "4242", "minicom", "Permission error while locking the device"}
            << QStringList{"usermod", "不存在"};
        QTest::newRow("held, PID without a name")
            << OpenFailure{Kind::InUse, "/dev/ttyACM0", "Device or resource busy", {}, 77, {}}
            << QStringList{"/dev/ttyACM0", "占用", "进程 77", "Device or resource busy"} << QStringList{"usermod"};
        // PID 0 means that the holder is unknown, so the text must not mention a process at all.
        QTest::newRow("held, no lock file")
            << OpenFailure{Kind::InUse, "/dev/ttyACM0", "Device or resource busy", {}, 0, {}}
            << QStringList{"/dev/ttyACM0", "占用"} << QStringList{"进程"};
        QTest::newRow("any other failure still names the device and the system's words")
            << OpenFailure{Kind::Other, "/srv/notatty", "Inappropriate ioctl for device", {}, 0, {}}
            << QStringList{"/srv/notatty", "Inappropriate ioctl for device"}
            << QStringList{"usermod", "占用", "不存在"};
        // The advice for local adapters, groups and by-id links, would mislead for a network
        // address.
        QTest::newRow("an unknown gateway name")
            << OpenFailure{Kind::HostNotFound, "tcp://gw.invalid:4196", "Host not found", {}, 0, {}, 0}
            << QStringList{"tcp://gw.invalid:4196", "找不到主机", "Host not found", "comm.ports"}
            << QStringList{"usermod", "/dev/serial/by-id"};
        QTest::newRow("a refused connection")
            << OpenFailure{Kind::Refused, "modbus-tcp://127.0.0.1:502", "Connection refused", {}, 0, {}, 0}
            << QStringList{"modbus-tcp://127.0.0.1:502", "拒绝连接", "Connection refused", "端口"}
            << QStringList{"usermod", "不存在"};
        // 2500 ms is shown as 2.5 seconds. The system's words are empty here, so their label must
        // be left out too.
        QTest::newRow("a connection never answered gives the time waited")
            << OpenFailure{Kind::TimedOut, "tcp://[::1]:23", {}, {}, 0, {}, 2500}
            << QStringList{"tcp://[::1]:23", "超时", "2.5 秒"} << QStringList{"系统提示"};
        QTest::newRow("an unreachable network")
            << OpenFailure{Kind::Unreachable, "tcp://h:1", "Network unreachable", {}, 0, {}, 0}
            << QStringList{"tcp://h:1", "无法连接", "Network unreachable"} << QStringList{"usermod"};
    }
    void causeTexts()
    {
        QFETCH(OpenFailure, failure);
        QFETCH(QStringList, says);
        QFETCH(QStringList, neverSays);
        const QString text = relay::openFailureText(failure);
        for (const QString &part : says)
            QVERIFY2(text.contains(part), qPrintable(text + " lacks " + part));
        for (const QString &part : neverSays)
            QVERIFY2(!text.contains(part), qPrintable(text + " has " + part));
    }

    // A default-made OpenFailure gives an empty string, not a general message.
    void noFailureHasNoText()
    {
        QCOMPARE(relay::openFailureText(OpenFailure{}), QString());
    }

    // Placeholders in outside text are never filled in a second time.
    void percentSignsInTheDevicePathStayAsTheyAre()
    {
        // With chained QString::arg() calls, the %1 inside "/dev/%2%1" would be taken for the next
        // argument's place. All three outside strings must come out character for character.
        const QString text = relay::openFailureText(
            OpenFailure{Kind::InUse, "/dev/%2%1", "busy %1", {}, 5, "x%3"});
        QVERIFY2(text.contains("/dev/%2%1") && text.contains("busy %1") && text.contains("x%3"), qPrintable(text));
    }

    // The LL suffixes matter: QTest checks each value's type against its column, and a plain int
    // does not match qlonglong.
    void lockFiles_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<qlonglong>("pid"); // 0: no holder
        QTest::addColumn<QString>("name");

        // The first line gives the PID and the second the name; the lines after them do not show
        // in the result.
        QTest::newRow("Qt's lock: PID, program, host")
            << QByteArray("17157\nrelay-console\nbench\n3d12\n") << 17157LL << "relay-console";
        QTest::newRow("a padded PID alone, as minicom writes it") << QByteArray("      4242\n") << 4242LL << "";
        // The bytes are not decimal text, so no holder is reported rather than a number made out
        // of them.
        QTest::newRow("binary PID or junk") << QByteArray("\x01\x02\x03\x04", 4) << 0LL << "";
        QTest::newRow("empty") << QByteArray() << 0LL << "";
        // To kill(), zero and negative numbers mean process groups, not a single process; here
        // neither yields a holder.
        QTest::newRow("PID 0") << QByteArray("0\nx\n") << 0LL << "";
        QTest::newRow("negative PID") << QByteArray("-5\nx\n") << 0LL << "";
        // The name ends before the escape byte, so a terminal colour sequence in a lock file does
        // not reach the messages.
        QTest::newRow("name cut at a control character") << QByteArray("12\nabc\x1b[31mred\n") << 12LL << "abc";
        QTest::newRow("long name cut to 64 characters")
            << QByteArray("12\n" + QByteArray(200, 'n') + "\n") << 12LL << QString(64, 'n');
    }
    void lockFiles()
    {
        QFETCH(QByteArray, contents);
        QFETCH(qlonglong, pid);
        QFETCH(QString, name);
        const std::optional<LockHolder> holder = relay::parseLockFile(contents);
        // Presence is compared first, and the fields only if there is a holder, since reading
        // through an empty optional is undefined.
        QCOMPARE(holder.has_value(), pid != 0);
        if (holder) {
            QCOMPARE(holder->pid, pid);
            QCOMPARE(holder->name, name);
        }
    }
};

QTEST_APPLESS_MAIN(TestOpenFailure)
#include "tst_open_failure.moc"
