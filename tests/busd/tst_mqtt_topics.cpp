/*
 * Checks the parsers that stand between the broker and the relay logic: command payloads, set
 * topics, discovery topics, and the check of a configured topic prefix. Each test is a table of
 * rows run through one free function, with no broker or process involved. The topic parsers share
 * one constant Topics value, whose node name contains the separator used in discovery topics, so
 * that ambiguous names are covered.
 */
#include "busd/mqtt/mqtt_topics.h"

#include <QtTest>

using relay::busd::ChannelId;
using relay::busd::SetTopic;
using relay::busd::SwitchCommand;
using relay::busd::Topics;

namespace {
const Topics topics{"relay", "bus_a", "homeassistant"};
}

class TestMqttTopics : public QObject
{
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void setTopics_data();
    void setTopics();
    void discoveryTopics_data();
    void discoveryTopics();
    void topicPrefixes_data();
    void topicPrefixes();
};

void TestMqttTopics::commands_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("kind"); // -1: malformed
    QTest::addColumn<int>("pulseMs");
    QTest::newRow("ON") << QByteArray("ON") << int(SwitchCommand::On) << 0;
    // Case and a trailing line end are forgiven, as command line tools often send one.
    QTest::newRow("off, lower case, line end") << QByteArray("off\n") << int(SwitchCommand::Off) << 0;
    QTest::newRow("PULSE 800") << QByteArray("PULSE 800") << int(SwitchCommand::Pulse) << 800;
    QTest::newRow("PULSE 1") << QByteArray("PULSE 1") << int(SwitchCommand::Pulse) << 1;
    // The limit of 3600000 ms is inclusive: this row is accepted and the next one, a millisecond
    // more, is malformed.
    QTest::newRow("PULSE of an hour") << QByteArray("PULSE 3600000") << int(SwitchCommand::Pulse) << 3600000;
    QTest::newRow("PULSE longer than an hour") << QByteArray("PULSE 3600001") << -1 << 0;
    QTest::newRow("PULSE 0") << QByteArray("PULSE 0") << -1 << 0;
    QTest::newRow("PULSE without time") << QByteArray("PULSE") << -1 << 0;
    QTest::newRow("PULSE -5") << QByteArray("PULSE -5") << -1 << 0;
    QTest::newRow("PULSE 1.5") << QByteArray("PULSE 1.5") << -1 << 0;
    // Larger than a 32-bit int can hold (2147483647), so it must be refused and not wrapped into
    // some valid time.
    QTest::newRow("PULSE 99999999999") << QByteArray("PULSE 99999999999") << -1 << 0;
    QTest::newRow("ONN") << QByteArray("ONN") << -1 << 0;
    QTest::newRow("empty") << QByteArray() << -1 << 0;
    QTest::newRow("JSON") << QByteArray("{\"state\":\"ON\"}") << -1 << 0;
    // The explicit length of 3 keeps the NUL in the payload; without it the array would end at
    // "ON" and be a valid command.
    QTest::newRow("NUL inside") << QByteArray("ON\0", 3) << -1 << 0;
    QTest::newRow("a long payload") << QByteArray(100000, 'O') << -1 << 0;
}

void TestMqttTopics::commands()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, kind);
    QFETCH(int, pulseMs);
    const std::optional<SwitchCommand> command = relay::busd::parseCommand(payload);
    // A malformed payload must give no command at all, so the pulseMs of the -1 rows is not
    // compared.
    QCOMPARE(command.has_value(), kind >= 0);
    if (command) {
        QCOMPARE(int(command->kind), kind);
        QCOMPARE(command->pulseMs, pulseMs);
    }
}

void TestMqttTopics::setTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("station");
    QTest::addColumn<int>("channel");
    QTest::newRow("valid") << "relay/bus_a/7/4/set" << int(SetTopic::Valid) << 7 << 4;
    QTest::newRow("channel 5") << "relay/bus_a/7/5/set" << int(SetTopic::BadChannel) << 7 << 5;
    QTest::newRow("channel 0") << "relay/bus_a/7/0/set" << int(SetTopic::BadChannel) << 7 << 0;
    // Station text that is not accepted as a number is reported as 0, and "07" counts as such. The
    // 250 of the next row is a proper number out of range and is reported as it stands. In both
    // the channel is still parsed.
    QTest::newRow("station with a leading zero") << "relay/bus_a/07/1/set" << int(SetTopic::BadStation) << 0 << 1;
    QTest::newRow("station 250") << "relay/bus_a/250/1/set" << int(SetTopic::BadStation) << 250 << 1;
    QTest::newRow("station not a number") << "relay/bus_a/x/1/set" << int(SetTopic::BadStation) << 0 << 1;
    // The zeros in the NotSet rows only fill the columns; setTopics() does not compare station and
    // channel for that kind.
    QTest::newRow("another node") << "relay/bus_b/1/1/set" << int(SetTopic::NotSet) << 0 << 0;
    QTest::newRow("a state topic") << "relay/bus_a/1/1/state" << int(SetTopic::NotSet) << 0 << 0;
    QTest::newRow("a level more") << "relay/bus_a/1/1/x/set" << int(SetTopic::NotSet) << 0 << 0;
}

void TestMqttTopics::setTopics()
{
    QFETCH(QString, topic);
    QFETCH(int, kind);
    const SetTopic set = relay::busd::parseSetTopic(topics, topic);
    QCOMPARE(int(set.kind), kind);
    if (kind != SetTopic::NotSet) {
        QTEST(set.channel.station, "station");
        QTEST(set.channel.channel, "channel");
    }
}

// The node holds '_' itself: entries of node "bus" must not be taken for those of "bus_a".
void TestMqttTopics::discoveryTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("ours");
    QTest::newRow("ours") << "homeassistant/switch/bus_a_3_2/config" << true;
    // The name is the node, the station and the channel joined by '_'. With the node "bus_a" taken
    // off, "1_3_2" is left, one number too many for a station and a channel.
    QTest::newRow("node bus_a_1") << "homeassistant/switch/bus_a_1_3_2/config" << false;
    QTest::newRow("node bus") << "homeassistant/switch/bus_3_2/config" << false;
    QTest::newRow("channel 5") << "homeassistant/switch/bus_a_3_5/config" << false;
    QTest::newRow("another discovery prefix") << "ha/switch/bus_a_3_2/config" << false;
    QTest::newRow("a light") << "homeassistant/light/bus_a_3_2/config" << false;
}

void TestMqttTopics::discoveryTopics()
{
    QFETCH(QString, topic);
    QFETCH(bool, ours);
    const std::optional<ChannelId> channel = relay::busd::parseDiscoveryTopic(topics, topic);
    QCOMPARE(channel.has_value(), ours);
    // The one row marked as ours ends in "_3_2", hence station 3 and channel 2 here.
    if (ours)
        QCOMPARE(*channel, (ChannelId{3, 2}));
}

void TestMqttTopics::topicPrefixes_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("problem"); // empty: the broker takes it
    QTest::newRow("one level") << "relay" << "";
    QTest::newRow("levels") << "plant/hall 2/relay" << "";
    QTest::newRow("letters beyond ASCII") << QString::fromUtf8("工厂/继电器") << "";
    // A $ is refused only as the first character of the whole prefix; compare the two rows with
    // "$SYS" and "$share/x".
    QTest::newRow("a $ inside") << "a$b/c" << "";
    // The limit is inclusive: 128 characters pass and 129 do not.
    QTest::newRow("128 characters") << QString(128, 'a') << "";
    QTest::newRow("129 characters") << QString(129, 'a') << "is longer than 128 characters";
    QTest::newRow("empty") << "" << "is empty";
    QTest::newRow("$SYS") << "$SYS" << "starts with $";
    QTest::newRow("$ leading the first level") << "$share/x" << "starts with $";
    QTest::newRow("+") << "relay/+" << "holds a wildcard";
    QTest::newRow("#") << "relay/#" << "holds a wildcard";
    QTest::newRow("empty level inside") << "a//b" << "has an empty level";
    QTest::newRow("leading /") << "/relay" << "has an empty level";
    QTest::newRow("trailing /") << "relay/" << "has an empty level";
    // The NUL is joined on as a QChar because a string literal converted to QString would end at
    // it, leaving the valid prefix "re".
    QTest::newRow("NUL") << QString("re") + QChar(0) + "lay" << "holds the control character U+0000";
    QTest::newRow("tab") << "re\tlay" << "holds the control character U+0009";
    QTest::newRow("DEL") << QString("re") + QChar(0x7f) << "holds the control character U+007f";
    QTest::newRow("C1 next line") << QString("re") + QChar(0x85) << "holds the control character U+0085";
    // U+FFFD is the replacement character that decoding puts in place of invalid UTF-8, so finding
    // it shows that the original bytes were not text.
    QTest::newRow("bytes that were no UTF-8") << QString("re") + QChar(0xfffd) << "is not UTF-8 text";
}

void TestMqttTopics::topicPrefixes()
{
    QFETCH(QString, prefix);
    QFETCH(QString, problem);
    const std::optional<QString> found = relay::busd::topicPrefixProblem(prefix);
    // Only the beginning of the message is compared, so it may go on with details. For a valid
    // prefix the expected text is empty and this comparison passes whatever was found; the next
    // line is what catches a wrongly reported problem.
    QCOMPARE(found.value_or(QString()).left(problem.size()), problem);
    QCOMPARE(found.has_value(), !problem.isEmpty());
}

QTEST_GUILESS_MAIN(TestMqttTopics)
#include "tst_mqtt_topics.moc"
