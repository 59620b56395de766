/*
 * Checks the filter that takes a line's copy of a request off the start of what comes back. A test
 * hands it the request with expect and the arriving pieces with take, which returns whatever is
 * not the copy; echoed then tells whether a whole copy was seen. Bytes that match so far are held
 * back, so what take returns can lag behind what it was given. Where timing matters the test
 * passes its own instants, so nothing sleeps.
 */
#include "modbus/echo_filter.h"

#include <QByteArray>
#include <QList>
#include <QTest>

using relay::EchoFilter;

namespace {

relay::Bytes bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return relay::Bytes(raw.begin(), raw.end());
}

QByteArray hexOf(const relay::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper();
}

} // namespace

class TestEchoFilter : public QObject
{
    Q_OBJECT

private slots:
    // What arrives after the write of 01 06 00 01 00 55 18 35, in the pieces it comes in.
    void takesTheCopyOffTheStart_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("echoed");
        const QByteArray request = "01 06 00 01 00 55 18 35";
        QTest::newRow("the echo alone") << QList<QByteArray>{request} << QByteArray() << true;
        QTest::newRow("the echo in pieces, then the reply")
            << QList<QByteArray>{"01 06 00", "01 00 55 18", "35 01 06 01 00 55 00 19 A6"} << QByteArray("01 06 01 00 55 00 19 A6") << true;
        // The held 01 06 must come back ahead of the next piece: that piece starts with 01 where
        // the request has 00, which ends the match at the third byte.
        QTest::newRow("a reply that starts like the request is given back whole")
            << QList<QByteArray>{"01 06", "01 00 55 00 19 A6"} << QByteArray("01 06 01 00 55 00 19 A6") << false;
        QTest::newRow("no echo: the reply as it came") << QList<QByteArray>{"02 06 00"} << QByteArray("02 06 00") << false;
        // Only the last byte differs, FF for 35, so seven held bytes have to be given back.
        QTest::newRow("a copy that breaks off is no echo")
            << QList<QByteArray>{"01 06 00 01 00 55 18 FF"} << QByteArray("01 06 00 01 00 55 18 FF") << false;
        QTest::newRow("a second copy after the echo is the reply")
            << QList<QByteArray>{request + " " + request} << request << true;
    }
    void takesTheCopyOffTheStart()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QByteArray, kept);
        QFETCH(bool, echoed);
        EchoFilter filter;
        filter.expect(bytesOf("01 06 00 01 00 55 18 35"));
        relay::Bytes all;
        for (const QByteArray &piece : pieces) {
            const relay::Bytes bytes = bytesOf(piece);
            const relay::Bytes rest = filter.take(bytes.data(), bytes.size());
            // The returns are joined before comparing, so a row fixes which bytes come back and in
            // what order, not which call of take returns them.
            all.insert(all.end(), rest.begin(), rest.end());
        }
        QCOMPARE(hexOf(all), kept);
        QCOMPARE(filter.echoed(), echoed);
    }

    // An echo starts while the request is still going out; a copy that starts later is a reply.
    void aLateCopyIsAReply()
    {
        EchoFilter filter;
        const auto wrote = EchoFilter::Clock::now();
        const relay::Bytes request = bytesOf("01 05 00 00 FF 00 8C 3A");
        // The second argument is the latest instant at which a copy may begin. With 3 ms allowed,
        // a copy begun at 5 ms is passed on, and one begun at 1 ms is taken.
        filter.expect(request, wrote + std::chrono::milliseconds(3));
        const relay::Bytes rest = filter.take(request.data(), request.size(), wrote + std::chrono::milliseconds(5));
        QCOMPARE(hexOf(rest), QByteArray("01 05 00 00 FF 00 8C 3A"));
        QVERIFY(!filter.echoed());
        filter.expect(request, wrote + std::chrono::milliseconds(3));
        QVERIFY(filter.take(request.data(), 3, wrote + std::chrono::milliseconds(1)).empty());
        // Once begun in time, the copy may finish later.
        QVERIFY(filter.take(request.data() + 3, 5, wrote + std::chrono::milliseconds(9)).empty());
        QVERIFY(filter.echoed());
    }

    void nothingExpectedNothingTaken()
    {
        EchoFilter filter;
        const relay::Bytes bytes = bytesOf("01 06 00 01 00 55 18 35");
        QCOMPARE(filter.take(bytes.data(), bytes.size()).size(), bytes.size());
        // Cancelling forgets the expected request, so even its exact copy passes through whole.
        filter.expect(bytes);
        filter.cancel();
        QCOMPARE(filter.take(bytes.data(), bytes.size()).size(), bytes.size());
    }
};

QTEST_APPLESS_MAIN(TestEchoFilter)
#include "tst_echo_filter.moc"
