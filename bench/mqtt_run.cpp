// relay-busd's MQTT side on a fake bus whose writes take one exchange to confirm: how long a
// command takes from its publication to the bus's write, whether any state reaches the broker
// that the bus did not confirm, and how long pulses keep a channel on.
//   bench-mqtt [COMMANDS]
#include "bench/statistics.h"
#include "busd/interlock/interlock.h"
#include "busd/mqtt/mqtt_client.h"
#include "busd/mqtt/mqtt_side.h"
#include "busd/mqtt/mqtt_log.h"
#include "fakes/fake_relay_control.h"
#include "busd/mosquitto_broker.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>

using namespace relay::busd;

namespace {

constexpr int ExchangeMs = 35;   // a write and its read-back at 9600 baud
constexpr int IntervalMs = 10;   // between two commands
constexpr int RefusedEvery = 20; // every 20th write goes unanswered
constexpr int Pulses = 20;
constexpr int PulseMs = 300;
// One of the eight channels the commands go to as well, so its writes have to be told apart by
// position: pulseWritesBefore marks where the pulses' writes begin.
const ChannelId PulsedChannel{2, 4};

// One published command. Its atNs comes from the same QElapsedTimer that TimedBus stamps writes
// with, so the two can be subtracted directly.
struct Sent {
    ChannelId channel;
    bool on;
    qint64 atNs;
};

// The fake bus, with the time of each write to the microsecond.
class TimedBus : public FakeRelayControl
{
public:
    // The timer is kept by reference: it has to be started before the first write and outlive the
    // bus, which is why main() declares it first.
    TimedBus(Clock &clock, const QElapsedTimer &elapsed) : FakeRelayControl(clock, {1, 2}), m_elapsed(elapsed) {}
    void switchChannel(int station, int channel, bool on, std::function<void(bool)> done) override
    {
        // Stamped before the fake takes the write over, so the exchange's own duration stays out
        // of the latency. A write that will be refused is recorded too, which keeps the count per
        // channel in step with the commands.
        writtenNs[{station, channel}] << m_elapsed.nsecsElapsed();
        FakeRelayControl::switchChannel(station, channel, on, std::move(done));
    }
    QHash<ChannelId, QList<qint64>> writtenNs;

private:
    const QElapsedTimer &m_elapsed;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("relay.mqtt.info=false\nrelay.mqtt.warning=false"));
    // atoi() gives 0 for text that is no number, and the lower bound turns that into a run of one
    // command.
    const int commands = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench-mqtt: mosquitto did not start\n");
        return 1;
    }
    QtClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    TimedBus bus(clock, elapsed);
    bus.replyDelayMs = ExchangeMs;
    MqttConfig config;
    config.host = QStringLiteral("127.0.0.1");
    config.port = broker.port();
    config.node = QStringLiteral("bench");
    config.clientId = QStringLiteral("bench-busd");
    relay::busd::Interlock interlock(bus, clock, {});
    MqttSide side(config, interlock, bus);
    side.start();

    MqttClientSettings automation;
    automation.host = config.host;
    automation.port = config.port;
    automation.clientId = QStringLiteral("bench-automation");
    MqttClient commander(automation);
    QHash<ChannelId, QList<bool>> statesHeard;
    QObject::connect(&commander, &MqttClient::messageReceived, [&](const QString &topic, const QByteArray &payload, bool) {
        const QStringList levels = topic.split('/');
        // "relay/bench/2/4/state" splits into five levels, with the station at index 2 and the
        // channel at index 3. Any payload other than "ON" counts as off.
        if (levels.size() == 5 && levels[4] == QLatin1String("state"))
            statesHeard[{levels[2].toInt(), levels[3].toInt()}] << (payload == "ON");
    });

    QList<Sent> sent;
    QHash<ChannelId, QList<bool>> confirmedChanges; // what the bus confirmed, changes only
    // Repeats are dropped: confirmations on, on, off leave on, off. The comparison at the end goes
    // by position, so it expects the published states to be changes only as well.
    QObject::connect(&bus, &RelayControl::channelConfirmed, [&](int station, int channel, bool on) {
        QList<bool> &changes = confirmedChanges[{station, channel}];
        if (changes.isEmpty() || changes.last() != on)
            changes << on;
    });
    QTimer pulser;
    int pulsesSent = 0;
    qsizetype pulseWritesBefore = 0;
    // Twice the pulse length, 600 ms here, so that a pulse has run out before the next one is
    // published.
    pulser.setInterval(PulseMs * 2);
    QObject::connect(&pulser, &QTimer::timeout, [&] {
        if (pulsesSent == 0)
            pulseWritesBefore = bus.writtenNs.value(PulsedChannel).size();
        // The counter is compared before it is raised: ticks 1 to 20 publish a pulse each, and
        // tick 21 stops the timer and leaves another second for the last off to be written.
        if (pulsesSent++ == Pulses) {
            pulser.stop();
            QTimer::singleShot(1000, &app, &QCoreApplication::quit);
            return;
        }
        commander.publish(QStringLiteral("relay/bench/%1/%2/set").arg(PulsedChannel.station).arg(PulsedChannel.channel),
                          "PULSE " + QByteArray::number(PulseMs), false);
    });
    QTimer sender;
    sender.setInterval(IntervalMs);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        // The tick after the last command ends this phase. Refusals are cleared first, as one left
        // over from the commands would spoil the pulses on that channel.
        if (sent.size() == commands) {
            sender.stop();
            bus.refusing.clear();
            pulser.start();
            return;
        }
        const int n = int(sent.size());
        // Commands 0 to 3 go to channels 1 to 4 of station 1, 4 to 7 to those of station 2. The
        // state flips every eight commands, so each command to a channel asks for the opposite of
        // the one before it.
        const ChannelId channel{1 + (n / 4) % 2, 1 + n % 4};
        const bool on = (n / 8) % 2 == 0;
        // Refusal is set per channel, not per write: command 19 makes station 1, channel 4 refuse,
        // and command 27, the next for that channel, lifts it 80 ms later.
        if (n % RefusedEvery == RefusedEvery - 1)
            bus.refusing.insert(channel);
        else
            bus.refusing.remove(channel);
        // Stamped before publish(), so the latency covers the way through the broker and the MQTT
        // side.
        sent.append({channel, on, elapsed.nsecsElapsed()});
        commander.publish(QStringLiteral("relay/bench/%1/%2/set").arg(channel.station).arg(channel.channel),
                          on ? "ON" : "OFF", false);
    });
    QObject::connect(&commander, &MqttClient::connected, [&] {
        commander.subscribe(QStringLiteral("relay/bench/+/+/state"));
        // The half second gives the subscription time to take effect before the first command, or
        // early states could go unheard.
        QTimer::singleShot(500, &sender, qOverload<>(&QTimer::start));
    });
    commander.start();
    // An upper bound in case the run stalls: 2000 commands give 90 s, while sending them takes
    // about 20 s and the pulses under 14 s.
    QTimer::singleShot(commands * IntervalMs * 3 + 30000, &app, &QCoreApplication::quit);
    app.exec();

    // Commands and writes of one channel come in the same order.
    const QHash<ChannelId, QList<qint64>> &writesAt = bus.writtenNs;
    QHash<ChannelId, int> taken;
    std::vector<double> latencies;
    for (const Sent &s : sent) {
        // The channel's k-th command is paired with its k-th write. A command with no write left
        // to pair with adds no latency and shows up as lost below.
        const int k = taken[s.channel]++;
        const QList<qint64> writes = writesAt.value(s.channel);
        if (k < writes.size())
            latencies.push_back(double(writes[k] - s.atNs) / 1e6);
    }
    int unconfirmed = 0;
    int statesPublished = 0;
    for (auto it = statesHeard.cbegin(); it != statesHeard.cend(); ++it) {
        statesPublished += int(it.value().size());
        const QList<bool> &confirmed = confirmedChanges.value(it.key());
        for (int i = 0; i < it.value().size(); ++i) {
            // Compared by position: confirmed on, off against heard on, on counts one, and so does
            // each state heard beyond the last confirmed change.
            if (i >= confirmed.size() || confirmed[i] != it.value()[i])
                ++unconfirmed;
        }
    }
    std::printf("commands %d, writes %zu (lost %d), refused by the fake bus %d\n", int(sent.size()),
                latencies.size(), int(sent.size() - qsizetype(latencies.size())), int(sent.size()) / RefusedEvery);
    std::printf("publication to bus write: median %.2f ms, p99 %.2f ms, max %.2f ms (one exchange here: %d ms)\n",
                bench::median(latencies), bench::quantile(latencies, 0.99), bench::quantile(latencies, 1.0), ExchangeMs);
    std::printf("states published %d, not as the bus confirmed them %d\n", statesPublished, unconfirmed);
    std::vector<double> pulseErrors;
    const QList<qint64> pulseWrites = bus.writtenNs.value(PulsedChannel).mid(pulseWritesBefore);
    // Writes are taken in pairs, on then off: 1000.0 ms and 1302.5 ms give an error of 2.5 ms for
    // a 300 ms pulse. A last write without a partner is left out.
    for (qsizetype i = 0; i + 1 < pulseWrites.size(); i += 2)
        pulseErrors.push_back(double(pulseWrites[i + 1] - pulseWrites[i]) / 1e6 - PulseMs);
    std::printf("PULSE %d: %zu pulses, on for the time asked plus median %.2f ms, min %.2f ms, max %.2f ms "
                "(from the on's write to the off's)\n",
                PulseMs, pulseErrors.size(), bench::median(pulseErrors), bench::quantile(pulseErrors, 0.0),
                bench::quantile(pulseErrors, 1.0));
    // Success takes both: no state that differs from the bus's confirmations, and a write found
    // for every command.
    return unconfirmed == 0 && latencies.size() == std::size_t(sent.size()) ? 0 : 1;
}
