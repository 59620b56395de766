/*
 * Checks what one relay module does with a single frame and what it keeps from one frame to the
 * next. Requests and replies are written out in full as hex text, CRC included, so the expected
 * bytes do not depend on the code that computes the CRC. A large table gives each request to a
 * fresh module and compares reply and fate. The tests after it send several requests to one
 * module, where the order matters, because channel values and the address carry over.
 */
#include "sim/relay_module.h"
#include "wire_bytes.h"

#include <QByteArray>
#include <QTest>

using namespace relay::sim;

Q_DECLARE_METATYPE(RequestFate)

namespace {

// Channels 1 and 3 on, 2 and 4 off: reads show which register holds which channel.
RelayModule moduleAtStation1() { return RelayModule(1, {0x0055, 0x0000, 0x0055, 0x0000}); }

// Takes the module by reference, so a write stays in effect for the next request. Only the reply
// is returned; an ignored frame gives an empty array.
QByteArray answerOf(RelayModule &module, const char *request)
{
    return wire(module.handle(bytesOf(request)).reply);
}

} // namespace

// Each test builds its own module, so no row or test sees the writes of another.
class TestRelayModule : public QObject
{
    Q_OBJECT

private slots:
    void answersOneRequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply"); // empty: no reply
        QTest::addColumn<RequestFate>("fate");
        const auto answered = RequestFate::Answered;

        // Channel writes answer in the module's own form: channel number 1 to 4, value, 00.
        QTest::newRow("channel 1 on 01 06 00 01 00 55 18 35")
            << QByteArray("01 06 00 01 00 55 18 35") << QByteArray("01 06 01 00 55 00 B7 66") << answered;
        QTest::newRow("channel 2 on 01 06 00 02 00 55 E8 35")
            << QByteArray("01 06 00 02 00 55 E8 35") << QByteArray("01 06 02 00 55 00 B7 22") << answered;
        // The reply carries the channel number 03 where the request had register 0x1E. Registers
        // 1, 2, 0x1E and 0x1F stand for channels 1 to 4.
        QTest::newRow("channel 3 (register 0x1E) off")
            << QByteArray("01 06 00 1E 00 00 E9 CC") << QByteArray("01 06 03 00 00 00 89 8E") << answered;
        QTest::newRow("channel 4 (register 0x1F) on")
            << QByteArray("01 06 00 1F 00 55 78 33") << QByteArray("01 06 04 00 55 00 B7 AA") << answered;
        // A channel register takes any of these 16-bit values, not just 0x0000 and 0x0055.
        QTest::newRow("channel value 0x1234 is kept and answered as given")
            << QByteArray("01 06 00 01 12 34 D5 7D") << QByteArray("01 06 01 12 34 00 3E F3") << answered;
        // An exception reply sets the top bit of the function code, 06 to 86, and then gives a
        // code: 01 function, 02 address, 03 value.
        QTest::newRow("register 3 is no channel: illegal data address")
            << QByteArray("01 06 00 03 00 55 B9 F5") << QByteArray("01 86 02 C3 A1") << answered;

        // An address change answers from the new address with the plain echo.
        QTest::newRow("address 1 -> 2 answers from station 2")
            << QByteArray("01 06 0B 00 00 02 0A 2F") << QByteArray("02 06 0B 00 00 02 0A 1C") << answered;
        QTest::newRow("address 1 -> 249 answers from station 249")
            << QByteArray("01 06 0B 00 00 F9 4B AC") << QByteArray("F9 06 0B 00 00 F9 5E 14") << answered;
        // 250 is FA, the station that address requests are sent to, so no module may take it. The
        // refusal still comes from station 01.
        QTest::newRow("address 250: illegal data value")
            << QByteArray("01 06 0B 00 00 FA 0B AD") << QByteArray("01 86 03 02 61") << answered;
        QTest::newRow("address 0: illegal data value")
            << QByteArray("01 06 0B 00 00 00 8B EE") << QByteArray("01 86 03 02 61") << answered;
        // The low byte 01 alone would be a valid address; the full 16-bit value has to lie in 1 to
        // 249.
        QTest::newRow("address 0x0101 (high byte set): illegal data value")
            << QByteArray("01 06 0B 00 01 01 4B BE") << QByteArray("01 86 03 02 61") << answered;

        QTest::newRow("store coil on: echo")
            << QByteArray("01 05 00 00 FF 00 8C 3A") << QByteArray("01 05 00 00 FF 00 8C 3A") << answered;
        // On and off get the same kind of echo, so the reply does not tell whether anything was
        // stored. onlyTheStoreCoilOnStores checks that.
        QTest::newRow("store coil off: echo")
            << QByteArray("01 05 00 00 00 00 CD CA") << QByteArray("01 05 00 00 00 00 CD CA") << answered;
        QTest::newRow("coil 1: illegal data address")
            << QByteArray("01 05 00 01 FF 00 DD FA") << QByteArray("01 85 02 C3 51") << answered;
        // Unlike a channel register, the coil accepts just FF 00 and 00 00.
        QTest::newRow("coil value 12 34: illegal data value")
            << QByteArray("01 05 00 00 12 34 C0 BD") << QByteArray("01 85 03 02 91") << answered;

        QTest::newRow("read 1..2: channels 1 and 2")
            << QByteArray("01 03 00 01 00 02 95 CB") << QByteArray("01 03 04 00 55 00 00 EA 23") << answered;
        // The same reply as for channels 1 and 2, CRC included, because the module starts with
        // both pairs at on, off.
        QTest::newRow("read 0x1E..0x1F: channels 3 and 4")
            << QByteArray("01 03 00 1E 00 02 A4 0D") << QByteArray("01 03 04 00 55 00 00 EA 23") << answered;
        // Register 0 is no channel but lies in the readable range 0 to 0xFF, so it reads as 0 and
        // not as an error.
        QTest::newRow("read register 0: holds 0")
            << QByteArray("01 03 00 00 00 01 84 0A") << QByteArray("01 03 02 00 00 B8 44") << answered;
        QTest::newRow("read 0xFF, the last register")
            << QByteArray("01 03 00 FF 00 01 B4 3A") << QByteArray("01 03 02 00 00 B8 44") << answered;
        // The start is valid, but start + count - 1 is 0x100. The read is refused as a whole, with
        // no partial reply.
        QTest::newRow("read 0xFF..0x100: illegal data address")
            << QByteArray("01 03 00 FF 00 02 F4 3B") << QByteArray("01 83 02 C0 F1") << answered;
        // The address register can be written but not read; the function 25 request is the way to
        // ask for the address.
        QTest::newRow("read 0x0B00: illegal data address")
            << QByteArray("01 03 0B 00 00 01 86 2E") << QByteArray("01 83 02 C0 F1") << answered;
        QTest::newRow("read 0 registers: illegal data value")
            << QByteArray("01 03 00 00 00 00 45 CA") << QByteArray("01 83 03 01 31") << answered;
        // Registers 0 to 125 all exist, so the count itself is what is refused: 125 is the most
        // one read may ask for.
        QTest::newRow("read 126 registers: illegal data value")
            << QByteArray("01 03 00 00 00 7E C5 EA") << QByteArray("01 83 03 01 31") << answered;
        // One extra byte follows the count. As the CRC holds, the frame is answered with an
        // exception and not dropped in silence.
        QTest::newRow("read 9-byte frame with a good CRC: illegal data value")
            << QByteArray("01 03 00 01 00 04 00 08 CF") << QByteArray("01 83 03 01 31") << answered;

        QTest::newRow("read address FA 25 02 00 00 01 99 FE")
            << QByteArray("FA 25 02 00 00 01 99 FE") << QByteArray("01 25 02 00 01 72 CC") << answered;
        // Both ways of asking give the same reply, sent from the module's own station with the
        // address as the word 00 01.
        QTest::newRow("read address at the module's own station")
            << QByteArray("01 25 02 00 00 01 8C 75") << QByteArray("01 25 02 00 01 72 CC") << answered;
        // Function 25 accepts just the data 02 00 00 01; the exception is 25 with the top bit set,
        // A5.
        QTest::newRow("function 25 with other data: illegal data value")
            << QByteArray("01 25 00 00 00 00 4C 0D") << QByteArray("01 A5 03 1B 51") << answered;

        QTest::newRow("function 10: illegal function")
            << QByteArray("01 10 00 01 00 01 02 00 55 67 BE") << QByteArray("01 90 01 8D C0") << answered;
        QTest::newRow("function 4: illegal function")
            << QByteArray("01 04 00 01 00 01 60 0A") << QByteArray("01 84 01 82 C0") << answered;

        QTest::newRow("bad CRC 01 06 00 01 00 55 18 36")
            << QByteArray("01 06 00 01 00 55 18 36") << QByteArray() << RequestFate::BadCrc;
        // The CRC goes out low byte first. The right two bytes in the wrong order must count as a
        // bad CRC.
        QTest::newRow("CRC bytes swapped 01 06 00 01 00 55 35 18")
            << QByteArray("01 06 00 01 00 55 35 18") << QByteArray() << RequestFate::BadCrc;
        QTest::newRow("station 2") << QByteArray("02 03 00 01 00 04 15 FA") << QByteArray()
                                   << RequestFate::OtherStation;
        QTest::newRow("a read to station 0 is not answered")
            << QByteArray("00 03 00 01 00 01 D4 1B") << QByteArray() << RequestFate::OtherStation;
        // The CRC is good and FA is the station for address requests, yet with function 03 the
        // frame counts as meant for another station.
        QTest::newRow("station FA with a read: only the address request is for everyone")
            << QByteArray("FA 03 00 01 00 04 00 42") << QByteArray() << RequestFate::OtherStation;
        QTest::newRow("two bytes") << QByteArray("01 03") << QByteArray() << RequestFate::TooShort;
        QTest::newRow("no bytes") << QByteArray() << QByteArray() << RequestFate::TooShort;
    }
    void answersOneRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(RequestFate, fate);

        RelayModule module = moduleAtStation1();
        const Outcome outcome = module.handle(bytesOf(request));
        QCOMPARE(wire(outcome.reply), reply);
        QCOMPARE(outcome.fate, fate);
        // A frame that is not answered must leave the channels as a fresh module has them.
        if (fate != RequestFate::Answered)
            QCOMPARE(module.channels(), moduleAtStation1().channels());
    }

    // Station 0 is everyone: the write is carried out as if addressed to the module, silently.
    void broadcastWriteIsCarriedOutWithoutReply_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("value");
        QTest::newRow("channel 1 on") << QByteArray("00 06 00 01 00 55 19 E4") << 1 << 0x55;
        // Channel 4 starts at 0, so the 0x55 found afterwards can only come from the broadcast.
        QTest::newRow("channel 4 on, register 0x1F") << QByteArray("00 06 00 1F 00 55 79 E2") << 4 << 0x55;
    }
    void broadcastWriteIsCarriedOutWithoutReply()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, channel);
        QFETCH(int, value);
        RelayModule module = moduleAtStation1();
        const Outcome outcome = module.handle(bytesOf(request));
        QCOMPARE(outcome.fate, RequestFate::Broadcast);
        QVERIFY(outcome.reply.empty());
        // Channels are numbered from 1 and the array from 0: channel 4 is index 3.
        QCOMPARE(int(module.channels()[std::size_t(channel - 1)]), value);
        // The store coil works by broadcast too, and sets the stored flag without a reply.
        QVERIFY(module.handle(bytesOf("00 05 00 00 FF 00 8D EB")).stored);
    }

    void onlyTheStoreCoilOnStores()
    {
        RelayModule module = moduleAtStation1();
        QVERIFY(module.handle(bytesOf("01 05 00 00 FF 00 8C 3A")).stored);
        // Coil off is a valid request that gets an echo, but it stores nothing; the coil 1 request
        // below is refused.
        QVERIFY(!module.handle(bytesOf("01 05 00 00 00 00 CD CA")).stored);
        QVERIFY(!module.handle(bytesOf("01 05 00 01 FF 00 DD FA")).stored);
    }

    void writesAreReadBack()
    {
        RelayModule module = moduleAtStation1();
        answerOf(module, "01 06 00 01 00 00 D8 0A"); // channel 1 off
        answerOf(module, "01 06 00 02 00 55 E8 35"); // channel 2 on
        // From 55, 0, 55, 0 the two writes change the first two values. Channels 3 and 4 must stay
        // as they were.
        QCOMPARE(module.channels(), (ChannelStates{0x0000, 0x0055, 0x0055, 0x0000}));
        QCOMPARE(answerOf(module, "01 03 00 01 00 02 95 CB"), QByteArray("01 03 04 00 00 00 55 3A 0C"));
    }

    void newAddressIsTheOnlyAddress()
    {
        RelayModule module = moduleAtStation1();
        QCOMPARE(answerOf(module, "01 06 0B 00 00 02 0A 2F"), QByteArray("02 06 0B 00 00 02 0A 1C"));
        QCOMPARE(module.address(), 2);
        // The request that changed the address worked for station 1 a moment ago; now the module
        // treats station 1 as somebody else.
        QCOMPARE(module.handle(bytesOf("01 03 00 01 00 01 D5 CA")).fate, RequestFate::OtherStation);
        // Channel 1 still reads 0x0055: the move to a new address leaves the channel values alone.
        QCOMPARE(answerOf(module, "02 03 00 01 00 01 D5 F9"), QByteArray("02 03 02 00 55 3C 7B"));
        QCOMPARE(answerOf(module, "FA 25 02 00 00 01 99 FE"), QByteArray("02 25 02 00 02 76 CD"));
    }

    void refusedAddressKeepsTheOldOne()
    {
        RelayModule module = moduleAtStation1();
        // The reply is covered by the table. What counts here is that the refused write leaves no
        // trace in address() or in the answer to the address request below.
        answerOf(module, "01 06 0B 00 00 FA 0B AD");
        QCOMPARE(module.address(), 1);
        QCOMPARE(answerOf(module, "FA 25 02 00 00 01 99 FE"), QByteArray("01 25 02 00 01 72 CC"));
    }

    void readOf125RegistersFillsTheFrame()
    {
        RelayModule module = moduleAtStation1();
        const Bytes reply = module.handle(bytesOf("01 03 00 00 00 7D 85 EB")).reply;
        // Station, function and byte count are 3 bytes, 125 registers take 250, and the CRC adds
        // 2: 255 in all.
        QCOMPARE(reply.size(), std::size_t(3 + 250 + 2));
        QCOMPARE(reply[2], 250);
        // Data starts at index 3 with two bytes per register, high byte first, so register 0 is at
        // 3 and 4 and register 1 at 5 and 6.
        QCOMPARE(reply[6], 0x55); // low byte of register 1, channel 1
        QVERIFY(relay::RtuFrame(reply).crcHolds());
    }
};

QTEST_GUILESS_MAIN(TestRelayModule)
#include "tst_relay_module.moc"
