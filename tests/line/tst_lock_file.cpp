// Device lock files as other serial programs leave them, in a lock folder of the test's own
// (RELAY_LOCK_DIR), for a device name no real device has.
#include "line/lock_file.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "fakes/unprivileged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>

using relay::LockCheck;
using Kind = relay::LockCheck::Kind;

Q_DECLARE_METATYPE(LockCheck::Kind)

namespace {

// The text each program writes, for a PID.
// "qt program": Qt's form, naming the running program.
QByteArray lockText(const QString &form, qint64 pid, const QString &program = QString())
{
    const QByteArray number = QByteArray::number(pid);
    if (form == QLatin1String("pid"))
        return number + '\n';
    if (form == QLatin1String("padded"))
        return QByteArray(10 - number.size(), ' ') + number + '\n';
    if (form == QLatin1String("pid name user"))
        return number + " minicom root\n";
    if (form == QLatin1String("busd pid name user"))
        return number + " relay-busd root\n";
    const QByteArray named = form == QLatin1String("busd qt") ? QByteArray("relay-busd")
        : form == QLatin1String("qt program")               ? program.toUtf8()
                                                             : QByteArray("relay-console");
    return number + "\n" + named + "\n" + QByteArray(qgetenv("HOSTNAME")) + "\n"; // Qt's
}

} // namespace

class TestLockFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    QString m_device;   // named after this test run, so no other program's lock is ever touched
    QString m_lockPath;

    void writeLock(const QByteArray &contents)
    {
        QFile file(m_lockPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    // A process the system names program: sleep, started through a link of that name.
    void startAs(QProcess &process, const QString &program)
    {
        QString path = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        if (program != QLatin1String("sleep")) {
            const QString link = m_folder.filePath(program);
            QVERIFY(QFileInfo::exists(link) || QFile::link(path, link));
            path = link;
        }
        process.start(path, {QStringLiteral("30")});
        QVERIFY(process.waitForStarted());
    }
    void makeOld()
    {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(m_lockPath).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        qputenv("RELAY_LOCK_DIR", QFile::encodeName(m_folder.path()));
        m_device = QStringLiteral("/dev/relay-lock-test-%1").arg(QCoreApplication::applicationPid());
        m_lockPath = m_folder.filePath(QStringLiteral("LCK..relay-lock-test-%1").arg(QCoreApplication::applicationPid()));
    }
    void cleanup() { QFile::remove(m_lockPath); }

    // The holder is named as the system names the running process; what the file claims
    // besides is said as a claim.
    void runningProgramsLockIsRefused_data()
    {
        QTest::addColumn<QString>("program"); // the running holder
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("name");    // as the message names the holder
        QTest::addColumn<QString>("said");    // in the message
        QTest::newRow("PID alone") << "sleep" << "pid" << "sleep" << "(sleep)";
        QTest::newRow("PID padded to ten places") << "sleep" << "padded" << "sleep" << "(sleep)";
        QTest::newRow("PID, program and user on one line") << "minicom" << "pid name user" << "minicom" << "(minicom)";
        QTest::newRow("Qt's: PID, program, host") << "relay-console" << "qt" << "relay-console" << "(relay-console)";
        QTest::newRow("a name the system cut to 15 bytes") << "relay-console-x2" << "qt program" << "relay-console-x2" << "(relay-console-x2)";
        QTest::newRow("another program than the file names") << "sleep" << "pid name user" << "sleep"
                                                              << "(sleep, though its lock file names minicom)";
        QTest::newRow("Qt's, another program") << "sleep" << "qt" << "sleep" << "(sleep, though its lock file names relay-console)";
    }
    void runningProgramsLockIsRefused()
    {
        QFETCH(QString, program);
        QFETCH(QString, form);
        QFETCH(QString, name);
        QFETCH(QString, said);
        QProcess sleeper;
        startAs(sleeper, program);
        const qint64 pid = sleeper.processId();
        writeLock(lockText(form, pid, program));
        // Old enough that a lock judged by its age would be taken.
        QFile lock(m_lockPath);
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        lock.close();

        const LockCheck check = relay::checkDeviceLock(m_device);
        sleeper.kill();
        sleeper.waitForFinished();
        QCOMPARE(check.kind, Kind::Held);
        QCOMPARE(check.holder.pid, pid);
        QCOMPARE(check.holder.name, name);
        QVERIFY(QFile::exists(m_lockPath));
        const QString text = relay::lockCheckText(m_device, check);
        QVERIFY2(text.contains(QStringLiteral("in use by process %1 %2").arg(pid).arg(said)), qPrintable(text));
    }

    // Anyone may write a lock file that names relay-busd: the service is named only when the
    // process is relay-busd, and is told to no one for a process of another name.
    void theServiceIsNamedOnlyWhenItRuns_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("served");
        QTest::newRow("relay-busd, Qt's lock") << "relay-busd" << "busd qt" << true;
        QTest::newRow("relay-busd, its PID alone") << "relay-busd" << "pid" << true;
        QTest::newRow("a planted lock, Qt's form") << "sleep" << "busd qt" << false;
        QTest::newRow("a planted lock, PID name user") << "sleep" << "busd pid name user" << false;
    }
    void theServiceIsNamedOnlyWhenItRuns()
    {
        QFETCH(QString, program);
        QFETCH(QString, form);
        QFETCH(bool, served);
        QProcess holder;
        startAs(holder, program);
        const qint64 pid = holder.processId();
        writeLock(lockText(form, pid));
        const LockCheck check = relay::checkDeviceLock(m_device);
        holder.kill();
        holder.waitForFinished();
        QCOMPARE(check.kind, Kind::Held);
        const QString text = relay::lockCheckText(m_device, check);
        QCOMPARE(text.startsWith(QStringLiteral("the bus is served by relay-busd (PID %1)").arg(pid)), served);
        if (!served)
            QVERIFY2(text.contains(QStringLiteral("in use by process %1 (sleep, though its lock file names relay-busd)").arg(pid)),
                     qPrintable(text));
    }

    // A running program of another user cannot be signalled by us, yet it runs: its lock holds.
    // The process with PID 1 always runs and is root's, so the test runs as nobody.
    void anotherUsersRunningProgramsLockIsRefused()
    {
        RUN_AS_ORDINARY_USER();
        QVERIFY2(::kill(1, 0) != 0 && errno == EPERM, "PID 1 should be another user's here");
        writeLock(lockText(QStringLiteral("pid"), 1));
        const LockCheck check = relay::checkDeviceLock(m_device);
        QCOMPARE(check.kind, Kind::Held);
        QCOMPARE(check.holder.pid, qint64(1));
        QVERIFY(QFile::exists(m_lockPath));
    }

    void deadProgramsLockIsTakenWithANote_data()
    {
        QTest::addColumn<QString>("form");
        QTest::newRow("PID alone") << "pid";
        QTest::newRow("PID padded") << "padded";
        QTest::newRow("PID, program and user") << "pid name user";
        QTest::newRow("Qt's") << "qt";
    }
    void deadProgramsLockIsTakenWithANote()
    {
        QFETCH(QString, form);
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted());
        const qint64 pid = gone.processId();
        QVERIFY(gone.waitForFinished());
        writeLock(lockText(form, pid));

        const LockCheck check = relay::checkDeviceLock(m_device);
        QVERIFY2(check.kind == Kind::Free, qPrintable(check.reason));
        QVERIFY(check.staleRemoved);
        QVERIFY(!QFile::exists(m_lockPath));
        const QString note = relay::lockCheckText(m_device, check);
        QVERIFY2(note.contains(QString::number(pid)) && note.contains(QLatin1String("no longer runs")), qPrintable(note));
    }

    // None of these is read as a lock, and none holds up the check: a FIFO nobody writes would
    // block an open for ever, a link to /dev/zero would be read without end.
    void lockFileThatIsNoLock_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("FIFO") << "fifo" << "not a regular file";
        QTest::newRow("link to /dev/zero") << "zero" << "not a regular file";
        QTest::newRow("folder") << "folder" << "not a regular file";
        QTest::newRow("empty") << "empty" << "empty";
        QTest::newRow("words") << "words" << "no process number in it";
        QTest::newRow("a huge file") << "huge" << "longer than a lock file";
    }
    void lockFileThatIsNoLock()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QByteArray path = QFile::encodeName(m_lockPath);
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        else if (kind == QLatin1String("zero"))
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        else if (kind == QLatin1String("folder"))
            QCOMPARE(::mkdir(path.constData(), 0755), 0);
        else
            writeLock(kind == QLatin1String("empty") ? QByteArray()
                      : kind == QLatin1String("words") ? QByteArray("locked by someone\n") : QByteArray(100000, '7'));
        if (kind != QLatin1String("zero"))
            makeOld(); // no program is still writing it

        QDeadlineTimer quick(2000);
        const LockCheck check = relay::checkDeviceLock(m_device);
        QVERIFY(!quick.hasExpired());
        QCOMPARE(check.kind, Kind::Unreadable);
        QCOMPARE(check.reason, reason);
        const QString text = relay::lockCheckText(m_device, check);
        QVERIFY2(text.contains(QStringLiteral("sudo rm ") + m_lockPath), qPrintable(text));
        QVERIFY(QFileInfo(m_lockPath).exists() || QFileInfo(m_lockPath).isSymLink()); // left to the owner
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().rmdir(m_lockPath));
    }

    // A program creates its lock, then writes its number into it: a reader in between must see
    // a device in use, never a broken lock to remove.
    void lockBeingWrittenIsHeld_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("old");
        QTest::addColumn<bool>("flocked"); // by another process, as the port library holds its lock
        QTest::addColumn<bool>("held");
        QTest::newRow("empty, just made") << QByteArray() << false << false << true;
        QTest::newRow("a line begun, just made") << QByteArray("   ") << false << false << true;
        QTest::newRow("empty, old, held by a running program") << QByteArray() << true << true << true;
        QTest::newRow("empty, old, nobody holds it") << QByteArray() << true << false << false;
    }
    void lockBeingWrittenIsHeld()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, old);
        QFETCH(bool, flocked);
        QFETCH(bool, held);
        writeLock(contents);
        if (old)
            makeOld();
        QProcess holder;
        if (flocked) {
            holder.start(QStringLiteral("flock"), {QStringLiteral("-x"), m_lockPath, QStringLiteral("sh"), QStringLiteral("-c"),
                                                   QStringLiteral("echo locked; exec sleep 30")});
            QVERIFY(holder.waitForReadyRead(5000));
        }
        const LockCheck check = relay::checkDeviceLock(m_device);
        holder.kill();
        holder.waitForFinished();
        QVERIFY(QFile::exists(m_lockPath));
        const QString text = relay::lockCheckText(m_device, check);
        if (held) {
            QCOMPARE(check.kind, Kind::Held);
            QVERIFY2(text.contains(QLatin1String("in use")) && !text.contains(QLatin1String("rm ")), qPrintable(text));
        } else {
            QCOMPARE(check.kind, Kind::Unreadable);
            QVERIFY2(text.contains(QStringLiteral("sudo rm ") + m_lockPath), qPrintable(text));
        }
    }

    void noLockFileIsFree()
    {
        const LockCheck check = relay::checkDeviceLock(m_device);
        QCOMPARE(check.kind, Kind::Free);
        QVERIFY(!check.staleRemoved);
        QVERIFY(relay::lockCheckText(m_device, check).isEmpty());
    }

    void staleLockThatCannotGoTellsTheRemedy()
    {
        const QString text = relay::lockCheckText(
            QStringLiteral("/dev/ttyUSB0"),
            LockCheck{Kind::Stale, QStringLiteral("/var/lock/LCK..ttyUSB0"), {17526, QStringLiteral("relay-ctl")},
                      QStringLiteral("Operation not permitted"), false});
        for (const char *part : {"17526", "relay-ctl", "no longer runs", "Operation not permitted", "sudo rm /var/lock/LCK..ttyUSB0"})
            QVERIFY2(text.contains(QLatin1String(part)), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestLockFile)
#include "tst_lock_file.moc"
