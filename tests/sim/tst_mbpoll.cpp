// Independent Modbus implementations against our peers: mbpoll (libmodbus, which checks
// every reply's CRC and form) as the master of relay-sim, and of the pymodbus device that
// later end-to-end tests rely on.
#include "sim_fixture.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

using namespace simtest;

namespace {

struct MbpollRun {
    int exitCode = -1;
    QString output; // stdout and stderr
};

// One exchange; values after the device make it a write. -1 polls once, -0 makes references the register numbers on the wire.
MbpollRun mbpoll(const QString &device, const QStringList &options, const QStringList &values)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("mbpoll"),
                  QStringList{QStringLiteral("-m"), QStringLiteral("rtu"), QStringLiteral("-b"), QStringLiteral("9600"),
                              QStringLiteral("-P"), QStringLiteral("none"), QStringLiteral("-0"), QStringLiteral("-1"),
                              QStringLiteral("-o"), QStringLiteral("3")}
                      + options + QStringList{device} + values);
    waitFor([&] { return process.state() == QProcess::NotRunning; });
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

QStringList words(const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); }

// A row's writes, run before its own step, as "OPTIONS = VALUE": "-a 1 -t 4 -r 1 = 85".
QStringList writes(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << QString::fromLatin1(text);
    return list;
}

void addStepColumns()
{
    QTest::addColumn<QStringList>("before"); // writes that must succeed first
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("values"); // none: a read
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QStringList>("expectedLines"); // each must be a whole line of the output
}

// Runs the row's writes, then its step, on the device; false when a write failed. runs counts
// every mbpoll run.
bool runBefore(const QString &device, int &runs)
{
    QFETCH(QStringList, before);
    for (const QString &write : before) {
        const QStringList parts = write.split(QStringLiteral(" = "));
        const MbpollRun run = mbpoll(device, parts.value(0).split(QLatin1Char(' ')), {parts.value(1)});
        ++runs;
        if (run.exitCode != 0) {
            qWarning("%s failed: %s", qPrintable(write), qPrintable(run.output));
            return false;
        }
    }
    return true;
}

void checkStep(const MbpollRun &run)
{
    QFETCH(bool, succeeds);
    QFETCH(QStringList, expectedLines);
    const QStringList lines = run.output.split(QLatin1Char('\n'));
    QVERIFY2((run.exitCode == 0) == succeeds, qPrintable(run.output));
    for (const QString &line : expectedLines)
        QVERIFY2(lines.contains(line), qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(line, run.output)));
}

const QString Written = QStringLiteral("Written 1 references.");

} // namespace

class TestMbpoll : public QObject
{
    Q_OBJECT

private:
    QString simLink() const { return uniqueLinkIn(m_dir.path()); }
    QString deviceEnd() const { return m_dir.filePath(QStringLiteral("device")); }
    QString masterEnd() const { return m_dir.filePath(QStringLiteral("master")); }

    // The pymodbus device with register 1 at 0x0055, on a socat pair of its own.
    bool startDevice(SocatPair &socat, ChildProcess &device)
    {
        if (!socat.start(deviceEnd(), masterEnd()))
            return false;
        device.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(PYMODBUS_DEVICE_SCRIPT), deviceEnd(), QStringLiteral("--register"), QStringLiteral("1=85")});
        if (!device.waitForLines(QStringLiteral("ready"))) {
            qWarning("the pymodbus device did not start: %s", qPrintable(device.errors()));
            return false;
        }
        // On a loaded machine its first exchange on a fresh line now and then gets a damaged
        // reply; it counts as serving once it has answered a read.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (mbpoll(masterEnd(), words("-a 1 -t 4 -r 0"), {}).exitCode == 0)
                return true;
        }
        qWarning("the pymodbus device does not answer a read");
        return false;
    }

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(programInstalled(QStringLiteral("mbpoll")), "mbpoll is missing: scripts/test installs it");
    }

    // Each row on a fresh simulator: the row's writes, then its step. Every request mbpoll sent
    // is logged as one rx line, every answer as a tx line with a valid CRC.
    void relaySimAnswersMbpoll_data()
    {
        addStepColumns();
        const QStringList none;
        QTest::newRow("read registers 1..2 at start")
            << none << words("-a 1 -t 4 -r 1 -c 2") << QStringList() << true << QStringList{"[1]: \t0", "[2]: \t0"};
        QTest::newRow("write 0x0055 to register 1, channel 1") << none << words("-a 1 -t 4 -r 1") << QStringList{"85"} << true << QStringList{Written};
        QTest::newRow("write 0x0055 to register 0x1F, channel 4") << none << words("-a 1 -t 4 -r 31") << QStringList{"85"} << true << QStringList{Written};
        QTest::newRow("read back 1..2") << writes({"-a 1 -t 4 -r 1 = 85"})
            << words("-a 1 -t 4 -r 1 -c 2") << QStringList() << true << QStringList{"[1]: \t85", "[2]: \t0"};
        QTest::newRow("read back 0x1E..0x1F") << writes({"-a 1 -t 4 -r 31 = 85"})
            << words("-a 1 -t 4 -r 30 -c 2") << QStringList() << true << QStringList{"[30]: \t0", "[31]: \t85"};
        QTest::newRow("write 0x0000 to register 1") << writes({"-a 1 -t 4 -r 1 = 85"})
            << words("-a 1 -t 4 -r 1") << QStringList{"0"} << true << QStringList{Written};
        QTest::newRow("read back register 1") << writes({"-a 1 -t 4 -r 1 = 85", "-a 1 -t 4 -r 1 = 0"})
            << words("-a 1 -t 4 -r 1") << QStringList() << true << QStringList{"[1]: \t0"};
        QTest::newRow("write the store coil 0 on") << none << words("-a 1 -t 0 -r 0") << QStringList{"1"} << true << QStringList{Written};
        QTest::newRow("read 125 registers, the most one read may ask for") << writes({"-a 1 -t 4 -r 31 = 85"})
            << words("-a 1 -t 4 -r 0 -c 125") << QStringList() << true << QStringList{"[31]: \t85", "[124]: \t0"};
        // mbpoll itself refuses counts above 125; the simulator's answer to 126 is tested on the line.
        QTest::newRow("read 100 registers from 200, past register 255: exception")
            << none << words("-a 1 -t 4 -r 200 -c 100") << QStringList() << false
            << QStringList{"Read output (holding) register failed: Illegal data address"};
        QTest::newRow("write register 3, no channel: exception")
            << none << words("-a 1 -t 4 -r 3") << QStringList{"85"} << false << QStringList{"Write output (holding) register failed: Illegal data address"};
        QTest::newRow("station 2 gets no answer")
            << none << words("-a 2 -t 4 -r 1") << QStringList() << false << QStringList{"Read output (holding) register failed: Connection timed out"};
    }
    void relaySimAnswersMbpoll()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, values);
        SimProcess sim;
        QVERIFY(sim.start(simLink()));
        int runs = 0;
        QVERIFY(runBefore(simLink(), runs));
        const MbpollRun run = mbpoll(simLink(), options, values);
        ++runs;
        checkStep(run);

        const int answered = run.output.contains(QLatin1String("Connection timed out")) ? runs - 1 : runs;
        QVERIFY(sim.waitForLines(QStringLiteral("tx"), answered));
        QCOMPARE(sim.countLines(QStringLiteral("rx")), runs);
        const QList<QByteArray> replies = loggedReplies(sim.lines());
        QCOMPARE(replies.size(), answered);
        for (const QByteArray &reply : replies)
            QVERIFY2(crcIsValid(reply), hex(reply).constData());
        QCOMPARE(sim.stop(), 0);
    }

    // Each row on a fresh device.
    void pymodbusDeviceAnswersMbpoll_data()
    {
        addStepColumns();
        const QStringList none;
        QTest::newRow("read the initial values 0..2")
            << none << words("-a 1 -t 4 -r 0 -c 3") << QStringList() << true << QStringList{"[0]: \t0", "[1]: \t85", "[2]: \t0"};
        QTest::newRow("write 0x0055 to register 2") << none << words("-a 1 -t 4 -r 2") << QStringList{"85"} << true << QStringList{Written};
        QTest::newRow("read back register 2") << writes({"-a 1 -t 4 -r 2 = 85"})
            << words("-a 1 -t 4 -r 2") << QStringList() << true << QStringList{"[2]: \t85"};
        QTest::newRow("read register 255, the last one") << none << words("-a 1 -t 4 -r 255") << QStringList() << true << QStringList{"[255]: \t0"};
        QTest::newRow("read register 256: exception")
            << none << words("-a 1 -t 4 -r 256") << QStringList() << false << QStringList{"Read output (holding) register failed: Illegal data address"};
        QTest::newRow("station 2 gets no answer")
            << none << words("-a 2 -t 4 -r 1") << QStringList() << false << QStringList{"Read output (holding) register failed: Connection timed out"};
    }
    void pymodbusDeviceAnswersMbpoll()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing");
        SocatPair socat;
        ChildProcess device;
        QVERIFY(startDevice(socat, device));
        QFETCH(QStringList, options);
        QFETCH(QStringList, values);
        int runs = 0;
        QVERIFY(runBefore(masterEnd(), runs));
        checkStep(mbpoll(masterEnd(), options, values));
    }

    // After serving a request, SIGTERM ends the device cleanly, without a traceback.
    void pymodbusDeviceStopsOnSigterm()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing");
        SocatPair socat;
        ChildProcess device;
        QVERIFY(startDevice(socat, device));
        QCOMPARE(mbpoll(masterEnd(), words("-a 1 -t 4 -r 1"), {}).exitCode, 0);
        QCOMPARE(device.stop(), 0);
        QVERIFY2(!device.errors().contains(QLatin1String("Traceback")), qPrintable(device.errors()));
    }
};

QTEST_GUILESS_MAIN(TestMbpoll)
#include "tst_mbpoll.moc"
