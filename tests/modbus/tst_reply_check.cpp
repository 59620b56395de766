/*
 * Checks how a master judges what comes back for a request: good, damaged or an exception, how
 * many bytes to wait for, and the note a block gets in the traffic record. The hex text of a row
 * mostly gets a correct CRC from a helper, so that a bad verdict comes from the fault the row
 * names and not from the checksum. Requests of the module's fixed size go through requestOf; those
 * of any length are passed as Bytes and follow the rules of the Modbus standard.
 */
#include "modbus/crc16_modbus.h"
#include "modbus/reply_check.h"

#include <QByteArray>
#include <QTest>

using namespace relay;

namespace {

// A view, not a copy: the pointer holds only while the array lives unchanged, so callers pass
// named variables.
const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

// The bytes of a hex text with their CRC appended, low-order byte first.
QByteArray withCrc(const char *hex)
{
    QByteArray bytes = QByteArray::fromHex(hex);
    // Computed before anything is appended, since the CRC covers the body alone.
    const std::uint16_t crc = crc16Modbus(data(bytes), std::size_t(bytes.size()));
    bytes.append(char(crc & 0xFF));
    bytes.append(char(crc >> 8));
    return bytes;
}

// Takes the six bytes before the CRC; with it they make the eight of a module request. The copy
// has no bound of its own, so the text must not be longer than the frame can hold.
Frame requestOf(const char *hex)
{
    const QByteArray bytes = withCrc(hex);
    Frame frame{};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    return frame;
}

// Works on its own copy, so the caller's frame stays whole. A CRC detects any single flipped bit,
// so one is enough to damage a frame.
QByteArray flipped(QByteArray bytes, int index)
{
    bytes[index] = char(bytes[index] ^ 0x01);
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(ReplyVerdict::Kind)

class TestReplyCheck : public QObject
{
    Q_OBJECT

private slots:
    void checksReplyAgainstRequest_data()
    {
        QTest::addColumn<QByteArray>("request"); // without CRC
        QTest::addColumn<QByteArray>("reply");   // whole
        QTest::addColumn<ReplyVerdict::Kind>("kind");
        QTest::addColumn<int>("code");           // the exception code, if one

        const auto good = ReplyVerdict::Good;
        const auto bad = ReplyVerdict::Damaged;
        const auto exception = ReplyVerdict::Exception;
        const QByteArray channel2On("01 06 00 02 00 55");
        // The module does not echo the register but answers with the channel, the value and a zero
        // byte: 02, 00 55, 00. This and the standard echo in the next row are both good.
        QTest::newRow("channel write, the module's own reply") << channel2On << withCrc("01 06 02 00 55 00") << good << 0;
        QTest::newRow("channel write, the standard echo") << channel2On << withCrc("01 06 00 02 00 55") << good << 0;
        // The reply names the channel and not the register, so the check has to map 0x1F back to
        // channel 4 before it compares.
        QTest::newRow("channel 4 (register 0x1F) in the module's form")
            << QByteArray("01 06 00 1F 00 00") << withCrc("01 06 04 00 00 00") << good << 0;
        // The CRC is right in this row and the next two; channel, value and station each have to
        // agree with the request by themselves.
        QTest::newRow("channel write naming another channel") << channel2On << withCrc("01 06 01 00 55 00") << bad << 0;
        QTest::newRow("channel write with another value") << channel2On << withCrc("01 06 02 00 00 00") << bad << 0;
        QTest::newRow("channel write from another station") << channel2On << withCrc("02 06 02 00 55 00") << bad << 0;
        QTest::newRow("channel write with a CRC off by one bit") << channel2On << flipped(withCrc("01 06 02 00 55 00"), 7) << bad << 0;
        // The CRC holds over the five bytes left, so it is the size, 7 instead of 8, that gives
        // the reply away.
        QTest::newRow("channel write cut short") << channel2On << withCrc("01 06 02 00 55") << bad << 0;
        // The stray byte is not skipped in search of a frame further on: the reply has to begin at
        // the first byte.
        QTest::newRow("channel write, a stray byte in front")
            << channel2On << QByteArray::fromHex("FF") + withCrc("01 06 02 00 55 00") << bad << 0;
        QTest::newRow("register write answered by a read") << channel2On << withCrc("01 03 02 00 55") << bad << 0;

        // For a coil there is no second form as for a channel write: the reply must repeat the
        // request.
        QTest::newRow("store coil echo") << QByteArray("01 05 00 00 FF 00") << withCrc("01 05 00 00 FF 00") << good << 0;
        QTest::newRow("store coil answered off") << QByteArray("01 05 00 00 FF 00") << withCrc("01 05 00 00 00 00") << bad << 0;

        const QByteArray read2("07 03 00 1E 00 02");
        QTest::newRow("read of 2 registers") << read2 << withCrc("07 03 04 00 55 00 00") << good << 0;
        // The size is right for two registers, 3 + 4 + 2 = 9 bytes, but the byte count says 2
        // instead of 4. The next row is the reverse: count and size agree with each other but not
        // with the request.
        QTest::newRow("read with a wrong byte count") << read2 << withCrc("07 03 02 00 55 00 00") << bad << 0;
        QTest::newRow("read answered with one register") << read2 << withCrc("07 03 02 00 55") << bad << 0;
        QTest::newRow("illegal data address") << read2 << withCrc("07 83 02") << exception << 2;
        QTest::newRow("device failure") << read2 << withCrc("07 83 04") << exception << 4;
        // 0x86 is function 06 with the exception flag, and the request was 03, so this exception
        // answers something else.
        QTest::newRow("exception for another function") << read2 << withCrc("07 86 02") << bad << 0;
        QTest::newRow("exception from another station") << read2 << withCrc("08 83 02") << bad << 0;

        const QByteArray readAddress("FA 25 02 00 00 01");
        // The request goes to 0xFA, and the module answers from its own address, 0C, which it also
        // gives as the value. The station therefore cannot be compared here.
        QTest::newRow("read address, any station answers") << readAddress << withCrc("0C 25 02 00 0C") << good << 0;
        // Taken as it stands, without an appended CRC: eight bytes, where this reply has seven.
        QTest::newRow("read address, collided replies") << readAddress << QByteArray::fromHex("00 25 02 00 00 0A C8") << bad << 0;
        QTest::newRow("read address, short") << readAddress << withCrc("0C 25 0C") << bad << 0;

        const QByteArray change("03 06 0B 00 00 0C");
        // The request gives station 03 the new address 0C. The reply may come from either of the
        // two, but from no third station.
        QTest::newRow("address change answered from the new address") << change << withCrc("0C 06 0B 00 00 0C") << good << 0;
        QTest::newRow("address change answered from the old address") << change << withCrc("03 06 0B 00 00 0C") << good << 0;
        QTest::newRow("address change answered from a third") << change << withCrc("05 06 0B 00 00 0C") << bad << 0;
        QTest::newRow("address change exception") << change << withCrc("03 86 03") << exception << 3;

        // A function with the exception flag is no request's: a copy of it is no good reply.
        const QByteArray flagged("FF FF 00 00 00 00");
        // 0xFF already carries the flag 0x80, so setting it changes nothing. The form has to
        // decide: the five-byte reply in the next row is an exception, this copy is not.
        QTest::newRow("flagged function, an 8-byte reply naming it") << flagged << withCrc("FF FF 00 00 00 00") << bad << 0;
        QTest::newRow("flagged function, an exception reply") << flagged << withCrc("FF FF 01") << exception << 1;

        QTest::newRow("nothing") << read2 << QByteArray() << bad << 0;
        QTest::newRow("one byte") << read2 << QByteArray::fromHex("07") << bad << 0;
    }
    void checksReplyAgainstRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(ReplyVerdict::Kind, kind);
        QFETCH(int, code);
        const ReplyVerdict verdict = checkReply(requestOf(request.constData()), data(reply), std::size_t(reply.size()));
        // Compared with == inside QVERIFY2 so that a failure prints the reason the check gave.
        QVERIFY2(verdict.kind == kind, verdict.problem.c_str());
        QCOMPARE(int(verdict.exceptionCode), code);
        // The problem text belongs to damaged replies alone. An exception is a valid answer and
        // leaves it empty, with its code telling the rest.
        QCOMPARE(verdict.problem.empty(), kind != ReplyVerdict::Damaged);
    }

    void expectedSizeFollowsTheReply_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("soFar");
        QTest::addColumn<int>("size");
        // Until the function byte is in, the request decides: station, function and byte count, 3
        // * 2 data bytes and the CRC make 11.
        QTest::newRow("read of 3 registers, nothing yet") << QByteArray("01 03 00 01 00 03") << QByteArray() << 11;
        QTest::newRow("read of 3 registers, station only") << QByteArray("01 03 00 01 00 03") << QByteArray("01") << 11;
        // The flag in the second byte turns 11 into 5. Without that change a reader would wait for
        // six bytes that are not coming.
        QTest::newRow("read turning into an exception") << QByteArray("01 03 00 01 00 03") << QByteArray("01 83") << 5;
        QTest::newRow("write") << QByteArray("01 06 00 01 00 55") << QByteArray("01 06") << 8;
        QTest::newRow("write exception") << QByteArray("01 06 00 03 00 55") << QByteArray("01 86 02") << 5;
        QTest::newRow("read address") << QByteArray("FA 25 02 00 00 01") << QByteArray("07 25") << 7;
        QTest::newRow("store coil") << QByteArray("01 05 00 00 FF 00") << QByteArray() << 8;
    }
    void expectedSizeFollowsTheReply()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, soFar);
        QFETCH(int, size);
        // No CRC is appended, for this is the beginning of a reply as it stands while more bytes
        // are awaited.
        const QByteArray bytes = QByteArray::fromHex(soFar);
        QCOMPARE(int(expectedReplySize(requestOf(request.constData()), data(bytes), std::size_t(bytes.size()))), size);
    }

    // Any function a master may pass on, with the rules of the standard: the reply's size from
    // the request, the byte count of a read, what a write echoes; a function whose reply says
    // its own length is taken as it comes.
    void checksAnyRequestByTheStandard_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("size"); // the reply's size as the request gives it; -1: none
        QTest::addColumn<ReplyVerdict::Kind>("kind");
        const auto good = ReplyVerdict::Good;
        const auto bad = ReplyVerdict::Damaged;
        // Bits are packed eight to a byte and rounded up: 10 coils take 2 bytes, so the reply has
        // 3 + 2 + 2 = 7.
        QTest::newRow("read 10 coils: 2 bytes") << withCrc("01 01 00 00 00 0A") << withCrc("01 01 02 FF 03") << 7 << good;
        // This reply is consistent in itself; it is the byte count due for 10 coils that shows it
        // as damaged.
        QTest::newRow("read 10 coils, a byte count of 1") << withCrc("01 01 00 00 00 0A") << withCrc("01 01 01 FF") << 7 << bad;
        QTest::newRow("read 9 inputs: 2 bytes") << withCrc("01 02 00 00 00 09") << withCrc("01 02 02 01 01") << 7 << good;
        QTest::newRow("read 2 input registers") << withCrc("01 04 00 00 00 02") << withCrc("01 04 04 00 01 00 02") << 9 << good;
        // The reply repeats address and quantity but not the values written, so it has 8 bytes
        // however many registers were sent.
        QTest::newRow("write 2 registers: address and quantity") << withCrc("01 10 00 01 00 02 04 00 0A 01 02")
                                                                 << withCrc("01 10 00 01 00 02") << 8 << good;
        QTest::newRow("write 2 registers answered with another quantity") << withCrc("01 10 00 01 00 02 04 00 0A 01 02")
                                                                          << withCrc("01 10 00 01 00 03") << 8 << bad;
        QTest::newRow("write 3 coils") << withCrc("01 0F 00 13 00 03 01 05") << withCrc("01 0F 00 13 00 03") << 8 << good;
        // Only the quantity to read, the 00 01 after the first address, sets the size: 2 data
        // bytes and 5 around them. The part written has no share in it.
        QTest::newRow("read/write registers: the words read") << withCrc("01 17 00 03 00 01 00 0E 00 01 02 00 FF")
                                                              << withCrc("01 17 02 00 FE") << 7 << good;
        // The size cannot be derived from this request, hence -1, and the reply is accepted at the
        // length it has.
        QTest::newRow("device identification: its own length") << withCrc("01 2B 0E 01 00")
                                                               << withCrc("01 2B 0E 01 01 00 00 01 00 03 41 42 43") << -1 << good;
        // An exception needs no expected size: 0x2B with the flag is 0xAB, and that is enough to
        // recognise it.
        QTest::newRow("an exception to any function") << withCrc("01 2B 0E 01 00") << withCrc("01 AB 01") << -1
                                                      << ReplyVerdict::Exception;
        QTest::newRow("another station's reply") << withCrc("01 04 00 00 00 01") << withCrc("02 04 02 00 01") << 7 << bad;
        QTest::newRow("this module's read-address, any station answers") << withCrc("FA 25 02 00 00 01") << withCrc("07 25 02 00 07")
                                                                         << 7 << good;
        // Station 0 addresses all modules and none replies, so there is no size to wait for. An
        // empty reply still counts as damaged, so a caller has to treat broadcasts before it
        // checks.
        QTest::newRow("a broadcast: no reply is owed") << withCrc("00 06 00 01 00 55") << QByteArray() << -1 << bad;
    }
    void checksAnyRequestByTheStandard()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(int, size);
        QFETCH(ReplyVerdict::Kind, kind);
        const Bytes asked(request.begin(), request.end());
        const auto expected = standardReplySize(asked.data(), asked.size());
        // -1 stands for no size, as no reply can have it.
        QCOMPARE(expected ? int(*expected) : -1, size);
        const ReplyVerdict verdict = checkReply(asked, data(reply), std::size_t(reply.size()));
        QVERIFY2(verdict.kind == kind, verdict.problem.c_str());
        // Skipped for an empty reply, which has no first byte to look at. In these rows the fit
        // depends on the station alone: the reply with another quantity is damaged and still fits.
        // The cast of 0xFA matters where char is signed, since reply and request bytes are then
        // negative too.
        if (!reply.isEmpty())
            QCOMPARE(replyFitsRequest(asked, data(reply), std::size_t(reply.size())), reply[0] == request[0] || request[0] == char(0xFA));
    }

    // The note is made from the block alone, without its request, so it can speak of the CRC and
    // of an exception but not of whether a reply is the right one.
    void notesForTheTrafficRecord_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QString>("note");
        QTest::newRow("a good reply") << withCrc("01 06 01 00 55 00") << "CRC ok";
        QTest::newRow("a damaged reply") << flipped(withCrc("01 06 01 00 55 00"), 3) << "CRC bad";
        QTest::newRow("illegal function") << withCrc("01 81 01") << "CRC ok, exception 01 illegal function";
        QTest::newRow("illegal data address") << withCrc("01 83 02") << "CRC ok, exception 02 illegal data address";
        QTest::newRow("illegal data value") << withCrc("01 86 03") << "CRC ok, exception 03 illegal data value";
        QTest::newRow("device failure") << withCrc("01 83 04") << "CRC ok, exception 04 device failure";
        QTest::newRow("acknowledge") << withCrc("01 86 05") << "CRC ok, exception 05 acknowledge";
        QTest::newRow("busy") << withCrc("01 86 06") << "CRC ok, exception 06 busy";
        QTest::newRow("memory parity error") << withCrc("01 83 08") << "CRC ok, exception 08 memory parity error";
        QTest::newRow("gateway path") << withCrc("01 83 0A") << "CRC ok, exception 0A gateway path unavailable";
        QTest::newRow("gateway target") << withCrc("01 83 0B") << "CRC ok, exception 0B gateway target device failed to respond";
        // Code 07 lies between named codes and 0C after the last one; both still appear with their
        // number, in two upper-case hex digits.
        QTest::newRow("the unassigned code 07") << withCrc("01 83 07") << "CRC ok, exception 07 unknown code";
        QTest::newRow("an unnamed code") << withCrc("01 83 0C") << "CRC ok, exception 0C unknown code";
        // Index 4 is the last byte of the CRC. Once the CRC fails, the code is not named, as it
        // may be damaged itself.
        QTest::newRow("an exception with a bad CRC") << flipped(withCrc("01 83 02"), 4) << "CRC bad";
        // The CRC starts from 0xFFFF, so these two bytes would pass as the CRC of an empty body. A
        // least size has to be asked for as well.
        QTest::newRow("two bytes are no frame") << QByteArray::fromHex("FF FF") << "CRC bad";
        QTest::newRow("an empty block") << QByteArray() << "CRC bad";
    }
    void notesForTheTrafficRecord()
    {
        QFETCH(QByteArray, block);
        QFETCH(QString, note);
        QCOMPARE(QString::fromStdString(blockNote(data(block), std::size_t(block.size()))), note);
    }
};

QTEST_GUILESS_MAIN(TestReplyCheck)
#include "tst_reply_check.moc"
