// The broker connection against brokers that fail: back-off, memory, log lines, a clean stop.
#include "busd/mqtt/mqtt_bridge.h"
#include "busd/mqtt/mqtt_client.h"
#include "fake_mqtt_broker.h"
#include "fakes/fake_relay_control.h"

#include <QtTest>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELAY_HEAP_FROM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RELAY_HEAP_FROM_ASAN 1
#endif
#ifdef RELAY_HEAP_FROM_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(); // the sanitizer's allocator, in its runtime
#else
#include <malloc.h>
#endif

using namespace relay::busd;
using namespace std::chrono_literals;

namespace {

QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "relay.mqtt")
        g_log << message;
    g_previousHandler(type, context, message);
}

int logged(const QString &part)
{
    return int(std::count_if(g_log.begin(), g_log.end(), [&](const QString &line) { return line.contains(part); }));
}

std::size_t heapInUse()
{
#ifdef RELAY_HEAP_FROM_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

MqttClientSettings settingsFor(quint16 port, std::chrono::milliseconds first, std::chrono::milliseconds longest,
                               std::chrono::milliseconds steady)
{
    MqttClientSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.clientId = QStringLiteral("relay-busd-test");
    settings.willTopic = QStringLiteral("relay/bus1/availability");
    settings.willPayload = "offline";
    settings.firstRetry = first;
    settings.longestRetry = longest;
    settings.steadyAfter = steady;
    return settings;
}

// The service's broker side as the service builds it, on a fake bus whose channels are known,
// so that each connection publishes states and discovery.
struct Side {
    QtClock clock;
    FakeRelayControl bus{clock, {1, 2}};
    Interlock keeper{bus, clock, {}};
    MqttClient client;
    MqttBridge bridge;

    Side(const MqttClientSettings &settings, const MqttConfig &config)
        : client(settings), bridge(config, client, bus, keeper)
    {
        for (int station : {1, 2}) {
            bus.setAvailable(station, true);
            for (int channel = 1; channel <= 4; ++channel)
                bus.confirm({station, channel}, channel % 2 == 0);
        }
        client.start();
    }
};

MqttConfig bridgeConfig()
{
    MqttConfig config;
    config.host = QStringLiteral("127.0.0.1");
    config.node = QStringLiteral("bus1");
    return config;
}

// The pauses between one connection's start and the next.
QList<qint64> pauses(const FakeMqttBroker &broker)
{
    QList<qint64> gaps;
    for (qsizetype i = 1; i < broker.acceptedAtMs.size(); ++i)
        gaps << broker.acceptedAtMs[i] - broker.acceptedAtMs[i - 1];
    return gaps;
}

QString text(const QList<qint64> &values)
{
    QStringList parts;
    for (qint64 v : values)
        parts << QString::number(v);
    return parts.join(' ');
}

} // namespace

class TestMqttClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(recordLog); }
    void init() { g_log.clear(); }

    void backOffDoublesToItsLongestAndStartsAgainAfterASteadyConnection_data();
    void backOffDoublesToItsLongestAndStartsAgainAfterASteadyConnection();
    void reconnectsCostNoMemory();
    void flappingBrokerLogsFewLines();
    void stopSendsTheFinalMessageThenDisconnect();
    void hostNameLookedUpWithoutBlocking();
    void refusedSubscription_data();
    void refusedSubscription();
};

void TestMqttClient::backOffDoublesToItsLongestAndStartsAgainAfterASteadyConnection_data()
{
    QTest::addColumn<bool>("connack");
    QTest::newRow("the broker accepts, then closes") << true;
    QTest::newRow("the broker closes before its CONNACK") << false;
}

// Pauses of 150, 300, 600, 600 ms; then a connection that lasts past steadyAfter, and the pause
// after it is the first again.
void TestMqttClient::backOffDoublesToItsLongestAndStartsAgainAfterASteadyConnection()
{
    QFETCH(bool, connack);
    FakeMqttBroker broker;
    broker.sendConnack = connack;
    QVERIFY(broker.listen());
    MqttClient client(settingsFor(broker.port(), 150ms, 600ms, 400ms));
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(broker.connections(), 5, 10000);
    const QList<qint64> gaps = pauses(broker);
    const QList<qint64> expected{150, 300, 600, 600};
    for (qsizetype i = 0; i < expected.size(); ++i)
        QVERIFY2(gaps[i] >= expected[i] * 9 / 10 && gaps[i] < expected[i] + 250, qPrintable(text(gaps)));
    if (!connack)
        return; // nothing was ever connected: no connection lasted
    broker.closeAfterMs = 500;
    QTRY_COMPARE_WITH_TIMEOUT(broker.connections(), 6, 10000);
    broker.closeAfterMs = 0;
    QTRY_COMPARE_WITH_TIMEOUT(broker.connections(), 7, 10000);
    const qint64 afterSteady = broker.acceptedAtMs[6] - broker.acceptedAtMs[5] - 500;
    QVERIFY2(afterSteady < 150 + 250, qPrintable(text(pauses(broker))));
}

// Each attempt used to keep the messages of the failed connection, unacknowledged, and add the
// next connection's to them: 8 KB more per attempt.
void TestMqttClient::reconnectsCostNoMemory()
{
    FakeMqttBroker broker;
    broker.closeAfterMs = 20; // time for the states and the discovery to go out
    broker.acknowledge = false;
    QVERIFY(broker.listen());
    Side side(settingsFor(broker.port(), 10ms, 10ms, 1h), bridgeConfig());
    QTRY_VERIFY_WITH_TIMEOUT(broker.connections() >= 20, 20000);
    QVERIFY2(broker.received[5].contains("homeassistant/switch/bus1_2_4/config"), "the bridge published nothing");
    g_log.clear();
    const std::size_t before = heapInUse();
    const int from = broker.connections();
    const int attempts = 150;
    QTRY_VERIFY_WITH_TIMEOUT(broker.connections() >= from + attempts, 60000);
    g_log.clear();
    broker.received.clear(); // the test's own record
    broker.acceptedAtMs.clear();
    const qint64 grown = qint64(heapInUse()) - qint64(before);
    qInfo("heap in use grew by %lld bytes over %d attempts", static_cast<long long>(grown), attempts);
    QVERIFY2(grown < attempts * 512, qPrintable(QStringLiteral("%1 bytes more after %2 attempts").arg(grown).arg(attempts)));
}

// Twelve connections that each end at once: a few lines of each kind, not two a connection.
void TestMqttClient::flappingBrokerLogsFewLines()
{
    FakeMqttBroker broker;
    QVERIFY(broker.listen());
    MqttClient client(settingsFor(broker.port(), 10ms, 10ms, 1h));
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(broker.connections() >= 12, 10000);
    QCOMPARE(logged("connected to the broker"), 3);
    QCOMPARE(logged("lost the broker"), 3);
}

void TestMqttClient::stopSendsTheFinalMessageThenDisconnect()
{
    FakeMqttBroker broker;
    broker.closeAfterMs = -1;
    QVERIFY(broker.listen());
    MqttClient client(settingsFor(broker.port(), 1s, 1s, 1h));
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 5000);
    bool done = false;
    client.stop(QStringLiteral("relay/bus1/availability"), "offline", [&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(broker.received.last().endsWith(QByteArray::fromHex("e000")), 5000);
    const QByteArray bytes = broker.received.last();
    // CONNECT (with the will), then the PUBLISH, then DISCONNECT.
    const auto published = FakeMqttBroker::publishes(bytes);
    QCOMPARE(published.size(), 1);
    QCOMPARE(published.first().first, QString("relay/bus1/availability"));
    QCOMPARE(published.first().second, QByteArray("offline"));
    QCOMPARE(broker.connections(), 1);
}

// "localhost" is looked up through QHostInfo, and the address it gives is connected to.
void TestMqttClient::hostNameLookedUpWithoutBlocking()
{
    FakeMqttBroker broker;
    broker.closeAfterMs = -1;
    QVERIFY(broker.listen());
    MqttClientSettings settings = settingsFor(broker.port(), 1s, 1s, 1h);
    settings.host = QStringLiteral("localhost");
    MqttClient client(settings);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 10000);

    settings.host = QStringLiteral("no-such-host.invalid");
    MqttClient lost(settings);
    lost.start();
    QTRY_COMPARE_WITH_TIMEOUT(logged("cannot look up no-such-host.invalid"), 1, 10000);
}

void TestMqttClient::refusedSubscription_data()
{
    QTest::addColumn<QString>("refused");
    QTest::addColumn<bool>("serviceOffline");
    QTest::newRow("the commands: the service says it is offline") << "relay/bus1/+/+/set" << true;
    QTest::newRow("Home Assistant's status: said, nothing else") << "homeassistant/status" << false;
}

// The broker grants 0x80 for a filter its access rules refuse: said once a connection, and a
// service that cannot hear its commands does not pass for available.
void TestMqttClient::refusedSubscription()
{
    QFETCH(QString, refused);
    QFETCH(bool, serviceOffline);
    FakeMqttBroker broker;
    broker.closeAfterMs = -1;
    broker.refusedFilters = {refused};
    QVERIFY(broker.listen());
    Side side(settingsFor(broker.port(), 1s, 1s, 1h), bridgeConfig());
    QTRY_COMPARE_WITH_TIMEOUT(logged("the broker refused the subscription to " + refused), 1, 5000);
    QTest::qWait(200);
    QByteArray lastSaid;
    for (const auto &[topic, payload] : FakeMqttBroker::publishes(broker.received.first())) {
        if (topic == "relay/bus1/availability")
            lastSaid = payload;
    }
    QCOMPARE(lastSaid, serviceOffline ? QByteArray("offline") : QByteArray("online"));
    QCOMPARE(logged("refused the subscription"), 1);
}

QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqtt_client.moc"
