// relay-sim serving over TCP on 127.0.0.1, as the two kinds of gateway do, and the console's
// port component talking to it there.
#include "sim_fixture.h"

#include "serial/qserial_comm.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

using namespace simtest;

namespace {

QByteArray bytesOf(const char *hexText) { return QByteArray::fromHex(hexText); }

// A client of the simulator's TCP port; it keeps what arrives.
class TcpClient
{
public:
    bool connectTo(quint16 port)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return waitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const char *hexText) { m_socket.write(bytesOf(hexText)); }
    QByteArray exchange(const char *requestHex, qsizetype replySize)
    {
        m_received.clear();
        send(requestHex);
        waitFor([&] { return m_received.size() >= replySize; });
        return hex(m_received);
    }
    bool waitForClose()
    {
        return waitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
    }
    QByteArray received() const { return m_received; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

quint16 servingPort(SimProcess &sim)
{
    for (const QString &line : sim.lines()) {
        if (line.startsWith(QLatin1String("serving ")))
            return quint16(line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), -1).toUInt());
    }
    return 0;
}

} // namespace

class TestRelaySimTcp : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimProcess> m_sim;
    quint16 m_port = 0;

    bool startSim(const QStringList &options)
    {
        m_sim = std::make_unique<SimProcess>();
        if (!m_sim->startWith(QStringList{QStringLiteral("--tcp"), QStringLiteral("0")} + options) || !m_sim->running())
            return false;
        m_port = servingPort(*m_sim);
        return m_port != 0;
    }

private slots:
    void cleanup() { m_sim.reset(); }

    void servesOnLoopbackOnly()
    {
        QVERIFY(startSim({}));
        QVERIFY2(m_sim->lines().value(0).startsWith(QStringLiteral("serving tcp://127.0.0.1:")), qPrintable(m_sim->lines().value(0)));
    }

    void transparentRepliesAsOnTheLine_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("read") << QStringList{} << QByteArray("01 03 00 01 00 01 D5 CA") << QByteArray("01 03 02 00 00 B8 44");
        QTest::newRow("noise comes through as it is") << QStringList{"--noise"} << QByteArray("01 03 00 01 00 01 D5 CA")
                                                      << QByteArray("FF 01 03 02 00 00 B8 44");
    }
    void transparentRepliesAsOnTheLine()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QVERIFY(startSim(options));
        TcpClient client;
        QVERIFY(client.connectTo(m_port));
        QCOMPARE(client.exchange(request.constData(), QByteArray::fromHex(reply).size()), reply);
    }

    // A converting gateway sends on what the bus gives as one frame: a reply in pieces goes
    // out whole, a stray byte before it not at all.
    void convertingRepliesUnderTheRequestsTransaction_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("plain") << QStringList{};
        QTest::newRow("a reply in two pieces") << QStringList{"--split"};
        QTest::newRow("a stray byte before the reply") << QStringList{"--noise"};
    }
    void convertingRepliesUnderTheRequestsTransaction()
    {
        QFETCH(QStringList, options);
        QVERIFY(startSim(QStringList{QStringLiteral("--modbus-tcp")} + options));
        TcpClient client;
        QVERIFY(client.connectTo(m_port));
        QCOMPARE(client.exchange("12 34 00 00 00 06 01 06 00 02 00 55", 12), QByteArray("12 34 00 00 00 06 01 06 02 00 55 00"));
        QTest::qWait(100);
        QCOMPARE(client.received().size(), 12);
        QCOMPARE(client.exchange("12 35 00 00 00 06 01 03 00 02 00 01", 11), QByteArray("12 35 00 00 00 05 01 03 02 00 55"));
    }

    void convertingRejectsABadHeaderAndGoesOn()
    {
        QVERIFY(startSim({QStringLiteral("--modbus-tcp")}));
        TcpClient client;
        QVERIFY(client.connectTo(m_port));
        client.send("00 01 00 07 00 06 01 03 00 01 00 01");
        QVERIFY(m_sim->waitForLines(QStringLiteral("reject")));
        QCOMPARE(client.received(), QByteArray());
        QCOMPARE(client.exchange("00 02 00 00 00 06 01 03 00 01 00 01", 11), QByteArray("00 02 00 00 00 05 01 03 02 00 00"));
    }

    // One client at a time, as gateways do: a second is turned away with a log line, and is
    // served once the first has gone.
    void oneClientAtATime()
    {
        QVERIFY(startSim({}));
        auto first = std::make_unique<TcpClient>();
        QVERIFY(first->connectTo(m_port));
        QCOMPARE(first->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
        TcpClient second;
        second.connectTo(m_port);
        QVERIFY(second.waitForClose());
        QVERIFY(m_sim->waitForLines(QStringLiteral("refuse")));
        QVERIFY(m_sim->lines().filter(QStringLiteral("refuse ")).value(0).contains(QStringLiteral("one client at a time")));
        QCOMPARE(first->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));

        first.reset();
        QVERIFY(m_sim->waitForLines(QStringLiteral("gone")));
        TcpClient third;
        QVERIFY(third.connectTo(m_port));
        QCOMPARE(third.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    void refusedOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--modbus-tcp without --tcp") << QStringList{"--pty", "/tmp/x", "--modbus-tcp"};
        QTest::newRow("--tcp and --pty") << QStringList{"--tcp", "0", "--pty", "/tmp/x"};
        QTest::newRow("a host name") << QStringList{"--tcp", "localhost:5020"};
        QTest::newRow("IPv6 without brackets") << QStringList{"--tcp", "::1:5020"};
        QTest::newRow("port too big") << QStringList{"--tcp", "65536"};
    }
    void refusedOptions()
    {
        QFETCH(QStringList, arguments);
        SimProcess sim;
        sim.startWith(arguments);
        QVERIFY(sim.waitForExit());
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY2(sim.errors().contains(QLatin1String("(see --help)")), qPrintable(sim.errors()));
    }

    // A value where the parser takes none: refused, with the form that was meant.
    void misplacedArgumentGetsTheRightForm_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        QTest::newRow("an address after --modbus-tcp")
            << QStringList{"--modbus-tcp", "127.0.0.1:1502"}
            << "unexpected argument 127.0.0.1:1502; --modbus-tcp takes no value: serve Modbus TCP there with --tcp 127.0.0.1:1502 --modbus-tcp";
        QTest::newRow("--modbus-tcp=address")
            << QStringList{"--modbus-tcp=127.0.0.1:1502"}
            << "--modbus-tcp takes no value: serve Modbus TCP there with --tcp 127.0.0.1:1502 --modbus-tcp";
        QTest::newRow("a value after another flag") << QStringList{"--pty", "/tmp/x", "--echo", "yes"}
            << "unexpected argument yes; --echo takes no value";
        QTest::newRow("a port alone") << QStringList{"1502"} << "unexpected argument 1502; to listen on it: --tcp 1502";
        QTest::newRow("a path alone") << QStringList{"/tmp/bus"}
            << "unexpected argument /tmp/bus; a line is --pty /tmp/bus (a new pseudo-terminal linked there) or --port /tmp/bus (a serial device)";
    }
    void misplacedArgumentGetsTheRightForm()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        SimProcess sim;
        sim.startWith(arguments);
        QVERIFY(sim.waitForExit());
        QCOMPARE(sim.exitCode(), 2);
        QCOMPARE(sim.errors().trimmed(), QStringLiteral("relay-sim: %1 (see --help)").arg(says));
    }

    // The console's own port component on a comm.ports line naming the simulator.
    void consolePortComponent_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("transparent") << "tcp";
        QTest::newRow("converting") << "modbus-tcp";
    }
    void consolePortComponent()
    {
        QFETCH(QString, scheme);
        QVERIFY(startSim(scheme == QLatin1String("tcp") ? QStringList{} : QStringList{QStringLiteral("--modbus-tcp")}));
        QTemporaryDir folder;
        QFile ports(folder.filePath(QStringLiteral("comm.ports")));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write(QStringLiteral("COM5=%1://127.0.0.1:%2\n").arg(scheme).arg(m_port).toUtf8());
        ports.close();

        relay::QSerialComm comm(folder.path());
        QVERIFY(comm.setCommPort(5));
        QVERIFY(comm.setPortOpen(true));
        QVERIFY(waitFor([&] { return comm.Output(QByteArray()); }));
        QVERIFY(comm.setRThreshold(8));
        QByteArray received;
        connect(&comm, &relay::MSComm::OnComm, [&] {
            if (comm.CommEvent() == relay::CommEvents::Receive)
                received += comm.Input().value_or(QByteArray());
        });
        QVERIFY(comm.Output(bytesOf("01 06 00 02 00 55 E8 35")));
        QVERIFY(waitFor([&] { return received.size() >= 8; }));
        QCOMPARE(hex(received), QByteArray("01 06 02 00 55 00 B7 22"));

        m_sim.reset(); // the gateway goes away: a device loss
        QVERIFY(waitFor([&] { return !comm.PortOpen(); }));
        QCOMPARE(comm.CommEvent(), relay::CommEvents::DeviceLost);
    }
};

QTEST_GUILESS_MAIN(TestRelaySimTcp)
#include "tst_relay_sim_tcp.moc"
