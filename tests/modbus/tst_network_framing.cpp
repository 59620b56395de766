/*
 * Checks how a network connection stands in for a serial line. A device name is parsed into mode,
 * host and port; an RTU request then loses its CRC and gains an MBAP header. On the way back a
 * decoder takes the stream in whatever pieces it arrives and yields RTU frames with a CRC again,
 * or the reason for a rejection. The transaction identifier finally tells which request a reply
 * belongs to. The decoder keeps unfinished bytes between calls of feed, so each test starts with a
 * decoder of its own.
 */
#include "modbus/network_device.h"
#include "modbus/mbap.h"
#include "modbus/rtu_frame.h"

#include <QByteArray>
#include <QTest>

using namespace relay;

namespace {

// Rows are hex text with spaces, which fromHex skips. Empty text gives empty bytes, which the row
// for an empty frame relies on.
Bytes bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

// Expected and actual bytes are both compared in this spelling, upper-case pairs parted by a
// space, so a failure shows the frames themselves.
QByteArray hexOf(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex(' ').toUpper();
}

// Appends the CRC to station and PDU, so that rows need not spell it out and stay easy to compare
// with the ADU, which has none.
QByteArray sealedHex(const QByteArray &bodyHex) { return hexOf(RtuFrame::sealed(bytesOf(bodyHex)).bytes()); }

// What a decoder makes of a stream handed in as the given pieces: "frame T:HEX" for each ADU,
// "problem TEXT" for each rejection.
QStringList decodedPieces(MbapDecoder &decoder, const QList<QByteArray> &hexPieces)
{
    QStringList seen;
    for (const QByteArray &hex : hexPieces) {
        const Bytes piece = bytesOf(hex);
        // One piece may finish no ADU, one or several, so feed returns a list. The order of the
        // results is kept, since the rows compare the whole sequence.
        for (const MbapDecoded &decoded : decoder.feed(piece.data(), piece.size())) {
            // A result holds either an ADU or the text of a problem; the ADU being absent is what
            // marks a rejection.
            if (decoded.adu)
                seen << QStringLiteral("frame %1:%2").arg(decoded.adu->transaction).arg(QString::fromLatin1(hexOf(decoded.adu->frame.bytes())));
            else
                seen << QStringLiteral("problem ") + QString::fromStdString(decoded.problem);
        }
    }
    return seen;
}

} // namespace

class TestNetworkFraming : public QObject
{
    Q_OBJECT

private slots:
    void deviceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("converting");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("transparent gateway") << "tcp://192.168.1.7:4196" << false << "192.168.1.7" << 4196;
        QTest::newRow("host name") << "tcp://gw-2.cabinet.lan:23" << false << "gw-2.cabinet.lan" << 23;
        QTest::newRow("converting, default port") << "modbus-tcp://10.0.0.5" << true << "10.0.0.5" << 502;
        QTest::newRow("converting, own port") << "modbus-tcp://10.0.0.5:1502" << true << "10.0.0.5" << 1502;
        // An IPv6 address has colons of its own, so brackets set it apart from the port. They
        // belong to the name, not to the host: [::1] gives ::1.
        QTest::newRow("IPv6 in brackets") << "tcp://[::1]:5020" << false << "::1" << 5020;
        QTest::newRow("IPv6, default port") << "modbus-tcp://[fe80::1]" << true << "fe80::1" << 502;
        QTest::newRow("highest port") << "tcp://h:65535" << false << "h" << 65535;
    }
    void deviceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, converting);
        QFETCH(QString, host);
        QFETCH(int, port);
        QVERIFY(isNetworkDeviceName(name.toStdString()));
        const ParsedNetworkDevice parsed = parseNetworkDevice(name.toStdString());
        // A failed check leaves the slot here with the parser's reason, before the empty device
        // would be dereferenced below.
        QVERIFY2(parsed.device, parsed.error.c_str());
        QCOMPARE(parsed.device->mode == NetworkDevice::Mode::Converting, converting);
        QCOMPARE(QString::fromStdString(parsed.device->host), host);
        QCOMPARE(int(parsed.device->port), port);
        // A device written back as a name must parse to the same host and port. The parsed parts
        // are compared, not the text, so the written name is free to spell out a default port.
        const ParsedNetworkDevice again = parseNetworkDevice(networkDeviceName(*parsed.device));
        QVERIFY(again.device);
        QCOMPARE(again.device->host, parsed.device->host);
        QCOMPARE(again.device->port, parsed.device->port);
    }

    void refusedDeviceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("why");
        QTest::newRow("transparent without port") << "tcp://gateway" << "needs a port";
        QTest::newRow("no host") << "tcp://:4196" << "no host";
        // The range is tested at both ends: 0 and 65536 are refused, while 65535 is accepted in
        // the table above.
        QTest::newRow("port zero") << "tcp://h:0" << "not a number from 1 to 65535";
        QTest::newRow("port too big") << "tcp://h:65536" << "not a number from 1 to 65535";
        QTest::newRow("port of letters") << "modbus-tcp://h:http" << "not a number";
        QTest::newRow("empty port") << "modbus-tcp://h:" << "not a number";
        // Port text has to be plain digits without a leading zero, to its very end. In the next
        // row the port text is 23/x, so a path is refused as a bad number and not cut off.
        QTest::newRow("leading zero") << "tcp://h:0502" << "not a number";
        QTest::newRow("a path after it") << "tcp://h:23/x" << "not a number";
        // Without brackets nothing stands before the first colon, hence the report of a missing
        // host rather than of a bad address.
        QTest::newRow("bare IPv6") << "tcp://::1:502" << "no host";
        QTest::newRow("unclosed bracket") << "tcp://[::1:502" << "no closing bracket";
        QTest::newRow("not IPv6 in brackets") << "tcp://[host]:502" << "not an IPv6 address";
        QTest::newRow("text after brackets") << "tcp://[::1]x" << "only \":PORT\"";
        QTest::newRow("space in host") << "tcp://my host:1" << "not a host name";
        QTest::newRow("user part") << "tcp://u@h:1" << "not a host name";
        QTest::newRow("control character") << QStringLiteral("tcp://h\n:1") << "not a host name";
    }
    void refusedDeviceNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, why);
        // A malformed name still counts as a network name. The two questions are separate: this
        // one picks the kind of device, parseNetworkDevice then says what is wrong with the name.
        QVERIFY(isNetworkDeviceName(name.toStdString()));
        const ParsedNetworkDevice parsed = parseNetworkDevice(name.toStdString());
        QVERIFY(!parsed.device);
        // Only a telling part of the message is compared, so its wording can grow without breaking
        // the rows.
        QVERIFY2(QString::fromStdString(parsed.error).contains(why), parsed.error.c_str());
    }

    void pathsAreNoNetworkNames()
    {
        QVERIFY(!isNetworkDeviceName("/dev/ttyUSB0"));
        QVERIFY(!isNetworkDeviceName("TCP://h:1"));
        QVERIFY(!isNetworkDeviceName("udp://h:1"));
    }

    void requestsBecomeAdus_data()
    {
        QTest::addColumn<QByteArray>("rtu");
        QTest::addColumn<int>("transaction");
        QTest::addColumn<QByteArray>("adu");
        // The header holds the transaction, protocol 0 and a length, two bytes each with the
        // high-order byte first. The length counts station and PDU but not the CRC, which is
        // dropped: 01 03 00 01 00 01 gives 6.
        QTest::newRow("read channel 1") << sealedHex("01 03 00 01 00 01") << 1 << QByteArray("00 01 00 00 00 06 01 03 00 01 00 01");
        QTest::newRow("the module's own read-address request") << sealedHex("FA 25 00 00 00 00") << 0x1234
                                                                << QByteArray("12 34 00 00 00 06 FA 25 00 00 00 00");
        QTest::newRow("transaction 65535") << sealedHex("07 06 00 02 00 55") << 0xFFFF << QByteArray("FF FF 00 00 00 06 07 06 00 02 00 55");
        // Station and function alone make the least length, 2, which is also the least the decoder
        // accepts.
        QTest::newRow("shortest frame") << sealedHex("01 07") << 9 << QByteArray("00 09 00 00 00 02 01 07");
    }
    void requestsBecomeAdus()
    {
        QFETCH(QByteArray, rtu);
        QFETCH(int, transaction);
        QFETCH(QByteArray, adu);
        const Bytes frame = bytesOf(rtu);
        const std::optional<Bytes> encoded = mbapFromRtu(frame.data(), frame.size(), std::uint16_t(transaction));
        QVERIFY(encoded);
        QCOMPARE(hexOf(*encoded), adu);
    }

    void framesThatCannotTravel_data()
    {
        QTest::addColumn<QByteArray>("rtu");
        QTest::newRow("bad CRC") << QByteArray("01 03 00 01 00 01 00 00");
        // Three bytes cannot hold a station, a function and a two-byte CRC, so there is no PDU to
        // carry.
        QTest::newRow("station and CRC only") << QByteArray("01 81 E1");
        QTest::newRow("nothing") << QByteArray();
        // The CRC holds here and the size alone is at fault: 1 station byte and 254 PDU bytes make
        // a length of 255, one above the limit of 254.
        QTest::newRow("PDU of 254 bytes") << sealedHex("01" + QByteArray(254, 'A').toHex());
    }
    void framesThatCannotTravel()
    {
        QFETCH(QByteArray, rtu);
        const Bytes frame = bytesOf(rtu);
        QVERIFY(!mbapFromRtu(frame.data(), frame.size(), 1));
    }

    void repliesBecomeRtuFrames_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("decoded");
        const QString readReply = QStringLiteral("frame 1:") + QString::fromLatin1(sealedHex("01 03 02 00 55"));
        QTest::newRow("one read reply") << QList<QByteArray>{"00 01 00 00 00 05 01 03 02 00 55"} << QStringList{readReply};
        // The decoder must not depend on how the network cuts the stream: even the two-byte length
        // field arrives in halves here.
        QTest::newRow("byte by byte") << QList<QByteArray>{"00", "01", "00", "00", "00", "05", "01", "03", "02", "00", "55"}
                                      << QStringList{readReply};
        QTest::newRow("header split from PDU") << QList<QByteArray>{"00 01 00 00 00 05 01", "03 02 00 55"} << QStringList{readReply};
        // The first ADU ends after 6 + 5 = 11 bytes; the 9 left over are a second one and must
        // come out of the same call.
        QTest::newRow("two in one block")
            << QList<QByteArray>{"00 01 00 00 00 05 01 03 02 00 55 00 02 00 00 00 03 FA 83 0B"}
            << QStringList{readReply, QStringLiteral("frame 2:") + QString::fromLatin1(sealedHex("FA 83 0B"))};
        QTest::newRow("wrong protocol identifier") << QList<QByteArray>{"00 01 00 01 00 05 01 03 02 00 55"}
                                                   << QStringList{"problem protocol identifier 0x0001 is not Modbus (0)"};
        // The length is judged as soon as the six header bytes are in, so this row is rejected
        // though no station byte follows.
        QTest::newRow("length 0") << QList<QByteArray>{"00 01 00 00 00 00"} << QStringList{"problem MBAP length 0 is outside 2 to 254"};
        QTest::newRow("length 1") << QList<QByteArray>{"00 01 00 00 00 01 01"} << QStringList{"problem MBAP length 1 is outside 2 to 254"};
        QTest::newRow("length 255") << QList<QByteArray>{"00 01 00 00 00 FF"} << QStringList{"problem MBAP length 255 is outside 2 to 254"};
        // Rejected at its header: none of the 65535 announced bytes is waited for.
        QTest::newRow("length 65535") << QList<QByteArray>{"00 01 00 00 FF FF 01 03"}
                                                      << QStringList{"problem MBAP length 65535 is outside 2 to 254"};
        // After a bad header no later boundary can be relied on, so the rest of that block is
        // dropped and gives no second problem. The next block is read from its start as a new
        // header.
        QTest::newRow("a good reply after a rejected block")
            << QList<QByteArray>{"00 01 00 07 00 05 01 03 02 00 55", "00 01 00 00 00 05 01 03 02 00 55"}
            << QStringList{"problem protocol identifier 0x0007 is not Modbus (0)", readReply};
        // 0xFE is 254: the station and 253 PDU bytes, 260 bytes with the header. One more PDU byte
        // is what mbapFromRtu refuses above.
        QTest::newRow("longest ADU") << QList<QByteArray>{"00 03 00 00 00 FE 01" + QByteArray(253, 'B').toHex()}
                                     << QStringList{QStringLiteral("frame 3:") + QString::fromLatin1(sealedHex("01" + QByteArray(253, 'B').toHex()))};
    }
    void repliesBecomeRtuFrames()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, decoded);
        MbapDecoder decoder;
        QCOMPARE(decodedPieces(decoder, pieces), decoded);
        // Both a finished ADU and a rejection must leave nothing behind, or the next reply would
        // be read from the wrong byte.
        QCOMPARE(int(decoder.held()), 0);
    }

    void aReplyCutShortIsHeld()
    {
        MbapDecoder decoder;
        QVERIFY(decodedPieces(decoder, {"00 01 00 00 00 05 01 03"}).isEmpty());
        // Eight bytes are in. The length field says 5, so the whole ADU takes 6 + 5 = 11, and
        // three are still missing.
        QCOMPARE(int(decoder.held()), 8);
        QCOMPARE(int(decoder.expectedSize()), 11);
        // Without the reset, the next bytes fed would be taken for the three missing ones. With
        // nothing held there is no length to go by, so the expected size is 0 again.
        decoder.reset();
        QCOMPARE(int(decoder.held()), 0);
        QCOMPARE(int(decoder.expectedSize()), 0);
    }

    void anEndlessStreamHoldsOneAduAtMost()
    {
        MbapDecoder decoder;
        // The longest ADU there is: 6 header bytes, the station and 253 PDU bytes, 260 in all.
        // Forty of them make 10400 bytes.
        const QByteArray longest = QByteArray::fromHex("00 05 00 00 00 FE 01") + QByteArray(253, '\x11');
        QByteArray stream;
        for (int i = 0; i < 40; ++i)
            stream += longest;
        const Bytes bytes(stream.begin(), stream.end());
        std::size_t frames = 0;
        // 97 and 260 have no common factor, so the cuts fall at ever different places in the ADUs,
        // headers included. The last piece is shorter, 10400 - 107 * 97 = 21 bytes, hence the min.
        for (std::size_t at = 0; at < bytes.size(); at += 97) {
            for (const MbapDecoded &decoded : decoder.feed(bytes.data() + at, std::min<std::size_t>(97, bytes.size() - at)))
                frames += decoded.adu ? 1 : 0;
            // Checked after each piece and not just at the end, because the bound has to hold
            // while an ADU is still growing.
            QVERIFY(decoder.held() <= MbapDecoder::Capacity);
        }
        QCOMPARE(frames, std::size_t(40));
    }

    // The first argument is the identifier sent, the second the one received; the message names
    // them the other way round. No value means that they match.
    void transactionsAreMatched()
    {
        QVERIFY(!transactionProblem(7, 7));
        const std::optional<std::string> problem = transactionProblem(7, 5);
        QVERIFY(problem);
        QCOMPARE(QString::fromStdString(*problem), QStringLiteral("transaction identifier 0x0005 answers none sent (expected 0x0007)"));
    }

    // A reply to one of the last few requests of this connection is late, not foreign.
    void lateRepliesAreToldFromForeignOnes_data()
    {
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("received");
        QTest::addColumn<int>("sentBefore");
        QTest::addColumn<int>("match");
        const int current = int(TransactionMatch::Current), earlier = int(TransactionMatch::Earlier),
                  unknown = int(TransactionMatch::Unknown);
        QTest::newRow("the last one sent") << 7 << 7 << 6 << current;
        QTest::newRow("the one before") << 7 << 6 << 6 << earlier;
        // The window reaches eight requests back: 20 - 12 = 8 is still earlier, 20 - 11 = 9 in the
        // next row is not.
        QTest::newRow("the oldest of the window") << 20 << 12 << 19 << earlier;
        QTest::newRow("older than the window") << 20 << 11 << 19 << unknown;
        // Identifier 1 is two back and within the window, but only one request went out before
        // this one, so it cannot be a late reply to this connection.
        QTest::newRow("never sent on this connection") << 3 << 1 << 1 << unknown;
        QTest::newRow("one not sent yet") << 7 << 8 << 6 << unknown;
        // Distances are taken modulo 65536: from 0xFFFF to 1 is two steps, and 100 earlier
        // requests cover them.
        QTest::newRow("across the wrap") << 1 << 0xFFFF << 100 << earlier;
    }
    void lateRepliesAreToldFromForeignOnes()
    {
        QFETCH(int, sent);
        QFETCH(int, received);
        QFETCH(int, sentBefore);
        QFETCH(int, match);
        QCOMPARE(int(matchTransaction(std::uint16_t(sent), std::uint16_t(received), std::uint32_t(sentBefore))), match);
    }
};

QTEST_APPLESS_MAIN(TestNetworkFraming)
#include "tst_network_framing.moc"
