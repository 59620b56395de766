/*
 * Checks how several relay modules on one line answer as one bus, together with the option and
 * timing helpers used beside it. Requests are built as raw bytes, sealed with a CRC and given to a
 * RelayBus; the BusOutcome that comes back tells the fate, how many modules answered, the bytes on
 * the line and which module stored. Replies sent at the same time are combined by a bitwise AND,
 * which is tested alone first and then through the bus. Table rows hold frames as spaced hex text,
 * which bytesOf and wire convert from and to Bytes.
 */
#include "sim/relay_bus.h"
#include "sim/request_framer.h"
#include "sim/sim_options.h"
#include "wire_bytes.h"

#include <QByteArray>
#include <QTest>

using namespace relay::sim;

// Lets Qt carry the type in a QVariant, which is how the fate column's values get from the table
// to QFETCH.
Q_DECLARE_METATYPE(RequestFate)

namespace {

Bytes sealed(Bytes body) { return relay::RtuFrame::sealed(std::move(body)).bytes(); }
// An empty reply counts as not matching, so the rows where nobody answers expect false here.
bool crcMatches(const Bytes &frame) { return relay::RtuFrame(frame).crcHolds(); }

// Takes the frame without its CRC. Rows that need a wrong CRC or a cut frame write the text by
// hand instead, since this would seal them correctly.
QByteArray request(Bytes body) { return wire(sealed(std::move(body))); }

} // namespace

// QTest runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestRelayBus : public QObject
{
    Q_OBJECT

private slots:
    void collidedRepliesAreAnded_data()
    {
        QTest::addColumn<QList<QByteArray>>("replies");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("one reply passes unchanged") << QList<QByteArray>{"03 25 02 00 03 8A CD"} << QByteArray("03 25 02 00 03 8A CD");
        // F0 AND 3C is 30, and 0F AND 3C is 0C: a bit stays 1 only where both replies send 1.
        QTest::newRow("a 0 bit from either wins") << QList<QByteArray>{"F0 0F", "3C 3C"} << QByteArray("30 0C");
        // 07 AND 0E is 06, and 06 AND 0C is 04, so the third reply must be merged as well.
        QTest::newRow("three drivers") << QList<QByteArray>{"07", "0E", "0C"} << QByteArray("04");
        // Past the end of the shorter reply nothing pulls the line down, so 55 AA passes as sent.
        // The next row has the longer reply first, so the result may not take its length from the
        // first one.
        QTest::newRow("the longer reply's tail stands") << QList<QByteArray>{"FF", "0F 55 AA"} << QByteArray("0F 55 AA");
        QTest::newRow("a longer first reply keeps its tail") << QList<QByteArray>{"0F 55 AA", "F1"} << QByteArray("01 55 AA");
        QTest::newRow("nothing sent") << QList<QByteArray>{} << QByteArray();
    }
    void collidedRepliesAreAnded()
    {
        QFETCH(QList<QByteArray>, replies);
        QFETCH(QByteArray, line);
        std::vector<Bytes> sent;
        for (const QByteArray &reply : replies)
            sent.push_back(bytesOf(reply));
        QCOMPARE(wire(collided(sent)), line);
    }

    // Modules at 3, 7 and 12, channel 1 of each on.
    void busAnswersLikeItsModules_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<RequestFate>("fate");
        QTest::addColumn<int>("answering");
        QTest::addColumn<bool>("replyCrcHolds");
        QTest::addColumn<QByteArray>("replyStart"); // the reply's first bytes

        QTest::newRow("read to station 7: only module 7 answers")
            << request({0x07, 0x03, 0x00, 0x01, 0x00, 0x01}) << RequestFate::Answered << 1 << true << QByteArray("07 03 02 00 55");
        // The reply names the channel, 02, and then the value and 00. It is not an echo of the
        // request.
        QTest::newRow("write to station 12 answers from 12")
            << request({0x0C, 0x06, 0x00, 0x02, 0x00, 0x55}) << RequestFate::Answered << 1 << true << QByteArray("0C 06 02 00 55 00");
        QTest::newRow("station 9 is not on the line")
            << request({0x09, 0x03, 0x00, 0x01, 0x00, 0x01}) << RequestFate::OtherStation << 0 << false << QByteArray();
        // Station 7 is on the line, so only the CRC 00 00 can be the reason for the silence.
        QTest::newRow("a bad CRC is ignored by all")
            << QByteArray("07 03 00 01 00 01 00 00") << RequestFate::BadCrc << 0 << false << QByteArray();
        QTest::newRow("too short for any")
            << QByteArray("07 03") << RequestFate::TooShort << 0 << false << QByteArray();
        QTest::newRow("a broadcast write: carried out, no reply")
            << request({0x00, 0x06, 0x00, 0x02, 0x00, 0x55}) << RequestFate::Broadcast << 0 << false << QByteArray();
        // A write to station 0 has the fate Broadcast, but a read to it counts as meant for
        // another station.
        QTest::newRow("a broadcast read: nobody answers")
            << request({0x00, 0x03, 0x00, 0x01, 0x00, 0x01}) << RequestFate::OtherStation << 0 << false << QByteArray();
        // 03, 07 and 0C ANDed give 00; the address bytes likewise.
        QTest::newRow("read address: all three answer at once")
            << request({0xFA, 0x25, 0x02, 0x00, 0x00, 0x01}) << RequestFate::Answered << 3 << false << QByteArray("00 25 02 00 00");
    }
    void busAnswersLikeItsModules()
    {
        QFETCH(QByteArray, frame);
        QFETCH(RequestFate, fate);
        QFETCH(int, answering);
        QFETCH(bool, replyCrcHolds);
        QFETCH(QByteArray, replyStart);
        RelayBus bus({3, 7, 12}, {0x0055, 0x0000, 0x0000, 0x0000});
        const BusOutcome outcome = bus.handle(bytesOf(frame));
        QCOMPARE(outcome.fate, fate);
        QCOMPARE(outcome.answeringModules, answering);
        QCOMPARE(crcMatches(outcome.reply), replyCrcHolds);
        // Rows give only the first bytes; the CRC that ends a reply is judged by replyCrcHolds
        // above.
        QVERIFY2(wire(outcome.reply).startsWith(replyStart), wire(outcome.reply).constData());
    }

    void oneModuleBusAnswersAsTheModule()
    {
        RelayBus bus({5});
        RelayModule module(5);
        // Both sides get the same frames in the same order, so their states stay in step: the read
        // of 0x1E has to show the 0x55 written just before it.
        for (const Bytes &frame : {sealed({0xFA, 0x25, 0x02, 0x00, 0x00, 0x01}), sealed({0x05, 0x06, 0x00, 0x1E, 0x00, 0x55}),
                                   sealed({0x05, 0x03, 0x00, 0x1E, 0x00, 0x02}), sealed({0x05, 0x05, 0x00, 0x00, 0xFF, 0x00})}) {
            const Outcome alone = module.handle(frame);
            const BusOutcome onBus = bus.handle(frame);
            QCOMPARE(wire(onBus.reply), wire(alone.reply));
            // storedModule is the index of a module that stored, and is below 0 when none did.
            QCOMPARE(onBus.storedModule >= 0, alone.stored);
        }
    }

    void broadcastReachesEveryModule()
    {
        RelayBus bus({3, 7, 12});
        QCOMPARE(bus.handle(sealed({0x00, 0x06, 0x00, 0x1F, 0x00, 0x55})).fate, RequestFate::Broadcast);
        const BusOutcome stored = bus.handle(sealed({0x00, 0x05, 0x00, 0x00, 0xFF, 0x00}));
        QCOMPARE(stored.fate, RequestFate::Broadcast);
        QVERIFY(stored.reply.empty());
        QVERIFY(stored.storedModule >= 0);
        // Register 0x1F is channel 4, hence index 3. Going through all modules shows that the
        // broadcast did not stop at the first.
        for (std::size_t i = 0; i < bus.size(); ++i)
            QCOMPARE(bus.module(i).channels()[3], std::uint16_t(0x0055));
    }

    void aBusWithoutModulesAnswersNothing()
    {
        // An empty address list is a valid bus: a good request gets the same fate as one to a
        // station that is absent.
        RelayBus bus({});
        const BusOutcome outcome = bus.handle(sealed({0x01, 0x03, 0x00, 0x01, 0x00, 0x01}));
        QCOMPARE(outcome.fate, RequestFate::OtherStation);
        QVERIFY(outcome.reply.empty());
    }

    void writeChangesOnlyTheAddressedModule()
    {
        RelayBus bus({3, 7});
        bus.handle(sealed({0x07, 0x06, 0x00, 0x01, 0x00, 0x55}));
        QCOMPARE(bus.module(0).channels()[0], std::uint16_t(0));
        QCOMPARE(bus.module(1).channels()[0], std::uint16_t(0x0055));
        // storedModule counts positions in the address list, so station 7 in {3, 7} is reported as
        // 1.
        QCOMPARE(bus.handle(sealed({0x07, 0x05, 0x00, 0x00, 0xFF, 0x00})).storedModule, 1);
    }

    // Giving a module an address another one holds makes both answer it from then on.
    void twoModulesOnOneAddressCollide()
    {
        RelayBus bus({3, 7});
        // Register 0x0B00 sets the address. Module 7 moves to 3 and answers alone, as the module
        // already at 3 was not addressed.
        QCOMPARE(bus.handle(sealed({0x07, 0x06, 0x0B, 0x00, 0x00, 0x03})).answeringModules, 1);
        // Channel 1 is 0 in both modules, so both send the same bytes, and x AND x is x: the CRC
        // survives, unlike in the three-module address read.
        const BusOutcome outcome = bus.handle(sealed({0x03, 0x03, 0x00, 0x01, 0x00, 0x01}));
        QCOMPARE(outcome.answeringModules, 2);
        QVERIFY(crcMatches(outcome.reply)); // identical replies collide into themselves
    }

    void addressListOption_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QList<int>>("addresses"); // empty: refused as a usage error
        QTest::newRow("default is station 1") << QStringList() << QList<int>{1};
        QTest::newRow("one address") << QStringList{"--address", "249"} << QList<int>{249};
        QTest::newRow("three modules") << QStringList{"--address", "3,7,12"} << QList<int>{3, 7, 12};
        QTest::newRow("the same address twice") << QStringList{"--address", "4,4"} << QList<int>{4, 4};
        // 249 is the highest address a module can have. One bad field refuses the whole list,
        // although 3 alone would pass.
        QTest::newRow("250 is no address") << QStringList{"--address", "3,250"} << QList<int>{};
        QTest::newRow("an empty field") << QStringList{"--address", "3,,7"} << QList<int>{};
        QTest::newRow("a trailing comma") << QStringList{"--address", "3,"} << QList<int>{};
        // The state file has room for the four channels of one module, so --state goes with a
        // single address only.
        QTest::newRow("a state file for several modules") << QStringList{"--address", "3,7", "--state", "s"} << QList<int>{};
        QTest::newRow("a state file for one module") << QStringList{"--address", "3", "--state", "s"} << QList<int>{3};
    }
    void addressListOption()
    {
        QFETCH(QStringList, options);
        QFETCH(QList<int>, addresses);
        const ParsedOptions parsed = parseSimOptions(QStringList{"relay-sim", "--pty", "link"} + options);
        if (addresses.isEmpty()) {
            QVERIFY(!parsed.options);
            // Exit code 2 marks a usage error and comes with no options set; a good command line
            // has options and no need of the message.
            QCOMPARE(parsed.exitCode, 2);
            return;
        }
        QVERIFY2(parsed.options, qPrintable(parsed.message));
        QCOMPARE(QList<int>(parsed.options->addresses.begin(), parsed.options->addresses.end()), addresses);
    }

    // The simulator's timer runs in whole milliseconds: the silence is rounded up, never down,
    // or a request paused just under 3.5 characters would be split in two.
    void frameGapFollowsTheBaudRate_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("gapMs");
        // 3.5 characters of 11 bits are 38.5 bits, and 38.5 / 1200 s is 32.08 ms, rounded up to
        // 33.
        QTest::newRow("1200: 32.08 ms") << 1200 << 33;
        QTest::newRow("4800: 8.02 ms") << 4800 << 9;
        QTest::newRow("9600: 4.01 ms") << 9600 << 5;
        // 38.5 / 19200 s is 2.005 ms: rounding to the nearest would give 2 and fall short, so 3 is
        // expected.
        QTest::newRow("19200: 2.01 ms") << 19200 << 3;
        // The formula alone would give 1.0 ms here; the floor of 1.75 ms takes over and rounds up
        // to 2.
        QTest::newRow("38400: the 1.75 ms floor") << 38400 << 2;
        QTest::newRow("115200: the 1.75 ms floor") << 115200 << 2;
    }
    void frameGapFollowsTheBaudRate()
    {
        QFETCH(int, baud);
        QFETCH(int, gapMs);
        QCOMPARE(quietGapMs(baud), gapMs);
    }
};

QTEST_GUILESS_MAIN(TestRelayBus)
#include "tst_relay_bus.moc"
