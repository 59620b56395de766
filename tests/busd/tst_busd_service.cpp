// The bus service's own steps: its stop, which waits for the automation side within a bound,
// and its write filter on the clients' writes.
#include "busd/busd_service.h"
#include "fake_bus_line.h"
#include "tcp_client.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace relay;
using namespace relay::busd;

namespace {

BusdConfig testConfig()
{
    BusdConfig config;
    config.file = QStringLiteral("test.conf");
    config.device = QStringLiteral("/dev/null");
    config.listenPort = 0;
    config.stations = {1};
    config.pollMs = 0;
    return config;
}

struct Service {
    FakeBusLine *line = nullptr;
    BusdService service{testConfig(), [this] {
                            auto made = std::make_unique<FakeBusLine>(std::vector<std::uint8_t>{1});
                            line = made.get();
                            return made;
                        }};
    QSignalSpy finished{&service, &BusdService::finished};
};

} // namespace

class TestBusdService : public QObject
{
    Q_OBJECT
private slots:
    void init() { qputenv("RELAY_BUSD_RUNTIME_DIR", QByteArray()); }

    // A step may take its time and still use the line (a channel switched off on the way out).
    void stopRunsTheStepsInOrderOnAWorkingLineThenFinishes()
    {
        Service s;
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        QStringList steps;
        s.service.addBeforeExit([&](std::function<void()> done) {
            steps << QStringLiteral("pulses off");
            s.service.core().switchChannel(1, 1, false, [&steps, done](bool confirmed) {
                steps << (confirmed ? QStringLiteral("confirmed") : QStringLiteral("not confirmed"));
                done();
            });
        });
        s.service.addBeforeExit([&](std::function<void()> done) {
            steps << QStringLiteral("second");
            done();
            done(); // twice: counts once
        });
        s.service.stop();
        s.service.stop(); // a second signal does not start it again
        QVERIFY(s.finished.wait(5000));
        QCOMPARE(steps, (QStringList{QStringLiteral("pulses off"), QStringLiteral("confirmed"), QStringLiteral("second")}));
        QTest::qWait(50);
        QCOMPARE(s.finished.size(), 1);
        QCOMPARE(s.finished.first().first().toInt(), 0);
        QVERIFY(!s.line->isUp());
    }

    // Broadcasts a client was promised go out before the stop closes the line; requests that
    // come after the stop began are not taken.
    void stopCarriesOutTheBroadcastsAlreadyTaken()
    {
        BusdConfig config = testConfig();
        config.broadcast = true;
        FakeBusLine *line = nullptr;
        BusdService service(config, [&line] {
            auto made = std::make_unique<FakeBusLine>(std::vector<std::uint8_t>{1});
            made->delayMs = 30;
            line = made.get();
            return made;
        });
        QSignalSpy finished(&service, &BusdService::finished);
        QString error;
        QVERIFY(service.start(error));
        TcpClient client;
        QVERIFY(client.connectTo(service.server().port()));
        QByteArray five;
        for (int i = 0; i < 5; ++i)
            five += TcpClient::adu(quint16(i), 0, "0600010055");
        client.send(five);
        QVERIFY(QTest::qWaitFor([&] { return service.scheduler().pendingBroadcasts() == 5; }, 5000));
        service.stop();
        client.send(TcpClient::adu(9, 0, "0600020055")); // too late
        QVERIFY(finished.size() == 1 || finished.wait(5000));
        QCOMPARE(line->countSentTo(0, 6), 5);
        QCOMPARE(line->sent.size(), 5);
    }

    void aStepThatNeverEndsIsCutOffByTheBound()
    {
        Service s;
        QString error;
        QVERIFY(s.service.start(error));
        bool laterStepRan = false;
        s.service.addBeforeExit([](std::function<void()>) {});
        s.service.addBeforeExit([&](std::function<void()> done) {
            laterStepRan = true;
            done();
        });
        QElapsedTimer clock;
        clock.start();
        s.service.stop();
        QVERIFY(s.finished.wait(int(std::chrono::milliseconds(BusdService::BeforeExitBound).count()) + 5000));
        // A coarse timer may end the bound up to 5 % early.
        QVERIFY(clock.elapsed() >= std::chrono::milliseconds(BusdService::BeforeExitBound).count() * 9 / 10);
        QVERIFY(!laterStepRan);
    }

    void theWriteFilterSeesEveryClientWriteAndOnlyWrites()
    {
        Service s;
        QString error;
        QVERIFY(s.service.start(error));
        QList<Bytes> seen;
        s.service.setWriteFilter([&seen](const Bytes &request) -> std::optional<quint8> {
            seen << request;
            return request[5] == 0x55 ? std::optional<quint8>(0x01) : std::nullopt;
        });
        TcpClient client;
        QVERIFY(client.connectTo(s.service.server().port()));
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0600010055")), QByteArray("00 01 00 00 00 03 01 86 01"));
        QCOMPARE(client.ask(TcpClient::adu(2, 1, "0600010000")), QByteArray("00 02 00 00 00 06 01 06 01 00 00 00"));
        QCOMPARE(client.ask(TcpClient::adu(3, 0, "0600020055")), QByteArray("00 03 00 00 00 03 00 86 01"));
        QCOMPARE(client.ask(TcpClient::adu(4, 1, "0300010001")).right(14), QByteArray("01 03 02 00 00"));
        QCOMPARE(seen.size(), 3);
        QCOMPARE(seen.first(), RtuFrame::sealed({1, 6, 0, 1, 0, 0x55}).bytes());
    }
};

QTEST_GUILESS_MAIN(TestBusdService)
#include "tst_busd_service.moc"
