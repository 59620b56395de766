// relay-ctl as the master of a device built on libmodbus's own slave code, which checks the
// length and CRC of each request for itself: a second implementation of the other end, beside
// pymodbus. It answers in the standard form (a write echoed), which relay-ctl must take.
#include "ctl_run.h"

#include <QTemporaryDir>

using namespace simtest;

class TestLibmodbusPeer : public QObject
{
    Q_OBJECT

private:
    QString deviceEnd() const { return m_dir.filePath(QStringLiteral("device")); }
    QString masterEnd() const { return m_dir.filePath(QStringLiteral("master")); }

    QTemporaryDir m_dir;
    SocatPair m_socat;
    ChildProcess m_device;

private slots:
    // A fresh device at station 7, register 1 at 0x0055, on a socat pair, for each row.
    void init()
    {
        QVERIFY2(SocatPair::available(), "socat is missing: scripts/test installs it");
        QVERIFY(m_socat.start(deviceEnd(), masterEnd()));
        m_device.start(QStringLiteral(LIBMODBUS_DEVICE_PROGRAM), {deviceEnd(), QStringLiteral("7"), QStringLiteral("1=85")});
        QVERIFY2(waitFor([&] { return m_device.lines().contains(QStringLiteral("ready")) || !m_device.running(); }),
                 qPrintable(m_device.errors()));
        QVERIFY2(m_device.running(), qPrintable(m_device.errors()));
    }
    void cleanup()
    {
        m_device.stop();
        m_socat.stop();
    }

    void commands_data()
    {
        QTest::addColumn<QString>("before"); // must succeed first
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("read 1 2") << "" << "read 1 2" << 0 << QStringList{"register 1: 85 (0x0055)", "register 2: 0 (0x0000)"};
        QTest::newRow("status") << "" << "status" << 0
            << QStringList{"channel 1: on (0x0055)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"};
        QTest::newRow("on 3 takes the standard echo and reads it back") << "on 3" << "status" << 0
            << QStringList{"channel 3: on (0x0055)"};
        QTest::newRow("store takes the standard echo") << "" << "store" << 0 << QStringList{"channel states stored"};
        // Unanswered requests before and after the device's own. After one, libmodbus takes the
        // next frame for its reply and ignores it, for up to its 500 ms reply wait: a scan that
        // waits longer at each address finds the device.
        QTest::newRow("scan around the device") << "" << "--timeout 600 scan 5-9" << 0 << QStringList{"found 1 in 5-9: 7"};
        QTest::newRow("scan around the device, waiting out its reply wait") << "" << "--slow-devices scan 5-9" << 0
                                                                            << QStringList{"found 1 in 5-9: 7"};
        QTest::newRow("scan from the device on") << "" << "scan 7-12" << 0 << QStringList{"found 1 in 7-12: 7"};
        QTest::newRow("another station: no answer") << "" << "--timeout 80 --address 2 read" << 1 << QStringList{};
    }
    void commands()
    {
        QFETCH(QString, before);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        const QStringList port{QStringLiteral("--port"), masterEnd(), QStringLiteral("--address"), QStringLiteral("7")};
        if (!before.isEmpty()) {
            const CtlRun first = runCtl(port + words(before));
            QVERIFY2(first.exitCode == 0, qPrintable(described(first)));
        }
        const CtlRun run = runCtl(port + words(command));
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        for (const QString &line : lines)
            QVERIFY2(run.lines.contains(line), qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(line, described(run))));
    }

    // The fast scan misses the device after an unanswered address, and says what finds it.
    void fastScanMissesItAndSaysWhy()
    {
        const CtlRun run = runCtl({QStringLiteral("--port"), masterEnd(), QStringLiteral("scan"), QStringLiteral("6-8")});
        QVERIFY2(run.exitCode == 1 && run.errors.contains(QLatin1String("no module answers in 6-8"))
                     && run.errors.contains(QLatin1String("scan --slow-devices")),
                 qPrintable(described(run)));
    }

    // Scans back to back: unanswered requests right before the device's own, again and again.
    void repeatedScansFindTheDeviceEveryTime()
    {
        for (int round = 0; round < 3; ++round) {
            const QStringList wait = round % 2 == 0 ? QStringList{QStringLiteral("--timeout"), QStringLiteral("600")}
                                                    : QStringList{QStringLiteral("--slow-devices")};
            const CtlRun run = runCtl(QStringList{QStringLiteral("--port"), masterEnd()} + wait + QStringList{QStringLiteral("scan"), QStringLiteral("6-8")});
            QVERIFY2(run.exitCode == 0 && run.lines.contains(QStringLiteral("found 1 in 6-8: 7")),
                     qPrintable(QStringLiteral("round %1\n%2").arg(round).arg(described(run))));
        }
    }
};

QTEST_GUILESS_MAIN(TestLibmodbusPeer)
#include "tst_libmodbus_peer.moc"
