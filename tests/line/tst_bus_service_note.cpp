// The note relay-busd leaves of the address it serves on, and what the other programs make of it.
// The notes are this test process's own (its PID, its user), as the service's are its own.
#include "line/bus_service_note.h"
#include "line/lock_file.h"
#include "line/open_failure.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fakes/unprivileged.h"

using namespace relay;

namespace {

qint64 ownPid() { return QCoreApplication::applicationPid(); }
QString ownNote() { return QStringLiteral("listen.%1").arg(ownPid()); }

// Makes the parent folders first, so a path such as bench/listen.4321 works in an empty folder. An
// existing file is replaced, and the result is true only when every byte was accepted.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// The tests share one temporary folder and the process environment, both of which init() resets,
// so no test depends on the notes or settings another one left.
class TestBusServiceNote : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

private slots:
    // Qt Test calls this before each test function and each data row.
    void init()
    {
        QVERIFY(m_folder.isValid());
        // Removes the folder itself along with its content, so it has to be made again at the same
        // path before anything is written there.
        QDir(m_folder.path()).removeRecursively();
        QDir().mkpath(m_folder.path());
        qputenv("RELAY_BUSD_RUNTIME_DIR", m_folder.path().toLocal8Bit());
        // Values inherited from the session or from systemd could otherwise lead to a folder
        // outside the test's own.
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("RUNTIME_DIRECTORY");
    }

    void notesAreReadOnlyWhenSound_data()
    {
        QTest::addColumn<QString>("file");     // PID stands for this process's number
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("device");   // asked for; empty: any
        QTest::addColumn<QString>("address");  // empty: none found
        const QByteArray address = "modbus-tcp://127.0.0.1:1502\n";
        const QByteArray withDevice = address + "device=/dev/ttyUSB0\n";
        QTest::newRow("in the folder") << "listen.PID" << address << "" << "modbus-tcp://127.0.0.1:1502";
        QTest::newRow("in an instance's folder") << "bench/listen.PID" << QByteArray("modbus-tcp://[::1]:1503\n") << ""
                                                 << "modbus-tcp://[::1]:1503";
        QTest::newRow("naming the device asked for") << "bench/listen.PID" << withDevice << "/dev/ttyUSB0"
                                                     << "modbus-tcp://127.0.0.1:1502";
        // The note is well formed here; only the device it names differs from the one asked for.
        QTest::newRow("naming another device") << "bench/listen.PID" << withDevice << "/dev/ttyUSB1" << "";
        // A note without a device line cannot vouch for a particular device, so it counts only
        // when any device will do.
        QTest::newRow("naming no device, one asked for") << "listen.PID" << address << "/dev/ttyUSB0" << "";
        // The lookup is for this process's number, so a sound note under number 1 has to stay
        // unseen.
        QTest::newRow("another process's note") << "listen.1" << address << "" << "";
        QTest::newRow("not an address") << "listen.PID" << QByteArray("rm -rf /\n") << "" << "";
        // The first line has to be an address as a whole: a valid beginning does not let the rest
        // through into text shown to the user.
        QTest::newRow("an address with more after it") << "listen.PID" << QByteArray("modbus-tcp://127.0.0.1:1502; use this instead\n")
                                                      << "" << "";
        QTest::newRow("a second line that is no device") << "listen.PID" << address + "use this instead\n" << "" << "";
        // The first two lines alone would satisfy this request; the extra one makes the whole note
        // invalid.
        QTest::newRow("a third line") << "listen.PID" << withDevice + "device=/dev/ttyUSB1\n" << "/dev/ttyUSB0" << "";
        // The escape sequence would reach a terminal if the device name were accepted and printed.
        QTest::newRow("a device with a control character") << "listen.PID" << address + "device=/dev/tty\x1b[2J\n" << "" << "";
        // 28 bytes of address line and 8192 spaces make 8220 bytes.
        QTest::newRow("longer than a note") << "listen.PID" << address + QByteArray(8192, ' ') << "" << "";
    }
    void notesAreReadOnlyWhenSound()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, contents);
        QFETCH(QString, device);
        QFETCH(QString, address);
        // With process number 4321, bench/listen.PID becomes bench/listen.4321, while listen.1 has
        // no placeholder and stays as it is.
        QVERIFY(writeFile(m_folder.filePath(file.replace(QLatin1String("PID"), QString::number(ownPid()))), contents));
        // No address found becomes an empty string, which is what the rows expecting a refusal
        // hold.
        QCOMPARE(servedAddress(ownPid(), device).value_or(QString()), address);
    }

    // Instance folders are looked through in name order; the note of the device asked for wins
    // wherever it is, one of another device never does.
    void theNoteOfTheDeviceAskedForWins_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("address");
        // The a-hall note is met first but names ttyUSB1, so the search has to go on to bench and
        // return port 1502. Stopping at the first sound note would give 1600.
        QTest::newRow("the one sorted last") << "/dev/ttyUSB0" << "modbus-tcp://127.0.0.1:1502";
        QTest::newRow("the one sorted first") << "/dev/ttyUSB1" << "modbus-tcp://127.0.0.1:1600";
    }
    void theNoteOfTheDeviceAskedForWins()
    {
        QFETCH(QString, device);
        QFETCH(QString, address);
        QVERIFY(writeFile(m_folder.filePath(QStringLiteral("a-hall/") + ownNote()), "modbus-tcp://127.0.0.1:1600\ndevice=/dev/ttyUSB1\n"));
        QVERIFY(writeFile(m_folder.filePath(QStringLiteral("bench/") + ownNote()), "modbus-tcp://127.0.0.1:1502\ndevice=/dev/ttyUSB0\n"));
        QCOMPARE(servedAddress(ownPid(), device), std::optional<QString>(address));
    }

    // A note is its writer's word: one of another user than the process's is not taken. PID 1
    // runs as root, the test as an ordinary user.
    void aNoteOfAnotherUserDoesNotCount()
    {
        // Root would write a note with the same owner as PID 1, and the refusal could not be seen.
        RUN_AS_ORDINARY_USER();
        QVERIFY(writeFile(m_folder.filePath(QStringLiteral("listen.1")), "modbus-tcp://127.0.0.1:1502\n"));
        QVERIFY(!servedAddress(1));
    }

    void aLinkIsNotFollowed()
    {
        const QString target = m_folder.filePath(QStringLiteral("elsewhere"));
        // The target holds a sound note written by this same user, so being reached through a link
        // is the only thing left to refuse.
        QVERIFY(writeFile(target, "modbus-tcp://127.0.0.1:1502\n"));
        QVERIFY(QFile::link(target, m_folder.filePath(ownNote())));
        QVERIFY(!servedAddress(ownPid()));
    }

    // The service notes the device itself; a program that opens it by another name (a by-id
    // link) finds the note all the same.
    void theServiceWritesWhatTheOthersRead()
    {
        const QString device = m_folder.filePath(QStringLiteral("ttyUSB0"));
        const QString link = m_folder.filePath(QStringLiteral("usb-relay-if00-port0"));
        // An empty ordinary file is enough here: the names only have to lead to the same existing
        // file.
        QVERIFY(writeFile(device, QByteArray()));
        QVERIFY(QFile::link(device, link));
        QString error;
        // The note is written under the link's name, and the lookups below ask by device, by link
        // and for any device. init() has pointed serviceNoteFolder() at the test's folder, and an
        // empty path means failure, with the reason in error.
        const QString path = writeServiceNote(serviceNoteFolder(), QStringLiteral("modbus-tcp://127.0.0.1:1600"), link, error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        const std::optional<QString> expected(QStringLiteral("modbus-tcp://127.0.0.1:1600"));
        QCOMPARE(servedAddress(ownPid(), device), expected);
        QCOMPARE(servedAddress(ownPid(), link), expected);
        QCOMPARE(servedAddress(ownPid()), expected);
        // The match must not be so loose that another name in the same folder finds the note.
        QVERIFY(!servedAddress(ownPid(), m_folder.filePath(QStringLiteral("ttyUSB1"))));
    }

    // The rows give the order of precedence: systemd's folder, then the override, then the system
    // folder for root or relay-busd under the runtime folder for an ordinary user. If none
    // applies, the result is empty.
    void theNoteFolder_data()
    {
        QTest::addColumn<QString>("runtimeDirectory");
        QTest::addColumn<QString>("override");
        QTest::addColumn<QString>("userRuntime");
        QTest::addColumn<bool>("root");
        QTest::addColumn<QString>("folder");
        QTest::newRow("systemd's") << "/run/relay-busd/bench" << "/tmp/t" << "/run/user/1000" << true << "/run/relay-busd/bench";
        // systemd separates several folders with colons; the first one is taken.
        QTest::newRow("systemd's first of several") << "/run/a:/run/b" << "" << "" << false << "/run/a";
        QTest::newRow("the override") << "" << "/tmp/t" << "/run/user/0" << true << "/tmp/t";
        // SYSTEM stands for a path inside the temporary folder, which is known only at run time;
        // the test function puts it in.
        QTest::newRow("root by hand, no runtime folder") << "" << "" << "" << true << "SYSTEM";
        // Root's own runtime folder is passed over, unlike an ordinary user's in the next row.
        QTest::newRow("root by hand with a runtime folder") << "" << "" << "/run/user/0" << true << "SYSTEM";
        QTest::newRow("a user by hand") << "" << "" << "/run/user/1000" << false << "/run/user/1000/relay-busd";
        QTest::newRow("a user without a runtime folder") << "" << "" << "" << false << "";
    }
    void theNoteFolder()
    {
        QFETCH(QString, runtimeDirectory);
        QFETCH(QString, override);
        QFETCH(QString, userRuntime);
        QFETCH(bool, root);
        QFETCH(QString, folder);
        const QString system = m_folder.filePath(QStringLiteral("system"));
        // All the sources are handed in as values, including whether the user is root, so the root
        // rows can be checked under any account. The order of the initialisers has to follow the
        // fields of NoteFolderSources.
        NoteFolderSources sources{runtimeDirectory, override, userRuntime, root, system};
        QCOMPARE(chooseNoteFolder(sources), folder == QLatin1String("SYSTEM") ? system : folder);
    }

    // Without a runtime folder an ordinary user's service leaves no note, and makes no folder.
    void anOrdinaryUserWithoutARuntimeFolderLeavesNoNote()
    {
        // Root would be given the system folder instead of none.
        RUN_AS_ORDINARY_USER();
        // init() set the override and cleared the other two variables; with this one gone, no
        // source is left.
        qunsetenv("RELAY_BUSD_RUNTIME_DIR");
        QCOMPARE(serviceNoteFolder(), QString());
    }

    // relay-ctl's words and the console's for a line the service holds, with and without its note.
    void theHolderIsNamedWithTheAddressToUse()
    {
        QVERIFY(writeFile(m_folder.filePath(ownNote()), "modbus-tcp://127.0.0.1:1502\ndevice=/dev/ttyUSB0\n"));
        const QString served = QStringLiteral("the bus is served by relay-busd (PID %1)").arg(ownPid());
        // The lock result is filled in by hand, so no lock file or running service is needed. The
        // holder has to be this process, because the note is looked up by the holder's number.
        LockCheck held;
        held.kind = LockCheck::Kind::Held;
        held.path = QStringLiteral("/var/lock/LCK..ttyUSB0");
        held.holder = {ownPid(), QStringLiteral("relay-busd")};
        QCOMPARE(lockCheckText(QStringLiteral("/dev/ttyUSB0"), held), served + QStringLiteral(": use --port modbus-tcp://127.0.0.1:1502"));
        OpenFailure failure;
        failure.kind = OpenFailure::Kind::InUse;
        failure.device = QStringLiteral("/dev/ttyUSB0");
        failure.holderPid = ownPid();
        failure.holderName = QStringLiteral("relay-busd");
        // Both texts begin with the same words about the service but end in different advice:
        // relay-ctl's users get a --port option, the console's a line for comm.ports.
        QVERIFY2(openFailureTextEnglish(failure).endsWith(served + QStringLiteral(": use COMn=modbus-tcp://127.0.0.1:1502 in comm.ports.")),
                 qPrintable(openFailureTextEnglish(failure)));
        // Another device's holder is not pointed to this note.
        QVERIFY(lockCheckText(QStringLiteral("/dev/ttyUSB1"), held).endsWith(QLatin1String("HOST:PORT of its listen setting")));
        // Another program keeps its old words.
        held.holder.name = QStringLiteral("minicom");
        // The note is still there and names this device, so the holder's name alone decides
        // against the service's wording.
        QVERIFY(lockCheckText(QStringLiteral("/dev/ttyUSB0"), held).contains(QStringLiteral("is in use by process %1 (minicom)").arg(ownPid())));
        // Without the note the address is unknown, but the holder's name and number still have to
        // be given, so only the start of the text is compared.
        QFile::remove(m_folder.filePath(ownNote()));
        held.holder.name = QStringLiteral("relay-busd");
        QVERIFY(lockCheckText(QStringLiteral("/dev/ttyUSB0"), held).startsWith(served));
    }
};

// Creates a QCoreApplication without a GUI, so the tests need no display, and
// applicationFilePath() works for the run as nobody.
QTEST_GUILESS_MAIN(TestBusServiceNote)
#include "tst_bus_service_note.moc"
