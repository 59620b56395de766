// The reply wait every master keeps, and the probes that tell a gateway's kind.
#include "modbus/gateway_probe.h"
#include "modbus/line_policy.h"
#include "modbus/mbap.h"

#include <QTest>

using namespace relay;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(relay::Transport)
Q_DECLARE_METATYPE(relay::ProbeAnswer)

namespace {

Bytes hexBytes(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

Bytes sealed(const char *hex) { return RtuFrame::sealed(hexBytes(hex)).bytes(); }

} // namespace

class TestLinePolicy : public QObject
{
    Q_OBJECT

private slots:
    // Wire time of request and reply, the silence before the reply, the module's margin, and
    // through either gateway its allowance.
    void replyWaitAddsWhatLiesBetween_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("reply");
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<int>("waitMs");
        // 21 characters of 11 bits at 9600: 24.07 ms, and 4.02 ms of silence: 29 ms.
        QTest::newRow("read of four registers on a serial line") << 9600 << 8 << 13 << Transport::SerialLine << 129;
        QTest::newRow("the same through relay-busd") << 9600 << 8 << 13 << Transport::ConvertingGateway << 1129;
        QTest::newRow("the same through a transparent gateway") << 9600 << 8 << 13 << Transport::TransparentGateway << 1129;
        QTest::newRow("slower line, longer wire") << 4800 << 8 << 13 << Transport::SerialLine << 157;
        // 1.75 ms of silence at least: 16 characters at 115200 take 1.53 ms.
        QTest::newRow("fast line: the least silence") << 115200 << 8 << 8 << Transport::SerialLine << 104;
        QTest::newRow("a baud rate of 0 counts as 1") << 0 << 1 << 0 << Transport::SerialLine << 11000 + 38500 + 100;
    }
    void replyWaitAddsWhatLiesBetween()
    {
        QFETCH(int, baud);
        QFETCH(int, request);
        QFETCH(int, reply);
        QFETCH(Transport, transport);
        QFETCH(int, waitMs);
        QCOMPARE(replyWait(baud, std::size_t(request), std::size_t(reply), transport).count(), waitMs);
    }

    // relay-busd waits its own 500 ms for a module and a little wire: a master behind it must
    // wait longer, or it says "no reply" while the service still waits.
    void aMasterBehindTheServiceOutwaitsIt()
    {
        const auto serviceWait = 10ms + 500ms;
        QVERIFY(replyWait(9600, 8, 8, Transport::ConvertingGateway) > serviceWait);
        QCOMPARE(replyWait(9600, 8, 8, Transport::SerialLine, 1000ms).count(), 23 + 1000);
    }

    // One derivation for every master: what differs is what each program lets a module take
    // and which failures it asks again (relay-ctl: 1000 ms and any failure, a scan not for
    // silence; relay-busd: its timeout from the request's end, a damaged read once).
    void exchangePolicyPerRequest_data()
    {
        QTest::addColumn<Bytes>("request");
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<int>("marginMs");
        QTest::addColumn<int>("fixedWaitMs"); // -1: none
        QTest::addColumn<int>("rule");
        QTest::addColumn<bool>("countsReply");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("retries");
        QTest::addColumn<bool>("retryNoAnswer");
        QTest::addColumn<int>("drainMs");
        const int any = int(RetryRule::AnyFailure), damaged = int(RetryRule::DamagedReply), read = int(RetryRule::DamagedRead);
        const Bytes readOne = sealed("01 03 00 01 00 01");
        const Bytes write = sealed("01 06 00 01 00 55");
        const Bytes coilRead = sealed("01 01 00 00 00 01");
        // (8 + 7) characters at 9600 and the silence: 22 ms; 8 characters alone and the silence: 14 ms.
        QTest::newRow("relay-ctl: a read, any failure asked again") << readOne << Transport::SerialLine << 1000 << -1 << any << true << 1022 << 2 << true << -1;
        QTest::newRow("relay-ctl: through a gateway, its allowance") << readOne << Transport::ConvertingGateway << 1000 << -1 << any << true << 2022 << 2 << true << -1;
        QTest::newRow("relay-ctl: --timeout is the wait, as given") << readOne << Transport::TransparentGateway << 1000 << 300 << any << true << 300 << 2 << true << -1;
        QTest::newRow("relay-ctl's scan: silence is an answer") << readOne << Transport::SerialLine << 1000 << -1 << damaged << true << 1022 << 2 << false << -1;
        QTest::newRow("relay-busd: a read, from the request's end") << readOne << Transport::SerialLine << 500 << -1 << read << false << 514 << 2 << false << -1;
        QTest::newRow("relay-busd: a coil read is a read") << coilRead << Transport::SerialLine << 500 << -1 << read << false << 514 << 2 << false << -1;
        QTest::newRow("relay-busd: an input register read is a read") << sealed("01 04 00 01 00 01") << Transport::SerialLine << 500 << -1 << read << false << 514 << 2 << false << -1;
        QTest::newRow("relay-busd: a coil write never twice") << sealed("01 05 00 01 FF 00") << Transport::SerialLine << 500 << -1 << read << false << 514 << 0 << false << -1;
        QTest::newRow("relay-busd: a write never twice") << write << Transport::SerialLine << 500 << -1 << read << false << 514 << 0 << false << -1;
        QTest::newRow("relay-busd: through a gateway") << write << Transport::TransparentGateway << 500 << -1 << read << false << 1514 << 0 << false << -1;
        // 8 characters at 9600: 9.2 ms, then 20 ms for the modules to act.
        QTest::newRow("a broadcast: its wire time and the turnaround, once, no drain") << sealed("00 06 00 01 00 55") << Transport::SerialLine << 500 << -1 << any << true << 30 << 0 << true << 0;
        QTest::newRow("a broadcast through a gateway: the same") << sealed("00 06 00 01 00 55") << Transport::ConvertingGateway << 1000 << 300 << any << true << 30 << 0 << true << 0;
    }
    void exchangePolicyPerRequest()
    {
        QFETCH(Bytes, request);
        QFETCH(Transport, transport);
        QFETCH(int, marginMs);
        QFETCH(int, fixedWaitMs);
        QFETCH(int, rule);
        QFETCH(bool, countsReply);
        MasterConfig config;
        config.moduleMargin = std::chrono::milliseconds(marginMs);
        if (fixedWaitMs >= 0)
            config.fixedWait = std::chrono::milliseconds(fixedWaitMs);
        config.retries = 2;
        config.retryRule = RetryRule(rule);
        config.waitCountsReply = countsReply;
        const ExchangePolicy policy = exchangePolicy(9600, request, transport, config);
        QTEST(policy.timeoutMs, "timeoutMs");
        QTEST(policy.retries, "retries");
        QTEST(policy.retryNoAnswer, "retryNoAnswer");
        QTEST(policy.drainMs, "drainMs");
    }

    // The Modbus TCP probe on a transparent gateway's bus is no frame for any module: neither
    // the whole nor any start of it is an RTU frame whose CRC holds, and its first byte is no station.
    void theModbusTcpProbeIsNoFrameOnTheBus()
    {
        for (int station : {1, 2, 7, 247}) {
            const Bytes probe = modbusTcpProbe(std::uint8_t(station));
            QCOMPARE(probe.size(), std::size_t(12));
            QCOMPARE(probe.front(), std::uint8_t(0xFF));
            for (std::size_t length = 4; length <= probe.size(); ++length)
                QVERIFY2(!RtuFrame::crcHolds(probe.data(), length), qPrintable(QString::number(length)));
        }
        QCOMPARE(rtuProbe(1), sealed("01 03 00 01 00 01"));
    }

    void probeAnswersAreToldApart_data()
    {
        QTest::addColumn<bool>("modbusTcpProbe");
        QTest::addColumn<Bytes>("received");
        QTest::addColumn<ProbeAnswer>("answer");
        QTest::newRow("a Modbus TCP reply") << true << hexBytes("FF 52 00 00 00 05 01 03 02 00 55") << ProbeAnswer::ModbusTcp;
        QTest::newRow("the gateway's exception 0B") << true << hexBytes("FF 52 00 00 00 03 01 83 0B") << ProbeAnswer::ModbusTcp;
        QTest::newRow("relay-busd's line down, 0A") << true << hexBytes("FF 52 00 00 00 03 01 83 0A") << ProbeAnswer::ModbusTcp;
        QTest::newRow("not whole yet") << true << hexBytes("FF 52 00 00 00 05 01 03 02") << ProbeAnswer::None;
        QTest::newRow("another transaction") << true << hexBytes("00 01 00 00 00 05 01 03 02 00 55") << ProbeAnswer::None;
        QTest::newRow("another protocol") << true << hexBytes("FF 52 00 01 00 05 01 03 02 00 55") << ProbeAnswer::None;
        QTest::newRow("another unit") << true << hexBytes("FF 52 00 00 00 05 02 03 02 00 55") << ProbeAnswer::None;
        QTest::newRow("another function") << true << hexBytes("FF 52 00 00 00 05 01 04 02 00 55") << ProbeAnswer::None;
        QTest::newRow("an RTU reply is no Modbus TCP reply") << true << sealed("01 03 02 00 55") << ProbeAnswer::None;
        QTest::newRow("a module's RTU reply") << false << sealed("01 03 02 00 55") << ProbeAnswer::Rtu;
        QTest::newRow("its RTU exception") << false << sealed("01 83 02") << ProbeAnswer::Rtu;
        QTest::newRow("another station's") << false << sealed("02 03 02 00 55") << ProbeAnswer::None;
        QTest::newRow("a damaged one") << false << hexBytes("01 03 02 00 55 00 00") << ProbeAnswer::None;
        QTest::newRow("a Modbus TCP reply is no RTU reply") << false << hexBytes("FF 52 00 00 00 05 01 03 02 00 55") << ProbeAnswer::None;
        QTest::newRow("nothing") << false << Bytes() << ProbeAnswer::None;
    }
    void probeAnswersAreToldApart()
    {
        QFETCH(bool, modbusTcpProbe);
        QFETCH(Bytes, received);
        QFETCH(ProbeAnswer, answer);
        const ProbeAnswer got = modbusTcpProbe ? answerToModbusTcpProbe(received.data(), received.size(), 1)
                                               : answerToRtuProbe(received.data(), received.size(), 1);
        QCOMPARE(got, answer);
    }
};

QTEST_APPLESS_MAIN(TestLinePolicy)
#include "tst_line_policy.moc"
