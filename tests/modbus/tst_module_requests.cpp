// The module's requests as every master sends them, and the replies built from a request.
#include "modbus/modbus.h"
#include "modbus/module_requests.h"

#include <QByteArray>
#include <QTest>

#include <stdexcept>

using namespace relay;

namespace {

// fromHex skips the spaces between the byte pairs, so a row can spell its frame the way it is read
// on the wire.
Bytes bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

// Gives upper-case pairs parted by one space, the exact spelling of the expected values, so a
// mismatch prints as two readable frames.
QByteArray hexOf(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper();
}

using Values = std::vector<std::uint16_t>;

} // namespace

// QtTest carries column values by metatype. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(relay::Frame)
Q_DECLARE_METATYPE(std::optional<Values>)

class TestModuleRequests : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs this table with requestsOnTheWire by the _data suffix and runs that slot once
    // per row. Column names here and in QFETCH must match.
    void requestsOnTheWire_data()
    {
        QTest::addColumn<Frame>("request");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("channel 1 on") << channelWriteRequest(1, 1, true) << QByteArray("01 06 00 01 00 55 18 35");
        QTest::newRow("channel 2 on") << channelWriteRequest(1, 2, true) << QByteArray("01 06 00 02 00 55 E8 35");
        // Channels 3 and 4 do not sit at registers 3 and 4 but at 0x1E and 0x1F. On is written as
        // 0x0055, off as 0.
        QTest::newRow("channel 3 off writes register 0x1E") << channelWriteRequest(1, 3, false) << QByteArray("01 06 00 1E 00 00 E9 CC");
        QTest::newRow("read channel 4 reads register 0x1F") << channelReadRequest(7, 4) << QByteArray("07 03 00 1F 00 01 B5 AA");
        QTest::newRow("read 1..4") << readRegistersRequest(1, 1, 4) << QByteArray("01 03 00 01 00 04 15 C9");
        // One read covers both channels because their registers adjoin: start 0x001E, quantity 2.
        // The start is a register here, not a channel number.
        QTest::newRow("read channels 3 and 4 of station 10") << readRegistersRequest(10, 0x001E, 2) << QByteArray("0A 03 00 1E 00 02 A5 76");
    }
    void requestsOnTheWire()
    {
        QFETCH(Frame, request);
        QFETCH(QByteArray, wire);
        QCOMPARE(hexOf(frameBytes(request)), wire);
    }

    void noChannelBeyondFour_data()
    {
        QTest::addColumn<int>("channel");
        QTest::newRow("0") << 0;
        QTest::newRow("5") << 5;
    }
    // 0 and 5 lie just outside the channels 1 to 4. Both builders must throw, since such a number
    // has no register to address.
    void noChannelBeyondFour()
    {
        QFETCH(int, channel);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, channelWriteRequest(1, channel, true));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, channelReadRequest(1, channel));
    }

    void exceptionReplyOfARequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reply");
        // The station is copied, the function gets the flag 0x80 (06 becomes 86), then come the
        // code and a CRC of the new frame.
        QTest::newRow("write to an unknown register") << QByteArray("01 06 00 02 00 55 E8 35") << int(modbus::IllegalDataAddress)
                                                      << QByteArray("01 86 02 C3 A1");
        QTest::newRow("gateway: no answer from unit 247") << QByteArray("F7 03 00 01 00 01") << int(modbus::GatewayTargetFailedToRespond)
                                                          << QByteArray("F7 83 0B E0 C5");
        // Two bytes are enough to build the reply: neither the body nor the CRC of the request is
        // needed.
        QTest::newRow("unknown function, only station and function known") << QByteArray("01 10") << int(modbus::IllegalFunction)
                                                                           << QByteArray("01 90 01 8D C0");
    }
    void exceptionReplyOfARequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, code);
        QFETCH(QByteArray, reply);
        QCOMPARE(hexOf(exceptionReply(bytesOf(request), std::uint8_t(code))), reply);
    }

    void registerValuesOfAReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("station");
        QTest::addColumn<int>("count");
        QTest::addColumn<std::optional<Values>>("values");
        // Each register arrives high-order byte first: 00 55 becomes 0x0055. The byte count 04 is
        // twice the two registers asked for.
        QTest::newRow("two registers") << QByteArray("01 03 04 00 55 00 00 EA 23") << 1 << 2 << std::optional<Values>(Values{0x0055, 0});
        QTest::newRow("one register") << QByteArray("02 03 02 00 55 3C 7B") << 2 << 1 << std::optional<Values>(Values{0x0055});
        QTest::newRow("another station") << QByteArray("02 03 02 00 55 3C 7B") << 1 << 1 << std::optional<Values>();
        // The same frame gives its value when one register is asked for. Two registers need a byte
        // count of 4, so nothing comes back rather than a partial list.
        QTest::newRow("fewer registers than asked") << QByteArray("02 03 02 00 55 3C 7B") << 2 << 2 << std::optional<Values>();
        QTest::newRow("an exception reply") << QByteArray("01 83 02 C0 F1") << 1 << 1 << std::optional<Values>();
        QTest::newRow("cut short") << QByteArray("01 03 04 00 55 00 00 EA") << 1 << 2 << std::optional<Values>();
    }
    void registerValuesOfAReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, station);
        QFETCH(int, count);
        QFETCH(std::optional<Values>, values);
        QCOMPARE(registerValues(bytesOf(reply), std::uint8_t(station), std::uint16_t(count)), values);
    }
};

QTEST_GUILESS_MAIN(TestModuleRequests)
#include "tst_module_requests.moc"
