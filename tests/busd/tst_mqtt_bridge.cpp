/*
 * Runs the MQTT side of the bus service against real mosquitto brokers and a fake relay bus, and
 * checks what an automation system would see on the wire. Commands go in as messages on the set
 * topics and come out as writes recorded by the fake; confirmations, station availability and line
 * state are fed into the fake and must come back as published topics. A Subscriber that is
 * connected throughout counts live messages, while one connected later shows what the broker has
 * retained. Log lines of the category relay.mqtt are collected in a shared list that is emptied
 * before every test row, so tests can also count how often something was reported.
 */
#include "busd/mqtt/mqtt_side.h"
#include "fakes/fake_relay_control.h"
#include "mosquitto_broker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "relay_version.h"

using relay::busd::ChannelId;
using relay::busd::InterlockConfig;
using relay::busd::MqttConfig;
using relay::busd::MqttSide;
using relay::busd::QtClock;

namespace {

QStringList g_log; // what relay.mqtt said
QtMessageHandler g_previousHandler = nullptr;

// Passes every message on to the handler that was installed before, so the usual test output stays
// complete; messages of the one category are copied on the way. The category pointer is tested
// first because it may be null.
void recordLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "relay.mqtt")
        g_log << message;
    g_previousHandler(type, context, message);
}

// Counts lines that contain the text, not occurrences: a line holding it twice still counts once.
// Callers compare with an exact number, so the text they pass must be specific enough not to match
// an unrelated line.
int logged(const QString &part)
{
    return int(std::count_if(g_log.begin(), g_log.end(), [&](const QString &line) { return line.contains(part); }));
}

// Upper limit in milliseconds for a wait. The waits return as soon as their condition holds, so a
// generous value costs time only when a test fails.
constexpr int Timeout = 10000;

// Leaves the topic prefix and the discovery prefix at their defaults, which the topics expected
// below, relay/... and homeassistant/..., depend on. The port goes into the client id, for example
// relay-busd-test-1883 for port 1883: a broker drops an existing connection when another client
// arrives with the same id.
MqttConfig configFor(quint16 port)
{
    MqttConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.node = "bus1";
    config.clientId = QStringLiteral("relay-busd-test-%1").arg(port);
    return config;
}

// The service's automation side on a fake bus of stations 1 and 2, and an automation system
// listening on the same broker.
struct Rig {
    // The order of the members matters: each later one is built on earlier ones, and destruction
    // runs backwards, so the MQTT side goes first, then the interlock, then the bus and the clock.
    QtClock clock;
    FakeRelayControl bus{clock, {1, 2}};
    std::unique_ptr<relay::busd::Interlock> interlock;
    std::unique_ptr<MqttSide> side;

    // Everything is running when the constructor returns, so whatever must be in place before the
    // start, such as messages already retained by the broker, has to be set up before a Rig is
    // made. The interlock is started before the side that passes commands to it.
    explicit Rig(const MqttConfig &config, InterlockConfig interlockConfig = {})
    {
        interlock = std::make_unique<relay::busd::Interlock>(bus, clock, interlockConfig);
        side = std::make_unique<MqttSide>(config, *interlock, bus);
        interlock->start();
        side->start();
    }
};

// Waits for the service to announce itself on its own availability topic. The wait runs the event
// loop of this thread, so timers and queued calls go on meanwhile. Gives false after the time
// limit, which callers must check.
bool waitOnline(Subscriber &subscriber)
{
    return QTest::qWaitFor([&] { return subscriber.lastPayload("relay/bus1/availability") == "online"; }, Timeout);
}

// Channel 3 of station 2 is looked up under homeassistant/switch/bus1_2_3/config. A payload that
// is not a JSON object, an emptied entry included, gives an empty object, so callers poll with
// isEmpty() until the entry is there.
QJsonObject discoveryOf(Subscriber &subscriber, ChannelId channel)
{
    const QString topic = QStringLiteral("homeassistant/switch/bus1_%1_%2/config").arg(channel.station).arg(channel.channel);
    return QJsonDocument::fromJson(subscriber.lastPayload(topic)).object();
}

// A key of the discovery payload, "device.name" for one inside the device block, as JSON text.
QString valueAt(const QJsonObject &object, const QString &path)
{
    QJsonValue value = object;
    // A step into something that is not an object yields an empty object, so a wrong path ends as
    // undefined and is reported as (missing) instead of stopping the test here.
    for (const QString &key : path.split('.'))
        value = value.toObject().value(key);
    if (value.isUndefined())
        return "(missing)";
    if (value.isString())
        return value.toString();
    // A JSON document holds an array or an object at its top, not a bare value, hence the array
    // around it. For false the text is [false], 7 characters; taking 5 from position 1 leaves
    // false.
    QJsonArray wrapped{value};
    const QByteArray text = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

} // namespace

// QtTest runs the private slots in the order declared here. A slot whose name ends in _data fills
// the table for the slot of the same name and is not a test itself; the test then runs once for
// each row, with init() before every run.
class TestMqttBridge : public QObject
{
    Q_OBJECT
private slots:
    // Installed once for the whole run; the handler returned here is the one recordLog() forwards
    // to.
    void initTestCase() { g_previousHandler = qInstallMessageHandler(recordLog); }
    // Exact counts in the tests rely on this: without it, lines of an earlier test or data row
    // would be counted too.
    void init() { g_log.clear(); }

    void discoveryContract_data();
    void discoveryContract();
    void discoveryRetainedRepublishedAndWithdrawn();
    void discoveryOff();
    void stateOnlyAfterConfirmation();
    void unconfirmedWriteChangesNothing();
    void commandWhileStationOffline();
    void malformedCommandsLoggedOnce();
    void retainedStatesAfterBrokerLoss();
    void brokerAwayAtStart();
    void passwordRow_data();
    void passwordRow();
    void tls_data();
    void tls();
    void lineDownTakesEveryStationOffline();
    void staleOnlineReplacedAtStartWithTheLineDown();
    void refusalsWhileTheLineIsDownRateLimited();
    void reloadPublishesDiscoveryOnlyForWhatChanged();
    void adoptSameConfigurationChangesNothing();
    void adoptNewNames_data();
    void adoptNewNames();
    void adoptAnotherBroker();
};

void TestMqttBridge::discoveryContract_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("unique_id") << "unique_id" << "relay-busd_bus1_2_3";
    QTest::newRow("command_topic") << "command_topic" << "relay/bus1/2/3/set";
    QTest::newRow("state_topic") << "state_topic" << "relay/bus1/2/3/state";
    QTest::newRow("payload_on") << "payload_on" << "ON";
    QTest::newRow("payload_off") << "payload_off" << "OFF";
    QTest::newRow("not optimistic: the state comes from the module") << "optimistic" << "false";
    QTest::newRow("qos") << "qos" << "1";
    // The comparison is on text, so the order of keys matters: QJsonObject writes them sorted,
    // which puts payload_available before payload_not_available before topic. The order of the
    // three array elements is the order they were published in.
    QTest::newRow("availability: the service's, the line's and the module's")
        << "availability"
        << R"([{"topic":"relay/bus1/availability"},)"
           R"({"payload_available":"up","payload_not_available":"down","topic":"relay/bus1/line"},)"
           R"({"topic":"relay/bus1/2/availability"}])";
    QTest::newRow("availability_mode") << "availability_mode" << "all";
    QTest::newRow("device.identifiers: one device per module") << "device.identifiers" << R"(["relay-busd_bus1_2"])";
    QTest::newRow("device.name names station and bus") << "device.name" << "TR5630K station 2 on bus1";
    QTest::newRow("device.model") << "device.model" << "TR5630K four-channel relay module";
    // The version is joined to the text by the preprocessor, so RELAY_VERSION has to be a string
    // literal.
    QTest::newRow("device.sw_version") << "device.sw_version" << QStringLiteral("relay-busd " RELAY_VERSION);
}

// Every row gets its own broker and service and checks a single key of the entry for station 2,
// channel 3, so a failure names the key that changed. Automation systems find the switches by
// these values, which makes the table a contract and not a mere snapshot.
void TestMqttBridge::discoveryContract()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QTRY_VERIFY_WITH_TIMEOUT(!discoveryOf(subscriber, {2, 3}).isEmpty(), Timeout);
    QCOMPARE(valueAt(discoveryOf(subscriber, {2, 3}), key), value);
}

void TestMqttBridge::discoveryRetainedRepublishedAndWithdrawn()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    // Left from before: station 9 of this node (no longer configured), and another node's entry.
    QVERIFY(Subscriber::publish(broker.port(), "homeassistant/switch/bus1_9_1/config", R"({"unique_id":"x"})", true));
    // The node name bus1x starts with bus1, so a cleanup that matched on the bare node name would
    // take this entry as well. It must survive, and is therefore part of the expected set below.
    QVERIFY(Subscriber::publish(broker.port(), "homeassistant/switch/bus1x_9_1/config", R"({"unique_id":"y"})", true));
    Rig rig(configFor(broker.port()));
    Subscriber live(broker.port());
    QVERIFY(live.waitReady());
    QTRY_COMPARE_WITH_TIMEOUT(live.lastPayload("homeassistant/switch/bus1_9_1/config"), QByteArray(), Timeout);

    // A broker marks a message as retained when it hands it over from its store to a new
    // subscription, not when it passes it on live. Filtering on the flag therefore gives the
    // stored entries, which is why this is applied to a subscriber that came late.
    const auto configTopics = [](const Subscriber &s) {
        QSet<QString> topics;
        for (const MqttMessage &m : s.messages()) {
            if (m.topic.startsWith("homeassistant/switch/") && m.retained && !m.payload.isEmpty())
                topics.insert(m.topic);
        }
        return topics;
    };
    // The foreign entry plus two stations with four channels: nine topics. Comparing whole sets
    // also catches an entry too many, such as the leftover of station 9.
    QSet<QString> expected{"homeassistant/switch/bus1x_9_1/config"};
    for (int station : {1, 2}) {
        for (int channel = 1; channel <= 4; ++channel)
            expected << QStringLiteral("homeassistant/switch/bus1_%1_%2/config").arg(station).arg(channel);
    }
    Subscriber snapshot(broker.port());
    QVERIFY(snapshot.waitReady());
    QCOMPARE(configTopics(snapshot), expected);

    // Home Assistant restarted: every entry again.
    const int before = live.count("homeassistant/switch/bus1_1_1/config");
    QVERIFY(Subscriber::publish(broker.port(), "homeassistant/status", "online", false));
    // The wait is on the last channel of the last station; the first entry is then compared
    // without waiting, so the test expects the entries to go out in that order. Exactly one more
    // of each is allowed, not two.
    QTRY_COMPARE_WITH_TIMEOUT(live.count("homeassistant/switch/bus1_2_4/config"), before + 1, Timeout);
    QCOMPARE(live.count("homeassistant/switch/bus1_1_1/config"), before + 1);

    // A reload without station 2 withdraws its entries.
    rig.bus.setStations({1});
    rig.side->stationsChanged();
    QTRY_COMPARE_WITH_TIMEOUT(live.lastPayload("homeassistant/switch/bus1_2_4/config"), QByteArray(), Timeout);
    Subscriber afterReload(broker.port());
    QVERIFY(afterReload.waitReady());
    // An empty retained payload makes the broker delete what it stored. The live subscriber saw
    // that empty message, but a newcomer gets nothing for the topic, hence 0 here and 1 for the
    // station that stayed.
    QCOMPARE(afterReload.count("homeassistant/switch/bus1_2_1/config"), 0);
    QCOMPARE(afterReload.count("homeassistant/switch/bus1_1_1/config"), 1);
}

void TestMqttBridge::discoveryOff()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    MqttConfig config = configFor(broker.port());
    config.discovery = false;
    Rig rig(config);
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));
    // With discovery on, this message makes every entry go out again, as the test above shows.
    // Here it must not bring any out.
    QVERIFY(Subscriber::publish(broker.port(), "homeassistant/status", "online", false));
    rig.bus.confirm({1, 1}, true);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/1/state"), QByteArray("ON"), Timeout);
    for (const MqttMessage &m : subscriber.messages())
        QVERIFY2(!m.topic.startsWith("homeassistant/switch"), qPrintable(m.topic));
}

void TestMqttBridge::stateOnlyAfterConfirmation()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    // Opens a gap between the write and its confirmation that is long enough to look into: the
    // relay has switched already, but the service must not report it yet.
    rig.bus.replyDelayMs = 600;
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));

    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/2/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), 1, Timeout);
    QVERIFY(rig.bus.relays.value({1, 2}));
    // Had the confirmation arrived already, the count of 0 on the next line would say nothing
    // about the order, so the test stops here with a reason that points to timing.
    QVERIFY2(rig.bus.confirmedAt.isEmpty(), "the fake answered sooner than the test can look");
    QCOMPARE(subscriber.count("relay/bus1/1/2/state"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/2/state"), QByteArray("ON"), Timeout);
    QCOMPARE(subscriber.count("relay/bus1/1/2/state"), 1);

    // A poll that saw the channel off, then one that saw no change.
    rig.bus.confirm({1, 2}, false);
    rig.bus.confirm({1, 2}, false);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/2/state"), QByteArray("OFF"), Timeout);
    Subscriber snapshot(broker.port());
    QVERIFY(snapshot.waitReady());
    QCOMPARE(snapshot.last("relay/bus1/1/2/state")->retained, true);
    QCOMPARE(snapshot.lastPayload("relay/bus1/1/2/state"), QByteArray("OFF"));
    // One message for ON and one for OFF. The second confirmation of OFF changed nothing and must
    // not add a third; connecting the snapshot in between gave a surplus message time to arrive.
    QCOMPARE(subscriber.count("relay/bus1/1/2/state"), 2);
}

void TestMqttBridge::unconfirmedWriteChangesNothing()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    rig.bus.confirm({1, 3}, false);
    // The fake still records a write to this channel but does not confirm it, so the write is
    // counted below while the state has to stay as it was.
    rig.bus.refusing.insert({1, 3});
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/3/state"), QByteArray("OFF"), Timeout);

    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/3/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(logged("was not confirmed by the module"), 1, Timeout);
    QCOMPARE(rig.bus.writes.size(), 1);
    // That something does not happen cannot be waited for, so the test gives a wrong message 200
    // ms to arrive before it counts. The one message counted is the OFF from before the command.
    QTest::qWait(200);
    QCOMPARE(subscriber.count("relay/bus1/1/3/state"), 1);
    QCOMPARE(subscriber.lastPayload("relay/bus1/1/3/state"), QByteArray("OFF"));
}

void TestMqttBridge::commandWhileStationOffline()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    rig.bus.confirm({2, 1}, false);
    rig.bus.setAvailable(2, true);
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/2/availability"), QByteArray("online"), Timeout);
    // The station must have been seen online first; otherwise an offline published at the start
    // could pass for the change tested here.
    rig.bus.setAvailable(2, false);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/2/availability"), QByteArray("offline"), Timeout);

    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/2/1/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(logged("the station is offline"), 1, Timeout);
    QVERIFY(rig.bus.writes.isEmpty());
    // The refused command leaves the last known state standing: offline is told by the
    // availability topic, not by altering the state.
    QCOMPARE(subscriber.lastPayload("relay/bus1/2/1/state"), QByteArray("OFF"));

    // The same command as before now goes through, which shows that the refusal depended on the
    // station's availability and left nothing blocked behind.
    rig.bus.setAvailable(2, true);
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/2/1/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/2/1/state"), QByteArray("ON"), Timeout);
    QCOMPARE(subscriber.lastPayload("relay/bus1/2/availability"), QByteArray("online"));
}

void TestMqttBridge::malformedCommandsLoggedOnce()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    // Kept by the broker from before: carried out, it would be again at every connection.
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/4/set", "ON", true));
    Rig rig(configFor(broker.port()));
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));
    // Repeats are in the list on purpose. The first topic gets three bad payloads, two of them
    // equal, and still one line is expected; stations 9 and channel 7 get two each and one line.
    // Station 01 would be 1 if read as a number, but it must be refused as a different spelling.
    const QList<std::pair<QString, QByteArray>> bad{
        {"relay/bus1/1/1/set", "BLAH"},     {"relay/bus1/1/1/set", "PULSE x"}, {"relay/bus1/1/1/set", "BLAH"},
        {"relay/bus1/9/1/set", "ON"},       {"relay/bus1/9/1/set", "ON"},      {"relay/bus1/1/7/set", "ON"},
        {"relay/bus1/1/7/set", "OFF"},      {"relay/bus1/01/1/set", "ON"},
    };
    for (const auto &[topic, payload] : bad)
        QVERIFY(Subscriber::publish(broker.port(), topic, payload, false));
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/1/set", "ON", false));
    // Messages arrive in order: once the good command is through, every bad one was handled.
    QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), 1, Timeout);
    // The text after the first space is compared, which leaves out the leading field of the entry.
    // With a single write in total, this also shows that the retained command for channel 4 was
    // not carried out.
    QCOMPARE(rig.bus.writeTexts().first().section(' ', 1), QString("1:1 on"));
    QCOMPARE(logged("relay/bus1/1/1/set that is not ON, OFF or PULSE"), 1);
    QCOMPARE(logged("relay/bus1/9/1/set: station 9 is not on this bus"), 1);
    QCOMPARE(logged("relay/bus1/1/7/set: a module has channels 1 to 4"), 1);
    QCOMPARE(logged("relay/bus1/01/1/set: no such station"), 1);
    QCOMPARE(logged("retained command on relay/bus1/1/4/set"), 1);
}

void TestMqttBridge::retainedStatesAfterBrokerLoss()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    rig.bus.setAvailable(1, true);
    rig.bus.confirm({1, 1}, true);
    {
        Subscriber subscriber(broker.port());
        QVERIFY(subscriber.waitReady());
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/1/state"), QByteArray("ON"), Timeout);
    }
    // Several rounds show that a reconnection leaves the service able to survive the next loss.
    // Channel 2 goes ON, OFF, ON over the rounds, so a value left from the round before cannot
    // pass.
    for (int round = 0; round < 3; ++round) {
        broker.kill();
        // The log is not emptied between rounds, so the count grows by one with each loss. Waiting
        // for it makes sure that the change below happens while the service knows it is
        // disconnected.
        QTRY_COMPARE_WITH_TIMEOUT(logged("lost the broker"), round + 1, Timeout);
        // A poll sees a change while the broker is away.
        rig.bus.confirm({1, 2}, round % 2 == 0);
        QVERIFY(broker.restart());
        {
            // Used to wait until the service is back, then dropped. The subscriber after it
            // connects later and is compared without waiting, so states and availabilities must be
            // with the broker by the time it is ready.
            Subscriber watcher(broker.port());
            QVERIFY(watcher.waitReady());
            QVERIFY(waitOnline(watcher));
        }
        // What the broker keeps right afterwards, as a newcomer gets it.
        Subscriber subscriber(broker.port());
        QVERIFY(subscriber.waitReady());
        QVERIFY(subscriber.last("relay/bus1/availability")->retained);
        QCOMPARE(subscriber.lastPayload("relay/bus1/availability"), QByteArray("online"));
        QCOMPARE(subscriber.lastPayload("relay/bus1/1/availability"), QByteArray("online"));
        QCOMPARE(subscriber.lastPayload("relay/bus1/1/1/state"), QByteArray("ON"));
        QCOMPARE(subscriber.lastPayload("relay/bus1/1/2/state"), QByteArray(round % 2 == 0 ? "ON" : "OFF"));
        QVERIFY(subscriber.last("relay/bus1/1/2/state")->retained);
        QVERIFY(!subscriber.last("homeassistant/switch/bus1_1_2/config")->payload.isEmpty());

        // Commands are heard again.
        const int writes = rig.bus.writes.size();
        QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/3/set", "ON", false));
        QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), writes + 1, Timeout);
    }
}

// Tried again and again without a line each time; the states confirmed meanwhile are there once
// the broker is.
void TestMqttBridge::brokerAwayAtStart()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    // Started and killed at once, so that there is a port to configure on which nobody answers;
    // the same broker comes back on it later.
    broker.kill();
    Rig rig(configFor(broker.port()));
    QTRY_COMPARE_WITH_TIMEOUT(logged("cannot reach the broker"), 1, Timeout);
    rig.bus.confirm({2, 2}, true);
    // The two further attempts fall at about 1 s and 1 + 2 = 3 s, both within 3.5 s, and neither
    // may add a line to the one already logged.
    QTest::qWait(3500); // attempts after 1 s and 2 s more
    QCOMPARE(logged("cannot reach the broker"), 1);
    QVERIFY(broker.restart());
    QTRY_COMPARE_WITH_TIMEOUT(logged("connected to the broker"), 1, Timeout);
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QCOMPARE(subscriber.lastPayload("relay/bus1/availability"), QByteArray("online"));
    QCOMPARE(subscriber.lastPayload("relay/bus1/2/2/state"), QByteArray("ON"));
}

void TestMqttBridge::passwordRow_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("the right password") << "right horse" << true;
    QTest::newRow("a wrong password") << "wrong horse" << false;
}

void TestMqttBridge::passwordRow()
{
    QFETCH(QString, password);
    QFETCH(bool, admitted);
    // Two accounts, so that the test can watch the topics as a user of its own even when the
    // service is turned away.
    MosquittoBroker broker({{"busd", "right horse"}, {"watcher", "w"}});
    QVERIFY(broker.start());
    MqttConfig config = configFor(broker.port());
    config.user = "busd";
    config.password = password;
    Rig rig(config);
    Subscriber subscriber(broker.port(), "watcher", "w");
    QVERIFY(subscriber.waitReady());
    if (admitted) {
        QVERIFY(waitOnline(subscriber));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(logged("the broker refused the connection") >= 1, Timeout);
        // Time for an announcement that must not come; the subscriber was let in, so it would have
        // seen one.
        QTest::qWait(300);
        QCOMPARE(subscriber.count("relay/bus1/availability"), 0);
    }
    // Both the right and the wrong password contain this word, so one check covers both rows:
    // whatever the outcome, no recorded line may show the password.
    for (const QString &line : std::as_const(g_log))
        QVERIFY2(!line.contains("horse"), qPrintable(line));
}

void TestMqttBridge::tls_data()
{
    QTest::addColumn<bool>("rightCa");
    QTest::addColumn<QString>("host");
    QTest::newRow("the broker's CA") << true << "127.0.0.1";
    QTest::newRow("another CA: the broker is not trusted") << false << "127.0.0.1";
    // Looked up by libmosquitto on a thread of the client's, so that the name is checked.
    QTest::newRow("the broker by the name in its certificate") << true << "localhost";
}

// The broker speaks TLS only; the automation side gets in with the CA that signed its certificate.
void TestMqttBridge::tls()
{
    QFETCH(bool, rightCa);
    QFETCH(QString, host);
    MosquittoBroker broker;
    QVERIFY(broker.useTls());
    QVERIFY(broker.start());
    // Never started: it is there to supply a CA file that did not sign the certificate of the
    // broker in use.
    MosquittoBroker other;
    QVERIFY(other.useTls());
    MqttConfig config = configFor(broker.port());
    config.caFile = rightCa ? broker.caFile() : other.caFile();
    config.host = host;
    Rig rig(config);
    rig.bus.confirm({1, 1}, true);
    // The outcome is read from the log. In the failing row a pause follows, so that a connection
    // made after the first failure would be noticed as well.
    if (rightCa) {
        QTRY_VERIFY_WITH_TIMEOUT(logged("connected to the broker") == 1, Timeout);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(logged("cannot reach the broker") == 1, Timeout);
        QTest::qWait(300);
        QCOMPARE(logged("connected to the broker"), 0);
    }
}

// The line goes away: the line topic and every station say so at once; commands are refused
// without reaching the bus. Back again, a station is online once its poll finds it.
void TestMqttBridge::lineDownTakesEveryStationOffline()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    rig.bus.setAvailable(1, true);
    rig.bus.setAvailable(2, true);
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/2/availability"), QByteArray("online"), Timeout);
    QCOMPARE(subscriber.lastPayload("relay/bus1/line"), QByteArray("up"));

    // One change at the line has to show on three topics. Both stations were set available before,
    // so their offline can come from nothing else in this test.
    rig.bus.setLineUp(false);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/line"), QByteArray("down"), Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/availability"), QByteArray("offline"), Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/2/availability"), QByteArray("offline"), Timeout);
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/1/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(logged("not carried out: the line is down"), 1, Timeout);
    QVERIFY(rig.bus.writes.isEmpty());
    Subscriber snapshot(broker.port());
    QVERIFY(snapshot.waitReady());
    QVERIFY(snapshot.last("relay/bus1/line")->retained);
    QCOMPARE(snapshot.lastPayload("relay/bus1/1/availability"), QByteArray("offline"));

    rig.bus.setLineUp(true);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/line"), QByteArray("up"), Timeout);
    // The return of the line alone must not bring a station back; the pause gives a wrong online
    // time to arrive. Station 2 is not found again and stays offline to the end.
    QTest::qWait(200);
    QCOMPARE(subscriber.lastPayload("relay/bus1/1/availability"), QByteArray("offline"));
    rig.bus.setAvailable(1, true);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/1/availability"), QByteArray("online"), Timeout);
    QCOMPARE(subscriber.lastPayload("relay/bus1/2/availability"), QByteArray("offline"));
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/1/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), 1, Timeout);
}

// The broker kept "online" and "up" from a run when the line worked; this start finds the
// adapter gone (or held by another program): nothing may stay online.
void TestMqttBridge::staleOnlineReplacedAtStartWithTheLineDown()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    for (const char *topic : {"relay/bus1/1/availability", "relay/bus1/2/availability"})
        QVERIFY(Subscriber::publish(broker.port(), topic, "online", true));
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/line", "up", true));
    // Built by hand instead of with a Rig, which starts the side in its constructor: here the line
    // has to be down before start() so that the first thing published is already the bad news.
    QtClock clock;
    FakeRelayControl bus{clock, {1, 2}};
    bus.setLineUp(false);
    relay::busd::Interlock interlock(bus, clock, {});
    MqttSide side(configFor(broker.port()), interlock, bus);
    side.start();
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));
    // Compared without waiting: once the service says online, the line and the stations must no
    // longer show the old retained values, or a newcomer would take the relays for reachable.
    Subscriber snapshot(broker.port());
    QVERIFY(snapshot.waitReady());
    QCOMPARE(snapshot.lastPayload("relay/bus1/line"), QByteArray("down"));
    QCOMPARE(snapshot.lastPayload("relay/bus1/1/availability"), QByteArray("offline"));
    QCOMPARE(snapshot.lastPayload("relay/bus1/2/availability"), QByteArray("offline"));
}

// Sixty commands while the line is down: three lines, not sixty.
void TestMqttBridge::refusalsWhileTheLineIsDownRateLimited()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    rig.bus.setLineUp(false);
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));
    QProcess pub;
    // With -l mosquitto_pub sends each line of its input as a separate message over one
    // connection, far faster than sixty single publishes. Closing the channel below ends the
    // input, and with it the program.
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-q", "1", "-t", "relay/bus1/1/1/set", "-l"};
    pub.start("mosquitto_pub", args);
    QVERIFY(pub.waitForStarted());
    for (int i = 0; i < 60; ++i)
        pub.write("ON\n");
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(Timeout));
    // The subscriber hears the commands too, so its count shows that the broker has passed on all
    // sixty before the log is judged.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.count("relay/bus1/1/1/set"), 60, Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(logged("not carried out: the line is down"), 3, Timeout);
    QTest::qWait(300);
    rig.bus.setLineUp(true);
    QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/2/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), 1, Timeout);
    // The good command came after the sixty on the same broker; with it carried out, the number of
    // lines is still three, so no late one followed.
    QCOMPARE(logged("not carried out: the line is down"), 3);
}

// A storm of reloads that change nothing sends nothing; a station added gets its four entries
// and no other station gets any.
void TestMqttBridge::reloadPublishesDiscoveryOnlyForWhatChanged()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QTRY_VERIFY_WITH_TIMEOUT(!discoveryOf(subscriber, {2, 4}).isEmpty(), Timeout);
    const auto discoveryMessages = [&] {
        const QList<MqttMessage> messages = subscriber.messages();
        return int(std::count_if(messages.begin(), messages.end(),
                                 [](const MqttMessage &m) { return m.topic.startsWith("homeassistant/switch/"); }));
    };
    // The base is taken once the last entry of station 2 is in, so that the first round of entries
    // is not counted as a result of the reloads.
    const int before = discoveryMessages();
    for (int i = 0; i < 100; ++i)
        rig.side->stationsChanged();
    rig.bus.setStations({1, 2, 3});
    rig.side->stationsChanged();
    QTRY_VERIFY_WITH_TIMEOUT(!discoveryOf(subscriber, {3, 4}).isEmpty(), Timeout);
    QTest::qWait(500);
    // A hundred reloads without a change add nothing, and station 3 adds one entry for each of its
    // four channels. Sending the entries of stations 1 and 2 again would add eight more.
    QCOMPARE(discoveryMessages(), before + 4);
}

MqttConfig withPrefix(MqttConfig config, const QString &prefix)
{
    config.prefix = prefix;
    return config;
}

void TestMqttBridge::adoptSameConfigurationChangesNothing()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));
    QTRY_VERIFY_WITH_TIMEOUT(!discoveryOf(subscriber, {2, 4}).isEmpty(), Timeout);
    // Lets the messages of the start finish, since the count taken next covers everything this
    // subscriber hears and not just discovery.
    QTest::qWait(300);
    const qsizetype messages = subscriber.messages().size();
    for (int i = 0; i < 100; ++i)
        rig.side->adopt(configFor(broker.port()));
    QTest::qWait(500);
    QCOMPARE(subscriber.messages().size(), messages);
    // Adopting an equal configuration must keep the connection as well: a second line here would
    // mean that it was dropped and made again.
    QCOMPARE(logged("connected to the broker"), 1);
}

void TestMqttBridge::adoptNewNames_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("discoveryPrefix");
    QTest::newRow("prefix relay -> plant: discovery entries replaced in place") << "plant" << "homeassistant";
    QTest::newRow("discovery prefix homeassistant -> ha: the old entries emptied") << "relay" << "ha";
}

// The old node says offline once (and no last will follows), discovery follows the names, the
// states known are published under the new ones and commands are heard only there.
void TestMqttBridge::adoptNewNames()
{
    QFETCH(QString, prefix);
    QFETCH(QString, discoveryPrefix);
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Rig rig(configFor(broker.port()));
    rig.bus.confirm({1, 1}, true);
    Subscriber subscriber(broker.port());
    QVERIFY(subscriber.waitReady());
    QVERIFY(waitOnline(subscriber));
    QTRY_VERIFY_WITH_TIMEOUT(!discoveryOf(subscriber, {2, 4}).isEmpty(), Timeout);

    MqttConfig renamed = withPrefix(configFor(broker.port()), prefix);
    renamed.discoveryPrefix = discoveryPrefix;
    rig.side->adopt(renamed);
    const QString newNode = prefix + "/bus1";
    // In the first row this is the old topic, homeassistant/switch/bus1_2_4/config, so the new
    // content is recognised by its command topic plant/bus1/2/4/set. In the second the topic
    // itself is new, ha/switch/bus1_2_4/config.
    const QString newEntry = discoveryPrefix + "/switch/bus1_2_4/config";
    if (prefix != "relay") {
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload(newNode + "/availability"), QByteArray("online"), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("relay/bus1/availability"), QByteArray("offline"), Timeout);
    }
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.lastPayload(newEntry).contains((newNode + "/2/4/set").toUtf8()), Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload(newNode + "/1/1/state"), QByteArray("ON"), Timeout);
    if (discoveryPrefix != "homeassistant")
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.lastPayload("homeassistant/switch/bus1_2_4/config"), QByteArray(), Timeout);
    QTest::qWait(300);
    const QList<MqttMessage> messages = subscriber.messages();
    const auto offlines = std::count_if(messages.begin(), messages.end(), [](const MqttMessage &m) {
        return m.topic == "relay/bus1/availability" && m.payload == "offline";
    });
    // Holds for both rows: where the node keeps its name, it still goes offline once while the
    // names change. A last will sent by the broker on top of the service's own message would make
    // it two.
    QCOMPARE(offlines, 1);
    QVERIFY(Subscriber::publish(broker.port(), newNode + "/1/2/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), 1, Timeout);
    if (prefix != "relay") {
        // Nothing stale stays under the old prefix but the service's offline.
        Subscriber newcomer(broker.port());
        QVERIFY(newcomer.waitReady());
        // A newcomer receives what is retained, so a count of 0 means that the old topic was
        // emptied and not merely left alone.
        QCOMPARE(newcomer.count("relay/bus1/1/1/state"), 0);
        QCOMPARE(newcomer.count("relay/bus1/line"), 0);
        QCOMPARE(newcomer.count("relay/bus1/2/availability"), 0);
        QCOMPARE(newcomer.lastPayload("relay/bus1/availability"), QByteArray("offline"));
        QVERIFY(Subscriber::publish(broker.port(), "relay/bus1/1/3/set", "ON", false));
        QTest::qWait(300);
        // Still the one write from the new prefix: the command on the old topic was not heard.
        QCOMPARE(rig.bus.writes.size(), 1);
    }
}

void TestMqttBridge::adoptAnotherBroker()
{
    MosquittoBroker first;
    MosquittoBroker second;
    QVERIFY(first.start());
    QVERIFY(second.start());
    Rig rig(configFor(first.port()));
    Subscriber onFirst(first.port());
    QVERIFY(onFirst.waitReady());
    QVERIFY(waitOnline(onFirst));
    // The new port also gives another client id, so address and identity change together. The old
    // broker must be told offline before it is left, or its subscribers would go on seeing a
    // service that no longer listens there.
    rig.side->adopt(configFor(second.port()));
    Subscriber onSecond(second.port());
    QVERIFY(onSecond.waitReady());
    QVERIFY(waitOnline(onSecond));
    QTRY_COMPARE_WITH_TIMEOUT(onFirst.lastPayload("relay/bus1/availability"), QByteArray("offline"), Timeout);
    QVERIFY(Subscriber::publish(second.port(), "relay/bus1/1/1/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bus.writes.size(), 1, Timeout);
}

// Makes an application object without a GUI, so the test runs without a display; the event loop
// that the waits need is there all the same. The moc file is included below because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqtt_bridge.moc"
