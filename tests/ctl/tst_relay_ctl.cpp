// relay-ctl as a technician runs it: against relay-sim with its fault switches, against a bus of
// several simulated modules, and against a Modbus device nobody here wrote (pymodbus).
#include "sim_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

using namespace simtest;

namespace {

struct CtlRun {
    int exitCode = -1;
    QStringList lines;  // standard output
    QString errors;     // standard error
};

CtlRun runCtl(const QStringList &arguments, const QString &program = QStringLiteral(RELAY_CTL_PROGRAM),
              const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    waitFor([&] { return process.state() == QProcess::NotRunning; });
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

QStringList words(const QString &text) { return text.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

QString described(const CtlRun &run)
{
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3").arg(run.exitCode).arg(run.lines.join(QLatin1Char('\n')), run.errors);
}

void addRunColumns()
{
    QTest::addColumn<QStringList>("before");   // commands that must succeed first, one text each
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");    // each must be a whole line of standard output
    QTest::addColumn<QString>("error");        // must appear on standard error; empty: nothing there
}

// A far end that acknowledges every channel write with the standard echo but whose registers
// always read 0: a module whose relays do not follow.
class StuckModule
{
public:
    bool open(const QString &device)
    {
        m_port.setPortName(device);
        m_port.setBaudRate(9600);
        QObject::connect(&m_port, &QSerialPort::readyRead, &m_port, [this] { answer(); });
        return m_port.open(QIODevice::ReadWrite);
    }
    QList<QByteArray> requests;

private:
    void answer()
    {
        m_pending += m_port.readAll();
        while (m_pending.size() >= 8) {
            const QByteArray request = m_pending.left(8);
            m_pending.remove(0, 8);
            requests << hex(request);
            m_port.write(request[1] == 0x03 ? sealed(request.left(1) + QByteArray::fromHex("03020000")) : request);
        }
    }
    static QByteArray sealed(QByteArray body)
    {
        const relay::RtuFrame frame = relay::RtuFrame::sealed(relay::Bytes(body.begin(), body.end()));
        return QByteArray(reinterpret_cast<const char *>(frame.bytes().data()), qsizetype(frame.size()));
    }

    QSerialPort m_port;
    QByteArray m_pending;
};

// A port on 127.0.0.1 that nothing listens on now: the system's pick, let go again.
quint16 freeLoopbackPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// The port a child that prints "ready PORT" (or relay-sim's "serving ...://127.0.0.1:PORT") listens on.
quint16 announcedPort(ChildProcess &child, const QString &tag)
{
    if (!child.waitForLines(tag))
        return 0;
    for (const QString &line : child.lines()) {
        if (line.startsWith(tag + QLatin1Char(' ')))
            return quint16(line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), -1).toUInt());
    }
    return 0;
}

} // namespace

class TestRelayCtl : public QObject
{
    Q_OBJECT

private:
    QString simLink() const { return uniqueLinkIn(m_dir.path()); }

    // Runs the row's commands with --port on the given line; checks the last one.
    void runRow(const QString &device)
    {
        QFETCH(QStringList, before);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        QFETCH(QString, error);
        const QStringList port{QStringLiteral("--port"), device};
        for (const QString &step : before) {
            const CtlRun run = runCtl(port + words(step));
            QVERIFY2(run.exitCode == 0, qPrintable(step + QLatin1Char('\n') + described(run)));
        }
        const CtlRun run = runCtl(port + words(command));
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        for (const QString &line : lines)
            QVERIFY2(run.lines.contains(line), qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(line, described(run))));
        if (error.isEmpty())
            QVERIFY2(run.errors.isEmpty(), qPrintable(described(run)));
        else
            QVERIFY2(run.errors.contains(error), qPrintable(described(run)));
    }

    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void commandsAgainstRelaySim_data()
    {
        QTest::addColumn<QString>("simOptions");
        addRunColumns();
        const QStringList none;
        const QStringList allOff{"channel 1: off (0x0000)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"};
        const char *quick = "--timeout 60 --retries 0 ";

        QTest::newRow("status of a fresh module") << "" << none << "status" << 0 << allOff << "";
        QTest::newRow("on 2, then status shows it") << "" << QStringList{"on 2"} << "status" << 0
            << QStringList{"channel 1: off (0x0000)", "channel 2: on (0x0055)"} << "";
        QTest::newRow("on 3 is confirmed by the module's reply") << "" << none << "on 3" << 0 << QStringList{"channel 3 on"} << "";
        QTest::newRow("off 4") << "" << QStringList{"on 4"} << "off 4" << 0 << QStringList{"channel 4 off"} << "";
        QTest::newRow("store") << "" << none << "store" << 0 << QStringList{"channel states stored"} << "";
        QTest::newRow("read 30 2 shows channels 3 and 4") << "" << QStringList{"on 3"} << "read 30 2" << 0
            << QStringList{"register 30: 85 (0x0055)", "register 31: 0 (0x0000)"} << "";
        QTest::newRow("read past register 255: exception 02 in words") << "" << none << "read 200 100" << 3 << none
            << "exception reply to station 1: 02 illegal data address";
        QTest::newRow("another station: no answer") << "" << none << QString(quick) + "--address 2 status" << 1 << none
            << "no answer to station 2 after 1 try";
        QTest::newRow("test: every channel follows") << "" << none << "test" << 0
            << QStringList{"channel 1 PASS", "channel 2 PASS", "channel 3 PASS", "channel 4 PASS", "4 of 4 channels passed"} << "";

        QTest::newRow("address of the one module") << "--address 42" << none << "address" << 0 << QStringList{"address 42"} << "";
        QTest::newRow("address on a bus of three: collided reply") << "--address 3,7,12" << none << "address" << 4 << none
            << "more than one module may be on the line";
        QTest::newRow("scan finds the bus of three") << "--address 3,7,12" << none << "scan 1-14" << 0
            << QStringList{"address 3", "address 7", "address 12", "found 3 in 1-14: 3, 7, 12"} << "";
        QTest::newRow("scan of a range nobody answers") << "--address 20" << none << "scan 1-4" << 1 << none << "no module answers in 1-4";
        QTest::newRow("set-address confirms from the new address") << "--address 5" << none << "--address 5 set-address 9" << 0
            << QStringList{"address 5 -> 9, confirmed"} << "";
        QTest::newRow("set-address on a bus moves only that module") << "--address 3,7" << QStringList{"--address 7 set-address 8"}
            << "scan 1-9" << 0 << QStringList{"found 2 in 1-9: 3, 8"} << "";
        QTest::newRow("the old address is gone") << "--address 5" << QStringList{"--address 5 set-address 9"}
            << QString(quick) + "--address 5 status" << 1 << none << "no answer to station 5";

        QTest::newRow("delay beyond the timeout: no answer after the retry") << "--delay 400" << none << "--timeout 100 on 1" << 1
            << none << "no answer to station 1 after 2 tries";
        QTest::newRow("delay within the timeout") << "--delay 100" << none << "--timeout 400 on 1" << 0 << QStringList{"channel 1 on"} << "";
        QTest::newRow("split replies are taken whole") << "--split" << none << "status" << 0 << allOff << "";
        QTest::newRow("noise: damaged, also when asked again") << "--noise" << none << "on 1" << 4 << none
            << "damaged reply to station 1: CRC does not match (9 bytes)";
        QTest::newRow("noise: every channel of a test fails") << "--noise" << none << "--timeout 80 test 1 2" << 4
            << QStringList{"channel 1 FAIL: damaged reply to station 1: CRC does not match (9 bytes)", "0 of 2 channels passed"}
            << "test failed: 2 of 2 channels";
        QTest::newRow("every other request dropped: the retry gets it") << "--drop 2" << none << "status" << 0 << allOff << "";
        QTest::newRow("every other request dropped, no retries") << "--drop 2" << none << "--retries 0 status" << 1
            << QStringList{"channel 1: off (0x0000)"} << "no answer to station 1 after 1 try";

        QTest::newRow("json: status") << "" << QStringList{"on 2"} << "--json status" << 0
            << QStringList{"{\"channel\": 1, \"state\": \"off\", \"value\": 0}", "{\"channel\": 2, \"state\": \"on\", \"value\": 85}"} << "";
        QTest::newRow("json: scan lists each module") << "--address 3,7" << none << "--json scan 1-8" << 0
            << QStringList{"{\"address\": 3}", "{\"address\": 7}"} << "";
        QTest::newRow("json: test") << "" << none << "--json test 2" << 0
            << QStringList{"{\"channel\": 2, \"result\": \"PASS\"}", "{\"passed\": 1, \"failed\": 0}"} << "";
        QTest::newRow("json: an error") << "" << none << QString(quick) + "--json --address 9 read" << 1
            << QStringList{"{\"error\": \"no answer to station 9 after 1 try\", \"exit\": 1}"} << "";
    }
    void commandsAgainstRelaySim()
    {
        QFETCH(QString, simOptions);
        SimProcess sim;
        QVERIFY(sim.start(simLink(), words(simOptions)));
        runRow(simLink());
    }

    void scanOutputIsOnlyResults()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("2,4")}));
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("--json"), QStringLiteral("scan"), QStringLiteral("1-5")});
        QCOMPARE(run.lines, (QStringList{"{\"address\": 2}", "{\"address\": 4}"}));
    }

    // The frames as relay-sim logs them: a tag, monotonic seconds, the bytes; on standard error.
    void verboseShowsEveryFrame()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--drop"), QStringLiteral("1")}));
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("--verbose"), QStringLiteral("--timeout"),
                                   QStringLiteral("50"), QStringLiteral("on"), QStringLiteral("1")});
        QCOMPARE(run.exitCode, 1);
        const QStringList lines = run.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), lines.value(0).section(QLatin1Char(' '), 0, 1) + QStringLiteral(" 01 06 00 01 00 55 18 35"));
        QVERIFY(isWellFormedByteLine(lines.value(0)));
        QVERIFY2(lines.value(1).startsWith(QLatin1String("timeout ")) && lines.value(2).startsWith(QLatin1String("retry "))
                     && lines.value(3).startsWith(QLatin1String("tx ")),
                 qPrintable(run.errors));
        QVERIFY(loggedTime(lines.value(3)) > loggedTime(lines.value(0)));
    }

    void portNotOpened()
    {
        const CtlRun run = runCtl({QStringLiteral("--port"), m_dir.filePath(QStringLiteral("absent")), QStringLiteral("status")});
        QCOMPARE(run.exitCode, 5);
        QVERIFY2(run.errors.startsWith(QLatin1String("relay-ctl: cannot open ")), qPrintable(run.errors));
        // The console's cause and remedy, in English.
        QVERIFY2(run.errors.contains(QLatin1String("absent does not exist")) && run.errors.contains(QLatin1String("relay-console --ports")),
                 qPrintable(run.errors));
        const CtlRun json = runCtl({QStringLiteral("--json"), QStringLiteral("--port"), m_dir.filePath(QStringLiteral("absent")), QStringLiteral("status")});
        QCOMPARE(json.exitCode, 5);
        const QString line = json.lines.value(0);
        QVERIFY2(line.startsWith(QLatin1String("{\"error\": \"cannot open ")) && line.endsWith(QLatin1String(", \"exit\": 5}")), qPrintable(line));
    }

    void usageErrorExitsWith2()
    {
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("on"), QStringLiteral("5")});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.errors.contains(QLatin1String("1 to 4")), qPrintable(run.errors));
    }

    // --com N opens what COMn opens for the console: here a portable copy, comm.ports beside it.
    void comPortFromTheConsolesCommPorts()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("6")}));
        const QString folder = m_dir.filePath(QStringLiteral("portable"));
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/relay-ctl");
        QVERIFY(QFile::copy(QStringLiteral(RELAY_CTL_PROGRAM), program));
        QFile ports(folder + QStringLiteral("/comm.ports"));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write("COM3=" + simLink().toUtf8() + "\n");
        ports.close();
        const CtlRun run = runCtl({QStringLiteral("--com"), QStringLiteral("3"), QStringLiteral("address")}, program);
        QVERIFY2(run.exitCode == 0, qPrintable(described(run)));
        QCOMPARE(run.lines, QStringList{QStringLiteral("address 6")});
    }

    // A portable copy opens what a portable console beside it opens: the user's comm.ports is
    // not its own, so COM12 without a line of its own is the default device.
    void portableCopyIgnoresTheUsersConfiguration()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("8")}));
        const QString config = m_dir.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(config + QStringLiteral("/relay-console")));
        QFile ports(config + QStringLiteral("/relay-console/comm.ports"));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write("COM12=" + simLink().toUtf8() + "\n");
        ports.close();
        const QString folder = m_dir.filePath(QStringLiteral("portable-without-ports"));
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/relay-ctl");
        QVERIFY(QFile::copy(QStringLiteral(RELAY_CTL_PROGRAM), program));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        const CtlRun run = runCtl({QStringLiteral("--com"), QStringLiteral("12"), QStringLiteral("address")}, program,
                                  environment);
        QCOMPARE(run.exitCode, 5);
        QVERIFY2(run.errors.contains(QLatin1String("/dev/ttyS11")), qPrintable(run.errors));
    }

    // Ctrl-C in the middle of a scan: it ends at once, says how far it got and what it found.
    void interruptedScanEndsCleanly()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("1")}));
        ChildProcess scan;
        scan.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), simLink(), QStringLiteral("--timeout"),
                                                       QStringLiteral("200"), QStringLiteral("scan")});
        QVERIFY(scan.waitForLines(QStringLiteral("address")));
        QDeadlineTimer stopped(3000);
        QCOMPARE(scan.stop(SIGINT), 130);
        QVERIFY(!stopped.hasExpired());
        QCOMPARE(scan.lines().value(0), QStringLiteral("address 1"));
        QVERIFY2(scan.errors().contains(QLatin1String("stopped by signal 2 at address ")), qPrintable(scan.errors()));
        QVERIFY2(scan.errors().contains(QLatin1String("1 found before")), qPrintable(scan.errors()));
    }

    // Every reply sound, but channel 2 reads 0 after on: FAIL, switched off once more, exit 6.
    void channelThatDoesNotFollowFails()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        const QString deviceEnd = m_dir.filePath(QStringLiteral("stuck-device"));
        const QString masterEnd = uniqueLinkIn(m_dir.path()) + QStringLiteral("-stuck");
        SocatPair socat;
        QVERIFY(socat.start(deviceEnd, masterEnd));
        StuckModule module;
        QVERIFY(module.open(deviceEnd));
        ChildProcess test;
        test.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), masterEnd, QStringLiteral("test"), QStringLiteral("2")});
        QVERIFY(test.waitForExit());
        QCOMPARE(test.exitCode(), 6);
        QCOMPARE(test.lines(), (QStringList{QStringLiteral("channel 2 FAIL: read 0x0000 after on"), QStringLiteral("0 of 1 channels passed")}));
        QVERIFY2(test.errors().contains(QLatin1String("test failed: 1 of 1 channels")), qPrintable(test.errors()));
        QCOMPARE(module.requests, (QList<QByteArray>{"01 06 00 02 00 55 E8 35", "01 03 00 02 00 01 25 CA", "01 06 00 02 00 00 28 0A"}));
    }

    // The simulator behind a gateway of its own, both kinds: the same commands, the same replies.
    void commandsThroughRelaySimGateways_data()
    {
        QTest::addColumn<QString>("scheme");
        addRunColumns();
        const QStringList none;
        for (const char *scheme : {"tcp", "modbus-tcp"}) {
            auto row = [&](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(scheme, name))) << QString(scheme); };
            row("on 2, then status") << QStringList{"on 2"} << "status" << 0
                << QStringList{"channel 1: off (0x0000)", "channel 2: on (0x0055)"} << "";
            row("exception in words") << none << "read 200 100" << 3 << none << "exception reply to station 1: 02 illegal data address";
            row("another station: no answer") << none << "--timeout 100 --retries 0 --address 2 status" << 1 << none
                << "no answer to station 2 after 1 try";
            row("the module's own read-address request") << none << "address" << 0 << QStringList{"address 1"} << "";
            row("scan") << none << "scan 1-3" << 0 << QStringList{"found 1 in 1-3: 1"} << "";
        }
    }
    void commandsThroughRelaySimGateways()
    {
        QFETCH(QString, scheme);
        SimProcess sim;
        QStringList options{QStringLiteral("--tcp"), QStringLiteral("0")};
        if (scheme == QLatin1String("modbus-tcp"))
            options << QStringLiteral("--modbus-tcp");
        QVERIFY(sim.startWith(options));
        const quint16 port = announcedPort(sim, QStringLiteral("serving"));
        QVERIFY2(port != 0, qPrintable(sim.errors()));
        runRow(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port));
    }

    // A transparent gateway nobody here wrote: socat between TCP and the simulator's pseudo-terminal.
    void commandsThroughSocatGateway()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        SimProcess sim;
        QVERIFY(sim.start(simLink()));
        const quint16 port = freeLoopbackPort();
        ChildProcess gateway;
        // One connection, as socat serves it without fork; a test is several exchanges on it.
        gateway.start(QStringLiteral("socat"), {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                                                QStringLiteral("FILE:%1,raw,echo=0").arg(simLink())});
        const QStringList device{QStringLiteral("--port"), QStringLiteral("tcp://127.0.0.1:%1").arg(port)};
        CtlRun run;
        QVERIFY(waitFor([&] {
            run = runCtl(device + words(QStringLiteral("test 3")));
            return run.exitCode != 5;
        }));
        QVERIFY2(run.exitCode == 0 && run.lines.contains(QStringLiteral("channel 3 PASS")), qPrintable(described(run)));
    }

    // A converting gateway nobody here wrote: pymodbus's Modbus TCP server as the device.
    void commandsThroughPymodbusTcp_data()
    {
        addRunColumns();
        const QStringList none;
        QTest::newRow("read 1 2") << none << "read 1 2" << 0 << QStringList{"register 1: 85 (0x0055)", "register 2: 0 (0x0000)"} << "";
        QTest::newRow("on 4 takes the standard echo") << QStringList{"on 4"} << "status" << 0 << QStringList{"channel 4: on (0x0055)"} << "";
        QTest::newRow("read past the last register: exception") << none << "read 250 10" << 3 << none << "02 illegal data address";
    }
    void commandsThroughPymodbusTcp()
    {
        ChildProcess device;
        device.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(PYMODBUS_TCP_DEVICE_SCRIPT), QStringLiteral("--register"), QStringLiteral("1=85")});
        const quint16 port = announcedPort(device, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(device.errors()));
        runRow(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(port));
    }

    void aRefusedConnectionIsAPortNotOpened()
    {
        const quint16 port = freeLoopbackPort();
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("tcp://127.0.0.1:%1").arg(port), QStringLiteral("status")});
        QVERIFY2(run.exitCode == 5, qPrintable(described(run)));
        QVERIFY2(run.errors.contains(QStringLiteral("cannot connect to tcp://127.0.0.1:%1: Connection refused").arg(port)),
                 qPrintable(described(run)));
    }

    void aMalformedGatewayNameIsAPortNotOpened()
    {
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("tcp://127.0.0.1"), QStringLiteral("status")});
        QVERIFY2(run.exitCode == 5 && run.errors.contains(QStringLiteral("tcp:// needs a port")), qPrintable(described(run)));
    }

    // Far ends that misbehave: each reply is rejected with its reason, at once, never a hang.
    void badGatewaysGiveDamagedReplies_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::newRow("endless stream, converting") << "stream" << "modbus-tcp" << 4 << "protocol identifier 0x0203 is not Modbus (0)";
        QTest::newRow("endless stream, transparent") << "stream" << "tcp" << 4 << "CRC does not match (256 bytes)";
        QTest::newRow("MBAP length 65535 and a trickle") << "trickle" << "modbus-tcp" << 4 << "MBAP length 65535 is outside 2 to 254";
        QTest::newRow("a trickle, transparent") << "trickle" << "tcp" << 4 << "CRC does not match (7 bytes)";
        QTest::newRow("wrong protocol identifier") << "protocol" << "modbus-tcp" << 4 << "protocol identifier 0x0001 is not Modbus (0)";
        QTest::newRow("wrong transaction identifier") << "transaction" << "modbus-tcp" << 4
                                                      << "transaction identifier 0x4001 answers none sent (expected 0x0001)";
        QTest::newRow("closed mid-frame, converting") << "cut" << "modbus-tcp" << 4 << "the connection ended";
        QTest::newRow("closed mid-frame, transparent") << "rtu-cut" << "tcp" << 4 << "the connection ended";
        QTest::newRow("gateway's exception 0B named") << "gateway-0b" << "modbus-tcp" << 3
                                                      << "exception reply to station 1: 0B gateway target device failed to respond";
    }
    void badGatewaysGiveDamagedReplies()
    {
        QFETCH(QString, mode);
        QFETCH(QString, scheme);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        ChildProcess gateway;
        gateway.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BAD_GATEWAY_SCRIPT), mode});
        const quint16 port = announcedPort(gateway, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(gateway.errors()));
        QElapsedTimer clock;
        clock.start();
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port),
                                   QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("status")});
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        QVERIFY2(run.errors.contains(error), qPrintable(described(run)));
        // Well before the 1100 ms timeout a network reply has by default, let alone a hang.
        QVERIFY2(clock.elapsed() < 1000 || mode == QLatin1String("trickle"), qPrintable(QString::number(clock.elapsed())));
    }

    void commandsAgainstPymodbus_data()
    {
        addRunColumns();
        const QStringList none;
        QTest::newRow("read 1 2") << none << "read 1 2" << 0 << QStringList{"register 1: 85 (0x0055)", "register 2: 0 (0x0000)"} << "";
        QTest::newRow("status") << none << "status" << 0
            << QStringList{"channel 1: on (0x0055)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"} << "";
        QTest::newRow("on 4 takes the standard echo") << QStringList{"on 4"} << "status" << 0 << QStringList{"channel 4: on (0x0055)"} << "";
        QTest::newRow("read past the last register: exception") << none << "read 250 10" << 3 << none << "02 illegal data address";
        QTest::newRow("another slave id: no answer") << none << "--timeout 80 --address 2 read" << 1 << none << "no answer to station 2";
    }
    void commandsAgainstPymodbus()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        // Each row on a fresh device: register 1 at 0x0055, the rest 0.
        const QString deviceEnd = m_dir.filePath(QStringLiteral("device"));
        const QString masterEnd = uniqueLinkIn(m_dir.path()) + QStringLiteral("-master");
        SocatPair socat;
        QVERIFY(socat.start(deviceEnd, masterEnd));
        ChildProcess device;
        device.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(PYMODBUS_DEVICE_SCRIPT), deviceEnd, QStringLiteral("--register"), QStringLiteral("1=85")});
        QVERIFY2(device.waitForLines(QStringLiteral("ready")), qPrintable(device.errors()));
        runRow(masterEnd);
    }
};

QTEST_GUILESS_MAIN(TestRelayCtl)
#include "tst_relay_ctl.moc"
