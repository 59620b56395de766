// The bus service's own view of the modules: polls, availability, confirmed channel states.
#include "busd/poller/station_poller.h"
#include "fake_bus_line.h"
#include "modbus/modbus.h"
#include "modbus/module_requests.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace relay;
using namespace relay::busd;

namespace {

constexpr int WaitMs = 10000;

// Members are built in the order written (line, scheduler on it, poller on that, then the spies)
// and destroyed in reverse, so nothing outlives what it refers to. The spies listen before a test
// calls start, so they hold every signal from the first poll on.
struct Fixture {
    explicit Fixture(const std::vector<std::uint8_t> &modules = {1, 2, 3}) : line(modules) {}
    FakeBusLine line;
    BusScheduler scheduler{line};
    StationPoller core{scheduler};
    QSignalSpy confirmed{&core, &RelayControl::channelConfirmed};
    QSignalSpy availability{&core, &RelayControl::stationAvailability};

    // Hands the write straight to the simulated bus, past the scheduler and the poller, so it does
    // not appear in line.sent and the poller can learn of it only by reading.
    void setOnModule(std::uint8_t station, int channel, bool on)
    {
        line.bus().handle(frameBytes(channelWriteRequest(station, channel, on)));
    }
    QList<QVariantList> availabilityOf(int station) const
    {
        QList<QVariantList> found;
        for (const QVariantList &args : availability)
            if (args.at(0).toInt() == station)
                found << args;
        return found;
    }
};

// A Qt message handler is a plain function and can capture nothing, so the list it fills is
// reached through this pointer. While it is null nothing is collected.
QStringList *g_warnings = nullptr;

void keepWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && g_warnings)
        *g_warnings << message;
}

} // namespace

class TestStationPoller : public QObject
{
    Q_OBJECT
private slots:
    // Three stations of two reads at 30 ms each cannot be polled every 50 ms: said once, and
    // every station still polled as fast as the line allows.
    void aRoundLongerThanThePeriodIsSaidOnce()
    {
        Fixture f;
        f.line.delayMs = 30;
        QStringList warnings;
        g_warnings = &warnings;
        const QtMessageHandler before = qInstallMessageHandler(keepWarnings);
        f.core.start({{1, 2, 3}, 0, 0, std::chrono::milliseconds(50)});
        QTest::qWait(1500);
        // Put back before the first check: a failed QCOMPARE returns from the test, which would
        // leave the handler installed and pointing at a list that is gone.
        qInstallMessageHandler(before);
        g_warnings = nullptr;
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QLatin1String("the polls of 3 stations cannot keep poll-ms = 50")),
                 qPrintable(warnings.first()));
        // A round takes 3 x 2 x 30 = 180 ms, so about eight fit into 1500 ms. Only four, of two
        // reads each, are asked for, which leaves room for a slow machine.
        for (std::uint8_t station : {1, 2, 3})
            QVERIFY(f.line.countSentTo(station, modbus::ReadHoldingRegisters) >= 2 * 4);
    }

    // A switch the scheduler's gate refuses as it goes out is not confirmed, and nothing of it
    // reaches the line.
    void aSwitchTheGateRefusesIsNotConfirmed()
    {
        Fixture f;
        // Byte 1 of an RTU frame is the function code, after the station address. A value returned
        // refuses the job and nullopt lets it through, so a read would still pass: an empty
        // line.sent also shows that a refused write is not followed by a read-back.
        f.scheduler.setGate([](const BusJob &job) {
            return job.request.at(1) == modbus::WriteSingleRegister ? std::optional<quint8>(0x01) : std::nullopt;
        });
        // Empty until the callback runs, so a reported refusal can be told from no report at all.
        std::optional<bool> confirmed;
        f.core.switchChannel(1, 2, true, [&confirmed](bool ok) { confirmed = ok; });
        QVERIFY(QTest::qWaitFor([&] { return confirmed.has_value(); }, WaitMs));
        QCOMPARE(*confirmed, false);
        QCOMPARE(f.line.sent.size(), 0);
        QCOMPARE(f.confirmed.size(), 0);
    }

    void pollsEachStationWithTwoReads()
    {
        Fixture f;
        f.core.start({{1, 2}, 0, 0, std::chrono::milliseconds(10000)});
        QVERIFY(QTest::qWaitFor([&] { return f.line.sent.size() == 4; }, WaitMs));
        QTest::qWait(50);
        // A station's four channels lie in two separate pairs of registers, from 0x0001 and from
        // 0x001E, hence two reads. The order of the four requests is left open.
        const QList<Bytes> expected = {frameBytes(readRegistersRequest(1, 0x0001, 2)), frameBytes(readRegistersRequest(2, 0x0001, 2)),
                                       frameBytes(readRegistersRequest(1, 0x001E, 2)), frameBytes(readRegistersRequest(2, 0x001E, 2))};
        QCOMPARE(f.line.sent.size(), 4);
        for (const Bytes &request : expected)
            QVERIFY(f.line.sent.contains(request));
        QCOMPARE(f.confirmed.size(), 8); // every channel of both, first seen
        QCOMPARE(f.availability.size(), 2);
        QCOMPARE(f.core.isOnline(1), std::optional<bool>(true));
    }

    // An unchanged reading is told too: it is what settles a write that went unanswered.
    void everyPollConfirmsWhatItReadChangedOrNot()
    {
        Fixture f;
        f.core.start({{1}, 0, 0, std::chrono::milliseconds(50)});
        QVERIFY(QTest::qWaitFor([&] { return f.confirmed.size() >= 4; }, WaitMs));
        f.setOnModule(1, 3, true);
        QVERIFY(QTest::qWaitFor([&] { return f.confirmed.contains(QVariantList{1, 3, true}); }, WaitMs));
        // The change has been told by now, so what is counted from here on comes from polls that
        // found channel 3 as it was before.
        f.confirmed.clear();
        QVERIFY(QTest::qWaitFor([&] { return f.confirmed.count(QVariantList{1, 3, true}) >= 2; }, WaitMs));
        QVERIFY(f.confirmed.count(QVariantList{1, 1, false}) >= 2);
        QCOMPARE(f.core.channelState(1, 3), std::optional<bool>(true));
    }

    void aSilentStationGoesOfflineIsPolledLessAndComesBack()
    {
        Fixture f({1, 2});
        f.line.silent = {2};
        f.core.start({{1, 2}, 0, 0, std::chrono::milliseconds(20)});
        QVERIFY(QTest::qWaitFor([&] { return f.availabilityOf(2).size() == 1; }, WaitMs));
        QCOMPARE(f.availabilityOf(2).first(), (QVariantList{2, false}));
        // Checked as soon as the offline signal is seen: exactly this many unanswered reads lead
        // to it.
        QCOMPARE(f.line.countSentTo(2, modbus::ReadHoldingRegisters), StationPoller::MissesForOffline);
        // Offline: one read every few periods, while the station that answers is polled each period.
        const int onlineBefore = f.line.countSentTo(1, modbus::ReadHoldingRegisters);
        const int offlineBefore = f.line.countSentTo(2, modbus::ReadHoldingRegisters);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1000);
        // Taken from the measured time, because qWait may overrun on a busy machine and more
        // periods then fit in.
        const int periods = int(clock.elapsed() / 20);
        const int onlinePolls = (f.line.countSentTo(1, modbus::ReadHoldingRegisters) - onlineBefore) / 2;
        const int offlinePolls = f.line.countSentTo(2, modbus::ReadHoldingRegisters) - offlineBefore;
        // With 50 periods in 1000 ms the offline station may get 50 / OfflinePollEvery polls, plus
        // one that falls at the edge of the window.
        QVERIFY2(offlinePolls >= 1 && offlinePolls <= periods / StationPoller::OfflinePollEvery + 1 && onlinePolls >= 2 * offlinePolls,
                 qPrintable(QStringLiteral("%1 periods, %2 polls online, %3 offline").arg(periods).arg(onlinePolls).arg(offlinePolls)));
        f.line.silent.clear();
        QVERIFY(QTest::qWaitFor([&] { return f.availabilityOf(2).size() == 2; }, WaitMs));
        QCOMPARE(f.availabilityOf(2).last(), (QVariantList{2, true}));
        QCOMPARE(f.availabilityOf(1).size(), 1);
    }

    void aLineThatGoesDownMakesNoStationOffline()
    {
        Fixture f({1});
        f.core.start({{1}, 0, 0, std::chrono::milliseconds(20)});
        QVERIFY(QTest::qWaitFor([&] { return f.availability.size() == 1; }, WaitMs));
        // followLine is not called in this test, so the poller gets no word of the line's state
        // that way. The 300 ms cover 15 periods, and polls that fail for want of a line must not
        // count as misses of the station.
        f.line.goDown();
        QTest::qWait(300);
        f.line.goUp();
        QTest::qWait(100);
        QCOMPARE(f.availability.size(), 1);
        QCOMPARE(f.core.isOnline(1), std::optional<bool>(true));
    }

    // Followed, the line's state is told, and once it is back each station is told again as its
    // polls find it: the module that stayed answers, the one taken away meanwhile does not.
    void theLinesStateIsToldAndStationsAreFoundAgain()
    {
        Fixture f({1, 2});
        f.core.followLine(f.line);
        QSignalSpy line{&f.core, &RelayControl::lineAvailability};
        QVERIFY(f.core.lineUp());
        f.core.start({{1, 2}, 0, 0, std::chrono::milliseconds(20)});
        QVERIFY(QTest::qWaitFor([&] { return f.availability.size() == 2; }, WaitMs));
        f.line.goDown();
        QCOMPARE(line.size(), 1);
        QCOMPARE(line.last(), QVariantList{false});
        QVERIFY(!f.core.lineUp());
        // nullopt is neither online nor offline: what was known of a station is dropped while the
        // line is down.
        QCOMPARE(f.core.isOnline(1), std::nullopt);
        f.line.silent = {2};
        QTest::qWait(100);
        f.line.goUp();
        QCOMPARE(line.last(), QVariantList{true});
        QVERIFY(f.core.lineUp());
        QVERIFY(QTest::qWaitFor([&] { return f.availabilityOf(2).size() == 2; }, WaitMs));
        QCOMPARE(f.availabilityOf(1).last(), (QVariantList{1, true}));
        // Told as online a second time although the module never changed, because its state was
        // forgotten with the line.
        QCOMPARE(f.availabilityOf(1).size(), 2);
        QCOMPARE(f.availabilityOf(2).last(), (QVariantList{2, false}));
    }

    void aLineNeverOpenedIsDown()
    {
        Fixture f({1});
        // The line is down before the second poller exists, so no change is left to be signalled:
        // followLine has to take over the state it finds.
        f.line.goDown();
        StationPoller core{f.scheduler};
        core.followLine(f.line);
        QVERIFY(!core.lineUp());
    }

    void switchChannel_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("answered: written, read back, confirmed") << false << 4 << true;
        QTest::newRow("station silent: not confirmed, no state") << true << 4 << false;
        QTest::newRow("no such channel: nothing sent") << false << 5 << false;
    }
    void switchChannel()
    {
        QFETCH(bool, silent);
        QFETCH(int, channel);
        QFETCH(bool, confirmed);
        Fixture f({1});
        if (silent)
            f.line.silent = {1};
        // A period of 0 sends no polls, so line.sent holds just what the switch itself causes.
        f.core.start({{1}, 0, 0, std::chrono::milliseconds(0)});
        std::optional<bool> result;
        f.core.switchChannel(1, channel, true, [&](bool ok) { result = ok; });
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, WaitMs));
        QCOMPARE(*result, confirmed);
        if (confirmed) {
            QCOMPARE(f.line.sent, (QList<Bytes>{frameBytes(channelWriteRequest(1, channel, true)), frameBytes(readRegistersRequest(1, 0x001F, 1))}));
            QCOMPARE(f.confirmed.size(), 1);
            QCOMPARE(f.confirmed.first(), (QVariantList{1, channel, true}));
        } else {
            QCOMPARE(f.confirmed.size(), 0);
        }
    }

    // A write's read-back must follow the write at once: under polling of many stations the
    // automation side hears the module's word after two exchanges, not after a round of polls.
    void readBackFollowsTheWriteAheadOfQueuedPolls()
    {
        Fixture f({1, 2, 3, 4, 5, 6});
        // Slows each exchange, so that most of the first twelve polls, 6 x 2, are still waiting
        // when the switch is asked for.
        f.line.delayMs = 5;
        f.core.start({{1, 2, 3, 4, 5, 6}, 0, 0, std::chrono::milliseconds(10000)});
        QVERIFY(QTest::qWaitFor([&] { return !f.line.sent.isEmpty(); }, WaitMs));
        bool done = false;
        f.core.switchChannel(6, 1, true, [&](bool) { done = true; });
        QVERIFY(QTest::qWaitFor([&] { return done; }, WaitMs));
        const qsizetype write = f.line.sent.indexOf(frameBytes(channelWriteRequest(6, 1, true)));
        // A poll already on the line cannot be overtaken, so the write may be the second request
        // but no later.
        QVERIFY(write >= 0 && write <= 1);
        // Past the end of the list value() gives a default instead of reading out of range, so a
        // missing read-back fails the comparison.
        QCOMPARE(f.line.sent.value(write + 1), frameBytes(readRegistersRequest(6, 0x0001, 1)));
    }

    void aClientsChannelWriteIsReadBack()
    {
        Fixture f({1});
        f.core.start({{1}, 0, 0, std::chrono::milliseconds(0)});
        const Bytes write = frameBytes(channelWriteRequest(1, 2, true));
        f.line.bus().handle(write);
        // The poller gets only the frame: it takes station and channel from it and sends the read
        // that leads to the confirmation.
        f.core.readBackAfter(write);
        QVERIFY(QTest::qWaitFor([&] { return f.confirmed.size() == 1; }, WaitMs));
        QCOMPARE(f.confirmed.first(), (QVariantList{1, 2, true}));
        f.core.readBackAfter(frameBytes(channelWriteRequest(9, 2, true))); // not a station of ours
        f.core.readBackAfter(RtuFrame::sealed({1, 6, 0x0B, 0x00, 0, 5}).bytes()); // not a channel
        QTest::qWait(50);
        // The one request is the read-back of channel 2. The two frames above had 50 ms to cause
        // another and must not.
        QCOMPARE(f.line.sent.size(), 1);
    }

    void scanFindsTheStationsThatAnswerThenPollsThem()
    {
        Fixture f({2, 5});
        QSignalSpy finished(&f.core, &StationPoller::scanFinished);
        // With no stations listed, the addresses 1 to 6 are scanned, and those that answer become
        // the list to poll.
        f.core.start({{}, 1, 6, std::chrono::milliseconds(10000)});
        QVERIFY(finished.wait(WaitMs));
        QCOMPARE(finished.first().first().value<QList<int>>(), (QList<int>{2, 5}));
        QCOMPARE(f.core.stations(), (QList<int>{2, 5}));
        QVERIFY(QTest::qWaitFor([&] { return f.availability.size() == 2; }, WaitMs));
        // Silence in the scan is final: station 3 gets one read, with no retry and no poll after
        // it.
        QCOMPARE(f.line.countSentTo(3, modbus::ReadHoldingRegisters), 1);
    }
};

QTEST_GUILESS_MAIN(TestStationPoller)
#include "tst_station_poller.moc"
