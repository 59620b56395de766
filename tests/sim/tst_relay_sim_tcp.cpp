// relay-sim serving over TCP on 127.0.0.1, as the two kinds of gateway do, and the console's
// port component talking to it there.
#include "sim_fixture.h"

#include "port/qserial_comm.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace simtest;

namespace {

// The hex text may hold blanks between the bytes, since fromHex skips characters that are not hex
// digits.
QByteArray bytesOf(const char *hexText) { return QByteArray::fromHex(hexText); }

// A client of the simulator's TCP port; it keeps what arrives.
class TcpClient
{
public:
    // The read handler is attached before the connection starts, so no early byte is missed. It
    // captures this, so a client has to stay where it was built. False means the connected state
    // was not seen in time.
    bool connectTo(quint16 port)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return waitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const char *hexText) { m_socket.write(bytesOf(hexText)); }
    // Drops what came before, so the result holds only bytes that arrive from here on. replySize
    // counts raw bytes, while the result is hex text. A wait that runs out is not reported here:
    // the caller's comparison then fails and shows the bytes that did come.
    QByteArray exchange(const char *requestHex, qsizetype replySize)
    {
        m_received.clear();
        send(requestHex);
        waitFor([&] { return m_received.size() >= replySize; });
        return hex(m_received);
    }
    // A socket that never got as far as connected counts as closed too, which suits a client that
    // is turned away at once.
    bool waitForClose()
    {
        return waitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
    }
    QByteArray received() const { return m_received; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// A master that sends and never reads, with a small receive buffer, as a client that hung
// after its requests went out.
class NeverReadingClient
{
public:
    ~NeverReadingClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connectTo(quint16 port)
    {
        // Close-on-exec keeps this descriptor out of simulator processes started later; an
        // inherited copy would hold the connection open after the destructor closed ours.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer has to be shrunk before connect, because the window offered to the
        // far end is settled when the connection is made. A small one makes unread replies back up
        // in the simulator sooner.
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return false;
        // Non-blocking only after the connect, so that connect itself waits for its result. From
        // here on a full send buffer gives EAGAIN instead of holding up the test's loop.
        return ::fcntl(m_fd, F_SETFL, O_NONBLOCK) == 0;
    }
    // False once the far end has dropped the connection.
    bool send(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL turns a write to a dropped connection into an error return; without it
        // SIGPIPE would end the whole test program.
        const ssize_t n = ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        // EAGAIN only means that the send buffer is full, so the connection still counts as up.
        // Any other error counts as dropped.
        return n >= 0 || errno == EAGAIN;
    }

private:
    int m_fd = -1;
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

// Each test starts its own simulator process through startSim, talks to it on m_port, and loses it
// in cleanup. No register value or connection passes from one data row to the next, so a row can
// count on registers that start at 0.
class TestRelaySimTcp : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimProcess> m_sim;
    // Valid only after startSim has returned true; the system picks another port for each process.
    quint16 m_port = 0;

    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // is then read from the log. The given options go after --tcp 0, and a process left from an
    // earlier call is replaced.
    bool startSim(const QStringList &options)
    {
        m_sim = std::make_unique<SimProcess>();
        if (!m_sim->startWith(QStringList{QStringLiteral("--tcp"), QStringLiteral("0")} + options) || !m_sim->running())
            return false;
        m_port = servingPort(*m_sim);
        return m_port != 0;
    }

private slots:
    // Qt Test runs this after every data row, also after a failed one, so a failure leaves no
    // simulator behind.
    void cleanup() { m_sim.reset(); }

    void servesOnLoopbackOnly()
    {
        QVERIFY(startSim({}));
        QVERIFY2(m_sim->lines().value(0).startsWith(QStringLiteral("serving tcp://127.0.0.1:")), qPrintable(m_sim->lines().value(0)));
    }

    // In transparent mode the TCP stream carries serial frames, checksum included. The request 01
    // 03 00 01 00 01 D5 CA asks unit 1 for one register from register 1; the reply has the byte
    // count 02, the value 00 00 and the checksum B8 44. With --noise the stray FF reaches the
    // client too.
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
        // The number of bytes to wait for comes from the expected text, 7 for the plain reply and
        // 8 with the stray byte.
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
        // The six bytes in front are the transaction 12 34, the protocol 00 00 and the length 00
        // 06, which counts from the unit byte on. The module does not echo the register as plain
        // Modbus does: it answers a write to register 2 with 02 00 55 00. That makes 6 + 6 = 12
        // bytes and no checksum.
        QCOMPARE(client.exchange("12 34 00 00 00 06 01 06 00 02 00 55", 12), QByteArray("12 34 00 00 00 06 01 06 02 00 55 00"));
        // Gives a late second piece or a stray byte time to show up; received() still holds
        // everything since the exchange, so any extra byte changes the size.
        QTest::qWait(100);
        QCOMPARE(client.received().size(), 12);
        // Reads back the 00 55 written above, which shows that the write reached the module. The
        // length is now 5: unit, function, byte count and two data bytes.
        QCOMPARE(client.exchange("12 35 00 00 00 06 01 03 00 02 00 01", 11), QByteArray("12 35 00 00 00 05 01 03 02 00 55"));
    }

    // Requests sent together, as a master that does not wait for each reply does: each reply
    // under its own request's identifier, in the order the bus gives them; a unit that gives
    // the bus no reply gets the gateway's exception 0B, a broadcast nothing.
    void convertingAnswersEachRequestUnderItsOwnTransaction_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("segment");
        QTest::addColumn<QByteArray>("replies");
        // The order matters as much as the identifiers: register 2 reads 00 55 under 00 0C only if
        // the write under 00 0B was carried out first.
        QTest::newRow("read, write, read in one segment")
            << QStringList{}
            << QByteArray("00 0A 00 00 00 06 01 03 00 01 00 01 00 0B 00 00 00 06 01 06 00 02 00 55 "
                          "00 0C 00 00 00 06 01 03 00 02 00 01")
            << QByteArray("00 0A 00 00 00 05 01 03 02 00 00 00 0B 00 00 00 06 01 06 02 00 55 00 "
                          "00 0C 00 00 00 05 01 03 02 00 55");
        // Only unit 1 is delayed, so the reply to 00 22 overtakes the one to 00 21. A gateway that
        // paired replies with requests by arrival order would swap the two identifiers.
        QTest::newRow("a slow module's write, then a fast one's read: each keeps its identifier")
            << QStringList{"--address", "1,2", "--delay", "1:150"}
            << QByteArray("00 21 00 00 00 06 01 06 00 02 00 55 00 22 00 00 00 06 02 03 00 01 00 01")
            << QByteArray("00 22 00 00 00 05 02 03 02 00 00 00 21 00 00 00 06 01 06 02 00 55 00");
        // With one module there is no overtaking: the read waits behind the slow write and sees
        // its 00 55.
        QTest::newRow("a slow module's write, then its read")
            << QStringList{"--delay", "80"}
            << QByteArray("00 23 00 00 00 06 01 06 00 02 00 55 00 24 00 00 00 06 01 03 00 02 00 01")
            << QByteArray("00 23 00 00 00 06 01 06 02 00 55 00 00 24 00 00 00 05 01 03 02 00 55");
        // An exception reply sets the top bit of the function, so 03 comes back as 83. The length
        // is 3: unit 09, function 83 and code 0B.
        QTest::newRow("an absent unit, then a present one")
            << QStringList{}
            << QByteArray("00 31 00 00 00 06 09 03 00 01 00 01 00 32 00 00 00 06 01 03 00 01 00 01")
            << QByteArray("00 31 00 00 00 03 09 83 0B 00 32 00 00 00 05 01 03 02 00 00");
        // The lost request is the write, so its function 06 comes back as 86, while the read
        // before it is answered as usual.
        QTest::newRow("a request the module does not hear")
            << QStringList{"--drop", "2"}
            << QByteArray("00 33 00 00 00 06 01 03 00 01 00 01 00 34 00 00 00 06 01 06 00 02 00 55")
            << QByteArray("00 33 00 00 00 05 01 03 02 00 00 00 34 00 00 00 03 01 86 0B");
        // The read under 00 42 returns 00 55, so the unanswered broadcast to unit 0 did change
        // register 2.
        QTest::newRow("a broadcast gets nothing, the next request its own reply")
            << QStringList{}
            << QByteArray("00 41 00 00 00 06 00 06 00 02 00 55 00 42 00 00 00 06 01 03 00 02 00 01")
            << QByteArray("00 42 00 00 00 05 01 03 02 00 55");
    }
    void convertingAnswersEachRequestUnderItsOwnTransaction()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, segment);
        QFETCH(QByteArray, replies);
        QVERIFY(startSim(QStringList{QStringLiteral("--modbus-tcp")} + options));
        TcpClient client;
        QVERIFY(client.connectTo(m_port));
        const qsizetype size = QByteArray::fromHex(replies).size();
        client.send(segment.constData());
        QVERIFY(waitFor([&] { return client.received().size() >= size; }));
        QTest::qWait(300); // and nothing more comes
        // The whole stream is compared at once, so a wrong order, a wrong identifier or an extra
        // reply each fail here.
        QCOMPARE(hex(client.received()), replies);
    }

    void convertingRejectsABadHeaderAndGoesOn()
    {
        QVERIFY(startSim({QStringLiteral("--modbus-tcp")}));
        TcpClient client;
        QVERIFY(client.connectTo(m_port));
        // The protocol field is 00 07 where Modbus TCP has 00 00; the rest of the request is well
        // formed, so only the header can cause the rejection.
        client.send("00 01 00 07 00 06 01 03 00 01 00 01");
        // Waiting for the log line first gives the next check its meaning: the request has been
        // handled by then, not merely left unread.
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
        // The result is not checked, because the simulator may have closed the connection before
        // the connected state is seen. The close is what counts.
        second.connectTo(m_port);
        QVERIFY(second.waitForClose());
        QVERIFY(m_sim->waitForLines(QStringLiteral("refuse")));
        QVERIFY(m_sim->lines().filter(QStringLiteral("refuse ")).value(0).contains(QStringLiteral("one client at a time")));
        // Turning the second client away must leave the first one's connection working.
        QCOMPARE(first->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));

        first.reset();
        // Without this wait the third client could arrive while the simulator still holds the
        // first, and be refused.
        QVERIFY(m_sim->waitForLines(QStringLiteral("gone")));
        TcpClient third;
        QVERIFY(third.connectTo(m_port));
        QCOMPARE(third.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    // Replies that a client leaves unread are kept up to a bound; then the client is dropped
    // with a log line and another master is served.
    void neverReadingClientIsDropped()
    {
        QVERIFY(startSim({QStringLiteral("--baud"), QStringLiteral("4000000")}));
        // Requests in pieces the framer takes at once; each asks for 125 registers (255 bytes).
        const QByteArray readMany = bytesOf("01 03 00 00 00 7D 85 EB").repeated(128);
        NeverReadingClient client;
        QVERIFY(client.connectTo(m_port));
        bool dropped = false;
        const QDeadlineTimer deadline(60000);
        // Each round asks for 128 replies of 255 bytes, 32640 bytes for 1024 sent, so the unread
        // side fills far faster than the request side. A failing send is the only sign of the drop
        // on this end; the deadline keeps a simulator that holds on from hanging the test.
        while (!dropped && !deadline.hasExpired()) {
            dropped = !client.send(readMany);
            QTest::qWait(5);
        }
        QVERIFY2(dropped, "still connected after a minute of unread replies");
        QVERIFY(m_sim->waitForLines(QStringLiteral("drop")));
        QVERIFY(m_sim->lines().filter(QStringLiteral("drop ")).value(0).contains(QStringLiteral("unread")));
        TcpClient next;
        QVERIFY(next.connectTo(m_port));
        QCOMPARE(next.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    // A client silent for the idle time is let go, so that another master can connect; one
    // that keeps talking is not.
    void idleClientIsLetGo_data()
    {
        // A bare number is milliseconds and a trailing s means seconds; refusedOptions_data has
        // the forms that are turned down.
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<bool>("talking");
        QTest::newRow("silent, 300 ms") << "300" << false;
        QTest::newRow("silent, 1 s") << "1s" << false;
        QTest::newRow("talking every 100 ms, 500 ms") << "500" << true;
    }
    void idleClientIsLetGo()
    {
        QFETCH(QString, timeout);
        QFETCH(bool, talking);
        QVERIFY(startSim({QStringLiteral("--idle-timeout"), timeout}));
        TcpClient first;
        QVERIFY(first.connectTo(m_port));
        QCOMPARE(first.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
        if (talking) {
            // Fifteen rounds with at least 100 ms between them last 1.5 s or more, three times the
            // 500 ms limit. The client stays only if each request starts the idle time afresh.
            for (int i = 0; i < 15; ++i) {
                QTest::qWait(100);
                QCOMPARE(first.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
            }
            QCOMPARE(m_sim->countLines(QStringLiteral("idle")), 0);
            TcpClient second;
            second.connectTo(m_port);
            QVERIFY(second.waitForClose()); // still serving the first
            return;
        }
        // The exchange above was the last traffic, so the close can only come from the simulator's
        // side.
        QVERIFY(first.waitForClose());
        QVERIFY(m_sim->waitForLines(QStringLiteral("idle")));
        TcpClient second;
        QVERIFY(second.connectTo(m_port));
        QCOMPARE(second.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    void refusedOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--modbus-tcp without --tcp") << QStringList{"--pty", "/tmp/x", "--modbus-tcp"};
        QTest::newRow("--tcp and --pty") << QStringList{"--tcp", "0", "--pty", "/tmp/x"};
        QTest::newRow("a host name") << QStringList{"--tcp", "localhost:5020"};
        // Without brackets it is unclear whether 5020 is the port or the last group of the
        // address.
        QTest::newRow("IPv6 without brackets") << QStringList{"--tcp", "::1:5020"};
        // One above 65535, the largest port number.
        QTest::newRow("port too big") << QStringList{"--tcp", "65536"};
        QTest::newRow("--idle-timeout without --tcp") << QStringList{"--pty", "/tmp/x", "--idle-timeout", "5s"};
        QTest::newRow("--idle-timeout in minutes") << QStringList{"--tcp", "0", "--idle-timeout", "5m"};
        QTest::newRow("--idle-timeout negative") << QStringList{"--tcp", "0", "--idle-timeout", "-1"};
    }
    void refusedOptions()
    {
        QFETCH(QStringList, arguments);
        SimProcess sim;
        // The result of the start is not checked: the process is meant to end by itself, and its
        // exit code and error text are what is tested.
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
        // The message must match to the letter; only white space at its ends, such as the final
        // line break, is trimmed. A change of wording in the simulator has to be made in the rows
        // above as well.
        QCOMPARE(sim.errors().trimmed(), QStringLiteral("relay-sim: %1 (see --help)").arg(says));
    }

    // The console's own port component on a comm.ports line naming the simulator.
    void consolePortComponent_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("transparent") << "tcp";
        QTest::newRow("converting") << "modbus-tcp";
    }
    // Both schemes send the same serial frame and expect the same one back, although the
    // converting gateway uses a header and no checksum on the wire. The port component hides the
    // difference from the console.
    void consolePortComponent()
    {
        QFETCH(QString, scheme);
        QVERIFY(startSim(scheme == QLatin1String("tcp") ? QStringList{} : QStringList{QStringLiteral("--modbus-tcp")}));
        QTemporaryDir folder;
        QFile ports(folder.filePath(QStringLiteral("comm.ports")));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write(QStringLiteral("COM5=%1://127.0.0.1:%2\n").arg(scheme).arg(m_port).toUtf8());
        // Closing writes the buffered line to disk before the component is given the folder.
        ports.close();

        relay::QSerialComm comm(folder.path());
        QVERIFY(comm.setCommPort(5));
        QVERIFY(comm.setPortOpen(true));
        // An open port does not yet mean that the connection takes data. An empty output serves as
        // a probe, repeated until it is accepted, so that the real request is not lost.
        QVERIFY(waitFor([&] { return comm.Output(QByteArray()); }));
        // Eight is the size of the whole reply, checksum included.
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
        // Nobody closes the port here: the component must notice the loss, close by itself and
        // leave DeviceLost as its last event.
        QVERIFY(waitFor([&] { return !comm.PortOpen(); }));
        QCOMPARE(comm.CommEvent(), relay::CommEvents::DeviceLost);
    }
};

// No widgets are involved, so a main without a GUI application is enough.
QTEST_GUILESS_MAIN(TestRelaySimTcp)
#include "tst_relay_sim_tcp.moc"
