/*
 * Checks the byte-level rules of Modbus RTU traffic against worked values: check bytes, how long a
 * reply or request will be, which register serves which channel, and how long a line must stay
 * silent between frames. Most cases are tables. Qt Test runs a slot ending in _data first, then
 * calls its namesake once per row, where QFETCH picks up the values by column name and type.
 * Frames are written as hex text, turned into bytes on the way in and, where bytes are compared as
 * text, back into hex so that a mismatch is readable. The slots share no state, so their order
 * does not matter.
 */
#include "console/console_state.h"
#include "console/crc16.h"
#include "modbus/line_timing.h"
#include "console/request_frame.h"
#include "modbus/rtu_frame.h"

#include <QByteArray>
#include <QTest>

#include <stdexcept>

using namespace relay;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, which lets the tables separate
// bytes with spaces. Empty text gives empty Bytes.
Bytes bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

// The result is compared as text with table entries, so those must be spelt the same way: upper
// case, one space between bytes.
QByteArray hexOf(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex(' ').toUpper();
}

// Builds a fixed-size request from its six body bytes; sealing then fills bytes 6 and 7. std::copy
// does not check the room in the frame, so a longer body in a table would write past its end.
Frame requestOf(const QByteArray &hex)
{
    const Bytes body = bytesOf(hex);
    Frame frame{};
    std::copy(body.begin(), body.end(), frame.begin());
    return sealed(frame);
}

} // namespace

class TestRtuFrame : public QObject
{
    Q_OBJECT

private slots:
    void sealAppendsTheCheckBytesLowFirst_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("frame");
        // The CRC of these six bytes is 0x3518, so 18 goes out before 35. The same frame with 35
        // 18 must fail in the check further down.
        QTest::newRow("channel 1 on") << QByteArray("01 06 00 01 00 55") << QByteArray("01 06 00 01 00 55 18 35");
        QTest::newRow("read address") << QByteArray("FA 25 02 00 00 01") << QByteArray("FA 25 02 00 00 01 99 FE");
        QTest::newRow("125 registers") << QByteArray("01 03 00 00 00 7D") << QByteArray("01 03 00 00 00 7D 85 EB");
        QTest::newRow("exception reply") << QByteArray("01 86 02") << QByteArray("01 86 02 C3 A1");
        QTest::newRow("one byte") << QByteArray("00") << QByteArray("00 BF 40");
    }
    void sealAppendsTheCheckBytesLowFirst()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, frame);
        const RtuFrame sealedFrame = RtuFrame::sealed(bytesOf(body));
        QCOMPARE(hexOf(sealedFrame.bytes()), frame);
        QVERIFY(sealedFrame.crcHolds());
        QCOMPARE(sealedFrame, RtuFrame(bytesOf(frame)));
    }

    // The sealed frame has 5 body bytes and 2 check bytes, so 56 single-bit errors are tried.
    // Flips in the check bytes themselves count too.
    void everyFlippedBitBreaksTheCheck()
    {
        const Bytes good = RtuFrame::sealed(bytesOf("01 03 02 00 55")).bytes();
        for (std::size_t index = 0; index < good.size(); ++index) {
            for (int bit = 0; bit < 8; ++bit) {
                // A fresh copy each time keeps the damage to exactly one bit.
                Bytes spoilt = good;
                spoilt[index] ^= std::uint8_t(1 << bit);
                QVERIFY2(!RtuFrame(spoilt).crcHolds(), qPrintable(QStringLiteral("byte %1 bit %2").arg(index).arg(bit)));
            }
        }
    }

    void checkWantsABodyBeforeTheCheckBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("holds");
        QTest::newRow("nothing") << QByteArray() << false;
        QTest::newRow("one byte") << QByteArray("FF") << false;
        // FF FF is the CRC of no bytes at all: still no frame.
        QTest::newRow("check bytes of an empty body") << QByteArray("FF FF") << false;
        QTest::newRow("high byte first") << QByteArray("01 06 00 01 00 55 35 18") << false;
        // Three bytes is the least that can hold: one of body and two of check.
        QTest::newRow("shortest frame") << QByteArray("00 BF 40") << true;
    }
    void checkWantsABodyBeforeTheCheckBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, holds);
        const Bytes raw = bytesOf(bytes);
        QCOMPARE(RtuFrame(raw).crcHolds(), holds);
        // The pointer-and-length form must give the same answer as the object, also for length 0,
        // where there is no byte to read.
        QCOMPARE(RtuFrame::crcHolds(raw.data(), raw.size()), holds);
    }

    // The window seals through Crc16 and its state; everyone else without one. Both must agree.
    void sealingWithAndWithoutStateAgrees()
    {
        for (int seed = 0; seed < 200; ++seed) {
            Frame frame{};
            // Gives a repeatable spread of bodies, cut to 8 bits: seed 0 yields 00 65 CA 2F 94 F9.
            for (std::size_t i = 0; i < 6; ++i)
                frame[i] = std::uint8_t((seed * 37 + int(i) * 101) ^ (seed >> 2));
            Frame withState = frame;
            ConsoleState state;
            sealFrame(withState, state);
            const Frame withoutState = sealed(frame);
            QCOMPARE(hexOf(Bytes(withoutState.begin(), withoutState.end())), hexOf(Bytes(withState.begin(), withState.end())));
            QCOMPARE(RtuFrame::sealed(Bytes(frame.begin(), frame.begin() + 6)).bytes(), Bytes(withState.begin(), withState.end()));
            // HiByte matches byte 6, the check byte sent first, which is the low half of the CRC;
            // LoByte matches byte 7, the high half. Swapping them by their names would break the
            // byte order on the line.
            QCOMPARE(state.HiByte, withoutState[6]);
            QCOMPARE(state.LoByte, withoutState[7]);
        }
    }

    // The reply arrives byte by byte; the expected size must settle on the reply's true length
    // as soon as the bytes tell it, and never shrink below what has arrived.
    void expectedReplySizeAsBytesArrive_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        // This reply is no echo of the request, yet has the same length: 6 bytes and the CRC make
        // 8.
        QTest::newRow("module's write reply") << QByteArray("01 06 00 01 00 55") << QByteArray("01 06 01 00 55 00");
        QTest::newRow("write exception") << QByteArray("01 06 00 03 00 55") << QByteArray("01 86 02");
        QTest::newRow("store echo") << QByteArray("01 05 00 00 FF 00") << QByteArray("01 05 00 00 FF 00");
        // The third byte counts the data: 3 + 4 + 2 check bytes = 9.
        QTest::newRow("read of 2 registers") << QByteArray("01 03 00 1E 00 02") << QByteArray("01 03 04 00 55 00 00");
        QTest::newRow("read exception") << QByteArray("01 03 00 1E 00 02") << QByteArray("01 83 02");
        // The reply comes from station 07 though FA was asked, so the size must not depend on the
        // stations being equal.
        QTest::newRow("read address, another station answers") << QByteArray("FA 25 02 00 00 01") << QByteArray("07 25 02 00 07");
        QTest::newRow("read address refused") << QByteArray("FA 25 02 00 00 01") << QByteArray("07 A5 03");
    }
    void expectedReplySizeAsBytesArrive()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        const Frame frame = requestOf(request);
        const Bytes whole = RtuFrame::sealed(bytesOf(reply)).bytes();
        // Starts at 2 because the function byte, second in the reply, is what separates a normal
        // reply from a 5-byte exception. Fewer bytes are covered by the next test.
        for (std::size_t arrived = 2; arrived <= whole.size(); ++arrived)
            QCOMPARE(expectedReplySize(frame, whole.data(), arrived), whole.size());
    }

    void expectedReplySizeBeforeTheFunctionArrives_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("size");
        QTest::newRow("write") << QByteArray("01 06 00 01 00 55") << 8;
        QTest::newRow("store") << QByteArray("01 05 00 00 FF 00") << 8;
        QTest::newRow("one register") << QByteArray("01 03 00 01 00 01") << 7;
        // 3 bytes up to the count, 2 for each of 125 registers and 2 check bytes: 3 + 250 + 2 =
        // 255.
        QTest::newRow("125 registers") << QByteArray("01 03 00 00 00 7D") << 255;
        QTest::newRow("read address") << QByteArray("FA 25 02 00 00 01") << 7;
    }
    void expectedReplySizeBeforeTheFunctionArrives()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, size);
        const Frame frame = requestOf(request);
        const std::uint8_t station = frame[0];
        // With no bytes or only the station, the size is that of the normal reply; a count of 0
        // must not touch the null pointer.
        QCOMPARE(int(expectedReplySize(frame, nullptr, 0)), size);
        QCOMPARE(int(expectedReplySize(frame, &station, 1)), size);
        QCOMPARE(int(normalReplySize(frame)), size);
    }

    void expectedRequestSize_data()
    {
        QTest::addColumn<QByteArray>("soFar");
        QTest::addColumn<int>("size"); // -1: not known yet
        QTest::newRow("nothing") << QByteArray() << -1;
        QTest::newRow("station only") << QByteArray("01") << -1;
        QTest::newRow("read holding registers") << QByteArray("01 03") << 8;
        QTest::newRow("write single register") << QByteArray("01 06") << 8;
        QTest::newRow("write single coil") << QByteArray("01 05 00") << 8;
        QTest::newRow("read address") << QByteArray("FA 25") << 8;
        QTest::newRow("read coils") << QByteArray("01 01") << 8;
        QTest::newRow("read input registers") << QByteArray("01 04") << 8;
        // The byte count is the seventh byte, so six bytes cannot settle the size.
        QTest::newRow("write registers before the count") << QByteArray("01 10 00 01 00 02") << -1;
        // 7 bytes up to and including the count, 4 of data and 2 check bytes give 13.
        QTest::newRow("write 2 registers") << QByteArray("01 10 00 01 00 02 04") << 13;
        QTest::newRow("write 10 coils") << QByteArray("01 0F 00 00 00 0A 02 FF") << 11;
        QTest::newRow("unknown function") << QByteArray("01 2B 0E 01") << -1;
        QTest::newRow("an exception reply is no request") << QByteArray("01 83 02") << -1;
    }
    void expectedRequestSize()
    {
        QFETCH(QByteArray, soFar);
        QFETCH(int, size);
        const Bytes bytes = bytesOf(soFar);
        // The relay:: prefix is needed: inside the class the plain name finds this test slot
        // instead of the function under test.
        const auto expected = relay::expectedRequestSize(bytes.data(), bytes.size());
        QCOMPARE(expected ? int(*expected) : -1, size);
    }

    void channelsAndRegisters_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("reg");
        QTest::newRow("1") << 1 << 0x0001;
        QTest::newRow("2") << 2 << 0x0002;
        QTest::newRow("3 is register 30") << 3 << 0x001E;
        QTest::newRow("4 is register 31") << 4 << 0x001F;
    }
    void channelsAndRegisters()
    {
        QFETCH(int, channel);
        QFETCH(int, reg);
        QCOMPARE(int(registerOfChannel(channel)), reg);
        QCOMPARE(channelOfRegister(std::uint16_t(reg)), channel);
    }

    void otherRegistersAndChannelsAreRefused()
    {
        // 0 means no channel. 3 and 4 are channel numbers but not their registers, and 0x0101
        // shows that the high byte counts too.
        for (const std::uint16_t reg : {0x0000, 0x0003, 0x0004, 0x0B00, 0x0101, 0xFFFF})
            QCOMPARE(channelOfRegister(reg), 0);
        // Unlike the lookup by register, an unknown channel throws, so callers must check the
        // range or catch.
        for (const int channel : {0, 5, -1})
            QVERIFY_THROWS_EXCEPTION(std::out_of_range, registerOfChannel(channel));
    }

    void frameSilence_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("micros");
        // 3.5 characters of 11 bits: 38.5 bits, rounded up to whole microseconds.
        QTest::newRow("1200") << 1200 << 32084;
        QTest::newRow("4800") << 4800 << 8021;
        QTest::newRow("9600") << 9600 << 4011;
        QTest::newRow("19200") << 19200 << 2006;
        // 38.5 bits at 20000 baud take 1925 µs, still above the 1750 µs floor, so the floor must
        // not cut in merely because the rate exceeds 19200.
        QTest::newRow("just above 19200, still 3.5 characters") << 20000 << 1925;
        QTest::newRow("38400 keeps the floor") << 38400 << 1750;
        QTest::newRow("115200 keeps the floor") << 115200 << 1750;
        // Taking 0 as 1 baud avoids a division by zero: 38.5 bits then last 38.5 seconds.
        QTest::newRow("a rate below 1 counts as 1") << 0 << 38500000;
    }
    void frameSilence()
    {
        QFETCH(int, baud);
        QFETCH(int, micros);
        QCOMPARE(int(relay::frameSilence(baud).count()), micros);
    }

    void frameSilenceOfOtherCharacters_data()
    {
        QTest::addColumn<int>("baud");
        // Character length in half bits, so that 1.5 stop bits stay a whole number: 8N1 is 10
        // bits, or 20; 8N1.5 is 21. For 21 at 9600, 3.5 × 10.5 = 36.75 bits take 3828.1 µs,
        // rounded up to 3829.
        QTest::addColumn<int>("halfBits");
        QTest::addColumn<int>("micros");
        QTest::newRow("8N1 at 9600") << 9600 << 20 << 3646;
        QTest::newRow("8N1.5 at 9600") << 9600 << 21 << 3829;
        QTest::newRow("8N1 at 19200") << 19200 << 20 << 1823;
        QTest::newRow("8N1 at 57600 keeps the floor") << 57600 << 20 << 1750;
    }
    void frameSilenceOfOtherCharacters()
    {
        QFETCH(int, baud);
        QFETCH(int, halfBits);
        QFETCH(int, micros);
        QCOMPARE(int(relay::frameSilence(baud, halfBits).count()), micros);
    }

    void characterTime_data()
    {
        QTest::addColumn<int>("baud");
        // Counted in halves so that 3.5 characters can be passed as 7. A request of 8 characters
        // is 16: 88 bits at 9600 baud take 9166.7 µs, rounded up to 9167.
        QTest::addColumn<int>("halfCharacters");
        QTest::addColumn<int>("micros");
        QTest::newRow("one character at 9600") << 9600 << 2 << 1146;
        QTest::newRow("a request at 9600") << 9600 << 16 << 9167;
        QTest::newRow("a request at 115200") << 115200 << 16 << 764;
        QTest::newRow("3.5 characters at 115200, no floor") << 115200 << 7 << 335;
        QTest::newRow("none") << 9600 << 0 << 0;
    }
    void characterTime()
    {
        QFETCH(int, baud);
        QFETCH(int, halfCharacters);
        QFETCH(int, micros);
        QCOMPARE(int(relay::characterTime(baud, halfCharacters).count()), micros);
    }
};

// No application object is created, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestRtuFrame)
#include "tst_rtu_frame.moc"
