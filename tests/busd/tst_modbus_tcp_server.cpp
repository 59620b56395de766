// The Modbus TCP side of the bus service: its contract with clients, and its bounds.
#include "busd/modbus_tcp_server.h"
#include "fake_bus_line.h"
#include "protocol/modbus.h"
#include "tcp_client.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

using namespace relay;
using namespace relay::busd;

namespace {

struct Server {
    explicit Server(ServerSettings settings = {}, const std::vector<std::uint8_t> &modules = {1})
        : line(modules)
    {
        settings.port = 0;
        QString error;
        listening = server.listen(settings, error);
        if (!listening)
            qWarning("%s", qPrintable(error));
    }
    FakeBusLine line;
    BusScheduler scheduler{line};
    ModbusTcpServer server{scheduler, line};
    bool listening = false;
};

} // namespace

class TestModbusTcpServer : public QObject
{
    Q_OBJECT
private slots:
    void contract_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("lineUp");
        QTest::addColumn<bool>("broadcast");
        QTest::addColumn<bool>("interlocked");
        const auto adu = &TcpClient::adu;
        QTest::newRow("the transaction identifier comes back with the module's reply")
            << adu(0xBEEF, 1, "0300010002") << QByteArray("BE EF 00 00 00 07 01 03 04 00 00 00 00") << true << true << false;
        QTest::newRow("a station that does not answer: 0x0B")
            << adu(0x0102, 9, "0300010002") << QByteArray("01 02 00 00 00 03 09 83 0B") << true << true << false;
        QTest::newRow("the line is down: 0x0A")
            << adu(0x0103, 1, "0300010002") << QByteArray("01 03 00 00 00 03 01 83 0A") << false << true << false;
        QTest::newRow("the module's own exception passes through")
            << adu(7, 1, "0400010001") << QByteArray("00 07 00 00 00 03 01 84 01") << true << true << false;
        QTest::newRow("the module's read-address request to 0xFA: its reply under its own address")
            << adu(8, 0xFA, "2502000001") << QByteArray("00 08 00 00 00 05 01 25 02 00 01") << true << true << false;
        QTest::newRow("a channel write: the module's reply in its own form")
            << adu(9, 1, "0600010055") << QByteArray("00 09 00 00 00 06 01 06 01 00 55 00") << true << true << false;
        QTest::newRow("a broadcast write is answered at once")
            << adu(10, 0, "0600010055") << QByteArray("00 0A 00 00 00 06 00 06 00 01 00 55") << true << true << false;
        QTest::newRow("a broadcast with broadcast = no: 0x01")
            << adu(11, 0, "0600010055") << QByteArray("00 0B 00 00 00 03 00 86 01") << true << false << false;
        QTest::newRow("a broadcast read cannot be answered: 0x01")
            << adu(12, 0, "0300010002") << QByteArray("00 0C 00 00 00 03 00 83 01") << true << true << false;
        QTest::newRow("a broadcast while the line is down: 0x0A")
            << adu(13, 0, "0600010055") << QByteArray("00 0D 00 00 00 03 00 86 0A") << false << true << false;
        QTest::newRow("a write the interlock forbids: 0x01, nothing sent")
            << adu(14, 1, "0600010055") << QByteArray("00 0E 00 00 00 03 01 86 01") << true << true << true;
        QTest::newRow("a read is not the interlock's business")
            << adu(15, 1, "0300010001") << QByteArray("00 0F 00 00 00 05 01 03 02 00 00") << true << true << true;
    }
    void contract()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(bool, lineUp);
        QFETCH(bool, broadcast);
        QFETCH(bool, interlocked);
        ServerSettings settings;
        settings.broadcast = broadcast;
        Server s(settings);
        QVERIFY(s.listening);
        if (interlocked)
            s.server.setWriteFilter([](const Bytes &) { return std::optional<quint8>(modbus::IllegalFunction); });
        if (!lineUp)
            s.line.goDown();
        TcpClient client;
        QVERIFY(client.connectTo(s.server.port()));
        QCOMPARE(client.ask(request), reply);
        const bool writeRefused = reply.contains(" 86 ");
        QTest::qWait(30);
        if (writeRefused || !lineUp)
            QCOMPARE(s.line.sent.size(), 0);
        if (request.at(6) == 0 && request.at(7) == 6 && !writeRefused) // a broadcast is carried out after its answer
            QVERIFY(QTest::qWaitFor([&] { return s.line.bus().module(0).channels()[0] == 0x55; }, 5000));
    }

    void repliesGoToTheClientThatAsked()
    {
        Server s({}, {1, 2});
        s.line.delayMs = 20;
        TcpClient a, b;
        QVERIFY(a.connectTo(s.server.port()));
        QVERIFY(b.connectTo(s.server.port()));
        // Both use the same transaction identifiers, as independent clients do.
        for (quint16 tid = 1; tid <= 5; ++tid) {
            a.send(TcpClient::adu(tid, 1, "0300010001"));
            b.send(TcpClient::adu(tid, 2, "0300010001"));
        }
        QVERIFY(a.waitFor(5 * 11));
        QVERIFY(b.waitFor(5 * 11));
        QTest::qWait(50);
        QCOMPARE(a.received.size(), 5 * 11);
        QCOMPARE(b.received.size(), 5 * 11);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(quint8(a.received[i * 11 + 6]), quint8(1));
            QCOMPARE(quint8(b.received[i * 11 + 6]), quint8(2));
            QCOMPARE(quint8(a.received[i * 11 + 1]), quint8(i + 1));
        }
    }

    void oneClientMoreThanTheLimitIsRefused()
    {
        ServerSettings settings;
        settings.maxClients = 3;
        Server s(settings);
        std::vector<std::unique_ptr<TcpClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<TcpClient>());
            QVERIFY(clients.back()->connectTo(s.server.port()));
        }
        QVERIFY(QTest::qWaitFor([&] { return s.server.clientCount() == 3; }, 5000));
        TcpClient extra;
        extra.connectTo(s.server.port());
        QVERIFY(extra.waitClosed());
        QCOMPARE(clients[2]->ask(TcpClient::adu(1, 1, "0300010001")), QByteArray("00 01 00 00 00 05 01 03 02 00 00"));
        clients[0]->socket.disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return s.server.clientCount() == 2; }, 5000));
        TcpClient later;
        QVERIFY(later.connectTo(s.server.port()));
        QCOMPARE(later.ask(TcpClient::adu(2, 1, "0300010001")), QByteArray("00 02 00 00 00 05 01 03 02 00 00"));
    }

    void hostileClientsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("MBAP length 65535") << QByteArray::fromHex("00010000FFFF01");
        QTest::newRow("MBAP length 0") << QByteArray::fromHex("0001000000000103");
        QTest::newRow("protocol identifier not 0") << QByteArray::fromHex("000100070006010300010001");
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("a header that never ends") << QByteArray::fromHex("0001");
        QTest::newRow("a request shorter than its length") << QByteArray::fromHex("00010000000601030001");
    }
    void hostileClientsAreClosed()
    {
        QFETCH(QByteArray, bytes);
        ServerSettings settings;
        settings.requestTimeout = std::chrono::milliseconds(300);
        Server s(settings);
        TcpClient hostile, good;
        QVERIFY(hostile.connectTo(s.server.port()));
        QVERIFY(good.connectTo(s.server.port()));
        hostile.send(bytes);
        QVERIFY(hostile.waitClosed(5000));
        QCOMPARE(s.line.sent.size(), 0);
        QCOMPARE(good.ask(TcpClient::adu(3, 1, "0300010001")), QByteArray("00 03 00 00 00 05 01 03 02 00 00"));
    }

    void anIdleClientIsClosed()
    {
        ServerSettings settings;
        settings.idleTimeout = std::chrono::seconds(1);
        Server s(settings);
        TcpClient client;
        QVERIFY(client.connectTo(s.server.port()));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0300010001")), QByteArray("00 01 00 00 00 05 01 03 02 00 00"));
        QVERIFY(client.waitClosed(5000));
        QVERIFY(clock.elapsed() >= 900);
    }

    // A client that sends and never reads fills what the server may hold for it and is closed;
    // meanwhile another client is served as ever, and the queue keeps its bound.
    void aClientThatNeverReadsIsBoundedAndClosed()
    {
        Server s;
        s.line.delayMs = 0;
        QTcpSocket greedy;
        greedy.setReadBufferSize(1);
        greedy.connectToHost(QStringLiteral("127.0.0.1"), s.server.port());
        QVERIFY(greedy.waitForConnected(5000));
        QByteArray burst;
        for (int i = 0; i < 2000; ++i)
            burst += TcpClient::adu(quint16(i), 1, "030001007D"); // 125 registers: 259-byte replies
        TcpClient good;
        QVERIFY(good.connectTo(s.server.port()));
        int maxQueued = 0;
        int asked = 0;
        QElapsedTimer clock;
        clock.start();
        while (greedy.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 60000) {
            if (greedy.bytesToWrite() < 256 * 1024)
                greedy.write(burst);
            const QByteArray reply = good.ask(TcpClient::adu(quint16(asked), 1, "0300010001"));
            QCOMPARE(reply.mid(6), QByteArray("00 00 00 05 01 03 02 00 00"));
            ++asked;
            maxQueued = std::max(maxQueued, s.scheduler.pendingFor(1));
            QTest::qWait(20);
        }
        QVERIFY2(greedy.state() != QAbstractSocket::ConnectedState, "a client that never reads was never closed");
        QVERIFY(maxQueued <= ModbusTcpServer::QueuedPerClient);
        QCOMPARE(good.ask(TcpClient::adu(1, 1, "0300010001")), QByteArray("00 01 00 00 00 05 01 03 02 00 00"));
    }
};

QTEST_GUILESS_MAIN(TestModbusTcpServer)
#include "tst_modbus_tcp_server.moc"
