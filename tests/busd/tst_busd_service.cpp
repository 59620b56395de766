// The bus service's own steps: its stop, which waits for the automation side within a bound,
// its write filter on the clients' writes, and its reload.
#include "busd/busd_service.h"
#include "busd/clock.h"
#include "busd/interlock/interlock.h"
#include "fake_bus_line.h"
#include "tcp_client.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace relay;
using namespace relay::busd;

namespace {

// The settings most tests start from. With pollMs at 0 a test can count every frame on the line as
// its own, as stopCarriesOutTheBroadcastsAlreadyTaken does with its total of five.
ServiceConfig testConfig()
{
    ServiceConfig config;
    config.bus.file = QStringLiteral("test.conf");
    config.bus.device = QStringLiteral("/dev/null");
    // Port 0 lets the system pick a free port, so a test that connects asks server().port() for
    // the real one.
    config.bus.listenPort = 0;
    config.bus.stations = {1};
    config.bus.pollMs = 0;
    return config;
}

// A configuration file of the test's own, which the service reads on a reload.
struct ConfigFile {
    // Must stay declared before path, whose initialiser calls folder.filePath(); members are built
    // in the order of their declaration. The folder and the file in it go when the struct does.
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("hall.conf"));
    bool write(const QByteArray &text)
    {
        QFile file(path);
        // Truncate matters because tests write the file a second time: a shorter text would
        // otherwise keep the tail of the longer one. The QFile closes on return, so a reload right
        // after reads the whole text.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    }
    // The service's start configuration, as the file with text gives it.
    ServiceConfig read(const QByteArray &text)
    {
        if (!write(text))
            return {};
        ServiceConfigResult result = readServiceConfig(path);
        // A start text that does not parse is a mistake in the test itself, so it ends the program
        // with the parser's message instead of letting a test go on with a default configuration.
        if (!result.config)
            qFatal("%s", qPrintable(result.error));
        // Whatever port the text names or leaves to the default, the service starts on a free one.
        // The file keeps its own value, which a later reload reads.
        result.config->bus.listenPort = 0;
        return *result.config;
    }
};

const QByteArray SoundFile = "device = /dev/null\nlisten = 127.0.0.1:0\nstations = 1\npoll-ms = 0\n";

// A service on a fake line, with the real reader of configuration files for its reloads. The
// factory hands ownership of the line to its caller and keeps a plain pointer, so line is null
// until the factory has run and is valid no longer than the object it points to.
struct Service {
    explicit Service(const ServiceConfig &config = testConfig()) : service(config, [this] {
        auto made = std::make_unique<FakeBusLine>(std::vector<std::uint8_t>{1});
        line = made.get();
        return made;
    }, readServiceConfig) {}
    // Declared before service on purpose: an initialiser that ran after the service's constructor
    // would wipe a pointer the factory had already stored.
    FakeBusLine *line = nullptr;
    BusdService service;
    // Listens from construction on, so a finish that comes early is still recorded. It needs a
    // constructed service to connect to and therefore stays below it.
    QSignalSpy finished{&service, &BusdService::finished};
};

} // namespace

class TestBusdService : public QObject
{
    Q_OBJECT
private slots:
    // QTest calls init() before each test function and before each data row, so the variable is
    // set before a test builds its service.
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
            // The confirmation can come only if the fake line still answers, so "confirmed" in the
            // list proves the line was up while the steps ran. done is captured by value because
            // this lambda has returned by the time the reply arrives.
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
        // Leaves time for a second finished signal, which the doubled done() or the doubled stop()
        // would cause if either counted.
        QTest::qWait(50);
        QCOMPARE(s.finished.size(), 1);
        QCOMPARE(s.finished.first().first().toInt(), 0);
        QVERIFY(!s.line->isUp());
    }

    // Broadcasts a client was promised go out before the stop closes the line; requests that
    // come after the stop began are not taken.
    void stopCarriesOutTheBroadcastsAlreadyTaken()
    {
        ServiceConfig config = testConfig();
        config.bus.broadcast = true;
        FakeBusLine *line = nullptr;
        // Builds its own line instead of using Service, since the delay has to be set before the
        // line is handed over. At 30 ms a frame the five broadcasts are still queued when the stop
        // comes.
        BusdService service(config, [&line] {
            auto made = std::make_unique<FakeBusLine>(std::vector<std::uint8_t>{1});
            made->delayMs = 30;
            line = made.get();
            return made;
        }, readServiceConfig);
        QSignalSpy finished(&service, &BusdService::finished);
        QString error;
        QVERIFY(service.start(error));
        TcpClient client;
        QVERIFY(client.connectTo(service.server().port()));
        QByteArray five;
        // Five requests with transaction numbers 0 to 4, all to unit 0, the broadcast address:
        // function 6 writes 0x0055 to register 1.
        for (int i = 0; i < 5; ++i)
            five += TcpClient::adu(quint16(i), 0, "0600010055");
        client.send(five);
        // The stop may begin only once all five are queued; called earlier, it could turn away
        // requests the server had not read yet, and the count below would be wrong.
        QVERIFY(QTest::qWaitFor([&] { return service.scheduler().pendingBroadcasts() == 5; }, 5000));
        service.stop();
        client.send(TcpClient::adu(9, 0, "0600020055")); // too late
        // The signal may already have come while the client was sending. wait() looks only for a
        // new one, so without the size check it would then run into its timeout.
        QVERIFY(finished.size() == 1 || finished.wait(5000));
        QCOMPARE(line->countSentTo(0, 6), 5);
        // The total equals the broadcasts counted above, so the late write to register 2 never
        // reached the line.
        QCOMPARE(line->sent.size(), 5);
    }

    void aStepThatNeverEndsIsCutOffByTheBound()
    {
        Service s;
        QString error;
        QVERIFY(s.service.start(error));
        bool laterStepRan = false;
        // Drops its done callback without calling it, so nothing but the bound can end this step.
        s.service.addBeforeExit([](std::function<void()>) {});
        s.service.addBeforeExit([&](std::function<void()> done) {
            laterStepRan = true;
            done();
        });
        // Started before stop(), so the time measured includes the whole bound.
        QElapsedTimer clock;
        clock.start();
        s.service.stop();
        // Five seconds beyond the bound leave room for a slow machine; a stop that ignored the
        // bound would fail here.
        QVERIFY(s.finished.wait(int(std::chrono::milliseconds(BusdService::BeforeExitBound).count()) + 5000));
        // A coarse timer may end the bound up to 5 % early.
        QVERIFY(clock.elapsed() >= std::chrono::milliseconds(BusdService::BeforeExitBound).count() * 9 / 10);
        // When the bound runs out the steps still waiting are skipped, not run late.
        QVERIFY(!laterStepRan);
    }

    void theWriteFilterSeesEveryClientWriteAndOnlyWrites()
    {
        ServiceConfig config = testConfig();
        config.bus.broadcast = true;
        Service s(config);
        QString error;
        QVERIFY(s.service.start(error));
        QList<Bytes> seen;
        // The filter's contract: a value is the exception code the client gets and keeps the write
        // off the bus, nullopt lets it pass. Byte 5 is the low byte of a function 6 value, so 01
        // 06 00 01 00 55 is refused with code 1 and 01 06 00 01 00 00 goes through.
        s.service.setWriteFilter([&seen](const Bytes &request) -> std::optional<quint8> {
            seen << request;
            return request[5] == 0x55 ? std::optional<quint8>(0x01) : std::nullopt;
        });
        TcpClient client;
        QVERIFY(client.connectTo(s.service.server().port()));
        // The refusal in Modbus TCP form: transaction 1, protocol 0, length 3, then unit 1,
        // function 6 with its top bit set (0x86) and the filter's code 1.
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0600010055")), QByteArray("00 01 00 00 00 03 01 86 01"));
        QCOMPARE(client.ask(TcpClient::adu(2, 1, "0600010000")), QByteArray("00 02 00 00 00 06 01 06 01 00 00 00"));
        // A broadcast passes the filter too, and a refused one is answered, under unit 0.
        QCOMPARE(client.ask(TcpClient::adu(3, 0, "0600020055")), QByteArray("00 03 00 00 00 03 00 86 01"));
        // A read goes past the filter. The last 14 characters are the five bytes after the length
        // field: unit, function, byte count and one register of 0.
        QCOMPARE(client.ask(TcpClient::adu(4, 1, "0300010001")).right(14), QByteArray("01 03 02 00 00"));
        QCOMPARE(seen.size(), 3);
        // The filter gets the request as a serial frame with its checksum, not as the TCP client
        // sent it.
        QCOMPARE(seen.first(), RtuFrame::sealed({1, 6, 0, 1, 0, 0x55}).bytes());
    }

    // An error anywhere in the file, in any section: nothing changes, and the log names the file,
    // the line and the key.
    void aReloadWithAnErrorChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("fresh");
        QTest::addColumn<QString>("said");
        QTest::newRow("[interlock]") << SoundFile + "baud = 19200\n[interlock]\ngroups = 1:1+1:9\n" << ":7: groups:";
        // Here a sound [interlock] section follows the faulty key; its group must not come into
        // force either.
        QTest::newRow("[mqtt]") << SoundFile + "[mqtt]\nbroker = 127.0.0.1\nkeepalive = 1\n[interlock]\ngroups = 1:1+1:2\n"
                                << ":7: keepalive:";
        QTest::newRow("a main key") << QByteArray("device = /dev/null\nstations = 1, 2\npoll-ms = fast\n") << ":3: poll-ms:";
        QTest::newRow("a missing file") << QByteArray() << ": cannot be read:";
    }
    void aReloadWithAnErrorChangesNothing()
    {
        QFETCH(QByteArray, fresh);
        QFETCH(QString, said);
        ConfigFile file;
        Service s(file.read(SoundFile));
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        QSignalSpy reloaded(&s.service, &BusdService::reloaded);
        // The empty row stands for a file that is gone: it is removed, not written empty.
        if (fresh.isEmpty())
            QVERIFY(QFile::remove(file.path));
        else
            QVERIFY(file.write(fresh));
        // QTest fails the test if the announced message does not come. Path and text are escaped
        // because they hold characters such as dots and brackets, and both go into one arg() call
        // so that a percent sign in the first is not taken for a place marker.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^reload refused: %1.*%2.*nothing changed")
                                                                   .arg(QRegularExpression::escape(file.path),
                                                                        QRegularExpression::escape(said))));
        s.service.reload();
        // No signal means that whoever listens for reloads, such as the interlock's wiring in
        // aReloadsGroupsTakeEffectAtOnce, keeps what it had.
        QCOMPARE(reloaded.size(), 0);
        QCOMPARE(s.service.config().pollMs, 0);
        QCOMPARE(s.service.config().baud, 9600);
        QCOMPARE(s.service.config().stations, QList<int>{1});
        QVERIFY(s.service.serviceConfig().interlock.groups.isEmpty());
        QVERIFY(!s.service.serviceConfig().mqtt);
    }

    // The groups of a reload guard the very next client write, as the program wires them: one
    // added refuses it, one removed lets it through.
    void aReloadsGroupsTakeEffectAtOnce_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QByteArray>("reply"); // to switching 1:2 on while 1:1 is on
        QTest::addColumn<QString>("said");
        // The dead time is 0 so that a refusal can come only from the mate being on, not from a
        // recent off.
        const QByteArray group = "[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 0\n";
        QTest::newRow("a group added") << QByteArray() << group << QByteArray("00 03 00 00 00 03 01 86 01")
                                       << "in force at once: [interlock] groups = 1:1+1:2, [interlock] dead-time-ms = 0";
        // The dead time is the same before and after, so the log names the groups alone as
        // changed.
        QTest::newRow("a group removed") << group << QByteArray("[interlock]\ndead-time-ms = 0\n")
                                         << QByteArray("00 03 00 00 00 06 01 06 02 00 55 00")
                                         << "in force at once: [interlock] groups = ";
    }
    void aReloadsGroupsTakeEffectAtOnce()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(QByteArray, reply);
        QFETCH(QString, said);
        ConfigFile file;
        Service s(file.read(SoundFile + before));
        QtClock clock;
        // Takes the groups the service started with; later ones reach it only through the reloaded
        // signal connected below.
        Interlock keeper(s.service.core(), clock, s.service.serviceConfig().interlock);
        s.service.setWriteFilter(keeper.writeFilter());
        // Sender and receiver live in one thread, so adopt() runs inside reload(), before the next
        // client write can be read.
        connect(&s.service, &BusdService::reloaded, &keeper,
                [&keeper](const ServiceConfig &config) { keeper.adopt(config.interlock); });
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        TcpClient client;
        QVERIFY(client.connectTo(s.service.server().port()));
        // Switches 1:2 off first so that its state is known. In the row that starts with the
        // group, 1:1 could not be switched on next to a mate never seen.
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0600020000")), QByteArray("00 01 00 00 00 06 01 06 02 00 00 00"));
        // The core may learn the state a little after the client has its answer, hence the wait.
        QTRY_COMPARE(s.service.core().channelState(1, 2), std::optional<bool>(false));
        QCOMPARE(client.ask(TcpClient::adu(2, 1, "0600010055")), QByteArray("00 02 00 00 00 06 01 06 01 00 55 00"));
        // 1:1 must be known to be on before the reload; it is the reason why an added group
        // refuses the write of 1:2.
        QTRY_COMPARE(s.service.core().channelState(1, 1), std::optional<bool>(true));

        QVERIFY(file.write(SoundFile + after));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QRegularExpression::escape(said)));
        s.service.reload();
        // The first request after the reload, with no wait between them: the groups must already
        // be in force.
        QCOMPARE(client.ask(TcpClient::adu(3, 1, "0600020055")), reply);
    }

    void aReloadChangingListenSaysItWaitsForTheNextStart()
    {
        ConfigFile file;
        Service s(file.read(SoundFile));
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        const quint16 port = s.service.server().port();
        QSignalSpy reloaded(&s.service, &BusdService::reloaded);
        // One change that needs a new start (the port) and one that does not (the period), to show
        // that the first does not hold up the second.
        QVERIFY(file.write("device = /dev/null\nlisten = 127.0.0.1:1\nstations = 1\npoll-ms = 500\n"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "^reload: listen = 127.0.0.1:1 waits for the next start; in force until then: listening on 127.0.0.1 port %1$")
                                                                   .arg(port)));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("in force at once: poll-ms = 500$")));
        s.service.reload();
        // The signal is sent even though one of the changes has to wait.
        QCOMPARE(reloaded.size(), 1);
        QCOMPARE(s.service.server().port(), port);
        // The service goes on reporting the value in force, the 0 it was started with, not the
        // file's port 1.
        QCOMPARE(s.service.config().listenPort, quint16(0));
        QCOMPARE(s.service.config().pollMs, 500);
    }

    // Reloads in quick succession keep the polls' period; only a new period polls at once.
    void aStormOfReloadsDoesNotPollMoreOften()
    {
        ConfigFile file;
        // With a period of an hour, a read beyond the first poll's can come only from a reload.
        const QByteArray slow = "device = /dev/null\nstations = 1\npoll-ms = 3600000\n";
        Service s(file.read(slow));
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        QTRY_COMPARE(s.line->countSentTo(1, 3), 2); // the first poll: two reads
        for (int i = 0; i < 20; ++i) {
            s.service.reload();
            QTest::qWait(5); // time for a poll the reload would start to go out
        }
        QCOMPARE(s.line->countSentTo(1, 3), 2);
        // A changed period starts one poll at once, two more reads: 2 + 2 = 4.
        QVERIFY(file.write("device = /dev/null\nstations = 1\npoll-ms = 60000\n"));
        s.service.reload();
        QTRY_COMPARE(s.line->countSentTo(1, 3), 4);
    }

    // A storm of signals that change nothing is a few lines, not one a signal; a reload that
    // changes something is always said.
    void aStormOfReloadsIsAFewLines()
    {
        ConfigFile file;
        Service s(file.read(SoundFile));
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        // Static because a message handler is a plain function pointer, so its lambda can capture
        // nothing. It is cleared since a static outlives the test's run.
        static QStringList said;
        said.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            if (text.startsWith(QLatin1String("reloaded")))
                said << text;
        });
        for (int i = 0; i < 50; ++i)
            s.service.reload();
        const qsizetype unchanged = said.size();
        QVERIFY(file.write(SoundFile + "timeout-ms = 400\n"));
        s.service.reload();
        // Put back before the comparisons, which leave the function when they fail.
        qInstallMessageHandler(previous);
        // Fifty reloads that change nothing give three lines; the one that changes timeout-ms adds
        // the fourth although that limit is already used up.
        QCOMPARE(unchanged, 3);
        QCOMPARE(said.size(), 4);
        QVERIFY2(said.last().contains(QLatin1String("in force at once: timeout-ms = 400")), qPrintable(said.last()));
    }

    // A SIGHUP while the before-exit steps run must not open the line again or change the groups.
    void aReloadDuringTheStopIsIgnored()
    {
        ConfigFile file;
        Service s(file.read(SoundFile));
        QString error;
        QVERIFY2(s.service.start(error), qPrintable(error));
        std::function<void()> endStep;
        // Keeps done instead of calling it, which holds the service in the middle of its stop for
        // as long as the test needs.
        s.service.addBeforeExit([&endStep](std::function<void()> done) { endStep = std::move(done); });
        QSignalSpy reloaded(&s.service, &BusdService::reloaded);
        s.service.stop();
        QVERIFY(file.write(SoundFile + "[interlock]\ngroups = 1:1+1:2\n"));
        QTest::ignoreMessage(QtInfoMsg, "reload ignored: the service is stopping");
        s.service.reload();
        QCOMPARE(reloaded.size(), 0);
        QVERIFY(s.service.serviceConfig().interlock.groups.isEmpty());
        QVERIFY(endStep);
        // Ending the step now must still lead to finished: the ignored reload has not disturbed
        // the stop.
        endStep();
        QVERIFY(s.finished.wait(5000));
    }
};

// Supplies an application with an event loop, which the sockets, timers and waits here need, but
// no display.
QTEST_GUILESS_MAIN(TestBusdService)
#include "tst_busd_service.moc"
