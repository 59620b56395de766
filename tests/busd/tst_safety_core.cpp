// The interlock with the scheduler and the view of the modules over a line of simulated modules,
// on a clock the test moves: the paths around a group that were found open, then a property test
// of the whole core under random interleavings of every command path.
#include "safety_core.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <random>

using relay::Bytes;
using relay::busd::ChannelId;
using relay::busd::InterlockConfig;
using relay::busd::SwitchCommand;

namespace {

constexpr qint64 Exchange = 10;
constexpr ChannelId A{1, 1};
constexpr ChannelId B{1, 2};

InterlockConfig groupAB(int deadTimeMs = 100)
{
    InterlockConfig config;
    config.groups = {{A, B}};
    config.deadTimeMs = deadTimeMs;
    return config;
}

// Modules at 1, 2 and 3, served as stations 1 to 3, every channel read once.
struct Rig {
    ManualClock clock;
    ClockedBusLine line{clock, {1, 2, 3}, Exchange};
    std::unique_ptr<SafetyService> service;
    QList<Bytes> replies;
    QHash<relay::busd::ClientId, Bytes> lastReply;

    explicit Rig(const InterlockConfig &config = groupAB())
    {
        service = std::make_unique<SafetyService>(line, clock, config, QList<int>{1, 2, 3});
        poll();
    }
    void poll()
    {
        service->core.pollNow();
        runFor(clock, 200);
    }
    void client(relay::busd::ClientId id, const Bytes &body)
    {
        service->clientRequest(id, body, [this, id](const Bytes &reply) {
            replies << reply;
            lastReply.insert(id, reply);
        });
    }
    bool on(ChannelId channel) const { return line.channelOn(std::size_t(channel.station - 1), channel.channel); }
    int onsCarried(ChannelId channel) const
    {
        int count = 0;
        for (const ClockedBusLine::Write &write : line.carried)
            count += write.unit == channel.station && write.reg == relay::registerOfChannel(channel.channel)
                && write.value == relay::modbus::RelayHigh;
        return count;
    }
    bool refusedWith01(const Bytes &reply) const { return reply.size() == 5 && (reply[1] & 0x80) && reply[2] == 0x01; }
};

} // namespace

class TestSafetyCore : public QObject
{
    Q_OBJECT
private slots:
    void aQueuedWriteIsJudgedWhenItGoesOut();
    void mqttOnInFlightAgainstModbusTcpWrite_data();
    void mqttOnInFlightAgainstModbusTcpWrite();
    void aClientSwitchingOneChannelOnDoesNotStarveItsMate();
    void reAddressingAStationOfAGroupIsRefused();
    void aBroadcastDuringTheScanIsRefused();
    void offAtStartRunsOnceTheScanFoundTheStations();
    void aWriteThatDidNotEndConfirmedIsSettledByThePoll_data();
    void aWriteThatDidNotEndConfirmedIsSettledByThePoll();
    void aPulseWhoseOnIsSentAgainStillEnds_data();
    void aPulseWhoseOnIsSentAgainStillEnds();
    void propertyHoldsOverRandomInterleavings();
    void propertyHoldsForSeedsThatFoundFaults_data();
    void propertyHoldsForSeedsThatFoundFaults();
};

// A client's on of 1:2 waits behind 14 writes of its own; meanwhile an MQTT on of 1:1 goes
// through. When the queued on goes out, 1:1 is on: it is refused then.
void TestSafetyCore::aQueuedWriteIsJudgedWhenItGoesOut()
{
    Rig rig;
    for (int i = 0; i < 14; ++i)
        rig.client(7, channelWrite(1, 3 + i % 2, i % 2 == 0));
    rig.client(7, channelWrite(1, 2, true));
    rig.service->interlock.command(A, {SwitchCommand::On, 0});
    runFor(rig.clock, 2000);
    QVERIFY(rig.on(A));
    QVERIFY2(!rig.on(B), "both channels of the group are on");
    QCOMPARE(rig.replies.size(), 15);
    QVERIFY(rig.refusedWith01(rig.replies.last()));
    QCOMPARE(rig.onsCarried(B), 0);
}

// Rows: how long after the MQTT on of 1:1 was handed to the bus the client's on of 1:2 arrives
// (before it, for a negative time: the client's write then waits in the queue as the MQTT on
// comes, and is judged as it goes out).
void TestSafetyCore::mqttOnInFlightAgainstModbusTcpWrite_data()
{
    QTest::addColumn<int>("afterMs");
    QTest::newRow("queued just before the MQTT on") << -1;
    QTest::newRow("while the MQTT on waits its turn") << 0;
    QTest::newRow("while the MQTT on is on the line") << 5;
    QTest::newRow("after the on, before its read-back") << int(Exchange) + 2;
    QTest::newRow("once the on is confirmed") << int(3 * Exchange);
}

void TestSafetyCore::mqttOnInFlightAgainstModbusTcpWrite()
{
    QFETCH(int, afterMs);
    Rig rig;
    rig.client(7, channelWrite(1, 3, true)); // the line busy when the MQTT on comes
    runFor(rig.clock, 1);
    if (afterMs < 0)
        rig.client(8, channelWrite(1, 2, true));
    rig.service->interlock.command(A, {SwitchCommand::On, 0});
    if (afterMs >= 0) {
        runFor(rig.clock, afterMs);
        rig.client(8, channelWrite(1, 2, true));
    }
    for (int ms = 0; ms < 2000; ++ms) {
        runFor(rig.clock, 1);
        QVERIFY2(!(rig.on(A) && rig.on(B)), "both channels of the group are on");
    }
    QVERIFY(rig.on(A));
    QVERIFY(!rig.on(B));
    // A write that went out before the MQTT on was carried out, then switched off by it.
    if (afterMs >= 0)
        QVERIFY(rig.refusedWith01(rig.lastReply.value(8)));
}

// A client writes 1:1 on every 20 ms; an MQTT pulse of 1:2 each second still reaches the bus
// every time: the pulse's command holds its group while it switches 1:1 off and waits the dead
// time.
void TestSafetyCore::aClientSwitchingOneChannelOnDoesNotStarveItsMate()
{
    Rig rig;
    int confirmed = 0;
    for (int round = 0; round < 60; ++round) {
        rig.service->interlock.command(B, {SwitchCommand::Pulse, 100}, [&](relay::busd::Interlock::Outcome outcome) {
            confirmed += outcome == relay::busd::Interlock::Outcome::Confirmed;
        });
        for (int i = 0; i < 50; ++i) {
            rig.client(7, channelWrite(1, 1, true));
            runFor(rig.clock, 20);
            QVERIFY2(!(rig.on(A) && rig.on(B)), "both channels of the group are on");
        }
    }
    QCOMPARE(confirmed, 60);
    QCOMPARE(rig.onsCarried(B), 60);
}

void TestSafetyCore::reAddressingAStationOfAGroupIsRefused()
{
    Rig rig;
    rig.client(7, {1, relay::modbus::WriteSingleRegister, 0x0B, 0x00, 0x00, 0x07});
    runFor(rig.clock, 100);
    QVERIFY(rig.refusedWith01(rig.replies.last()));
    QCOMPARE(rig.line.addressOf(0), std::uint8_t(1));
    rig.service->interlock.command(A, {SwitchCommand::On, 0});
    runFor(rig.clock, 500);
    rig.client(7, channelWrite(7, 2, true));
    runFor(rig.clock, 500);
    QVERIFY(!rig.on(B));

    // A station no group names moves; onto a station a group names, it may not.
    rig.client(7, {3, relay::modbus::WriteSingleRegister, 0x0B, 0x00, 0x00, 0x04});
    runFor(rig.clock, 100);
    QCOMPARE(rig.line.addressOf(2), std::uint8_t(4));
    rig.client(7, {4, relay::modbus::WriteSingleRegister, 0x0B, 0x00, 0x00, 0x01});
    runFor(rig.clock, 100);
    QVERIFY(rig.refusedWith01(rig.replies.last()));
    QCOMPARE(rig.line.addressOf(2), std::uint8_t(4));
}

void TestSafetyCore::aBroadcastDuringTheScanIsRefused()
{
    ManualClock clock;
    ClockedBusLine line{clock, {1, 2}, Exchange};
    InterlockConfig config;
    config.groups = {{{1, 1}, {2, 1}}};
    SafetyService service(line, clock, config, {}, {}, 1, 20);
    runFor(clock, 3 * Exchange);
    QVERIFY(service.core.scanning());
    QList<Bytes> replies;
    service.clientRequest(7, channelWrite(0, 1, true), [&](const Bytes &reply) { replies << reply; });
    runFor(clock, 2000);
    QVERIFY(!service.core.scanning());
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies.first()[2], std::uint8_t(0x01));
    QVERIFY(!line.channelOn(0, 1) && !line.channelOn(1, 1));
}

void TestSafetyCore::offAtStartRunsOnceTheScanFoundTheStations()
{
    ManualClock clock;
    ClockedBusLine line{clock, {2, 5}, Exchange};
    for (const int unit : {2, 5}) {
        for (int channel = 1; channel <= 4; ++channel) {
            line.exchange(relay::RtuFrame::sealed(channelWrite(unit, channel, true)).bytes(), [](auto) {});
            runFor(clock, Exchange);
        }
    }
    QVERIFY(line.channelOn(0, 1) && line.channelOn(1, 4));
    InterlockConfig config;
    config.offAtStart = true;
    SafetyService service(line, clock, config, {}, {}, 1, 6);
    runFor(clock, 2000);
    QCOMPARE(service.core.stations(), (QList<int>{2, 5}));
    for (std::size_t module = 0; module < 2; ++module) {
        for (int channel = 1; channel <= 4; ++channel)
            QVERIFY2(!line.channelOn(module, channel), qPrintable(QStringLiteral("%1:%2 left on").arg(module).arg(channel)));
    }
}

// Rows: how the client's on of 1:2 ended. Its mate 1:1 may go on once a poll read 1:2 off,
// although the poll read the same state as before.
void TestSafetyCore::aWriteThatDidNotEndConfirmedIsSettledByThePoll_data()
{
    QTest::addColumn<QString>("fate");
    QTest::newRow("not sent: the line was down") << "down before";
    QTest::newRow("sent, the line gone before the reply, not carried out") << "down during";
    QTest::newRow("refused by the module") << "refused";
}

void TestSafetyCore::aWriteThatDidNotEndConfirmedIsSettledByThePoll()
{
    QFETCH(QString, fate);
    Rig rig;
    if (fate == "down before")
        rig.line.goDown(false);
    if (fate == "refused") // the module takes no read/write request (0x17): exception 01
        rig.client(7, {1, relay::modbus::ReadWriteMultipleRegisters, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01,
                       0x02, 0x00, 0x55});
    else
        rig.client(7, channelWrite(1, 2, true));
    runFor(rig.clock, fate == "down during" ? 5 : Exchange * 3);
    if (fate == "down during")
        rig.line.goDown(false);
    runFor(rig.clock, 100);
    if (!rig.line.isUp())
        rig.line.goUp();
    rig.poll();
    QVERIFY(!rig.on(B));
    const qsizetype before = rig.replies.size();
    rig.client(8, channelWrite(1, 1, true));
    runFor(rig.clock, 200);
    QCOMPARE(rig.replies.size(), before + 1);
    QVERIFY2(!rig.refusedWith01(rig.replies.last()), "1:1 still refused: 1:2 counted as on for ever");
    QVERIFY(rig.on(A));
}

// A pulse of 1:2 is handed to the bus with no group in force; a reload then makes 1:1, which a
// client switched on, its mate. The on is refused as it goes out, and sent again once 1:1 is off
// and the dead time is over. The first on's end falls due meanwhile and goes out (rows: before
// the refused on goes out, or while the mate's dead time is waited); the on sent again is still
// a pulse, and ends after its time.
void TestSafetyCore::aPulseWhoseOnIsSentAgainStillEnds_data()
{
    QTest::addColumn<int>("pulseMs");
    QTest::addColumn<bool>("lineBusyFirst");
    QTest::newRow("end due before the refused on goes out") << 5 << true;
    QTest::newRow("end due while the dead time is waited") << 30 << false;
}

void TestSafetyCore::aPulseWhoseOnIsSentAgainStillEnds()
{
    QFETCH(int, pulseMs);
    QFETCH(bool, lineBusyFirst);
    InterlockConfig noGroups;
    noGroups.deadTimeMs = 100;
    Rig rig(noGroups);
    rig.client(7, channelWrite(1, 1, true));
    runFor(rig.clock, 100);
    QVERIFY(rig.on(A));
    if (lineBusyFirst)
        rig.client(7, channelWrite(2, 3, true));
    rig.service->interlock.command(B, {SwitchCommand::Pulse, pulseMs});
    rig.service->interlock.adopt(groupAB(100));
    for (int ms = 0; ms < 2000; ++ms) {
        runFor(rig.clock, 1);
        QVERIFY2(!(rig.on(A) && rig.on(B)), "both channels of the group are on");
    }
    QCOMPARE(rig.onsCarried(B), 1);
    QVERIFY2(!rig.on(B), "the pulse left its channel on");
    QVERIFY(!rig.service->interlock.inPulse(B));
    const auto isB = [](const ClockedBusLine::Write &write) {
        return write.unit == B.station && write.reg == relay::registerOfChannel(B.channel);
    };
    const auto on = std::find_if(rig.line.carried.begin(), rig.line.carried.end(),
                                 [&](const ClockedBusLine::Write &write) { return isB(write) && write.value != 0; });
    const auto off = std::find_if(on, rig.line.carried.end(),
                                  [&](const ClockedBusLine::Write &write) { return isB(write) && write.value == 0; });
    QVERIFY(off != rig.line.carried.end());
    QVERIFY2(off->atMs - on->atMs <= pulseMs + 3 * Exchange, "the pulse outlived its time");
}

// ---- the property test ----

namespace {

// Every configuration a reload may bring names stations 1 and 2, so that no module a group was
// written for is ever moved away under it.
const QList<QList<QList<ChannelId>>> GroupSets = {
    {{{1, 1}, {1, 2}}, {{2, 1}, {3, 1}}},
    {{{1, 1}, {1, 2}, {1, 3}}, {{2, 4}, {2, 3}}},
    {{{1, 3}, {2, 3}}, {{1, 4}, {2, 4}}, {{1, 2}, {1, 4}}},
    {{{1, 2}, {1, 4}}, {{2, 1}, {2, 2}}, {{3, 1}, {3, 2}}},
};
constexpr std::uint8_t Units[] = {1, 2, 3, 9, 0, 250};
constexpr std::uint8_t AddressSources[] = {1, 2, 9, 0, 250};
constexpr std::uint8_t AddressTargets[] = {1, 2, 3, 4, 12};
// The end of a pulse goes out within this of its time: the exchange under way and its
// read-back, the off itself, and the other offs of the service that may be due at once.
constexpr qint64 PulseSlack = 8 * Exchange;
// The service's offs go out in the order they came, each a write and its read-back: an end
// also waits for every off of another channel that came before it.
constexpr qint64 PerOffAhead = 2 * Exchange;

class PropertyRun
{
public:
    explicit PropertyRun(quint64 seed, const QString &record) : m_rng(seed), m_record(record)
    {
        m_config.groups = GroupSets[0];
        m_config.deadTimeMs = 30;
        noteGroups();
        restart();
        m_line.carriedOut = [this](const ClockedBusLine::Write &write) { carriedOut(write); };
        m_line.started = [this](const Bytes &request) {
            noteOff(request);
            if (m_tracing)
                note("exchange " + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(request.data()),
                                                              qsizetype(request.size())).toHex(' ')));
        };
    }

    // One random command or event, then a little time; a violation in words, or nothing.
    QString step()
    {
        act();
        advance(qint64(pick(8)));
        return check();
    }

    qint64 maxPulseOvershoot = 0;
    QHash<QString, int> actions;
    QStringList trace; // the last steps, for a failure's message

private:
    struct Watch {
        bool active = false;
        qint64 onAt = -1;
        int ms = 0;
        qint64 downAtOn = 0;
        qint64 restartsAtOn = 0;
        qint64 commandAt = 0;
        int skip = 0; // ons of earlier commands still under way when it was given
    };

    quint64 pick(quint64 n) { return m_rng() % n; }
    // With RELAY_PROPERTY_TRACE set, a failure tells the last steps; without, steps stay cheap.
    void note(const QString &what)
    {
        trace << QStringLiteral("%1 ms: %2").arg(m_clock.nowMs()).arg(what);
        if (trace.size() > 150)
            trace.removeFirst();
    }
    ChannelId anyChannel() { return {int(pick(3)) + 1, int(pick(4)) + 1}; }

    void act()
    {
        const quint64 roll = pick(10000);
        if (roll < 3000)
            mqttCommand();
        else if (roll < 5600)
            clientWrite();
        else if (roll < 6400)
            clientMultipleWrite();
        else if (roll < 6700)
            addressChange();
        else if (roll < 7800)
            poll();
        else if (roll < 8000)
            reload();
        else if (roll < 8300)
            lineLossOrReturn();
        else if (roll < 8320)
            stopAndStart();
        else if (roll < 8340)
            killAndStart();
        else
            advance(qint64(pick(30)));
    }

    void mqttCommand()
    {
        ++actions["mqtt"];
        const ChannelId channel = anyChannel();
        const quint64 kind = pick(3);
        Watch &watch = m_watches[channel];
        watch = Watch{};
        if (m_tracing)
            note(QStringLiteral("MQTT %1 %2").arg(channel.text()).arg(kind == 0 ? "ON" : kind == 1 ? "OFF" : "PULSE"));
        if (kind == 0) {
            m_service->interlock.command(channel, {SwitchCommand::On, 0});
        } else if (kind == 1) {
            m_service->interlock.command(channel, {SwitchCommand::Off, 0});
        } else {
            const int ms = 20 + int(pick(300));
            watch.active = true;
            watch.ms = ms;
            watch.commandAt = m_clock.nowMs();
            watch.skip = m_service->interlock.onsUnderWay(channel);
            watch.downAtOn = m_downTotal;
            watch.restartsAtOn = m_restarts;
            m_service->interlock.command(channel, {SwitchCommand::Pulse, ms});
        }
    }

    // A client's write that passed its arrival check may switch a channel of its own: a pulse
    // of that channel is no longer the only thing that says where it stands.
    void forget(int unit, int channel)
    {
        for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
            if (it.key().channel == channel && (unit == 0 || unit == 250 || unit == it.key().station))
                it->active = false;
        }
    }

    void submit(const Bytes &body, const QList<int> &channels)
    {
        const relay::Bytes request = relay::RtuFrame::sealed(body).bytes();
        const auto hex = [&body] {
            return QByteArray(reinterpret_cast<const char *>(body.data()), qsizetype(body.size())).toHex(' ');
        };
        if (m_service->interlock.checkArrival(request, 7)) {
            if (m_tracing)
                note("client refused " + QString::fromLatin1(hex()));
            return;
        }
        if (m_tracing)
            note("client " + QString::fromLatin1(hex()));
        QList<ChannelId> touched;
        for (int channel : channels) {
            forget(body[0], channel);
            for (int station = 1; station <= 3; ++station) {
                if (body[0] == 0 || body[0] == 250 || body[0] == station)
                    touched << ChannelId{station, channel};
            }
        }
        for (ChannelId channel : std::as_const(touched))
            ++m_clientWrites[channel];
        const qint64 run = m_restarts;
        m_service->clientRequest(ClientId(1 + pick(3)), body, [this, touched, run](const Bytes &) {
            if (run != m_restarts)
                return;
            for (ChannelId channel : touched)
                --m_clientWrites[channel];
        });
    }
    using ClientId = relay::busd::ClientId;

    void clientWrite()
    {
        ++actions["fn6"];
        const int unit = Units[pick(6)];
        const int channel = int(pick(4)) + 1;
        submit(channelWrite(unit, channel, pick(3) != 0), {channel});
    }

    void clientMultipleWrite()
    {
        ++actions["fn16"];
        const int unit = Units[pick(6)];
        const bool low = pick(2) == 0; // registers 1-2, or 30-31
        const std::uint8_t first = low ? 0x01 : 0x1E;
        const auto value = [this] { return std::uint8_t(pick(3) != 0 ? 0x55 : 0x00); };
        submit({std::uint8_t(unit), relay::modbus::WriteMultipleRegisters, 0x00, first, 0x00, 0x02, 0x04, 0x00, value(),
                0x00, value()},
               low ? QList<int>{1, 2} : QList<int>{3, 4});
    }

    void addressChange()
    {
        ++actions["address"];
        const std::uint8_t from = AddressSources[pick(5)];
        const std::uint8_t to = AddressTargets[pick(5)];
        submit({from, relay::modbus::WriteSingleRegister, 0x0B, 0x00, 0x00, to}, {});
    }

    void poll()
    {
        ++actions["poll"];
        m_service->core.pollNow();
    }

    void reload()
    {
        ++actions["reload"];
        const int set = int(pick(quint64(GroupSets.size())));
        m_config.groups = GroupSets[set];
        m_config.deadTimeMs = int(pick(60));
        if (m_tracing)
            note(QStringLiteral("reload %1, dead time %2").arg(set).arg(m_config.deadTimeMs));
        noteGroups();
        m_service->interlock.adopt(m_config);
    }

    void lineLossOrReturn()
    {
        ++actions["line"];
        if (m_tracing)
            note(m_line.isUp() ? "line down" : "line up");
        if (m_line.isUp())
            m_line.goDown(pick(2) == 0);
        else
            m_line.goUp();
    }

    void stopAndStart()
    {
        ++actions["stop"];
        if (m_tracing)
            note("stop and start");
        bool stopped = false;
        m_service->interlock.stopAll([&] { stopped = true; });
        for (int waited = 0; !stopped && waited < 5000; waited += 10)
            advance(10);
        restart();
    }

    void killAndStart()
    {
        ++actions["kill"];
        if (m_tracing)
            note("kill and start");
        restart();
    }

    void restart()
    {
        m_clientWrites.clear(); // a service's queue goes with it
        m_line.abandon(pick(2) == 0);
        m_service.reset();
        m_service = std::make_unique<SafetyService>(m_line, m_clock, m_config, QList<int>{1, 2, 3}, m_record);
        ++m_restarts;
    }

    void advance(qint64 ms)
    {
        const qint64 before = m_clock.nowMs();
        runFor(m_clock, ms);
        if (!m_line.isUp())
            m_downTotal += m_clock.nowMs() - before;
    }

    // When each group in force came into force, by its text.
    void noteGroups()
    {
        QHash<QString, qint64> since;
        for (const QList<ChannelId> &group : std::as_const(m_config.groups)) {
            QStringList members;
            for (ChannelId member : group)
                members << member.text();
            const QString key = members.join('+');
            since.insert(key, m_groupSince.value(key, m_clock.nowMs()));
        }
        m_groupSince = since;
    }

    bool on(ChannelId channel) const { return m_line.channelOn(std::size_t(channel.station - 1), channel.channel); }

    QString check()
    {
        const qint64 now = m_clock.nowMs();
        if (m_line.overlaps > 0)
            return QStringLiteral("at %1 ms: an exchange was asked for while another was under way").arg(now);
        for (ChannelId channel : allChannels()) {
            const bool isOn = on(channel);
            if (isOn && !m_onSince.contains(channel))
                m_onSince.insert(channel, m_lastOnWrite.value(channel, now));
            else if (!isOn)
                m_onSince.remove(channel);
        }
        // No group has two channels on that went on while it was in force.
        for (const QList<ChannelId> &group : std::as_const(m_config.groups)) {
            QStringList members;
            QList<ChannelId> onNow;
            for (ChannelId member : group) {
                members << member.text();
                if (on(member))
                    onNow << member;
            }
            const qint64 since = m_groupSince.value(members.join('+'));
            if (onNow.size() >= 2) {
                qint64 latest = 0;
                for (ChannelId member : std::as_const(onNow))
                    latest = std::max(latest, m_onSince.value(member));
                if (latest > since)
                    return QStringLiteral("at %1 ms: group %2 has %3 and %4 on").arg(now).arg(members.join('+'),
                                                                                         onNow[0].text(), onNow[1].text());
            }
        }
        // No pulse outlives its time.
        for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
            Watch &watch = *it;
            if (watch.skip > 0 && m_service->interlock.onsUnderWay(it.key()) == 0)
                watch.skip = 0;
            if (!watch.active || watch.onAt < 0)
                continue;
            if (!on(it.key())) {
                maxPulseOvershoot = std::max(maxPulseOvershoot, now - (watch.onAt + watch.ms));
                watch.active = false;
                continue;
            }
            const qint64 down = m_downTotal - watch.downAtOn;
            const qint64 away = m_restarts != watch.restartsAtOn ? relay::busd::Interlock::PulseEndRetryMs : 0;
            const qint64 due = watch.onAt + watch.ms + down + away;
            if (now > due + PulseSlack + PerOffAhead * offsOfOthersSince(due, it.key()))
                return QStringLiteral("at %1 ms: the pulse of %2 (%3 ms, commanded at %4 ms, on at %5 ms) is still on")
                    .arg(now).arg(it.key().text()).arg(watch.ms).arg(watch.commandAt).arg(watch.onAt);
        }
        return QString();
    }

    // The single-register offs that went out, by when and which channel (a client's too: they
    // look alike on the line), for the last seconds.
    void noteOff(const Bytes &request)
    {
        if (request.size() < 6 || request[1] != relay::modbus::WriteSingleRegister || request[4] != 0 || request[5] != 0)
            return;
        const int channel = relay::channelOfRegister(std::uint16_t(request[2] << 8 | request[3]));
        if (channel == 0)
            return;
        m_offsSent.push_back({m_clock.nowMs(), ChannelId{request[0], channel}});
        while (m_offsSent.front().first < m_clock.nowMs() - 10000)
            m_offsSent.pop_front();
    }

    int offsOfOthersSince(qint64 since, ChannelId channel) const
    {
        return int(std::count_if(m_offsSent.begin(), m_offsSent.end(), [&](const std::pair<qint64, ChannelId> &off) {
            return off.first >= since && off.second != channel;
        }));
    }

    // Taken as the line carries each write out, while the write's client still counts it.
    void carriedOut(const ClockedBusLine::Write &write)
    {
        if (m_tracing)
            note(QStringLiteral("carried out: unit %1 register %2 = %3").arg(write.unit).arg(write.reg)
                 .arg(write.value, 4, 16, QLatin1Char('0')));
        const int channel = relay::channelOfRegister(write.reg);
        if (channel == 0 || write.value != relay::modbus::RelayHigh)
            return;
        for (std::size_t module = 0; module < 3; ++module) {
            if (write.unit == 0 || write.unit == 250 || write.unit == m_line.addressOf(module))
                m_lastOnWrite.insert(ChannelId{int(module) + 1, channel}, write.atMs);
        }
        if (write.unit < 1 || write.unit > 3)
            return;
        const ChannelId id{write.unit, channel};
        Watch &watch = m_watches[id];
        if (!watch.active)
            return;
        if (m_clientWrites.value(id) > 0) {
            watch.active = false; // a client's write may be what switched it on
        } else if (watch.skip > 0) {
            --watch.skip;
        } else {
            watch.onAt = write.atMs;
            watch.downAtOn = m_downTotal;
            watch.restartsAtOn = m_restarts;
        }
    }

    static const QList<ChannelId> &allChannels()
    {
        static const QList<ChannelId> channels = [] {
            QList<ChannelId> all;
            for (int station = 1; station <= 3; ++station) {
                for (int channel = 1; channel <= 4; ++channel)
                    all << ChannelId{station, channel};
            }
            return all;
        }();
        return channels;
    }

    std::mt19937_64 m_rng;
    bool m_tracing = qEnvironmentVariableIsSet("RELAY_PROPERTY_TRACE");
    QString m_record;
    ManualClock m_clock;
    ClockedBusLine m_line{m_clock, {1, 2, 3, 9}, Exchange};
    std::unique_ptr<SafetyService> m_service;
    InterlockConfig m_config;
    QHash<QString, qint64> m_groupSince;
    QHash<ChannelId, qint64> m_onSince;
    QHash<ChannelId, qint64> m_lastOnWrite; // the module's, whatever unit reached it
    QHash<ChannelId, Watch> m_watches;
    QHash<ChannelId, int> m_clientWrites; // client writes queued or on the line that may touch it
    std::deque<std::pair<qint64, ChannelId>> m_offsSent;
    qint64 m_downTotal = 0;
    qint64 m_restarts = 0;
};

} // namespace

namespace {

// The seeds of the runs ctest starts side by side, one for each part, so that a failure there
// replays and a run fails only when the code changed.
constexpr quint64 PartSeeds[] = {20270104001, 20270104002, 20270104003, 20270104004};

// RELAY_PROPERTY_SEED replays a seed; RELAY_PROPERTY_RANDOM=1 picks a fresh one for exploring;
// otherwise RELAY_PROPERTY_PART (1 when not set) picks its part's seed. Nothing for a part
// without a seed of its own.
std::optional<quint64> propertySeed()
{
    if (qEnvironmentVariableIsSet("RELAY_PROPERTY_SEED"))
        return qEnvironmentVariable("RELAY_PROPERTY_SEED").toULongLong();
    if (qEnvironmentVariableIntValue("RELAY_PROPERTY_RANDOM") == 1) {
        std::random_device device;
        return quint64(device()) << 21 ^ quint64(device()); // printable, and fresh for runs started at once
    }
    const int part = qEnvironmentVariableIsSet("RELAY_PROPERTY_PART") ? qEnvironmentVariableIntValue("RELAY_PROPERTY_PART") : 1;
    if (part < 1 || part > int(std::size(PartSeeds)))
        return std::nullopt;
    return PartSeeds[part - 1];
}

// The steps of one seed; the first violation with the last steps, or nothing.
QString runProperty(quint64 seed, int steps)
{
    // The record of pulses changes at each pulse: on a memory file system where there is one.
    QTemporaryDir dir(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/relay-property-XXXXXX") : QString());
    QHashSeed::setDeterministicGlobalSeed(); // a seed replays the same run
    if (!qEnvironmentVariableIsSet("RELAY_PROPERTY_LOG"))
        QLoggingCategory::setFilterRules(QStringLiteral("relay.*=false"));
    PropertyRun run(seed, dir.filePath("bus.pulses"));
    QString failure;
    for (int i = 0; i < steps && failure.isEmpty(); ++i) {
        const QString violation = run.step();
        if (!violation.isEmpty())
            failure = QStringLiteral("step %1 of seed %2 (RELAY_PROPERTY_SEED=%2 to replay, with RELAY_PROPERTY_TRACE=1 "
                                     "for the last steps): %3\n%4")
                          .arg(i).arg(seed).arg(violation, run.trace.join('\n'));
    }
    QLoggingCategory::setFilterRules(QString());
    if (failure.isEmpty())
        qInfo("seed %llu, %d steps, longest a pulse outlived its time: %lld ms", static_cast<unsigned long long>(seed),
              steps, static_cast<long long>(run.maxPulseOvershoot));
    return failure;
}

} // namespace

// RELAY_PROPERTY_STEPS sets the number of steps (10^6 by default).
void TestSafetyCore::propertyHoldsOverRandomInterleavings()
{
    const std::optional<quint64> seed = propertySeed();
    if (!seed)
        QFAIL("RELAY_PROPERTY_PART names a part without a seed of its own: give RELAY_PROPERTY_SEED, or "
              "RELAY_PROPERTY_RANDOM=1 for a fresh one");
    const int steps = qEnvironmentVariableIsSet("RELAY_PROPERTY_STEPS") ? qEnvironmentVariableIntValue("RELAY_PROPERTY_STEPS")
                                                                        : 1000000;
    qInfo("seed %llu", static_cast<unsigned long long>(*seed));
    const QString failure = runProperty(*seed, steps);
    if (!failure.isEmpty())
        QFAIL(qPrintable(failure)); // whole: QVERIFY2 cuts a long message short
}

// Seeds that once found a fault, run as far as the step that found it and a little beyond.
void TestSafetyCore::propertyHoldsForSeedsThatFoundFaults_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("steps");
    QTest::newRow("a pulse's on sent again after its end went out stayed on") << quint64(14392346335412) << 70200;
    QTest::newRow("a pulse's end behind four offs of other channels") << quint64(3698528668198433) << 9300;
}

void TestSafetyCore::propertyHoldsForSeedsThatFoundFaults()
{
    QFETCH(quint64, seed);
    QFETCH(int, steps);
    const QString failure = runProperty(seed, steps);
    if (!failure.isEmpty())
        QFAIL(qPrintable(failure));
}

QTEST_GUILESS_MAIN(TestSafetyCore)
#include "tst_safety_core.moc"
