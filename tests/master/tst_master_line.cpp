// The master's adapter on the event loop, on a device of the test's own: bytes that wait in
// the device when the timer fires, a write that fails during a retry, and a converting
// gateway's reply cut short.
#include "master/master_line.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <optional>

using namespace relay;

namespace {

QByteArray bytesOf(const char *hex) { return QByteArray::fromHex(hex); }

const QByteArray Read = bytesOf("01 03 00 01 00 01 D5 CA");
const QByteArray ReadReply = bytesOf("01 03 02 00 55 78 7B");

Bytes frame(const QByteArray &bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A serial line whose far end the test plays: what it writes waits in the device, unread
// until the master next reads (nothing tells it); writes from the chosen one on fail.
class ScriptedDevice : public QIODevice
{
public:
    ScriptedDevice() { open(QIODevice::ReadWrite); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_input.size() + QIODevice::bytesAvailable(); }

    // Bytes the far end sends, without a readyRead: they wait for the master's next read.
    void stage(const QByteArray &bytes) { m_input.append(bytes); }
    void failWritesFrom(int write) { m_failFrom = write; }
    const QList<QByteArray> &written() const { return m_written; }
    std::function<void(const QByteArray &)> onWrite;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 size = std::min<qint64>(maxSize, m_input.size());
        std::copy(m_input.constData(), m_input.constData() + size, data);
        m_input.remove(0, size);
        return size;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (m_failFrom > 0 && m_written.size() + 1 >= m_failFrom) {
            setErrorString(QStringLiteral("input/output error"));
            return -1;
        }
        m_written.append(QByteArray(data, int(size)));
        if (onWrite)
            onWrite(m_written.last());
        return size;
    }

private:
    QByteArray m_input;
    QList<QByteArray> m_written;
    int m_failFrom = 0;
};

LineSettings at9600()
{
    LineSettings settings;
    settings.baudRate = 9600;
    return settings;
}

std::optional<ExchangeOutcome> exchangeOnce(MasterLine &line, const QByteArray &request, const ExchangePolicy &policy)
{
    std::optional<ExchangeOutcome> got;
    line.exchange(frame(request), policy, [&](const ExchangeOutcome &result) { got = result; });
    if (!QTest::qWaitFor([&] { return got.has_value(); }, 5000))
        return std::nullopt;
    return got;
}

} // namespace

class TestMasterLine : public QObject
{
    Q_OBJECT

private slots:
    // A reply that came in time but was not read before the wait ended (the event loop busy
    // elsewhere) counts as come by the time the timer was set for: it is taken, not timed out.
    void bytesWaitingWhenTheTimerFiresCameInTime()
    {
        MasterLine line;
        auto device = std::make_unique<ScriptedDevice>();
        ScriptedDevice *far = device.get();
        far->onWrite = [far](const QByteArray &) { far->stage(ReadReply); };
        line.openOn(std::move(device), QStringLiteral("scripted"), at9600(), EchoMode::Off);
        ExchangePolicy policy;
        policy.timeoutMs = 30;
        const auto result = exchangeOnce(line, Read, policy);
        QVERIFY(result);
        QCOMPARE(result->kind, ExchangeOutcome::Good);
        QCOMPARE(result->reply, frame(ReadReply));
        QCOMPARE(result->attempts, 1);
    }

    // The first attempt has no answer; the retry's write fails: nothing went out for it, and
    // the exchange says so rather than waiting out another timeout.
    void writeFailingDuringARetryEndsTheExchangeNotSent()
    {
        MasterLine line;
        auto device = std::make_unique<ScriptedDevice>();
        device->failWritesFrom(2);
        ScriptedDevice *far = device.get();
        line.openOn(std::move(device), QStringLiteral("scripted"), at9600(), EchoMode::Off);
        ExchangePolicy policy;
        policy.timeoutMs = 20;
        policy.retries = 2;
        QElapsedTimer elapsed;
        elapsed.start();
        const auto result = exchangeOnce(line, Read, policy);
        QVERIFY(result);
        QCOMPARE(result->kind, ExchangeOutcome::NotSent);
        QVERIFY(!result->sent);
        QCOMPARE(result->attempts, 2);
        QVERIFY2(QString::fromStdString(result->problem).contains(QStringLiteral("cannot write to scripted")), result->problem.c_str());
        QCOMPARE(far->written().size(), 1);
        QVERIFY(elapsed.elapsed() < 20 + 20 + 1000);
    }

    // A converting gateway whose reply stops after part of it: the reply is damaged, said with
    // what came of it, not missing.
    void partialMbapReplyIsDamaged_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("problem");
        QTest::newRow("part of the header") << bytesOf("00 01 00 00") << QStringLiteral("4 bytes came, not yet a whole header");
        QTest::newRow("the header and part of the PDU") << bytesOf("00 01 00 00 00 05 01 03")
                                                        << QStringLiteral("8 of the 11 bytes its header announced came");
    }
    void partialMbapReplyIsDamaged()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, problem);
        QTcpServer gateway;
        QVERIFY(gateway.listen(QHostAddress::LocalHost, 0));
        QTcpSocket *client = nullptr;
        connect(&gateway, &QTcpServer::newConnection, this, [&] {
            client = gateway.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, client, [&, sent] {
                const QByteArray request = client->readAll();
                QByteArray reply = sent;
                reply.replace(0, 2, request.left(2)); // under the request's transaction
                client->write(reply);
            });
        });
        MasterLine line;
        QString error;
        QVERIFY2(line.open(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(gateway.serverPort()), at9600(), EchoMode::Auto, error),
                 qPrintable(error));
        ExchangePolicy policy;
        policy.timeoutMs = 200;
        const auto result = exchangeOnce(line, Read, policy);
        QVERIFY(result);
        QCOMPARE(result->kind, ExchangeOutcome::Damaged);
        QVERIFY2(QString::fromStdString(result->problem).contains(problem), result->problem.c_str());
    }
};

QTEST_MAIN(TestMasterLine)
#include "tst_master_line.moc"
