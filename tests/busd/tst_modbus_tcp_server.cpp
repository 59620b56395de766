// The Modbus TCP side of the bus service: its contract with clients, and its bounds.
#include "busd/tcp/modbus_tcp_server.h"
#include "fake_bus_line.h"
#include "modbus/modbus.h"
#include "tcp_client.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <sys/socket.h>

using namespace relay;
using namespace relay::busd;

namespace {

// A bus service on a fake line, ready for clients once built. By default one module sits on it, at
// address 1.
struct Server {
    explicit Server(ServerSettings settings = {}, const std::vector<std::uint8_t> &modules = {1})
        : line(modules)
    {
        // Port 0 lets the system pick a free port, whatever the caller's settings say; tests read
        // the real one from server.port().
        settings.port = 0;
        QString error;
        listening = server.listen(settings, error);
        if (!listening)
            qWarning("%s", qPrintable(error));
    }
    // The order of these members matters: the scheduler is built on the line, and the server on
    // both, so each must exist before the next and outlive it.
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
    // Requests are given as transaction identifier, unit and PDU in hex; replies are the whole
    // frame as spaced hex. The length field counts the unit and the PDU: in the first row 01 03 04
    // 00 00 00 00 makes 7. An exception carries the function with its top bit set, so 0x03 comes
    // back as 0x83, followed by the code.
    void contract_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("lineUp");
        QTest::addColumn<bool>("broadcast");
        QTest::addColumn<QString>("refusedBy"); // "filter": as it arrives; "gate": as it goes out
        const auto adu = &TcpClient::adu;
        const QString none;
        const QString filter = QStringLiteral("filter");
        const QString gate = QStringLiteral("gate");
        QTest::newRow("the transaction identifier comes back with the module's reply")
            << adu(0xBEEF, 1, "0300010002") << QByteArray("BE EF 00 00 00 07 01 03 04 00 00 00 00") << true << true << none;
        // Only module 1 is on the line, so nobody answers for station 9 and the server makes the
        // exception itself.
        QTest::newRow("a station that does not answer: 0x0B")
            << adu(0x0102, 9, "0300010002") << QByteArray("01 02 00 00 00 03 09 83 0B") << true << true << none;
        QTest::newRow("the line is down: 0x0A")
            << adu(0x0103, 1, "0300010002") << QByteArray("01 03 00 00 00 03 01 83 0A") << false << true << none;
        QTest::newRow("the module's own exception passes through")
            << adu(7, 1, "0400010001") << QByteArray("00 07 00 00 00 03 01 84 01") << true << true << none;
        // 0x85 has its top bit set already, so the exception bears the same function byte as the
        // request, and must not be taken for anything else on the way back.
        QTest::newRow("a request of function 0x85 gets the module's exception")
            << adu(0x18, 1, "8500010001") << QByteArray("00 18 00 00 00 03 01 85 01") << true << true << none;
        QTest::newRow("the read-address request to 0xFA: the reply under unit 0xFA, not the module's address")
            << adu(8, 0xFA, "2502000001") << QByteArray("00 08 00 00 00 05 FA 25 02 00 01") << true << true << none;
        // The write puts 7 into register 0x0B00 and the module answers as station 7, yet the
        // client must find unit 1 in the reply, since that is what it asked.
        QTest::newRow("an address change: the reply from the new address under the request's unit")
            << adu(0x17, 1, "060B000007") << QByteArray("00 17 00 00 00 06 01 06 0B 00 00 07") << true << true << none;
        // A standard echo would be 06 00 01 00 55. The module says 06 01 00 55 00 instead, and the
        // client gets that unchanged.
        QTest::newRow("a channel write: the module's reply in its own form")
            << adu(9, 1, "0600010055") << QByteArray("00 09 00 00 00 06 01 06 01 00 55 00") << true << true << none;
        // No station answers a broadcast, so the server repeats the request as its reply, under
        // unit 0.
        QTest::newRow("a broadcast write is answered once it went out")
            << adu(10, 0, "0600010055") << QByteArray("00 0A 00 00 00 06 00 06 00 01 00 55") << true << true << none;
        QTest::newRow("a broadcast with broadcast = no: 0x01")
            << adu(11, 0, "0600010055") << QByteArray("00 0B 00 00 00 03 00 86 01") << true << false << none;
        QTest::newRow("a broadcast read cannot be answered: 0x01")
            << adu(12, 0, "0300010002") << QByteArray("00 0C 00 00 00 03 00 83 01") << true << true << none;
        QTest::newRow("a broadcast while the line is down: 0x0A")
            << adu(13, 0, "0600010055") << QByteArray("00 0D 00 00 00 03 00 86 0A") << false << true << none;
        // This and the gate row below expect the same reply; they differ in where the write is
        // stopped, on arrival or just before it goes out.
        QTest::newRow("a write the interlock forbids: 0x01, nothing sent")
            << adu(14, 1, "0600010055") << QByteArray("00 0E 00 00 00 03 01 86 01") << true << true << filter;
        QTest::newRow("a read is not the interlock's business")
            << adu(15, 1, "0300010001") << QByteArray("00 0F 00 00 00 05 01 03 02 00 00") << true << true << filter;
        QTest::newRow("a write the gate refuses as it goes out: its exception, nothing sent")
            << adu(0x10, 1, "0600010055") << QByteArray("00 10 00 00 00 03 01 86 01") << true << true << gate;
        QTest::newRow("a broadcast the gate refuses: its exception, nothing sent")
            << adu(0x11, 0, "0600010055") << QByteArray("00 11 00 00 00 03 00 86 01") << true << true << gate;
        QTest::newRow("a read the gate lets through")
            << adu(0x12, 1, "0300010001") << QByteArray("00 12 00 00 00 05 01 03 02 00 00") << true << true << gate;
    }
    void contract()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(bool, lineUp);
        QFETCH(bool, broadcast);
        QFETCH(QString, refusedBy);
        // Only the broadcast setting varies by row; the other settings keep their defaults.
        ServerSettings settings;
        settings.broadcast = broadcast;
        Server s(settings);
        QVERIFY(s.listening);
        // Byte 0 is the unit and byte 1 the function. A returned value refuses the request with
        // that exception code, and an empty one lets it pass; the same rule serves as filter and
        // as gate.
        const auto refuseWrites = [](const Bytes &request) {
            return isWriteFunction(request.at(1)) ? std::optional<quint8>(modbus::IllegalFunction) : std::nullopt;
        };
        if (refusedBy == QLatin1String("filter"))
            s.server.setWriteFilter(refuseWrites);
        if (refusedBy == QLatin1String("gate"))
            s.scheduler.setGate([&](const BusJob &job) { return refuseWrites(job.request); });
        // Goes down before the client connects, so these rows also show that clients are accepted
        // without a line.
        if (!lineUp)
            s.line.goDown();
        TcpClient client;
        QVERIFY(client.connectTo(s.server.port()));
        QCOMPARE(client.ask(request), reply);
        // The reply is hex text, so this finds the exception to function 06 only; exceptions to
        // reads, such as 83, do not count as refused here.
        const bool refused = reply.contains(" 86 ");
        // The request is raw bytes: six of header, then the unit at 6 and the function at 7.
        const bool broadcastWrite = request.at(6) == 0 && request.at(7) == 6;
        // Checked as soon as the reply is in and before any wait, so a reply that ran ahead of the
        // frame would be caught.
        if (broadcastWrite && !refused && lineUp) {
            // Answered once it went out, not before.
            QCOMPARE(s.line.sent.size(), 1);
            QCOMPARE(s.line.bus().module(0).channels()[0], std::uint16_t(0x55));
        }
        // Gives a frame sent late the time to show up before the count of frames is taken.
        QTest::qWait(30);
        if (refused || !lineUp)
            QCOMPARE(s.line.sent.size(), 0);
    }

    // A far end written from the module's manual, not from the simulator: whatever address it
    // answers from, the client hears the unit it asked, with the far end's PDU as it came.
    void repliesFromTheModulesOwnFormsKeepTheRequestsUnit_data()
    {
        QTest::addColumn<QByteArray>("request");  // unit and PDU, hex
        QTest::addColumn<QByteArray>("farEnd");   // the RTU reply without its check bytes, hex
        // Module 5 answers from 05 with PDU 25 02 00 05; the client must get FA 25 02 00 05 after
        // the header.
        QTest::newRow("read address: module 5 answers the request to 0xFA") << QByteArray("FA 25 02 00 00 01")
                                                                          << QByteArray("05 25 02 00 05");
        QTest::newRow("change address: the echo comes from the new address") << QByteArray("03 06 0B 00 00 08")
                                                                           << QByteArray("08 06 0B 00 00 08");
        QTest::newRow("channel 4 on: the module's own form") << QByteArray("03 06 00 1F 00 55")
                                                          << QByteArray("03 06 04 00 55 00");
        QTest::newRow("an exception to a function with the exception flag") << QByteArray("03 85 00 01 00 01")
                                                                         << QByteArray("03 85 01");
        // 0x7F asks for 127 registers, more than the 125 Modbus allows in one read, and the
        // exception comes from address 7 though 3 was asked.
        QTest::newRow("an exception to a read, from another address") << QByteArray("03 03 00 01 00 7F")
                                                                    << QByteArray("07 83 03");
    }
    void repliesFromTheModulesOwnFormsKeepTheRequestsUnit()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, farEnd);
        const QByteArray rtuRequest = QByteArray::fromHex(request);
        const QByteArray rtuReply = QByteArray::fromHex(farEnd);
        Server s;
        // Takes the place of the simulated modules for this test. The frame sent carries two check
        // bytes at its end, which are cut off before the comparison; any other frame gets no reply
        // from here, so the request must reach the line unaltered.
        s.line.farEnd = [&](const Bytes &sent) -> std::optional<Bytes> {
            if (QByteArray(reinterpret_cast<const char *>(sent.data()), qsizetype(sent.size()) - 2) != rtuRequest)
                return std::nullopt;
            // The row leaves out the check bytes, and sealed() adds them, so that the frame counts
            // as whole when it comes in.
            return RtuFrame::sealed(Bytes(rtuReply.begin(), rtuReply.end())).bytes();
        };
        TcpClient client;
        QVERIFY(client.connectTo(s.server.port()));
        // The row's first byte becomes the unit of the TCP frame and the rest its PDU.
        const QByteArray reply = client.ask(TcpClient::adu(0x4242, quint8(rtuRequest[0]), rtuRequest.mid(1).toHex()));
        const QByteArray pdu = rtuReply.mid(1);
        QByteArray expected = QByteArray::fromHex("42420000");
        // The length is the PDU plus one byte for the unit, with a high byte of 0, as these PDUs
        // are short. For PDU 85 01 it is 3: 42 42 00 00 00 03 03 85 01.
        expected.append(char(0)).append(char(pdu.size() + 1)).append(rtuRequest[0]).append(pdu);
        QCOMPARE(reply, expected.toHex(' ').toUpper());
    }

    void repliesGoToTheClientThatAsked()
    {
        Server s({}, {1, 2});
        // Slow enough that requests of both clients wait at the same time, when a mix-up could
        // happen.
        s.line.delayMs = 20;
        TcpClient a, b;
        QVERIFY(a.connectTo(s.server.port()));
        QVERIFY(b.connectTo(s.server.port()));
        // Both use the same transaction identifiers, as independent clients do.
        for (quint16 tid = 1; tid <= 5; ++tid) {
            a.send(TcpClient::adu(tid, 1, "0300010001"));
            b.send(TcpClient::adu(tid, 2, "0300010001"));
        }
        // A reply with one register is 11 bytes: six of header, then unit, function, byte count
        // and two of data.
        QVERIFY(a.waitFor(5 * 11));
        QVERIFY(b.waitFor(5 * 11));
        // Lets a stray sixth reply arrive, so the exact sizes below mean something.
        QTest::qWait(50);
        QCOMPARE(a.received.size(), 5 * 11);
        QCOMPARE(b.received.size(), 5 * 11);
        for (int i = 0; i < 5; ++i) {
            // Within each 11-byte reply, offset 6 is the unit and offset 1 the low byte of the
            // transaction identifier. Units tell whose reply it is, identifiers that replies keep
            // the order of the requests.
            QCOMPARE(quint8(a.received[i * 11 + 6]), quint8(1));
            QCOMPARE(quint8(b.received[i * 11 + 6]), quint8(2));
            QCOMPARE(quint8(a.received[i * 11 + 1]), quint8(i + 1));
        }
    }

    // Three places, all taken; a fourth client comes. Each of the three has done something with
    // its place first, in order: "asked" a whole request, "arriving" a request not yet whole,
    // "pending" a request the line keeps and another not yet whole, "silent" nothing.
    void aFullServerFreesThePlaceUsedLeast_data()
    {
        QTest::addColumn<QStringList>("done");
        QTest::addColumn<int>("closed"); // which of the three gives up its place; -1: the newcomer is refused
        const auto list = [](const char *a, const char *b, const char *c) {
            return QStringList{QLatin1String(a), QLatin1String(b), QLatin1String(c)};
        };
        QTest::newRow("the one idle longest") << list("asked", "asked", "asked") << 0;
        QTest::newRow("a slow sender before the idle") << list("asked", "arriving", "asked") << 1;
        QTest::newRow("one that has just come and asked nothing before one that did") << list("asked", "asked", "silent") << 2;
        // Among clients that asked nothing the later one goes, the reverse of the rule for those
        // that asked, where the one idle longest goes.
        QTest::newRow("of those that have just come, the latest") << list("silent", "silent", "asked") << 1;
        QTest::newRow("never one with a request pending, slow as it is") << list("asked", "asked", "pending") << 0;
        QTest::newRow("all with a request pending: the newcomer is refused") << list("pending", "pending", "pending") << -1;
    }
    void aFullServerFreesThePlaceUsedLeast()
    {
        QFETCH(QStringList, done);
        QFETCH(int, closed);
        ServerSettings settings;
        settings.maxClients = 3;
        Server s(settings, {1, 2});
        // The line keeps a request to station 2, which gives a "pending" client its lasting
        // request.
        s.line.stuck = {2};
        std::vector<std::unique_ptr<TcpClient>> clients;
        for (const QString &step : done) {
            clients.push_back(std::make_unique<TcpClient>());
            TcpClient &client = *clients.back();
            QVERIFY(client.connectTo(s.server.port()));
            // Waits for the server's own count, since a connection made on the client's side may
            // not be accepted yet, and the order of arrival decides the outcome.
            QVERIFY(QTest::qWaitFor([&] { return s.server.clientCount() == int(clients.size()); }, 5000));
            // The reply is hex text with three characters to a byte, so mid(6) drops the two bytes
            // of the transaction identifier.
            if (step == QLatin1String("asked"))
                QCOMPARE(client.ask(TcpClient::adu(1, 1, "0300010001")).mid(6), QByteArray("00 00 00 05 01 03 02 00 00"));
            else if (step == QLatin1String("arriving"))
                client.send(TcpClient::adu(1, 1, "0300010001").left(4));
            else if (step == QLatin1String("pending"))
                client.send(TcpClient::adu(1, 2, "0300010001") + TcpClient::adu(2, 1, "0300010001").left(4));
            QTest::qWait(20); // ages apart, in the order given
        }
        TcpClient newcomer;
        // The result is not checked: the system may complete the connection before the server
        // closes it again, so even a refused newcomer can seem connected for a moment.
        newcomer.connectTo(s.server.port());
        if (closed < 0) {
            QVERIFY(newcomer.waitClosed());
            for (auto &client : clients)
                QCOMPARE(client->socket.state(), QAbstractSocket::ConnectedState);
            // Has to return here, as -1 is no index into clients.
            return;
        }
        QVERIFY(clients[std::size_t(closed)]->waitClosed());
        // With a request stuck on the line the newcomer's read would wait behind it, so it is
        // asked only in rows without one.
        if (!done.contains(QLatin1String("pending")))
            QCOMPARE(newcomer.ask(TcpClient::adu(2, 1, "0300010001")), QByteArray("00 02 00 00 00 05 01 03 02 00 00"));
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (int(i) != closed)
                QCOMPARE(clients[i]->socket.state(), QAbstractSocket::ConnectedState);
    }

    void hostileClientsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Modbus TCP allows at most 254 here, the unit and a PDU of 253 bytes.
        QTest::newRow("MBAP length 65535") << QByteArray::fromHex("00010000FFFF01");
        QTest::newRow("MBAP length 0") << QByteArray::fromHex("0001000000000103");
        QTest::newRow("protocol identifier not 0") << QByteArray::fromHex("000100070006010300010001");
        // Read as a header, "T " stands where the protocol identifier should be 0.
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("a header that never ends") << QByteArray::fromHex("0001");
        // The length promises 6 bytes after it and only 4 come: 01 03 00 01.
        QTest::newRow("a request shorter than its length") << QByteArray::fromHex("00010000000601030001");
    }
    void hostileClientsAreClosed()
    {
        QFETCH(QByteArray, bytes);
        ServerSettings settings;
        // Shortened for the rows that merely stop partway: nothing in their bytes is wrong, so
        // only time can show that the rest will not come.
        settings.requestTimeout = std::chrono::milliseconds(300);
        Server s(settings);
        TcpClient hostile, good;
        QVERIFY(hostile.connectTo(s.server.port()));
        QVERIFY(good.connectTo(s.server.port()));
        hostile.send(bytes);
        QVERIFY(hostile.waitClosed(5000));
        QCOMPARE(s.line.sent.size(), 0);
        // A second client, connected all the while, is served as before.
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
        // The clock starts before the request, so at least the full idle second should have
        // passed; 100 ms are left for a timer that fires a little early.
        QVERIFY(clock.elapsed() >= 900);
    }

    // The line keeps the request longer than the idle timeout: the client waits, it is not idle.
    void aClientWithARequestPendingIsNotIdle()
    {
        ServerSettings settings;
        settings.idleTimeout = std::chrono::seconds(1);
        Server s(settings);
        // Two and a half idle timeouts pass before the reply, so a timeout counted from the
        // request alone would close the client first.
        s.line.delayMs = 2500;
        TcpClient client;
        QVERIFY(client.connectTo(s.server.port()));
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0300010001")), QByteArray("00 01 00 00 00 05 01 03 02 00 00"));
        QVERIFY(client.waitClosed(5000)); // and idle after it
    }

    // A client that sends its requests and then closes its sending side still gets the replies.
    void aClientThatHalfClosesGetsItsReplies()
    {
        Server s;
        s.line.delayMs = 100;
        TcpClient client;
        QVERIFY(client.connectTo(s.server.port()));
        client.send(TcpClient::adu(1, 1, "0300010001") + TcpClient::adu(2, 1, "0600010055"));
        // Both requests must be with the scheduler, unanswered, before the sending side closes;
        // otherwise the test might pass without any reply being owed at that moment.
        QVERIFY(QTest::qWaitFor([&] { return s.scheduler.pendingFor(1) == 2; }, 5000));
        // Done on the descriptor itself because QTcpSocket has no call that ends sending and keeps
        // receiving.
        QCOMPARE(::shutdown(int(client.socket.socketDescriptor()), SHUT_WR), 0);
        // The read reply has 11 bytes and the write reply 12.
        QVERIFY(client.waitFor(11 + 12));
        QCOMPARE(client.received.toHex(' ').toUpper(),
                 QByteArray("00 01 00 00 00 05 01 03 02 00 00 00 02 00 00 00 06 01 06 01 00 55 00"));
        QVERIFY(client.waitClosed());
        QCOMPARE(s.server.clientCount(), 0);
    }

    // One client's broadcasts are its own jobs: bounded with the rest of its queue, taking turns
    // with another client's read, and gone with it.
    void broadcastsCountAgainstTheirClient()
    {
        ServerSettings settings;
        settings.broadcast = true;
        Server s(settings);
        s.line.delayMs = 10;
        TcpClient flooder, reader;
        QVERIFY(flooder.connectTo(s.server.port()));
        QVERIFY(reader.connectTo(s.server.port()));
        QByteArray burst;
        // Even numbers write 0x0055 and odd ones 0x0000, so consecutive broadcasts differ.
        for (int i = 0; i < 200; ++i)
            burst += TcpClient::adu(quint16(i), 0, i % 2 ? "0600010000" : "0600010055");
        flooder.send(burst);
        QVERIFY(QTest::qWaitFor([&] { return s.line.sent.size() >= 2; }, 5000));
        QVERIFY(s.scheduler.pendingFor(1) <= ModbusTcpServer::QueuedPerClient);
        const qsizetype before = s.line.sent.size();
        // (register 1 holds what the last broadcast wrote)
        QVERIFY(reader.ask(TcpClient::adu(7, 1, "0300010001")).startsWith("00 07 00 00 00 05 01 03 02 00"));
        // Three frames allow for the read itself and two broadcasts around it. If the line served
        // requests strictly as they came, the read would wait behind all the broadcasts queued
        // before it.
        QVERIFY2(s.line.sent.size() - before <= 3, qPrintable(QString::number(s.line.sent.size() - before)));
        // Each broadcast was answered after it went out: never more answers than went out.
        QVERIFY(flooder.received.size() / 12 <= s.line.countSentTo(0, 6));
        // Drops the connection at once, without waiting for data still to be written.
        flooder.socket.abort();
        QVERIFY(QTest::qWaitFor([&] { return s.server.clientCount() == 1; }, 5000));
        // Time for a broadcast already on the line to finish, at 10 ms each, before the count is
        // taken.
        QTest::qWait(50);
        const int carriedOut = s.line.countSentTo(0, 6);
        // Long enough for many more broadcasts at that pace, if any were still queued.
        QTest::qWait(200);
        QCOMPARE(s.line.countSentTo(0, 6), carriedOut);
        // Shows that the queue was cut short, not that all 200 had gone out before the client
        // left.
        QVERIFY(carriedOut < 200);
    }

    // A client that sends and never reads fills what the server may hold for it and is closed;
    // meanwhile another client is served as ever, and the queue keeps its bound.
    void aClientThatNeverReadsIsBoundedAndClosed()
    {
        Server s;
        s.line.delayMs = 0;
        QTcpSocket greedy;
        // Qt stops taking data from the system once its buffer holds one byte, so the system's
        // buffers fill and the replies pile up at the server.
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
            // Tops up only below 256 KiB, so that the test's own unsent data stays bounded while
            // the requests never run out.
            if (greedy.bytesToWrite() < 256 * 1024)
                greedy.write(burst);
            const QByteArray reply = good.ask(TcpClient::adu(quint16(asked), 1, "0300010001"));
            // The identifier changes with each round, so it is left out of the comparison.
            QCOMPARE(reply.mid(6), QByteArray("00 00 00 05 01 03 02 00 00"));
            ++asked;
            // Sampled in every round, since the bound has to hold throughout and not only at the
            // end.
            maxQueued = std::max(maxQueued, s.scheduler.pendingFor(1));
            QTest::qWait(20);
        }
        // The loop also ends after 60 s; this tells that case from a client that was really
        // closed.
        QVERIFY2(greedy.state() != QAbstractSocket::ConnectedState, "a client that never reads was never closed");
        QVERIFY(maxQueued <= ModbusTcpServer::QueuedPerClient);
        QCOMPARE(good.ask(TcpClient::adu(1, 1, "0300010001")), QByteArray("00 01 00 00 00 05 01 03 02 00 00"));
    }

    // Connections that come faster than anyone reads: five lines, then what was held back told
    // as one count with the last of them, here when the server stops.
    void aFloodOfConnectionsIsAFewLinesAndACount()
    {
        Server bench;
        QVERIFY(bench.listening);
        // A message handler is a plain function pointer, so the lambda can capture nothing and has
        // to write to a static list, cleared first because it outlasts the test.
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines << text;
        });
        std::vector<std::unique_ptr<TcpClient>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<TcpClient>());
            QVERIFY(clients.back()->connectTo(bench.server.port()));
        }
        // All eight must be accepted by the server before it closes, or the count would come out
        // lower than 3.
        QTRY_COMPARE_WITH_TIMEOUT(bench.server.clientCount(), 8, TcpClient::WaitMs);
        bench.server.close();
        // Puts the former handler back before the checks, so that later messages are no longer
        // swallowed by the list.
        qInstallMessageHandler(previous);
        // The '^' matters: the count line quotes "client 8 connected from" as well and would
        // otherwise be found as a sixth.
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^client \\d+ connected from"))).size(), 5);
        const QStringList counts = lines.filter(QStringLiteral("more like it"));
        // Eight connections less the five written leave 3, told in a single line.
        QCOMPARE(counts.size(), 1);
        QVERIFY2(counts.first().startsWith(QLatin1String("3 more like it in the last 10 s, the last: client 8 connected from")),
                 qPrintable(counts.first()));
    }
};

// Supplies a QCoreApplication, whose event loop the sockets and timers need, without asking for a
// display.
QTEST_GUILESS_MAIN(TestModbusTcpServer)
#include "tst_modbus_tcp_server.moc"
