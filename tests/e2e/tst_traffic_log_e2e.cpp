// The console's traffic record on a real line: the window on its real port component, wrapped
// by the recording one, on a pseudo-terminal pair whose far end is scripted here.
#include "e2e/real_console.h"
#include "fakes/traffic_record.h"
#include "port/logging_comm.h"
#include "sim/sim_fixture.h"

using namespace simtest;

namespace {

const QColor kRed(0xFF, 0x00, 0x00);

// The console with its traffic record around the real port component, as --log FILE runs it.
class RecordedConsole : public RealConsole
{
public:
    RecordedConsole(const QString &device, const QString &logPath)
        : RealConsole(device, [logPath](relay::QSerialComm *port) -> relay::MSComm * {
              QString error;
              return new relay::LoggingComm(port, relay::TrafficLog::open(logPath, error));
          })
    {
    }
};

} // namespace

class TestTrafficLogEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(programInstalled(QStringLiteral("socat")), "socat is missing: scripts/test installs it");
    }

    void recordsEachRequestAndReply()
    {
        QTemporaryDir work;
        const QString consoleEnd = uniqueLinkIn(work.path());
        const QString deviceEnd = work.filePath(QStringLiteral("device-end"));
        SocatPair socat;
        QVERIFY(socat.start(consoleEnd, deviceEnd));
        LineClient far;
        QVERIFY(far.open(deviceEnd));
        const QString logPath = work.filePath(QStringLiteral("traffic.log"));
        RecordedConsole console(consoleEnd, logPath);

        struct Exchange {
            const char *button;
            const char *request;
            const char *reply; // nullptr: the far end stays silent
        };
        const Exchange exchanges[] = {
            {"cmdOpen(0)", "01 06 00 01 00 55 18 35", "01 06 01 00 55 00 B7 66"},
            {"cmdOpen(2)", "01 06 00 02 00 55 E8 35", "01 06 02 00 55 00 FF FF"},
            {"cmdOpen(4)", "01 06 00 1E 00 55 29 F3", nullptr},
            {"comDoOnce", "01 03 00 01 00 00 14 0A", "01 83 03 01 31"}, // a read of 0 registers waits for 5 bytes
        };
        console.type("txtDataLength", "0");
        for (const Exchange &exchange : exchanges) {
            far.clear();
            console.click(exchange.button);
            QVERIFY(far.waitForBytes(8));
            QCOMPARE(hex(far.received()), QByteArray(exchange.request));
            if (exchange.reply) {
                far.send(QByteArray(exchange.reply).replace(' ', ""));
                QVERIFY(waitFor([&] { return console.dump() == ' ' + QString::fromLatin1(exchange.reply); }));
            }
        }
        // The record does not change what the window does with a reply.
        QCOMPARE(console.relayColour(0), kRed);
        QCOMPARE(console.relayColour(1), kRed);

        const QStringList lines = trafficRecord(logPath);
        QCOMPARE(withoutTimeStamps(lines), (QStringList{
            "tx 01 06 00 01 00 55 18 35", "rx 01 06 01 00 55 00 B7 66 (CRC ok)",
            "tx 01 06 00 02 00 55 E8 35", "rx 01 06 02 00 55 00 FF FF (CRC bad)",
            "tx 01 06 00 1E 00 55 29 F3",
            "tx 01 03 00 01 00 00 14 0A", "rx 01 83 03 01 31 (CRC ok, exception 03 illegal data value)",
        }));
        // Stamps in local time, in order.
        const QDateTime first = QDateTime::fromString(lines.first().left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        const QDateTime last = QDateTime::fromString(lines.last().left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY(first.isValid() && last >= first);
        QVERIFY(qAbs(last.secsTo(QDateTime::currentDateTime())) < 60);
    }

    // A record that cannot be opened is named on standard error, and the console runs without it.
    void unopenableRecordIsNamed()
    {
        QTemporaryDir work;
        const QString missing = work.filePath(QStringLiteral("no-such-folder/traffic.log"));
        ChildProcess console; // offscreen, as ctest runs every test
        console.start(QStringLiteral(RELAY_CONSOLE_PROGRAM), {QStringLiteral("--log"), missing});
        const QString expected = QStringLiteral("relay-console: cannot open the traffic log ") + missing
            + QStringLiteral(": No such file or directory; running without it");
        QVERIFY2(waitFor([&] { return console.errors().contains(expected) || !console.running(); }), qPrintable(console.errors()));
        QVERIFY2(console.errors().contains(expected), qPrintable(console.errors()));
        QTest::qWait(300);
        QVERIFY(console.running());
    }
};

QTEST_MAIN(TestTrafficLogEndToEnd)
#include "tst_traffic_log_e2e.moc"
