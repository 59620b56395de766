/*
 * Checks the record of serial traffic from the single line up to the file. trafficLine() is tested
 * alone with a fixed time; then a LoggingComm is driven around a FakeComm, which supplies replies
 * and failures on demand, and the file is read back to see what was recorded. The remaining tests
 * cover how TrafficLog opens its target and when lines reach it. Lines written with the real clock
 * are compared without their time stamp.
 */
#include "fakes/fake_comm.h"
#include "fakes/traffic_record.h"
#include "serial/logging_comm.h"
#include "serial/traffic_log.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace relay;

class TestTrafficLog : public QObject
{
    Q_OBJECT

private slots:
    void linesOfTheRecord_data()
    {
        QTest::addColumn<QByteArray>("direction");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        const QDateTime when(QDate(2026, 12, 31), QTime(9, 8, 7, 5));
        // Requests carry no CRC verdict; the rows marked rx do.
        QTest::newRow("a request") << QByteArray("tx") << QByteArray::fromHex("0106000100551835")
                                   << "2026-12-31 09:08:07.005 tx 01 06 00 01 00 55 18 35";
        // The last two bytes, B7 66, are the CRC of the six before them, low byte first as Modbus
        // RTU sends it.
        QTest::newRow("a sound reply") << QByteArray("rx") << QByteArray::fromHex("010601005500B766")
                                       << "2026-12-31 09:08:07.005 rx 01 06 01 00 55 00 B7 66 (CRC ok)";
        // The same reply with one bit of the CRC changed, 66 to 67.
        QTest::newRow("a damaged reply") << QByteArray("rx") << QByteArray::fromHex("010601005500B767")
                                         << "2026-12-31 09:08:07.005 rx 01 06 01 00 55 00 B7 67 (CRC bad)";
        // Function 83 is 03 with the top bit set, which marks an exception; the byte after it is
        // the exception code, 02.
        QTest::newRow("an exception reply") << QByteArray("rx") << QByteArray::fromHex("018302C0F1")
                                            << "2026-12-31 09:08:07.005 rx 01 83 02 C0 F1 (CRC ok, exception 02 illegal data address)";
        // One byte cannot hold a two-byte CRC, so it is reported as bad rather than left without a
        // verdict.
        QTest::newRow("a single stray byte") << QByteArray("rx") << QByteArray::fromHex("FF")
                                             << "2026-12-31 09:08:07.005 rx FF (CRC bad)";
    }
    void linesOfTheRecord()
    {
        QFETCH(QByteArray, direction);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        // The 5 ms of this time must be padded to .005, as must the single-digit hour, minute and
        // second to two places.
        QCOMPARE(trafficLine(QDateTime(QDate(2026, 12, 31), QTime(9, 8, 7, 5)), direction.constData(), bytes), line);
    }

    // What the console does with its port goes through unchanged; requests and blocks are recorded.
    void portPassesThroughAndRecords()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QString error;
        // Kept as a plain pointer so that the test can steer and question the fake behind the
        // wrapper.
        auto *fake = new FakeComm;
        LoggingComm port(fake, TrafficLog::open(path, error));
        QSignalSpy events(&port, &MSComm::OnComm);

        QVERIFY(port.setCommPort(3));
        QCOMPARE(port.CommPort(), std::int16_t(3));
        QVERIFY(port.setSettings(QStringLiteral("19200,E,8,1")));
        QCOMPARE(port.Settings(), fake->Settings());
        QVERIFY(!port.Output(QByteArray::fromHex("0106000100551835"))); // closed: refused, not recorded
        // Makes the fake refuse to open, to see that the wrapper hands on both the refusal and its
        // cause. After the successful opening below, the cause must be None again.
        fake->refusing << QStringLiteral("Open");
        fake->openFailure.kind = OpenFailure::Kind::InUse;
        QVERIFY(!port.setPortOpen(true));
        QCOMPARE(port.lastOpenFailure().kind, OpenFailure::Kind::InUse);
        fake->refusing.clear();
        QVERIFY(port.setPortOpen(true));
        QVERIFY(port.PortOpen());
        QCOMPARE(port.lastOpenFailure().kind, OpenFailure::Kind::None);
        // Equal to the length of the exception reply delivered below, so its five bytes are enough
        // to raise the Receive event.
        QVERIFY(port.setRThreshold(5));
        QCOMPARE(port.RThreshold(), 5);
        QVERIFY(port.Output(QByteArray::fromHex("01030001000415C9")));
        QCOMPARE(fake->lastWritten(), QByteArray::fromHex("01030001000415C9"));
        fake->deliver(QByteArray::fromHex("018302C0F1"));
        QVERIFY(events.wait(2000));
        QCOMPARE(port.CommEvent(), CommEvents::Receive);
        // Counted before Input(), which empties the buffer.
        QCOMPARE(port.InBufferCount(), 5);
        QCOMPARE(port.Input().value_or(QByteArray()), QByteArray::fromHex("018302C0F1"));
        // The fallback "none" tells a missing value from an empty one: the result must be present
        // and empty.
        QCOMPARE(port.Input().value_or(QByteArray("none")), QByteArray()); // nothing waits: no line
        QCOMPARE(fake->calls.filter(QStringLiteral("RThreshold=5")).size(), 1);

        const QStringList lines = trafficRecord(path);
        // Two lines in all: the Output() refused while closed and the second, empty Input() left
        // nothing.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(withoutTimeStamp(lines[0]), QStringLiteral("tx 01 03 00 01 00 04 15 C9"));
        QCOMPARE(withoutTimeStamp(lines[1]), QStringLiteral("rx 01 83 02 C0 F1 (CRC ok, exception 02 illegal data address)"));

        // A network connection that fails after the opening is passed on too.
        QSignalSpy failed(&port, &MSComm::openingFailed);
        // Here the port already counts as open when the failure arrives, so it must be announced
        // by signal and leave the port closed.
        fake->failOpeningLater(OpenFailure{OpenFailure::Kind::Refused, "tcp://127.0.0.1:1", "Connection refused", {}, 0, {}});
        QVERIFY(failed.wait(2000));
        QVERIFY(!port.PortOpen());
        QCOMPARE(port.lastOpenFailure().kind, OpenFailure::Kind::Refused);
    }

    void appendsToWhatIsThere()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("yesterday\n");
        old.close();
        QString error;
        // The log lives for this statement alone. The old line must still come first afterwards,
        // which shows that opening does not truncate.
        TrafficLog::open(path, error)->sent(QByteArray::fromHex("01"));
        const QStringList lines = trafficRecord(path);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("yesterday"));
        QCOMPARE(withoutTimeStamp(lines[1]), QStringLiteral("tx 01"));
    }

    // Each line is in the file as soon as it is written, without closing the log.
    void linesAreThereAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("traffic.log"));
        QString error;
        const auto log = TrafficLog::open(path, error);
        log->sent(QByteArray::fromHex("0203"));
        QCOMPARE(trafficRecord(path).size(), 1);
        log->received(QByteArray::fromHex("02"));
        QCOMPARE(trafficRecord(path).size(), 2);
    }

    // The output is not captured, so this covers opening and writing without an error, not the
    // text.
    void dashIsStandardError()
    {
        QString error;
        const auto log = TrafficLog::open(QStringLiteral("-"), error);
        QVERIFY(log);
        log->sent(QByteArray::fromHex("0106000100551835")); // on the test's own standard error
    }

    void refusedFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("in a missing folder") << "missing/traffic.log";
        // Resolves to the temporary folder itself, which exists but cannot be written as a file.
        QTest::newRow("a folder") << ".";
        // A plain open of a pipe for writing blocks until someone reads from it, so this row would
        // hang if open() waited.
        QTest::newRow("a named pipe nobody reads") << "pipe";
    }
    void refusedFiles()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        // Made for each row, though one row uses it; the others are refused for reasons of their
        // own.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600) == 0);
        QString error;
        QVERIFY(!TrafficLog::open(dir.filePath(name), error)); // and at once: a pipe does not hold it up
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTrafficLog)
#include "tst_traffic_log.moc"
