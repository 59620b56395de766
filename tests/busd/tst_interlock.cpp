/*
 * Drives the interlock against a fake bus and a clock moved by hand, and compares what the bus was
 * told, and at which millisecond, with lists written out in advance. Two paths lead into it:
 * commands of the service's own, which switch a channel's mates off and wait the dead time, and
 * writes of bus clients, which are let through or refused. Both rest on what polls and replies
 * have shown of each channel, so most tests first report states with polled() and then advance the
 * clock. Nothing happens between two advances, which is why the expected times are exact. Further
 * tests cover the stop, the pulse record that outlives a killed service, reloaded groups and the
 * limits on logging.
 */
#include "busd/interlock/interlock.h"
#include "busd/interlock/pulse_record.h"
#include "fakes/fake_relay_control.h"
#include "fakes/manual_clock.h"

#include <QTemporaryDir>
#include <QtTest>

using relay::Bytes;
using relay::busd::ChannelId;
using relay::busd::InterlockConfig;
using relay::busd::Interlock;
using relay::busd::SwitchCommand;

namespace {

// A and B form the one group most tests use. Free is in no group, so pulses can be tested on it
// without dead times in the way.
constexpr ChannelId A{1, 1};
constexpr ChannelId B{1, 2};
constexpr ChannelId Free{1, 3};
// Counted from the moment the mate's off is known: an off written at 10000 is confirmed at 10020,
// and the other channel may go on at 10520.
constexpr int DeadTime = 500;
constexpr int Reply = 20; // the fake bus's reply time

// The group of A and B alone. Stations other than 1 are in no group unless a test adds one.
InterlockConfig groupAB(bool offAtStart = false)
{
    InterlockConfig config;
    config.groups = {{A, B}};
    config.deadTimeMs = DeadTime;
    config.offAtStart = offAtStart;
    return config;
}

SwitchCommand on() { return {SwitchCommand::On, 0}; }
SwitchCommand off() { return {SwitchCommand::Off, 0}; }
// The time counts from the moment the on is written. On and off carry 0, having no time to keep.
SwitchCommand pulse(int ms) { return {SwitchCommand::Pulse, ms}; }

// A bus of stations 1 and 2 with the group 1:1+1:2 kept over it, on a clock the test moves.
struct Bench {
    ManualClock clock;
    FakeRelayControl bus{clock, {1, 2}};
    // Built last, as it refers to clock and bus. Its start() is not called here; tests that need
    // the start's work call it themselves, after setting a pulse record for instance.
    Interlock keeper{bus, clock, groupAB()};
    QList<bool> results;

    QList<Interlock::Outcome> outcomes;

    // Gives a callback that notes how a command ended. results folds every outcome but Confirmed
    // into false; outcomes keeps them apart for tests that must tell a superseded command from
    // others. The callback points into this Bench, which has to outlive the command.
    Interlock::Done record()
    {
        return [this](Interlock::Outcome outcome) {
            results << (outcome == Interlock::Outcome::Confirmed);
            outcomes << outcome;
        };
    }
    // Channels a poll saw as they are now, as the bus side reports them.
    void polled(ChannelId channel, bool isOn) { bus.confirm(channel, isOn); }
};

Bytes writeRequest(int station, quint16 reg, quint16 value)
{
    // A function 6 request with the high byte first, and two zero bytes where a serial frame
    // carries its checksum. writeRequest(1, 0x0002, 0x0055) gives 01 06 00 02 00 55 00 00, which
    // asks for 1:2 on.
    return {quint8(station), 0x06, quint8(reg >> 8), quint8(reg), quint8(value >> 8), quint8(value), 0, 0};
}

} // namespace

// QTest runs a slot once for each row its namesake ending in _data adds, and once if there is
// none.
class TestInterlock : public QObject
{
    Q_OBJECT
private slots:
    void pulseSwitchesOffAfterItsTime_data();
    void pulseSwitchesOffAfterItsTime();
    void pulseEndIsTriedAgainWhenUnconfirmed();
    void laterCommandReplacesWaitingOne();
    void stopEndsPulsesBeforeDone();
    void stopDropsQueuedCommandsAndDeadTimeWaits();
    void stopWithNothingPendingIsDoneAtOnce();
    void interlockSwitchesMatesOffAndWaitsDeadTime_data();
    void interlockSwitchesMatesOffAndWaitsDeadTime();
    void interlockRefusesWhenMateStaysOn();
    void pulseInGroupIsTimedFromItsOn();
    void offAtStartSwitchesEveryChannelOff();
    void writeFilter_data();
    void writeFilter();
    void aWriteGoingOutCountsAsOnUntilTheModuleSpeaks_data();
    void aWriteGoingOutCountsAsOnUntilTheModuleSpeaks();
    void pulseEndIsOwedHoweverLongTheLineIsAway();
    void pulseLeftByAKilledServiceIsEndedAtStart();
    void malformedPulseRecordIsLoggedAndIgnored_data();
    void malformedPulseRecordIsLoggedAndIgnored();
    void offAtStartWaitsForTheScan();
    void broadcastDuringTheScanIsRefused();
    void aFloodOfRefusalsIsTwentyLinesThenACount();
    void reloadedGroupsTakeEffectAtOnce();
    void aReloadThatChangesNoGroupSaysNothing();
    void commandReservesItsGroup();
    void channelsFoundOnTogetherAreSaidOnce_data();
    void pulseRecordsOfTwoConfigurationsAreKeptApart_data();
    void pulseRecordsOfTwoConfigurationsAreKeptApart();
    void channelsFoundOnTogetherAreSaidOnce();
};

// Rows: commands given at times, the writes the bus saw ("ms channel on|off").
void TestInterlock::pulseSwitchesOffAfterItsTime_data()
{
    // times and commands belong together by index: command i is given at times[i], in ms from the
    // start, so the times must not decrease.
    QTest::addColumn<QList<int>>("times");
    QTest::addColumn<QList<SwitchCommand>>("commands");
    QTest::addColumn<QStringList>("writes");
    // The pulse is timed from the on's write, not from its confirmation 20 ms later.
    QTest::newRow("a pulse of 300 ms") << QList<int>{0} << QList<SwitchCommand>{pulse(300)}
                                       << QStringList{"0 1:3 on", "300 1:3 off"};
    // The end is due at 5, but the on's reply comes at 20 and one channel has one write under way
    // at a time, so the off waits until then.
    QTest::newRow("a pulse shorter than the bus's reply: the off follows the on")
        << QList<int>{0} << QList<SwitchCommand>{pulse(5)} << QStringList{"0 1:3 on", "20 1:3 off"};
    QTest::newRow("OFF during the pulse ends it at once, no second off")
        << QList<int>{0, 100} << QList<SwitchCommand>{pulse(300), off()} << QStringList{"0 1:3 on", "100 1:3 off"};
    // The later ON cancels the end at 300; the channel is written on again and stays on.
    QTest::newRow("ON during the pulse keeps the channel on")
        << QList<int>{0, 100} << QList<SwitchCommand>{pulse(300), on()} << QStringList{"0 1:3 on", "100 1:3 on"};
    // The first end at 300 is dropped and the new one is 200 + 300 = 500.
    QTest::newRow("a second PULSE times the end anew")
        << QList<int>{0, 200} << QList<SwitchCommand>{pulse(300), pulse(300)}
        << QStringList{"0 1:3 on", "200 1:3 on", "500 1:3 off"};
    // The second pulse waits for the first on's reply at 20, is written then and ends at 20 + 100
    // = 120. The 1000 ms of the first are forgotten.
    QTest::newRow("a PULSE given while the first on is under way is the one timed")
        << QList<int>{0, 5} << QList<SwitchCommand>{pulse(1000), pulse(100)}
        << QStringList{"0 1:3 on", "20 1:3 on", "120 1:3 off"};
}

void TestInterlock::pulseSwitchesOffAfterItsTime()
{
    QFETCH(QList<int>, times);
    QFETCH(QList<SwitchCommand>, commands);
    QFETCH(QStringList, writes);
    Bench bench;
    qint64 now = 0;
    for (int i = 0; i < times.size(); ++i) {
        // advance() takes a step, not a point in time, hence the difference from the last command.
        bench.clock.advance(times[i] - now);
        now = times[i];
        bench.keeper.command(Free, commands[i]);
    }
    // Far past the last end in the table, so an off that came twice or late would show among the
    // writes.
    bench.clock.advance(5000);
    QCOMPARE(bench.bus.writeTexts(), writes);
    QVERIFY(!bench.keeper.inPulse(Free));
    // After a pulse or an off the relay must be off; only a last command of ON may leave it on.
    QCOMPARE(bench.bus.relays.value(Free), commands.last().kind == SwitchCommand::On);
}

// The module may have carried out an on whose reply was lost: the end's off is sent anyway,
// and an off that is not confirmed is tried again.
void TestInterlock::pulseEndIsTriedAgainWhenUnconfirmed()
{
    Bench bench;
    bench.bus.refusing.insert(Free);
    bench.keeper.command(Free, pulse(100), bench.record());
    bench.clock.advance(50);
    // The caller hears of the failed on at once, but the pulse's end stays owed.
    QCOMPARE(bench.results, QList<bool>{false});
    bench.clock.advance(100);
    // Now at 150, after the first off has failed too. That off went out at 100 and was refused at
    // 120; the next try follows 500 ms later, at 620.
    bench.bus.refusing.clear();
    bench.clock.advance(5000);
    QCOMPARE(bench.bus.writeTexts(), (QStringList{"0 1:3 on", "100 1:3 off", "620 1:3 off"}));
    QVERIFY(!bench.keeper.inPulse(Free));
}

// A flood of commands for one channel leaves one write under way and the latest waiting.
void TestInterlock::laterCommandReplacesWaitingOne()
{
    using Outcome = Interlock::Outcome;
    Bench bench;
    bench.keeper.command(Free, on(), bench.record());
    // The last round has an odd i, so pulse(50) is the command left waiting. It is written at 20,
    // when the first on is answered, and ends at 70.
    for (int i = 0; i < 1000; ++i)
        bench.keeper.command(Free, i % 2 == 0 ? off() : pulse(50), bench.record());
    bench.keeper.command({1, 4}, on(), bench.record()); // another channel keeps its own turn
    bench.clock.advance(5000);
    QCOMPARE(bench.bus.writeTexts(), (QStringList{"0 1:3 on", "0 1:4 on", "20 1:3 on", "70 1:3 off"}));
    // Each command is answered once: 999 were replaced while waiting, and three were confirmed,
    // the first on, the last pulse and the on of 1:4, which makes the 1002 given.
    QCOMPARE(bench.outcomes.count(Outcome::Superseded), 999);
    QCOMPARE(bench.outcomes.count(Outcome::Confirmed), 3);
    QVERIFY(!bench.keeper.inPulse(Free));
}

void TestInterlock::stopEndsPulsesBeforeDone()
{
    Bench bench;
    bench.keeper.command(Free, pulse(10000));
    bench.keeper.command({2, 4}, pulse(10000));
    bench.clock.advance(100);
    bool done = false;
    // Both pulses have nearly ten seconds left. The stop sends their offs at once, at 100, and
    // reports done only when the replies are in, at 120.
    bench.keeper.stopAll([&] { done = true; });
    QVERIFY2(!done, "done before the module confirmed the offs");
    bench.clock.advance(Reply);
    QVERIFY(done);
    QCOMPARE(bench.bus.writeTexts(), (QStringList{"0 1:3 on", "0 2:4 on", "100 1:3 off", "100 2:4 off"}));
    QCOMPARE(bench.bus.relays.value(Free), false);
    QCOMPARE(bench.bus.relays.value({2, 4}), false);

    // No later timer brings anything back, and commands after the stop are refused.
    bench.keeper.command(Free, on(), bench.record());
    // Goes past 10000, when the two pulses would have ended by themselves; the count of writes
    // shows that those timers no longer act.
    bench.clock.advance(20000);
    QCOMPARE(bench.bus.writes.size(), 4);
    QCOMPARE(bench.results, QList<bool>{false});
}

void TestInterlock::stopDropsQueuedCommandsAndDeadTimeWaits()
{
    Bench bench;
    bench.polled(A, true);
    bench.polled(B, false);
    bench.clock.advance(1000);
    // A's off goes out at 1000 and is confirmed at 1020, so B's on would be due at 1520. The stop
    // at 1100 falls into that wait.
    bench.keeper.command(B, pulse(200), bench.record()); // switches A off, then waits the dead time
    bench.keeper.command(A, on(), bench.record());       // queued behind it
    bench.clock.advance(100);
    bool done = false;
    bench.keeper.stopAll([&] { done = true; });
    bench.clock.advance(Reply);
    QVERIFY(done);
    // Both callers are told: a command dropped by the stop ends unconfirmed instead of leaving its
    // callback uncalled.
    QCOMPARE(bench.results, (QList<bool>{false, false}));
    // B, whose pulse never began, gets an off anyway; nothing is switched on.
    QCOMPARE(bench.bus.writeTexts(), (QStringList{"1000 1:1 off", "1100 1:2 off"}));
}

void TestInterlock::stopWithNothingPendingIsDoneAtOnce()
{
    Bench bench;
    bench.keeper.command(Free, on());
    bench.clock.advance(100);
    bool done = false;
    // done is called from within stopAll(), with no step of the clock. The single write shows that
    // a stop ends pulses but leaves a channel that was simply switched on as it is.
    bench.keeper.stopAll([&] { done = true; });
    QVERIFY(done);
    QCOMPARE(bench.bus.writes.size(), 1);
}

void TestInterlock::interlockSwitchesMatesOffAndWaitsDeadTime_data()
{
    QTest::addColumn<int>("mateState"); // -1 never seen, 0 off, 1 on
    // How long before 10000 the mate was read off; it matters only where mateState is 0.
    QTest::addColumn<int>("mateOffAgoMs");
    QTest::addColumn<QStringList>("writes");
    // B is asked on at 10000.
    QTest::newRow("mate on: off, confirmed at 10020, B on after the dead time")
        << 1 << 0 << QStringList{"10000 1:1 off", "10520 1:2 on"};
    // Without a reading the mate may be on, so it gets an off of its own and the full wait.
    QTest::newRow("mate never seen counts as on") << -1 << 0 << QStringList{"10000 1:1 off", "10520 1:2 on"};
    QTest::newRow("mate off long ago: B at once") << 0 << 5000 << QStringList{"10000 1:2 on"};
    // Off since 9900, so 9900 + 500 = 10400: the time already passed counts and no further off is
    // sent.
    QTest::newRow("mate went off 100 ms ago: the rest of the dead time")
        << 0 << 100 << QStringList{"10400 1:2 on"};
}

void TestInterlock::interlockSwitchesMatesOffAndWaitsDeadTime()
{
    QFETCH(int, mateState);
    QFETCH(int, mateOffAgoMs);
    QFETCH(QStringList, writes);
    Bench bench;
    bench.polled(B, false);
    if (mateState >= 0) {
        // A is reported on first even where it ends up off, so that the later off is a change with
        // a time of its own, from which the dead time runs.
        bench.polled(A, true);
        // The two advances add up to 10000 in each row, which lets all rows ask for B at the same
        // moment.
        bench.clock.advance(10000 - mateOffAgoMs);
        if (mateState == 0)
            bench.polled(A, false);
        bench.clock.advance(mateOffAgoMs);
    } else {
        bench.clock.advance(10000);
    }
    bench.keeper.command(B, on(), bench.record());
    bench.clock.advance(5000);
    QCOMPARE(bench.bus.writeTexts(), writes);
    QCOMPARE(bench.results, QList<bool>{true});
    // The rule the whole group exists for, checked on the fake's relays and not on what the
    // interlock believes.
    QVERIFY(!(bench.bus.relays.value(A) && bench.bus.relays.value(B)));
}

void TestInterlock::interlockRefusesWhenMateStaysOn()
{
    Bench bench;
    bench.polled(A, true);
    bench.polled(B, false);
    // The module turns down A's off. Unlike the end of a pulse, this off is not tried again: the
    // command fails and B's on is not sent.
    bench.bus.refusing.insert(A);
    bench.keeper.command(B, on(), bench.record());
    bench.clock.advance(5000);
    QCOMPARE(bench.results, QList<bool>{false});
    QCOMPARE(bench.bus.writeTexts(), QStringList{"0 1:1 off"});
    QVERIFY(!bench.bus.relays.value(B));
}

void TestInterlock::pulseInGroupIsTimedFromItsOn()
{
    Bench bench;
    bench.polled(A, true);
    bench.polled(B, false);
    bench.keeper.command(B, pulse(300));
    bench.clock.advance(5000);
    // A's off is confirmed at 20, B goes on at 520 and off at 820. Had the 300 ms counted from the
    // command, the pulse would have been over before B was on.
    QCOMPARE(bench.bus.writeTexts(), (QStringList{"0 1:1 off", "520 1:2 on", "820 1:2 off"}));
}

void TestInterlock::offAtStartSwitchesEveryChannelOff()
{
    ManualClock clock;
    // Stations 3 and 7 are in no group, yet each of their four channels is switched off: the
    // setting covers every station on the bus, not only the grouped ones.
    FakeRelayControl bus(clock, {3, 7});
    Interlock keeper(bus, clock, groupAB(true));
    keeper.start();
    clock.advance(1000);
    QStringList expected;
    for (int station : {3, 7}) {
        for (int channel = 1; channel <= 4; ++channel)
            expected << QStringLiteral("0 %1:%2 off").arg(station).arg(channel);
    }
    QCOMPARE(bus.writeTexts(), expected);
}

// Rows: what the poll saw of 1:1 (ON, OFF some time ago, or nothing), the client's request,
// whether it is refused.
void TestInterlock::writeFilter_data()
{
    QTest::addColumn<QString>("mateA");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("refused");
    // Turns the request into a QByteArray, the form in which the table's column holds it.
    const auto req = [](int station, quint16 reg, quint16 value) {
        const Bytes bytes = writeRequest(station, reg, value);
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    };
    QTest::newRow("1:2 on while 1:1 is on") << "on" << req(1, 0x0002, 0x0055) << true;
    // An unread mate is treated as on, since letting the write through could put both on.
    QTest::newRow("1:2 on while 1:1 was never seen") << "unknown" << req(1, 0x0002, 0x0055) << true;
    QTest::newRow("1:2 on, 1:1 off long ago") << "off 5000" << req(1, 0x0002, 0x0055) << false;
    // Off for 100 ms of the 500 is too short. A client's write is refused then, not held back
    // until the time is over as a command would be.
    QTest::newRow("1:2 on within the dead time of 1:1's off") << "off 100" << req(1, 0x0002, 0x0055) << true;
    QTest::newRow("1:2 off while 1:1 is on") << "on" << req(1, 0x0002, 0x0000) << false;
    QTest::newRow("any value but 0 may switch on") << "on" << req(1, 0x0002, 0x0001) << true;
    // Channel 3 is switched by register 0x001E, not by 0x0003 as the first two channels' registers
    // might suggest.
    QTest::newRow("1:3 is in no group") << "on" << req(1, 0x001E, 0x0055) << false;
    QTest::newRow("station 2's channel 2 is in no group") << "on" << req(2, 0x0002, 0x0055) << false;
    // A broadcast reaches station 1 as well, so it is judged by every group channel it would
    // switch.
    QTest::newRow("broadcast on of channel 2") << "on" << req(0, 0x0002, 0x0055) << true;
    QTest::newRow("any-address station on of channel 2") << "on" << req(0xFA, 0x0002, 0x0055) << true;
    QTest::newRow("a read passes") << "on" << QByteArray::fromHex("010300020001") << false;
    QTest::newRow("an address change of a station no group names") << "on" << req(2, 0x0B00, 0x0003) << false;
    // 0x0B00 holds the station's address. Were station 1 to become 7, the group's 1:1 and 1:2
    // would name channels that no longer answer there.
    QTest::newRow("an address change of a station a group names") << "off 5000" << req(1, 0x0B00, 0x0007) << true;
    // The other direction: station 2 would take the address under which the group knows its
    // channels.
    QTest::newRow("an address change onto a station a group names") << "off 5000" << req(2, 0x0B00, 0x0001) << true;
    QTest::newRow("a broadcast address change") << "off 5000" << req(0, 0x0B00, 0x0009) << true;
    // The same change by function 16: one register, two bytes, value 7. The filter has to look at
    // which registers a request covers, not only at its function. fromHex skips the space.
    QTest::newRow("function 16 reaching the address register")
        << "off 5000" << QByteArray::fromHex("01100B00000102 0007") << true;
    // Nothing would move, so there is nothing to refuse.
    QTest::newRow("an address change to the station's own address") << "on" << req(1, 0x0B00, 0x0001) << false;
    // A mask write leaves (old AND and-mask) OR (or-mask AND NOT and-mask). With 0000 and FFFF
    // that is FFFF whatever was there, and any value but 0 may switch on.
    QTest::newRow("a mask write that may switch 1:2 on") << "on" << QByteArray::fromHex("011600020000FFFF") << true;
    // With FFFF and 0000 the old value comes back unchanged, so the write cannot switch 1:2 on.
    QTest::newRow("a mask write that leaves 1:2 as it is") << "on" << QByteArray::fromHex("01160002FFFF0000") << false;
    QTest::newRow("a mask write that switches 1:2 off") << "on" << QByteArray::fromHex("0116000200000000") << false;
    // Reads one register from 1 and writes one at 2 in the same request; it is the write half that
    // is judged.
    QTest::newRow("function 0x17 writing 1:2 on") << "on" << QByteArray::fromHex("0117000100010002000102 0055")
                                                  << true;
    QTest::newRow("the store coil (function 5) switches nothing") << "on" << QByteArray::fromHex("01050000FF00") << false;
    // Each channel alone could go on here, as the other is off. The request has to be judged as a
    // whole, for it would put both on.
    QTest::newRow("function 16 switching 1:1 and 1:2 on at once")
        << "off 5000" << QByteArray::fromHex("0110000100020400550055") << true;
    QTest::newRow("function 16 switching 1:1 off, 1:2 stays") << "on" << QByteArray::fromHex("011000010001020000")
                                                                << false;
    // Announces two registers and four bytes but carries none of them. It is left to the module to
    // answer.
    QTest::newRow("function 16 shorter than it says passes to the module")
        << "on" << QByteArray::fromHex("01100001000204") << false;
    QTest::newRow("a request too short to be a write") << "on" << QByteArray::fromHex("0106") << false;
}

void TestInterlock::writeFilter()
{
    QFETCH(QString, mateA);
    QFETCH(QByteArray, request);
    QFETCH(bool, refused);
    Bench bench;
    bench.polled(B, false);
    if (mateA == QLatin1String("on")) {
        bench.polled(A, true);
    } else if (mateA.startsWith(QLatin1String("off"))) {
        bench.polled(A, true);
        bench.clock.advance(10000);
        // Read on and then off at 10000, which gives the off a known time; mid(4) takes the number
        // from a text such as "off 100".
        bench.polled(A, false);
        bench.clock.advance(mateA.mid(4).toInt());
    }
    const Bytes bytes(request.begin(), request.end());
    const std::optional<quint8> answer = bench.keeper.writeFilter()(bytes);
    QCOMPARE(answer.has_value(), refused);
    // Code 1 is Modbus's "illegal function", sent back to the client in place of the module's
    // answer.
    if (refused)
        QCOMPARE(*answer, quint8(0x01));
}

// Rows: how the write of 1:2 on that went out ended; whether 1:1 may go on right after it, and
// after a poll read 1:2 off.
void TestInterlock::aWriteGoingOutCountsAsOnUntilTheModuleSpeaks_data()
{
    using relay::busd::BusOutcome;
    // The outcome's kind travels as an int and is turned back into BusOutcome::Kind in the test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("mateAtOnce");
    const QByteArray refused = QByteArray::fromHex("018601");
    // Function 6 with its top bit set is the module's refusal. It alone shows that 1:2 stayed off,
    // so 1:1 is free at once.
    QTest::newRow("refused by the module: nothing changed") << int(BusOutcome::Reply) << refused << true;
    QTest::newRow("answered: on until read") << int(BusOutcome::Reply) << QByteArray::fromHex("010600020055") << false;
    QTest::newRow("unanswered: may be on until read") << int(BusOutcome::NoAnswer) << QByteArray() << false;
    QTest::newRow("the line went away under it: may be on until read") << int(BusOutcome::LineDown) << QByteArray()
                                                                       << false;
}

void TestInterlock::aWriteGoingOutCountsAsOnUntilTheModuleSpeaks()
{
    using relay::busd::BusJob;
    using relay::busd::BusOutcome;
    QFETCH(int, kind);
    QFETCH(QByteArray, reply);
    QFETCH(bool, mateAtOnce);
    Bench bench;
    bench.polled(A, false);
    bench.polled(B, false);
    bench.clock.advance(10000);
    const BusJob b{relay::busd::Priority::Write, 7, writeRequest(1, 0x0002, 0x0055), {}};
    const BusJob a{relay::busd::Priority::Write, 8, writeRequest(1, 0x0001, 0x0055), {}};
    // A write is checked twice. Here it passes on arrival, as both channels are off, and below it
    // fails when it is about to go out, because 1:2's write went ahead in between.
    QVERIFY(!bench.keeper.checkArrival(a.request));
    // More than a question: once this lets the write go, 1:2 counts as on until its outcome or a
    // poll says otherwise.
    QVERIFY(!bench.keeper.checkGoingOut(b));
    QVERIFY2(bench.keeper.checkGoingOut(a), "1:1 let on while 1:2's write was on the line");
    bench.keeper.noteEnded(b, {BusOutcome::Kind(kind), Bytes(reply.begin(), reply.end()), {}});
    QCOMPARE(!bench.keeper.checkGoingOut(a).has_value(), mateAtOnce);
    if (mateAtOnce)
        return;
    // A poll that reads what 1:2 was all along settles it.
    bench.polled(B, false);
    // The clock has stood still since the write went out, so the reading frees 1:1 without a new
    // dead time: 1:2 was never on.
    QVERIFY(!bench.keeper.checkGoingOut(a));
}

// The line away for half a minute: the end is tried again and again, and goes through once the
// module answers.
void TestInterlock::pulseEndIsOwedHoweverLongTheLineIsAway()
{
    Bench bench;
    bench.keeper.command(Free, pulse(100));
    bench.clock.advance(50);
    // The on was confirmed at 20, so the relay is on when station 1 stops answering, and the off
    // due at 100 cannot get through.
    bench.bus.offline.insert(1);
    bench.clock.advance(30000);
    // Still counted as in its pulse, which is what keeps the tries for the off going.
    QVERIFY(bench.keeper.inPulse(Free));
    QVERIFY(bench.bus.relays.value(Free));
    QVERIFY(bench.bus.writes.size() > 10);
    bench.bus.offline.clear();
    // One retry interval and one reply are the longest the off may take once the station answers
    // again.
    bench.clock.advance(Interlock::PulseEndRetryMs + Reply);
    QVERIFY(!bench.bus.relays.value(Free));
    QVERIFY(!bench.keeper.inPulse(Free));
    const int writes = int(bench.bus.writes.size());
    bench.clock.advance(10000);
    // Once the off is confirmed the tries must end; ten more seconds add no write.
    QCOMPARE(bench.bus.writes.size(), writes);
}

void TestInterlock::pulseLeftByAKilledServiceIsEndedAtStart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bus.pulses");
    {
        Bench killed;
        killed.keeper.setPulseRecord(path);
        killed.keeper.command(Free, pulse(10000));
        // The clock has not moved yet. Had the record been written only after the on, a service
        // killed in between would leave a channel on that nobody knows of.
        QVERIFY2(QFile::exists(path), "the pulse was not recorded before its on went out");
        killed.clock.advance(100);
    } // killed: the pulse never ended

    // A new bench with its own bus and a clock at 0; the file is all it shares with the first one.
    Bench next;
    next.keeper.setPulseRecord(path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("channel 1:3 was in a pulse when the service last ended"));
    next.keeper.start();
    next.clock.advance(Reply);
    QCOMPARE(next.bus.writeTexts(), QStringList{"0 1:3 off"});
    // The record goes once the off is confirmed, so that the next start does not switch the
    // channel off again.
    QVERIFY(!QFile::exists(path));
}

void TestInterlock::malformedPulseRecordIsLoggedAndIgnored_data()
{
    QTest::addColumn<QByteArray>("content");
    // The first line is a sound channel, yet 1:3 gets no off either: one bad line makes the whole
    // record void.
    QTest::newRow("a line that is no channel") << QByteArray("1:3\nbanana\n");
    QTest::newRow("channel 5") << QByteArray("1:5\n");
    QTest::newRow("station 250") << QByteArray("250:1\n");
    QTest::newRow("longer than its bound") << QByteArray(5000, '#');
    // The length is given because the text holds a zero byte, at which the constructor without it
    // would stop.
    QTest::newRow("binary bytes") << QByteArray("\x00\xff\x01:\n", 5);
}

void TestInterlock::malformedPulseRecordIsLoggedAndIgnored()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath("bus.pulses");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closed so that the content is on disk before start() reads it.
    file.close();
    Bench bench;
    bench.keeper.setPulseRecord(path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ignored the record of pulses .*bus.pulses"));
    bench.keeper.start();
    bench.clock.advance(1000);
    QVERIFY(bench.bus.writes.isEmpty());
}

void TestInterlock::offAtStartWaitsForTheScan()
{
    ManualClock clock;
    FakeRelayControl bus(clock, {});
    bus.scanningNow = true;
    Interlock keeper(bus, clock, groupAB(true));
    keeper.start();
    clock.advance(1000);
    // While the scan runs it is not known which stations there are, so the offs wait instead of
    // being lost.
    QVERIFY(bus.writes.isEmpty());
    bus.finishScan({4});
    clock.advance(1000);
    // The offs go out the moment the scan ends, at 1000, to the station it found.
    QCOMPARE(bus.writeTexts(), (QStringList{"1000 4:1 off", "1000 4:2 off", "1000 4:3 off", "1000 4:4 off"}));
}

void TestInterlock::broadcastDuringTheScanIsRefused()
{
    Bench bench;
    bench.polled(A, false);
    bench.polled(B, false);
    bench.clock.advance(10000);
    bench.bus.scanningNow = true;
    // Both grouped channels are known to be off, and the last check lets the same write through
    // once the scan is over. The scan alone is the reason for the refusal.
    QVERIFY(bench.keeper.checkArrival(writeRequest(0, 0x0001, 0x0055)));
    QVERIFY2(!bench.keeper.checkArrival(writeRequest(0, 0x001E, 0x0055)), "channel 3 is in no group");
    QVERIFY2(!bench.keeper.checkArrival(writeRequest(0, 0x0001, 0x0000)), "an off never breaks a group");
    bench.bus.scanningNow = false;
    QVERIFY(!bench.keeper.checkArrival(writeRequest(0, 0x0001, 0x0055)));
}

void TestInterlock::reloadedGroupsTakeEffectAtOnce()
{
    Bench bench;
    const ChannelId C{2, 1};
    const ChannelId D{2, 2};
    bench.polled(C, true);
    bench.polled(D, false);
    bench.polled(A, true);
    bench.polled(B, false);
    bench.clock.advance(10000);
    // Before the reload 2:1 and 2:2 are in no group, so one may go on beside the other, while 1:2
    // is held back by 1:1.
    QVERIFY(!bench.keeper.checkArrival(writeRequest(2, 0x0002, 0x0055)));
    QVERIFY(bench.keeper.checkArrival(writeRequest(1, 0x0002, 0x0055)));
    InterlockConfig reloaded;
    reloaded.groups = {{C, D}};
    reloaded.deadTimeMs = 100;
    bench.keeper.adopt(reloaded);
    QVERIFY2(bench.keeper.checkArrival(writeRequest(2, 0x0002, 0x0055)), "a group added was not enforced");
    QVERIFY2(!bench.keeper.checkArrival(writeRequest(1, 0x0002, 0x0055)), "a group removed was still enforced");
    // The new dead time counts for an on under way too.
    bench.keeper.command(D, on(), bench.record());
    bench.clock.advance(1000);
    // 2:1's off is confirmed at 10020 and the new 100 ms are added: 10120. The old dead time would
    // have given 10520.
    QCOMPARE(bench.bus.writeTexts(), (QStringList{"10000 2:1 off", "10120 2:2 on"}));
}

// A storm of reloads that change nothing here writes no line of the interlock's, and the groups
// in force stay enforced.
void TestInterlock::aReloadThatChangesNoGroupSaysNothing()
{
    Bench bench;
    bench.polled(A, true);
    bench.polled(B, false);
    InterlockConfig changed;
    changed.groups = {{A, B}};
    // Differs from the Bench's 500, so the first adopt() changes something and is logged, while
    // the ten that follow bring nothing new.
    changed.deadTimeMs = 100;
    static QStringList said;
    said.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        // Counts the interlock's own lines only, by their prefix.
        if (text.startsWith(QLatin1String("interlock:")))
            said << text;
    });
    bench.keeper.adopt(changed);
    for (int i = 0; i < 10; ++i)
        bench.keeper.adopt(changed);
    qInstallMessageHandler(previous);
    QCOMPARE(said.size(), 1);
    QVERIFY2(bench.keeper.checkArrival(writeRequest(1, 0x0002, 0x0055)), "the group in force was not enforced");
}

// While a command switches 1:2 on (its mate off, the dead time, its on), a client's write of
// 1:1 on is refused, even after 1:1 was confirmed off.
void TestInterlock::commandReservesItsGroup()
{
    Bench bench;
    bench.polled(A, true);
    bench.polled(B, false);
    bench.clock.advance(10000);
    // 1:1's off goes out at 10000 and is confirmed at 10020, which puts 1:2's on at 10520.
    bench.keeper.command(B, on(), bench.record());
    bench.clock.advance(Reply + 100); // 1:1 confirmed off, within the dead time
    // At 10120 no channel of the group is on. What refuses the client is the command's hold on the
    // group; without it both could be on at 10520.
    QVERIFY(bench.keeper.checkArrival(writeRequest(1, 0x0001, 0x0055)));
    bench.clock.advance(DeadTime);   // past the dead time, 1:2's on under way
    QVERIFY(bench.keeper.checkArrival(writeRequest(1, 0x0001, 0x0055)));
    bench.clock.advance(Reply);
    QCOMPARE(bench.results, QList<bool>{true});
    QVERIFY2(bench.keeper.checkArrival(writeRequest(1, 0x0001, 0x0055)), "1:2 is on now");
    // An off still passes, whoever holds the group.
    QVERIFY(!bench.keeper.checkArrival(writeRequest(1, 0x0002, 0x0000)));
}

// A client that hammers a forbidden write: twenty refusals in 10 s are logged, and the next
// one logged after them says how many were not.
void TestInterlock::aFloodOfRefusalsIsTwentyLinesThenACount()
{
    Bench bench;
    bench.polled(A, true);
    static QStringList refusals;
    refusals.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        if (text.startsWith(QLatin1String("refused a write")))
            refusals << text;
    });
    const Bytes secondOn = writeRequest(1, 0x0002, 0x0055);
    // All 25 are refused with the same code; the limit touches the log, not the answer.
    for (int i = 0; i < 25; ++i)
        QCOMPARE(bench.keeper.writeFilter()(secondOn), std::optional<quint8>(0x01));
    const qsizetype inTheFirstWindow = refusals.size();
    bench.clock.advance(10000);
    bench.keeper.writeFilter()(secondOn);
    qInstallMessageHandler(previous);
    QCOMPARE(inTheFirstWindow, 20);
    QCOMPARE(refusals.size(), 21);
    QVERIFY2(refusals.last().endsWith(QLatin1String("(and 5 more like it not logged)")), qPrintable(refusals.last()));
}

// Two channels of a group found on together (a reload made the group, or something beyond the
// service switched one) are said once, whenever a module's reply shows it, and again only after
// one of them was off.
void TestInterlock::channelsFoundOnTogetherAreSaidOnce_data()
{
    QTest::addColumn<bool>("knownBeforeReload");
    QTest::newRow("known on at the reload") << true;
    QTest::newRow("found on by a poll after the reload") << false;
}

void TestInterlock::channelsFoundOnTogetherAreSaidOnce()
{
    QFETCH(bool, knownBeforeReload);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler before = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtWarningMsg && text.contains("of an interlock group are on together"))
            warnings << text;
    });
    const ChannelId C{2, 1};
    const ChannelId D{2, 2};
    Bench bench;
    // In this row the reload itself completes the pair, in the other the poll of 2:2 does. Either
    // way there must be one warning by the time the first copy is taken.
    if (knownBeforeReload) {
        bench.polled(C, true);
        bench.polled(D, true);
    }
    InterlockConfig reloaded = groupAB();
    reloaded.groups << QList<ChannelId>{C, D};
    bench.keeper.adopt(reloaded);
    bench.polled(C, true);
    bench.polled(D, true);
    // A copy of the list so far: the checks wait until the old message handler is back, since a
    // failing one leaves the function.
    const QStringList once = warnings;
    // Neither adopting the same groups again nor reading 2:2 on once more is news.
    bench.keeper.adopt(reloaded);
    bench.polled(D, true);
    const QStringList stillOnce = warnings;
    // With 2:1 off the pair is broken, and its return to on makes a second warning due.
    bench.polled(C, false);
    bench.polled(C, true);
    qInstallMessageHandler(before);
    QCOMPARE(once.size(), 1);
    QVERIFY2(once.first().contains("channels 2:1, 2:2"), qPrintable(once.first()));
    QCOMPARE(stillOnce.size(), 1);
    QCOMPARE(warnings.size(), 2);
}

// Services of two configurations of one file name (bus.conf in two folders) started by hand
// share the runtime folder: each keeps its own record, or one would remove the other's and a
// killed one leave its pulse on. A unit's folder is its own: NAME.pulses there.
void TestInterlock::pulseRecordsOfTwoConfigurationsAreKeptApart_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<bool>("shared");
    QTest::newRow("the unit's runtime folder") << QByteArray("RUNTIME_DIRECTORY") << false;
    QTest::newRow("the unit's state folder") << QByteArray("STATE_DIRECTORY") << false;
    QTest::newRow("the user's runtime folder, by hand") << QByteArray("XDG_RUNTIME_DIR") << true;
}

void TestInterlock::pulseRecordsOfTwoConfigurationsAreKeptApart()
{
    QFETCH(QByteArray, variable);
    QFETCH(bool, shared);
    QTemporaryDir dir;
    const QList<QByteArray> variables{"RUNTIME_DIRECTORY", "STATE_DIRECTORY", "XDG_RUNTIME_DIR"};
    QHash<QByteArray, QByteArray> saved;
    for (const QByteArray &name : variables) {
        saved.insert(name, qgetenv(name));
        // All three are cleared so that the one under test alone decides the folder, whatever the
        // machine running the test has set.
        qunsetenv(name);
    }
    qputenv(variable, dir.path().toLocal8Bit());
    // The same base name and two folders; the first path is asked for twice to show that it is
    // stable, without which a restarted service would not find its own record.
    const QString first = relay::busd::PulseRecord::defaultPath("bus", dir.filePath("line1/bus.conf"));
    const QString again = relay::busd::PulseRecord::defaultPath("bus", dir.filePath("line1/bus.conf"));
    const QString second = relay::busd::PulseRecord::defaultPath("bus", dir.filePath("line2/bus.conf"));
    for (const QByteArray &name : variables) {
        // Put back before the checks, which may leave the function. A variable that was empty or
        // not set before ends up unset.
        if (saved.value(name).isEmpty())
            qunsetenv(name);
        else
            qputenv(name, saved.value(name));
    }
    QCOMPARE(first, again);
    QVERIFY2(first.endsWith(".pulses") && QFileInfo(first).fileName().startsWith("bus"), qPrintable(first));
    if (shared) {
        QVERIFY2(first != second, qPrintable(first));
        // In the shared folder the records go into a subfolder, and the file names differ although
        // both configurations are called bus.
        QCOMPARE(QFileInfo(first).absolutePath(), QDir(dir.path()).filePath("relay-busd"));
    } else {
        QCOMPARE(first, QDir(dir.path()).filePath("bus.pulses"));
    }
}

QTEST_GUILESS_MAIN(TestInterlock)
#include "tst_interlock.moc"
