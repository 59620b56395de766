#include "fakes/event_recorder.h"
#include "port/full_listener.h"
#include "line/network_port.h"
#include "port/qserial_comm.h"

#include "modbus/rtu_frame.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace relay;

namespace {

constexpr int ArrivalTimeoutMs = 5000;
constexpr int SettleMs = 300;

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

QByteArray sealedHex(const char *body)
{
    const QByteArray raw = hex(body);
    const RtuFrame frame = RtuFrame::sealed(Bytes(raw.begin(), raw.end()));
    return QByteArray(reinterpret_cast<const char *>(frame.bytes().data()), qsizetype(frame.size()));
}

// The far end of the connection: a gateway played by the test, on 127.0.0.1 only.
class FarEnd : public QObject
{
public:
    FarEnd()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            client = m_server.nextPendingConnection();
            ++connections;
            connect(client, &QTcpSocket::readyRead, this, [this] { received += client->readAll(); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    bool waitForBytes(int count)
    {
        return QTest::qWaitFor([&] { return received.size() >= count; }, ArrivalTimeoutMs);
    }

    QTcpSocket *client = nullptr; // the latest connection
    int connections = 0;
    QByteArray received; // of every connection

private:
    QTcpServer m_server;
};

// The warnings of the network category while it lives.
class NetworkWarnings
{
public:
    NetworkWarnings()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &text) {
            if (context.category && qstrcmp(context.category, "relay.network") == 0)
                s_lines << text;
        });
    }
    ~NetworkWarnings() { qInstallMessageHandler(m_previous); }
    const QStringList &lines() const { return s_lines; }

private:
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

class TestNetworkPort : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;

    std::unique_ptr<QSerialComm> commOn(const QString &device, int rThreshold = 1)
    {
        QFile file(m_folder->filePath(QStringLiteral("comm.ports")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return nullptr;
        file.write(QStringLiteral("COM2=%1\n").arg(device).toUtf8());
        file.close();
        auto comm = std::make_unique<QSerialComm>(m_folder->path());
        comm->setConnectTimeout(std::chrono::milliseconds(400));
        comm->setCommPort(2);
        comm->setRThreshold(rThreshold);
        return comm;
    }

    // Opens and waits until the connection is made.
    std::unique_ptr<QSerialComm> connectedComm(const QString &device, FarEnd &far, int rThreshold = 1)
    {
        auto comm = commOn(device, rThreshold);
        if (!comm || !comm->setPortOpen(true))
            return nullptr;
        if (!QTest::qWaitFor([&] { return far.client != nullptr && comm->Output(QByteArray()); }, ArrivalTimeoutMs))
            return nullptr;
        return comm;
    }

private slots:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }

    void transparentGatewayCarriesFramesAsTheyAre()
    {
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("tcp://127.0.0.1:%1").arg(far.port()), far, 7);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        const QByteArray request = sealedHex("01 03 00 01 00 01");
        QVERIFY(comm->Output(request));
        QVERIFY(far.waitForBytes(request.size()));
        QCOMPARE(far.received, request);

        const QByteArray reply = sealedHex("01 03 02 00 55");
        far.client->write(reply.left(3));
        far.client->flush();
        QTest::qWait(20);
        far.client->write(reply.mid(3));
        QVERIFY(QTest::qWaitFor([&] { return !recorder.events.empty(); }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(recorder.count(CommEvents::Receive), 1);
        QCOMPARE(recorder.receivedBytes(), reply);
    }

    void ipv6LoopbackWorksToo()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
        auto comm = commOn(QStringLiteral("tcp://[::1]:%1").arg(server.serverPort()));
        QVERIFY(comm->setPortOpen(true));
        QVERIFY(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, ArrivalTimeoutMs));
    }

    // The request goes out as MBAP header + PDU; the reply comes back as the RTU frame it
    // stands for, with the CRC computed here, so the console reads it as from a serial line.
    void convertingGatewayTranslatesBothWays()
    {
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(far.port()), far, 7);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QVERIFY(comm->Output(sealedHex("01 03 00 01 00 01")));
        QVERIFY(far.waitForBytes(12));
        QCOMPARE(far.received, hex("00 01 00 00 00 06 01 03 00 01 00 01"));

        far.client->write(hex("00 01 00 00 00 05 01 03 02 00 55"));
        QVERIFY(QTest::qWaitFor([&] { return !recorder.events.empty(); }, ArrivalTimeoutMs));
        QCOMPARE(recorder.receivedBytes(), sealedHex("01 03 02 00 55"));

        // The module's own read-address request passes unchanged, under the next transaction.
        far.received.clear();
        QVERIFY(comm->Output(sealedHex("FA 25 00 00 00 00")));
        QVERIFY(far.waitForBytes(12));
        QCOMPARE(far.received, hex("00 02 00 00 00 06 FA 25 00 00 00 00"));
    }

    void convertingGatewayRejectsWhatAnswersNothing_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("another transaction") << hex("00 09 00 00 00 05 01 03 02 00 55");
        QTest::newRow("another protocol") << hex("00 01 00 05 00 05 01 03 02 00 55");
        QTest::newRow("length 0") << hex("00 01 00 00 00 00 01 03 02 00 55");
        QTest::newRow("length 65535 and a trickle") << hex("00 01 00 00 FF FF 01 03 02 00 55");
        QTest::newRow("cut short, then silence") << hex("00 01 00 00 00 05 01 03");
    }
    void convertingGatewayRejectsWhatAnswersNothing()
    {
        QFETCH(QByteArray, reply);
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(far.port()), far);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QVERIFY(comm->Output(sealedHex("01 03 00 01 00 01")));
        QVERIFY(far.waitForBytes(12));
        far.client->write(reply);
        QTest::qWait(SettleMs);
        QCOMPARE(int(recorder.events.size()), 0);
        QCOMPARE(comm->InBufferCount(), 0);
        QVERIFY(comm->PortOpen());
    }

    void aRefusedConnectionIsAPortThatDidNotOpen()
    {
        quint16 closedPort = 0;
        {
            QTcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost, 0));
            closedPort = server.serverPort();
        }
        auto comm = commOn(QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort));
        QSignalSpy failed(comm.get(), &MSComm::openingFailed);
        QVERIFY(comm->setPortOpen(true));
        QVERIFY(failed.wait(ArrivalTimeoutMs));
        QVERIFY(!comm->PortOpen());
        QCOMPARE(comm->lastOpenFailure().kind, OpenFailure::Kind::Refused);
        QCOMPARE(comm->lastOpenFailure().device, QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort));
        QVERIFY(openFailureText(comm->lastOpenFailure()).contains(QStringLiteral("拒绝连接")));
        QVERIFY(!comm->Output(sealedHex("01 03 00 01 00 01")));
    }

    // Opening returns at once; the event loop goes on while the connection is waited for,
    // which ends at the connect timeout.
    void anUnansweredConnectionTimesOutWithoutBlocking()
    {
        FullListener listener;
        QVERIFY(listener.port() != 0);
        auto comm = commOn(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port()));
        QSignalSpy failed(comm.get(), &MSComm::openingFailed);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(comm->setPortOpen(true));
        QVERIFY2(clock.elapsed() < 100, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(comm->PortOpen());
        QVERIFY(!comm->Output(sealedHex("01 03 00 01 00 01"))); // nothing is queued while connecting
        QVERIFY(failed.wait(ArrivalTimeoutMs));
        QVERIFY(ticks >= 5);
        QVERIFY(!comm->PortOpen());
        QCOMPARE(comm->lastOpenFailure().kind, OpenFailure::Kind::TimedOut);
        QCOMPARE(comm->lastOpenFailure().waitedMs, 400);
    }

    void aMalformedNameIsRefusedAtOnce()
    {
        auto comm = commOn(QStringLiteral("tcp://127.0.0.1"));
        QVERIFY(!comm->setPortOpen(true));
        // comm.ports ignores the line, so the port falls back to its serial default.
        QCOMPARE(comm->lastOpenFailure().device, QStringLiteral("/dev/ttyS1"));
    }

    void aLostConnectionIsADeviceLoss()
    {
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("tcp://127.0.0.1:%1").arg(far.port()), far);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        far.client->write(hex("01 03"));
        far.client->flush();
        far.client->close();
        QVERIFY(QTest::qWaitFor([&] { return recorder.count(CommEvents::DeviceLost) == 1; }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(recorder.count(CommEvents::DeviceLost), 1);
        QVERIFY(!comm->PortOpen());
        QVERIFY(comm->setPortOpen(true)); // and may be opened again
    }

    // A far end that lets an idle connection go (a server's idle timeout) causes no loss and no
    // event: the port stays open and the next request goes out on a new connection, also when
    // the close waits in the socket unseen as the request is written.
    void anIdleCloseIsMadeGoodAtTheNextRequest_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("closeSeen"); // the event loop has seen the close before the request
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("answer");
        const QByteArray rtu = sealedHex("01 03 00 01 00 01");
        const QByteArray mbap = hex("00 01 00 00 00 06 01 03 00 01 00 01");
        const QByteArray rtuReply = sealedHex("01 03 02 00 55");
        const QByteArray mbapReply = hex("00 01 00 00 00 05 01 03 02 00 55");
        QTest::newRow("transparent, close seen") << "tcp" << true << rtu << rtuReply;
        QTest::newRow("transparent, close found by the request") << "tcp" << false << rtu << rtuReply;
        QTest::newRow("converting, close seen") << "modbus-tcp" << true << mbap << mbapReply;
        QTest::newRow("converting, close found by the request") << "modbus-tcp" << false << mbap << mbapReply;
    }
    void anIdleCloseIsMadeGoodAtTheNextRequest()
    {
        QFETCH(QString, scheme);
        QFETCH(bool, closeSeen);
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, answer);
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(far.port()), far, 7);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QTest::qWait(int(NetworkPort::QuietBeforeIdleClose.count()) + 100); // idle, as a server's timeout needs
        far.client->disconnectFromHost();
        if (closeSeen)
            QTest::qWait(SettleMs);
        else
            QTest::qSleep(100); // the close reaches this end's socket; its event loop does not run
        QVERIFY(comm->PortOpen());
        QVERIFY(comm->Output(sealedHex("01 03 00 01 00 01")));
        QTRY_COMPARE_WITH_TIMEOUT(far.connections, 2, ArrivalTimeoutMs);
        QVERIFY(far.waitForBytes(int(sent.size())));
        QCOMPARE(far.received, sent);
        far.client->write(answer);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(CommEvents::Receive), 1, ArrivalTimeoutMs);
        QCOMPARE(recorder.receivedBytes(), sealedHex("01 03 02 00 55"));
        QCOMPARE(recorder.count(CommEvents::DeviceLost), 0);
        QVERIFY(comm->PortOpen());
    }

    // A close while a request awaits its reply is a loss, and so is a new connection that
    // cannot be made for a request after an idle close.
    void aCloseThatCostsARequestIsALoss_data()
    {
        QTest::addColumn<bool>("requestOut");
        QTest::newRow("closed with a request out") << true;
        QTest::newRow("closed while idle, then refused") << false;
    }
    void aCloseThatCostsARequestIsALoss()
    {
        QFETCH(bool, requestOut);
        auto far = std::make_unique<FarEnd>();
        auto comm = connectedComm(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(far->port()), *far, 7);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QTest::qWait(int(NetworkPort::QuietBeforeIdleClose.count()) + 100);
        const QByteArray request = sealedHex("01 03 00 01 00 01");
        if (requestOut) {
            QVERIFY(comm->Output(request));
            QVERIFY(far->waitForBytes(12));
            far->client->disconnectFromHost();
        } else {
            far->client->disconnectFromHost();
            QTest::qWait(SettleMs);
            QCOMPARE(recorder.count(CommEvents::DeviceLost), 0);
            far.reset(); // nothing listens any more
            QVERIFY(comm->Output(request));
        }
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(CommEvents::DeviceLost), 1, ArrivalTimeoutMs);
        QVERIFY(!comm->PortOpen());
    }

    // A converting gateway's reply is whole at its length: an exception reply shorter than the
    // threshold raises its receive event all the same. On a transparent one nothing tells that
    // the bytes are all, and the event waits for the threshold.
    void aShortReplyIsWholeAtItsLength_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("events");
        QTest::newRow("converting") << "modbus-tcp" << hex("00 01 00 00 00 03 01 86 01") << 1;
        QTest::newRow("transparent") << "tcp" << sealedHex("01 86 01") << 0;
    }
    void aShortReplyIsWholeAtItsLength()
    {
        QFETCH(QString, scheme);
        QFETCH(QByteArray, answer);
        QFETCH(int, events);
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(far.port()), far, 8);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QVERIFY(comm->Output(sealedHex("01 06 00 01 00 55")));
        QVERIFY(far.waitForBytes(8));
        far.client->write(answer);
        far.client->flush();
        if (events > 0)
            QTRY_COMPARE_WITH_TIMEOUT(recorder.count(CommEvents::Receive), events, ArrivalTimeoutMs);
        else
            QTest::qWait(SettleMs);
        QCOMPARE(recorder.count(CommEvents::Receive), events);
        if (events > 0)
            QCOMPARE(recorder.receivedBytes(), sealedHex("01 86 01"));
        else
            QCOMPARE(comm->InBufferCount(), 5);
    }

    // Closing the port, as choosing another one does, is no loss of the device.
    void closingIsNoLoss_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("transparent") << "tcp";
        QTest::newRow("converting") << "modbus-tcp";
    }
    void closingIsNoLoss()
    {
        QFETCH(QString, scheme);
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(far.port()), far);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QVERIFY(comm->setPortOpen(false));
        QTest::qWait(SettleMs);
        QCOMPARE(recorder.count(CommEvents::DeviceLost), 0);
        QVERIFY(comm->lastOpenFailure().kind != OpenFailure::Kind::DeviceLost);
    }

    // A reply that comes after its request was given up is handed on as a late reply on a
    // serial line is; the reply to the request now out follows it.
    void aLateReplyIsHandedOn()
    {
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(far.port()), far);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QVERIFY(comm->Output(sealedHex("01 03 00 01 00 01")));
        QVERIFY(comm->Output(sealedHex("01 03 00 02 00 01")));
        QVERIFY(far.waitForBytes(24));
        far.client->write(hex("00 01 00 00 00 05 01 03 02 00 11"));
        far.client->write(hex("00 02 00 00 00 05 01 03 02 00 22"));
        QVERIFY(QTest::qWaitFor([&] { return recorder.receivedBytes().size() >= 14; }, ArrivalTimeoutMs));
        QCOMPARE(recorder.receivedBytes(), sealedHex("01 03 02 00 11") + sealedHex("01 03 02 00 22"));
    }

    // A converting gateway that streams garbage for seconds: one warning and perhaps a count,
    // not one per rejected piece.
    void garbageGivesAHandfulOfWarnings()
    {
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(far.port()), far);
        QVERIFY(comm);
        NetworkWarnings warnings;
        std::srand(29);
        QElapsedTimer streaming;
        streaming.start();
        QTimer garbage;
        connect(&garbage, &QTimer::timeout, [&] {
            QByteArray bytes(512, Qt::Uninitialized);
            std::generate(bytes.begin(), bytes.end(), [] { return char(std::rand()); });
            far.client->write(bytes);
        });
        garbage.start(5);
        QTest::qWait(5000);
        garbage.stop();
        QVERIFY(comm->PortOpen());
        QVERIFY2(!warnings.lines().isEmpty(), "the garbage was never told");
        QVERIFY2(warnings.lines().size() <= 3, qPrintable(warnings.lines().join(QLatin1Char('\n'))));
        QVERIFY2(warnings.lines().first().contains(QLatin1String("reply rejected")), qPrintable(warnings.lines().first()));
    }

    // A far end that streams without end fills the input buffer and no more.
    void anEndlessStreamIsBounded()
    {
        FarEnd far;
        auto comm = connectedComm(QStringLiteral("tcp://127.0.0.1:%1").arg(far.port()), far, QSerialComm::InBufferSize);
        QVERIFY(comm);
        int overflows = 0;
        connect(comm.get(), &MSComm::OnComm, [&] {
            if (comm->CommEvent() == CommEvents::RxOverflow)
                ++overflows;
        });
        const QByteArray block(64 * 1024, '\x55');
        for (int i = 0; i < 16; ++i)
            far.client->write(block);
        QVERIFY(QTest::qWaitFor([&] { return overflows > 0; }, ArrivalTimeoutMs));
        QVERIFY(comm->InBufferCount() <= QSerialComm::InBufferSize);
    }
};

QTEST_GUILESS_MAIN(TestNetworkPort)
#include "tst_network_port.moc"
