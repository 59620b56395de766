// MasterLine, the master every program here uses, against far ends that keep a real line's
// times: an adapter that echoes (with or without a module behind it), a station that never
// answers among one that does, and a converting gateway whose late answers carry an earlier
// transaction identifier or its own exception.
#include "fakes/paced_far_end.h"
#include "modbus/modbus.h"
#include "master/master_line.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <optional>

using namespace relay;

namespace {

constexpr int ArrivalTimeoutMs = 10000;

QByteArray sealed(const Bytes &body)
{
    const Bytes frame = RtuFrame::sealed(body).bytes();
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
}

Bytes bytesOf(const QByteArray &bytes) { return Bytes(bytes.begin(), bytes.end()); }

const QByteArray WriteOfStation1 = sealed({0x01, 0x06, 0x00, 0x01, 0x00, 0x55});
const QByteArray ReadOfStation1 = sealed({0x01, 0x03, 0x00, 0x01, 0x00, 0x04});
const QByteArray ReadOfStation9 = sealed({0x09, 0x03, 0x00, 0x01, 0x00, 0x04});

// Station 1 reads zeros and answers a write with its standard copy; nobody else answers.
QByteArray moduleOne(const QByteArray &request)
{
    if (request.isEmpty() || request[0] != 0x01)
        return QByteArray();
    return request[1] == 0x06 ? request : PacedFarEnd::readReply(request);
}

struct Exchanged {
    std::optional<ExchangeOutcome> result;
};

ExchangeOutcome exchangeOn(MasterLine &master, const QByteArray &request, int timeoutMs)
{
    ExchangePolicy policy;
    policy.timeoutMs = timeoutMs;
    Exchanged exchanged;
    master.exchange(bytesOf(request), policy, [&exchanged](const ExchangeOutcome &result) { exchanged.result = result; });
    if (!QTest::qWaitFor([&] { return exchanged.result.has_value(); }, ArrivalTimeoutMs))
        return ExchangeOutcome{};
    return *exchanged.result;
}

// A converting gateway that answers as a test tells it, by transaction identifier.
class FakeGateway : public QObject
{
public:
    FakeGateway()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            connect(m_client, &QTcpSocket::readyRead, this, [this] { m_received.append(m_client->readAll()); });
        });
    }
    QString device() const { return QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(m_server.serverPort()); }
    int requests() const { return int(m_received.size() / 12); } // the reads here are 12 bytes each
    // An ADU for transaction id carrying unit and pdu.
    void answer(int id, const QByteArray &unitAndPdu)
    {
        QByteArray adu;
        adu.append(char(id >> 8)).append(char(id & 0xFF)).append(2, '\0');
        adu.append(char(unitAndPdu.size() >> 8)).append(char(unitAndPdu.size() & 0xFF)).append(unitAndPdu);
        m_client->write(adu);
        m_client->flush();
    }

private:
    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QByteArray m_received;
};

} // namespace

class TestMasterLinePaced : public QObject
{
    Q_OBJECT

private slots:
    // An echo is never an acknowledgement: on a line whose echo is not known yet, a read goes
    // before the first write, and a write's copy counts only where the line has no echo.
    void firstWriteOnALineOfUnknownEcho_data()
    {
        QTest::addColumn<bool>("echoes");
        QTest::addColumn<bool>("module");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("echoed");
        QTest::newRow("an echoing adapter, no module: no answer") << true << false << int(ExchangeOutcome::NoAnswer) << true;
        QTest::newRow("an echoing adapter and a module: its reply") << true << true << int(ExchangeOutcome::Good) << true;
        QTest::newRow("a plain line and a module: its copy is its reply") << false << true << int(ExchangeOutcome::Good) << false;
        QTest::newRow("a plain line, no module: no answer") << false << false << int(ExchangeOutcome::NoAnswer) << false;
    }
    void firstWriteOnALineOfUnknownEcho()
    {
        QFETCH(bool, echoes);
        QFETCH(bool, module);
        QFETCH(int, outcome);
        QFETCH(bool, echoed);
        PacedFarEnd::Line paced;
        paced.echoDelayMs = echoes ? 0 : -1;
        paced.replyDelayMs = 20;
        if (module)
            paced.answer = moduleOne;
        PacedFarEnd far(paced);
        QVERIFY(!far.device().isEmpty());
        MasterLine master;
        QString error;
        QVERIFY2(master.open(far.device(), LineSettings{}, EchoMode::Auto, error), qPrintable(error));
        const ExchangeOutcome result = exchangeOn(master, WriteOfStation1, 200);
        QCOMPARE(int(result.kind), outcome);
        QCOMPARE(result.echoed, echoed);
        QCOMPARE(master.lineEchoes(), echoes);
        QCOMPARE(int(far.requests().size()), 2); // the read that learnt the echo, then the write
    }

    // A station that never answers costs the line its wait and a short drain, not a second
    // wait: the next station's request follows at once.
    void anAbsentStationCostsItsWait()
    {
        PacedFarEnd::Line paced;
        paced.answer = moduleOne;
        paced.replyDelayMs = 10;
        PacedFarEnd far(paced);
        MasterLine master;
        QString error;
        QVERIFY2(master.open(far.device(), LineSettings{}, EchoMode::Off, error), qPrintable(error));
        constexpr int WaitMs = 400;
        QCOMPARE(int(exchangeOn(master, ReadOfStation9, WaitMs).kind), int(ExchangeOutcome::NoAnswer));
        QCOMPARE(int(exchangeOn(master, ReadOfStation1, WaitMs).kind), int(ExchangeOutcome::Good));
        const auto requests = far.requests();
        QCOMPARE(int(requests.size()), 2);
        const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(requests[1].firstByte - requests[0].firstByte);
        QVERIFY2(apart.count() >= WaitMs, qPrintable(QString::number(apart.count())));
        // A drain as long as the wait would put them twice as far apart.
        QVERIFY2(apart.count() < WaitMs * 3 / 2, qPrintable(QString::number(apart.count())));
    }

    // Through a converting gateway: a late answer to an earlier transaction is set aside, never
    // taken for the current one's, even when it would fit; the gateway's own 0x0B is no module.
    void convertingGatewayAnswersByTransaction()
    {
        FakeGateway gateway;
        MasterLine master;
        QSignalSpy setAside(&master, &MasterLine::frameSetAside);
        QString error;
        QVERIFY2(master.open(gateway.device(), LineSettings{}, EchoMode::Auto, error), qPrintable(error));
        QCOMPARE(int(exchangeOn(master, ReadOfStation1, 100).kind), int(ExchangeOutcome::NoAnswer));

        ExchangePolicy policy;
        policy.timeoutMs = 2000;
        std::optional<ExchangeOutcome> second;
        master.exchange(bytesOf(ReadOfStation1), policy, [&second](const ExchangeOutcome &result) { second = result; });
        QVERIFY(QTest::qWaitFor([&] { return gateway.requests() == 2; }, ArrivalTimeoutMs));
        gateway.answer(1, QByteArray::fromHex("0103080001000200030004"));
        QVERIFY(QTest::qWaitFor([&] { return setAside.count() == 1; }, ArrivalTimeoutMs));
        QVERIFY(!second);
        gateway.answer(2, QByteArray::fromHex("0103080000000000000000"));
        QVERIFY(QTest::qWaitFor([&] { return second.has_value(); }, ArrivalTimeoutMs));
        QCOMPARE(int(second->kind), int(ExchangeOutcome::Good));
        QCOMPARE(second->reply, bytesOf(sealed({0x01, 0x03, 0x08, 0, 0, 0, 0, 0, 0, 0, 0})));

        std::optional<ExchangeOutcome> third;
        master.exchange(bytesOf(ReadOfStation1), policy, [&third](const ExchangeOutcome &result) { third = result; });
        QVERIFY(QTest::qWaitFor([&] { return gateway.requests() == 3; }, ArrivalTimeoutMs));
        gateway.answer(3, QByteArray::fromHex("01830B"));
        QVERIFY(QTest::qWaitFor([&] { return third.has_value(); }, ArrivalTimeoutMs));
        QCOMPARE(int(third->kind), int(ExchangeOutcome::NoAnswer));
        QCOMPARE(third->gatewayException, quint8(modbus::GatewayTargetFailedToRespond));

        // The gateway's own 0x0B that comes late is no module's frame set aside: a scan must
        // not count it as a module found.
        QCOMPARE(int(exchangeOn(master, ReadOfStation1, 100).kind), int(ExchangeOutcome::NoAnswer));
        std::optional<ExchangeOutcome> fifth;
        master.exchange(bytesOf(ReadOfStation1), policy, [&fifth](const ExchangeOutcome &result) { fifth = result; });
        QVERIFY(QTest::qWaitFor([&] { return gateway.requests() == 5; }, ArrivalTimeoutMs));
        gateway.answer(4, QByteArray::fromHex("01830B"));
        gateway.answer(5, QByteArray::fromHex("0103080000000000000000"));
        QVERIFY(QTest::qWaitFor([&] { return fifth.has_value(); }, ArrivalTimeoutMs));
        QCOMPARE(int(fifth->kind), int(ExchangeOutcome::Good));
        QCOMPARE(setAside.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestMasterLinePaced)
#include "tst_master_line_paced.moc"
