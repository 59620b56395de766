/*
 * Compares the bytes of a relay console's Modbus requests, and what it makes of replies, with
 * known values, working on plain byte buffers. Builder functions turn text fields and numbers into
 * a Frame, sealing adds the two check bytes, and the result is compared as spaced hex text. The
 * check bytes are tested first by themselves, against fixed values and against a second
 * calculation, because the complete frames rest on them. Replies go the other way: a block of
 * bytes gives an address or a lamp change, or nothing when it is too short or out of range.
 */
#include "console/console_state.h"
#include "console/crc16.h"
#include "modbus/hex_text.h"
#include "modbus/modbus.h"
#include "console/reply.h"
#include "console/request_frame.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QTest>

using namespace relay;

namespace {

// fromHex skips characters that are not hex digits, so a mistyped row gives fewer bytes and no
// error.
QByteArray bytesOf(const char *hex) { return QByteArray::fromHex(hex); }

// The pointer leads into the array's own storage, so the array must outlive its use and stay
// unchanged meanwhile.
const std::uint8_t *data(const QByteArray &bytes)
{
    return reinterpret_cast<const std::uint8_t *>(bytes.constData());
}

// Copies the bytes, so the result may outlive the frame.
QByteArray toBytes(const Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), int(frame.size()));
}

// The wire text of a frame, "01 06 00 01 00 55 18 35", for table rows and failure messages.
QByteArray wire(const Frame &frame) { return toBytes(frame).toHex(' ').toUpper(); }

} // namespace

class TestFrames : public QObject
{
    Q_OBJECT

private slots:
    // HiByte is the check byte sent first and LoByte the one sent second. Modbus sends the low
    // half of the CRC first, so HiByte holds the low half.
    void crcCheckBytes_data()
    {
        QTest::addColumn<QByteArray>("covered");
        QTest::addColumn<int>("hiByte");
        QTest::addColumn<int>("loByte");

        // The CRC of this text is 0x4B37, which gives 37 as the first byte and 4B as the second.
        QTest::newRow("ASCII 123456789") << QByteArray("123456789") << 0x37 << 0x4B;
        QTest::newRow("01 03 00 00 00 01 -> 84 0A") << bytesOf("010300000001") << 0x84 << 0x0A;
        QTest::newRow("01 06 00 01 00 55 -> 18 35") << bytesOf("010600010055") << 0x18 << 0x35;
        QTest::newRow("FA 25 02 00 00 01 -> 99 FE") << bytesOf("FA2502000001") << 0x99 << 0xFE;
        // The CRC here is 0xC915. With its top bit set it would be negative in a signed 16-bit
        // number, where a right shift could bring in wrong bits.
        QTest::newRow("01 03 00 01 00 04 -> 15 C9 (bit 15 set)") << bytesOf("010300010004") << 0x15 << 0xC9;
        // With nothing covered the start value 0xFFFF comes out unchanged.
        QTest::newRow("no byte covered") << QByteArray() << 0xFF << 0xFF;
    }
    void crcCheckBytes()
    {
        QFETCH(QByteArray, covered);
        QFETCH(int, hiByte);
        QFETCH(int, loByte);

        ConsoleState state;
        // The third argument is the index of the last byte covered, not a count: size - 1 covers
        // the whole array, and an empty array gives -1.
        QVERIFY(Crc16(data(covered), std::size_t(covered.size()), int(covered.size()) - 1, state));
        QCOMPARE(int(state.HiByte), hiByte);
        QCOMPARE(int(state.LoByte), loByte);
    }

    // Two separate calculations have to agree on 2000 blocks. The global generator is seeded
    // afresh for each run, so different bytes are tried each time.
    void crcMatchesShiftAndXorOnRandomInput()
    {
        auto *random = QRandomGenerator::global();
        for (int round = 0; round < 2000; ++round) {
            // The upper bound is exclusive: the blocks are 1 to 63 bytes long.
            QByteArray bytes(int(random->bounded(1, 64)), '\0');
            for (auto &b : bytes)
                b = char(random->bounded(256));
            ConsoleState state;
            QVERIFY(Crc16(data(bytes), std::size_t(bytes.size()), int(bytes.size()) - 1, state));
            const std::uint16_t crc = crc16Modbus(data(bytes), std::size_t(bytes.size()));
            // Crc16 stores two bytes and crc16Modbus returns one number, whose low half belongs to
            // HiByte.
            QCOMPARE(int(state.HiByte), crc & 0xFF);
            QCOMPARE(int(state.LoByte), crc >> 8);
        }
    }

    void crcIndexBeyondFrameLeavesCheckBytes()
    {
        ConsoleState state;
        // Values that are neither 0 nor the start value FF, so a reset would be noticed as well as
        // a wrong result.
        state.HiByte = 0x12;
        state.LoByte = 0x34;
        const Frame frame{1, 3, 0, 1, 0, 4, 0, 0};
        // The frame has 8 bytes, so index 8 is the first one outside and must be refused before
        // the state is touched. Index 7, tried last, is still accepted.
        QVERIFY(!Crc16(frame.data(), frame.size(), 8, state));
        QCOMPARE(int(state.HiByte), 0x12);
        QCOMPARE(int(state.LoByte), 0x34);
        QVERIFY(Crc16(frame.data(), frame.size(), 7, state));
    }

    // The rows sit where a digit changes kind or carries: 9 to 10 brings the first letter, 15 to
    // 16 the second digit, and 159 to 160 turns 9F into A0.
    void formatHex_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("0") << 0 << QByteArray("00");
        QTest::newRow("5: a leading 0") << 5 << QByteArray("05");
        QTest::newRow("9") << 9 << QByteArray("09");
        QTest::newRow("10: a letter, upper case") << 10 << QByteArray("0A");
        QTest::newRow("15") << 15 << QByteArray("0F");
        QTest::newRow("16: two digits") << 16 << QByteArray("10");
        QTest::newRow("159") << 159 << QByteArray("9F");
        QTest::newRow("160") << 160 << QByteArray("A0");
        QTest::newRow("171") << 171 << QByteArray("AB");
        QTest::newRow("255") << 255 << QByteArray("FF");
    }
    void formatHex()
    {
        QFETCH(int, value);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray::fromStdString(FormatHex(std::uint8_t(value))), text);
    }

    // Every byte reads back from its two digits, which are upper case.
    void formatHexReadsBack()
    {
        // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256.
        for (int v = 0; v < 256; ++v) {
            const QByteArray text = QByteArray::fromStdString(FormatHex(std::uint8_t(v)));
            QCOMPARE(text.size(), 2);
            QCOMPARE(text, text.toUpper());
            bool ok = false;
            QCOMPARE(text.toInt(&ok, 16), v);
            QVERIFY(ok);
        }
    }

    // The two texts differ only in where the blank goes: the echo has one after each byte, the
    // dump one before it. Pieces can so be joined without adding a separator.
    void echoAndDump_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("echo");
        QTest::addColumn<QString>("dump");

        QTest::newRow("a read frame")
            << bytesOf("010300000001840A") << "01 03 00 00 00 01 84 0A " << " 01 03 00 00 00 01 84 0A";
        QTest::newRow("0A to 0F keep their leading 0")
            << bytesOf("0A0B0C0D0E0F") << "0A 0B 0C 0D 0E 0F " << " 0A 0B 0C 0D 0E 0F";
        QTest::newRow("single byte 05") << bytesOf("05") << "05 " << " 05";
        QTest::newRow("empty block") << QByteArray() << "" << "";
    }
    void echoAndDump()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, echo);
        QFETCH(QString, dump);
        const std::size_t n = std::size_t(bytes.size());
        QCOMPARE(QString::fromStdString(requestEcho(data(bytes), n)), echo);
        QCOMPARE(QString::fromStdString(receiveDump(data(bytes), n)), dump);
        // Two digits and a blank make three characters a byte, so the 8 bytes of the first row
        // give 24.
        QCOMPARE(std::size_t(echo.size()), 3 * n);
    }

    void requestFrames_data()
    {
        QTest::addColumn<QByteArray>("built");
        QTest::addColumn<QByteArray>("expected");

        // The row's name is also its expected result, so the name must be the exact wire text,
        // check bytes included.
        auto row = [](const char *name, const Frame &frame) {
            QTest::newRow(name) << wire(sealed(frame)) << QByteArray(name);
        };
        // Relay panel: every channel high and low, station 1.
        const auto &regs = modbus::ChannelRegisters;
        row("01 06 00 01 00 55 18 35", writeRegisterFrame("1", 0, regs[0], 0, 0x55));
        row("01 06 00 01 00 00 D8 0A", writeRegisterFrame("1", 0, regs[0], 0, 0));
        row("01 06 00 02 00 55 E8 35", writeRegisterFrame("1", 0, regs[1], 0, 0x55));
        row("01 06 00 02 00 00 28 0A", writeRegisterFrame("1", 0, regs[1], 0, 0));
        // Channel registers are not consecutive: the first two are 1 and 2, but the third is 1E
        // (30) and the fourth 1F (31). The number therefore has to come from the table and not
        // from counting up.
        row("01 06 00 1E 00 55 29 F3", writeRegisterFrame("1", 0, regs[2], 0, 0x55));
        row("01 06 00 1E 00 00 E9 CC", writeRegisterFrame("1", 0, regs[2], 0, 0));
        row("01 06 00 1F 00 55 78 33", writeRegisterFrame("1", 0, regs[3], 0, 0x55));
        row("01 06 00 1F 00 00 B8 0C", writeRegisterFrame("1", 0, regs[3], 0, 0));
        // Text that is no number is sent as station 0, which Modbus reserves for broadcasts.
        row("00 06 00 01 00 55 19 E4", writeRegisterFrame("abc", 0, 1, 0, 0x55));
        // A coil is switched on with FF 00 and off with 00 00, unlike the registers above, which
        // take 00 55 for high.
        row("01 05 00 00 FF 00 8C 3A", writeCoilFrame("1", 0, 0, 1));
        row("01 05 00 00 00 00 CD CA", writeCoilFrame("1", 0, 0, 0));
        row("01 03 00 01 00 04 15 C9", readRegistersFrame("1", "3", "1", "4"));
        row("00 03 00 01 00 04 14 18", readRegistersFrame("abc", "3", "1", "4"));
        row("FA 25 02 00 00 01 99 FE", readAddressFrame());
        // The present address leads the frame, and the new one is the last byte before the check
        // bytes, written to register 0B00. 249 goes out as F9.
        row("01 06 0B 00 00 02 0A 2F", changeAddressFrame(1, 2));
        row("01 06 0B 00 00 F9 4B AC", changeAddressFrame(1, 249));
    }
    void requestFrames()
    {
        QFETCH(QByteArray, built);
        QFETCH(QByteArray, expected);
        QCOMPARE(built, expected);
    }

    void frameFields_data()
    {
        QTest::addColumn<QByteArray>("built");
        QTest::addColumn<QByteArray>("leading");

        auto row = [](const char *name, const Frame &frame, const char *leading) {
            // Six bytes are 12 digits and 5 blanks, hence 17 characters. These frames are not
            // sealed, so the comparison stops ahead of the check bytes.
            QTest::newRow(name) << wire(frame).left(17) << QByteArray(leading);
        };
        // A half goes to the even neighbour, so 2.5 becomes 2 while 3.5 becomes 4.
        row("write: station 2.5 rounds to 2", writeRegisterFrame("2.5", 0, 1, 0, 0x55), "02 06 00 01 00 55");
        row("write: station 3.5 rounds to 4", writeRegisterFrame("3.5", 0, 1, 0, 0x55), "04 06 00 01 00 55");
        row("write: station empty is 0", writeRegisterFrame("", 0, 1, 0, 0x55), "00 06 00 01 00 55");
        row("write: station 300 is 0", writeRegisterFrame("300", 0, 1, 0, 0x55), "00 06 00 01 00 55");
        // Neither 256 nor -1 fits a byte, and both positions are sent as 0. They are not cut to
        // their low 8 bits, which would have turned -1 into FF.
        row("write: parameter 256 leaves 0", writeRegisterFrame("1", 256, -1, 0, 0x55), "01 06 00 00 00 55");
        row("coil: value 2 sends off", writeCoilFrame("1", 0, 0, 2), "01 05 00 00 00 00");
        // Here the station is rounded down, so 1.9 gives 1. The function number in the next rows
        // is rounded to the nearest, halves to even: one frame follows two rules.
        row("read: station 1.9 rounds down to 1", readRegistersFrame("1.9", "3", "1", "4"), "01 03 00 01 00 04");
        row("read: function 3.5 rounds to 4", readRegistersFrame("1", "3.5", "1", "4"), "01 04 00 01 00 04");
        row("read: function 2.5 rounds to 2", readRegistersFrame("1", "2.5", "1", "4"), "01 02 00 01 00 04");
        row("read: quantity 255", readRegistersFrame("1", "3", "1", "255"), "01 03 00 01 00 FF");
        row("read: quantity 256 is 0", readRegistersFrame("1", "3", "1", "256"), "01 03 00 01 00 00");
        row("read: quantity x is 0", readRegistersFrame("1", "3", "1", "x"), "01 03 00 01 00 00");
        row("read: start 2.9 rounds down", readRegistersFrame("1", "3", "2.9", "1"), "01 03 00 02 00 01");
    }
    void frameFields()
    {
        QFETCH(QByteArray, built);
        QFETCH(QByteArray, leading);
        QCOMPARE(built, leading);
    }

    void readReplyLength_data()
    {
        QTest::addColumn<QString>("quantity");
        QTest::addColumn<int>("length");
        // A reply has address, function, byte count and two check bytes, 5 in all, plus two bytes
        // for each register: 5 + 2 * 4 = 13.
        QTest::newRow("4 registers") << "4" << 13;
        QTest::newRow("0 registers") << "0" << 5;
        // 5 + 2 * 255 = 515 does not fit a byte, so the length has to be worked out in a wider
        // type.
        QTest::newRow("255 registers") << "255" << 515;
        // The length is taken from the built frame, where 256 has already become 0, so 5 bytes are
        // expected.
        QTest::newRow("256 is no byte") << "256" << 5;
    }
    void readReplyLength()
    {
        QFETCH(QString, quantity);
        QFETCH(int, length);
        // The slot has the same name as the function it tests and hides it inside the class, so
        // the relay:: prefix is needed.
        QCOMPARE(int(relay::readReplyLength(readRegistersFrame("1", "3", "1", quantity.toStdString()))), length);
    }

    void sealFrameLeavesCheckBytesInState()
    {
        ConsoleState state;
        Frame frame = readAddressFrame();
        // Sealing has two results: the check bytes go to the state and also to the end of the
        // frame, where the echo below finds them.
        sealFrame(frame, state);
        QCOMPARE(int(state.HiByte), 0x99);
        QCOMPARE(int(state.LoByte), 0xFE);
        QCOMPARE(QString::fromStdString(requestEcho(frame)), QString("FA 25 02 00 00 01 99 FE "));
    }

    // Counting from 0, byte 2 picks the lamp, with 1 to 4 giving lamps 0 to 3. Bytes 3 and 4 form
    // a word, high byte first, and the lamp is red when that word is exactly 85 (0x0055).
    void relayLamp_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<int>("lamp"); // -1: no lamp changes
        QTest::addColumn<bool>("red");

        QTest::newRow("channel 2 on") << bytesOf("01060200550" "0B722") << 1 << true;
        QTest::newRow("channel 2 off") << bytesOf("0106020000008872") << 1 << false;
        // In a reply to a read, byte 2 is the byte count. One register makes it 2, so this block
        // changes the same lamp as a write reply for channel 2.
        QTest::newRow("read of 1 register 85") << bytesOf("01030200557" "87B") << 1 << true;
        QTest::newRow("state word 0x5500 is not 85") << bytesOf("0106015500") << 0 << false;
        QTest::newRow("relay 4") << bytesOf("0106040055") << 3 << true;
        QTest::newRow("byte 2 is 0") << bytesOf("0106000055") << -1 << false;
        QTest::newRow("byte 2 is 5") << bytesOf("0106050055") << -1 << false;
        // Four registers make the count 8, outside 1 to 4, so no lamp changes although the first
        // word is 85.
        QTest::newRow("read of 4 registers: count 8") << bytesOf("010308005500000000000000") << -1 << false;
        QTest::newRow("no byte 2") << bytesOf("0106") << -1 << false;
        // A block that ends after byte 2 still changes the lamp: the missing word counts as 0,
        // which is not red.
        QTest::newRow("no state bytes count as 0") << bytesOf("010601") << 0 << false;
        // A lone byte 3 is the high half of the word: 0x55 * 256 = 21760, not 85.
        QTest::newRow("only byte 3 of 0x55 is 21760") << bytesOf("01060155") << 0 << false;
        QTest::newRow("empty") << QByteArray() << -1 << false;
    }
    void relayLamp()
    {
        QFETCH(QByteArray, block);
        QFETCH(int, lamp);
        QFETCH(bool, red);
        const auto change = relayLampChange(data(block), std::size_t(block.size()));
        QCOMPARE(change ? change->lamp : -1, lamp);
        // Where no lamp changes there is no colour to compare, and the false in those rows has no
        // meaning.
        if (change)
            QCOMPARE(change->red, red);
    }

    void replyAddress()
    {
        const QByteArray block = bytesOf("0725020007");
        // The address is the first byte of the block. The 0 standing for "none" differs from the
        // expected 7, so a missing result fails too.
        QCOMPARE(int(relay::replyAddress(data(block), 5).value_or(0)), 7);
        // With length 0 the pointer must not be read, and null makes such a read show.
        QVERIFY(!relay::replyAddress(nullptr, 0));
    }
};

// No application object is created; the functions tested here need no event loop.
QTEST_APPLESS_MAIN(TestFrames)
#include "tst_frames.moc"
