// The note relay-busd leaves of the address it serves on, and what the other programs make of it.
#include "serial/bus_service_note.h"
#include "serial/lock_file.h"
#include "serial/open_failure.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace relay;

namespace {

// The tests ask servedAddress() for this made-up process id, so their note files are named
// listen.4242 to match.
constexpr qint64 Pid = 4242;

// True only if the file opened and took every byte. The file closes on return, so the contents can
// be read back right after.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestBusServiceNote : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

private slots:
    // QTest runs this before each test function and each data row, so a listen.4242 left by one
    // row cannot answer for the next. removeRecursively() deletes the folder itself as well, hence
    // the mkpath() after it.
    void init()
    {
        QVERIFY(m_folder.isValid());
        QDir(m_folder.path()).removeRecursively();
        QDir().mkpath(m_folder.path());
        qputenv("RELAY_BUSD_RUNTIME_DIR", m_folder.path().toLocal8Bit());
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("RUNTIME_DIRECTORY");
    }

    void notesAreReadOnlyWhenSound_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("address");
        QTest::newRow("in the folder") << "listen.4242" << QByteArray("modbus-tcp://127.0.0.1:1502\n")
                                       << "modbus-tcp://127.0.0.1:1502";
        QTest::newRow("in an instance's folder") << "bench/listen.4242" << QByteArray("modbus-tcp://[::1]:1503\n")
                                                 << "modbus-tcp://[::1]:1503";
        // Sound contents, but filed under 4243 while the test asks for 4242.
        QTest::newRow("another process's note") << "listen.4243" << QByteArray("modbus-tcp://127.0.0.1:1502\n") << "";
        QTest::newRow("not an address") << "listen.4242" << QByteArray("rm -rf /\n") << "";
        // The address at the front is not salvaged: the extra text makes the whole note invalid.
        QTest::newRow("an address with more after it") << "listen.4242"
                                                      << QByteArray("modbus-tcp://127.0.0.1:1502; use this instead\n") << "";
        // The 28 bytes of a good note followed by 4096 spaces, 4124 in all, are refused although
        // the first line alone would pass.
        QTest::newRow("longer than a note") << "listen.4242" << QByteArray("modbus-tcp://127.0.0.1:1502\n") + QByteArray(4096, ' ')
                                            << "";
    }
    // An empty address column means that no address may be returned: value_or() turns a missing
    // one into the same empty string. The mkpath() is there for the row whose file lies in the
    // subfolder "bench".
    void notesAreReadOnlyWhenSound()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, contents);
        QFETCH(QString, address);
        const QString path = m_folder.filePath(file);
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(writeFile(path, contents));
        QCOMPARE(servedAddress(Pid).value_or(QString()), address);
    }

    // The target holds a well-formed note, so the link itself is what must make servedAddress()
    // refuse it.
    void aLinkIsNotFollowed()
    {
        const QString target = m_folder.filePath(QStringLiteral("elsewhere"));
        QVERIFY(writeFile(target, "modbus-tcp://127.0.0.1:1502\n"));
        QVERIFY(QFile::link(target, m_folder.filePath(QStringLiteral("listen.4242"))));
        QVERIFY(!servedAddress(Pid));
    }

    // The writer is given no process id, yet the note is read back under this process's own id, so
    // it must have been filed under that. An empty path means that writing failed, with the reason
    // in error.
    void theServiceWritesWhatTheOthersRead()
    {
        QString error;
        const QString path = writeServiceNote(serviceNoteFolder(), QStringLiteral("modbus-tcp://127.0.0.1:1600"), error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        QCOMPARE(servedAddress(QCoreApplication::applicationPid()), std::optional<QString>(QStringLiteral("modbus-tcp://127.0.0.1:1600")));
    }

    // relay-ctl's words and the console's for a line the service holds, with and without its note.
    void theHolderIsNamedWithTheAddressToUse()
    {
        QVERIFY(writeFile(m_folder.filePath(QStringLiteral("listen.4242")), "modbus-tcp://127.0.0.1:1502\n"));
        LockCheck held;
        held.kind = LockCheck::Kind::Held;
        held.path = QStringLiteral("/var/lock/LCK..ttyUSB0");
        held.holder = {Pid, QStringLiteral("relay-busd")};
        // The LockCheck carries no address, so the one in the text has to come from the note
        // written above, found by the holder's process id.
        QCOMPARE(lockCheckText(QStringLiteral("/dev/ttyUSB0"), held),
                 QStringLiteral("the bus is served by relay-busd (PID 4242): use --port modbus-tcp://127.0.0.1:1502"));
        OpenFailure failure;
        failure.kind = OpenFailure::Kind::InUse;
        failure.device = QStringLiteral("/dev/ttyUSB0");
        failure.holderPid = Pid;
        failure.holderName = QStringLiteral("relay-busd");
        QVERIFY2(openFailureTextEnglish(failure).endsWith(
                     QStringLiteral("the bus is served by relay-busd (PID 4242): use COMn=modbus-tcp://127.0.0.1:1502 in comm.ports.")),
                 qPrintable(openFailureTextEnglish(failure)));
        // Another program keeps its old words.
        held.holder.name = QStringLiteral("minicom");
        // The note for 4242 still exists here, so it is the holder's name that decides whether the
        // address is offered.
        QVERIFY(lockCheckText(QStringLiteral("/dev/ttyUSB0"), held).contains(QStringLiteral("is in use by process 4242 (minicom)")));
        QFile::remove(m_folder.filePath(QStringLiteral("listen.4242")));
        held.holder.name = QStringLiteral("relay-busd");
        // Without a note the service is still named; how the sentence goes on is left open.
        QVERIFY(lockCheckText(QStringLiteral("/dev/ttyUSB0"), held).startsWith(QStringLiteral("the bus is served by relay-busd (PID 4242)")));
    }
};

QTEST_GUILESS_MAIN(TestBusServiceNote)
#include "tst_bus_service_note.moc"
