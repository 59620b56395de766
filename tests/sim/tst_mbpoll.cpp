// Modbus software nobody here wrote, against our peers: mbpoll (libmodbus, which checks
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

void addStepColumns()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("values"); // none: a read
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QStringList>("expectedLines"); // each must be a whole line of the output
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

    QTemporaryDir m_dir;
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<SocatPair> m_socat;
    std::unique_ptr<ChildProcess> m_device;
    int m_mbpollRunsOnSim = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(programInstalled(QStringLiteral("mbpoll")), "mbpoll is missing: scripts/test installs it");
    }

    void cleanupTestCase()
    {
        m_device.reset();
        m_socat.reset();
        m_sim.reset();
    }

    // The steps run in order on one simulator: later rows read back what earlier rows wrote.
    void relaySimAnswersMbpoll_data()
    {
        addStepColumns();
        QTest::newRow("read registers 1..2 at start")
            << words("-a 1 -t 4 -r 1 -c 2") << QStringList() << true << QStringList{"[1]: \t0", "[2]: \t0"};
        QTest::newRow("write 0x0055 to register 1, channel 1") << words("-a 1 -t 4 -r 1") << QStringList{"85"} << true << QStringList{Written};
        QTest::newRow("write 0x0055 to register 0x1F, channel 4") << words("-a 1 -t 4 -r 31") << QStringList{"85"} << true << QStringList{Written};
        QTest::newRow("read back 1..2") << words("-a 1 -t 4 -r 1 -c 2") << QStringList() << true << QStringList{"[1]: \t85", "[2]: \t0"};
        QTest::newRow("read back 0x1E..0x1F") << words("-a 1 -t 4 -r 30 -c 2") << QStringList() << true << QStringList{"[30]: \t0", "[31]: \t85"};
        QTest::newRow("write 0x0000 to register 1") << words("-a 1 -t 4 -r 1") << QStringList{"0"} << true << QStringList{Written};
        QTest::newRow("read back register 1") << words("-a 1 -t 4 -r 1") << QStringList() << true << QStringList{"[1]: \t0"};
        QTest::newRow("write the store coil 0 on") << words("-a 1 -t 0 -r 0") << QStringList{"1"} << true << QStringList{Written};
        QTest::newRow("read 125 registers, the most one read may ask for")
            << words("-a 1 -t 4 -r 0 -c 125") << QStringList() << true << QStringList{"[31]: \t85", "[124]: \t0"};
        // mbpoll itself refuses counts above 125; the simulator's answer to 126 is tested on the line.
        QTest::newRow("read 100 registers from 200, past register 255: exception")
            << words("-a 1 -t 4 -r 200 -c 100") << QStringList() << false
            << QStringList{"Read output (holding) register failed: Illegal data address"};
        QTest::newRow("write register 3, no channel: exception")
            << words("-a 1 -t 4 -r 3") << QStringList{"85"} << false << QStringList{"Write output (holding) register failed: Illegal data address"};
        QTest::newRow("station 2 gets no answer")
            << words("-a 2 -t 4 -r 1") << QStringList() << false << QStringList{"Read output (holding) register failed: Connection timed out"};
    }
    void relaySimAnswersMbpoll()
    {
        if (!m_sim) {
            m_sim = std::make_unique<SimProcess>();
            QVERIFY(m_sim->start(simLink()));
        }
        QFETCH(QStringList, options);
        QFETCH(QStringList, values);
        checkStep(mbpoll(simLink(), options, values));
        ++m_mbpollRunsOnSim;
    }

    // One rx line per request mbpoll sent; a tx line for each answer, all with valid CRCs.
    void relaySimLoggedEveryExchange()
    {
        QVERIFY(m_sim);
        const int answered = m_mbpollRunsOnSim - 1; // station 2 is not answered
        QVERIFY(m_sim->waitForLines(QStringLiteral("tx"), answered));
        QCOMPARE(m_sim->countLines(QStringLiteral("rx")), m_mbpollRunsOnSim);
        const QList<QByteArray> replies = loggedReplies(m_sim->lines());
        QCOMPARE(replies.size(), answered);
        for (const QByteArray &reply : replies)
            QVERIFY2(crcIsValid(reply), hex(reply).constData());
        QCOMPARE(m_sim->stop(), 0);
    }

    void pymodbusDeviceAnswersMbpoll_data()
    {
        addStepColumns();
        QTest::newRow("read the initial values 0..2")
            << words("-a 1 -t 4 -r 0 -c 3") << QStringList() << true << QStringList{"[0]: \t0", "[1]: \t85", "[2]: \t0"};
        QTest::newRow("write 0x0055 to register 2") << words("-a 1 -t 4 -r 2") << QStringList{"85"} << true << QStringList{Written};
        QTest::newRow("read back register 2") << words("-a 1 -t 4 -r 2") << QStringList() << true << QStringList{"[2]: \t85"};
        QTest::newRow("read register 255, the last one") << words("-a 1 -t 4 -r 255") << QStringList() << true << QStringList{"[255]: \t0"};
        QTest::newRow("read register 256: exception")
            << words("-a 1 -t 4 -r 256") << QStringList() << false << QStringList{"Read output (holding) register failed: Illegal data address"};
        QTest::newRow("station 2 gets no answer")
            << words("-a 2 -t 4 -r 1") << QStringList() << false << QStringList{"Read output (holding) register failed: Connection timed out"};
    }
    void pymodbusDeviceAnswersMbpoll()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing");
        if (!m_device) {
            m_socat = std::make_unique<SocatPair>();
            QVERIFY(m_socat->start(deviceEnd(), masterEnd()));
            m_device = std::make_unique<ChildProcess>();
            m_device->start(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral(PYMODBUS_DEVICE_SCRIPT), deviceEnd(), QStringLiteral("--register"),
                             QStringLiteral("1=85")});
            QVERIFY2(m_device->waitForLines(QStringLiteral("ready")), qPrintable(m_device->errors()));
        }
        QFETCH(QStringList, options);
        QFETCH(QStringList, values);
        checkStep(mbpoll(masterEnd(), options, values));
    }

    void pymodbusDeviceStopsOnSigterm()
    {
        if (!m_device)
            QSKIP("the device did not run");
        QCOMPARE(m_device->stop(), 0);
        QVERIFY2(!m_device->errors().contains(QLatin1String("Traceback")), qPrintable(m_device->errors()));
    }
};

QTEST_GUILESS_MAIN(TestMbpoll)
#include "tst_mbpoll.moc"
