// relay-busd as a process: relay-sim's bus behind it, independent Modbus TCP clients in front.
#include "busd_fixture.h"
#include "common/frame_line.h"
#include "fakes/event_recorder.h"
#include "port/qserial_comm.h"
#include "tcp_client.h"
#include "ctl_run.h"

#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

using namespace simtest;

namespace {

// A peer program run to its end; its exit code and what it printed.
struct PeerRun {
    QProcess process;
    // Returns without waiting, so several peers can be started one after another and run at the
    // same time. Both output channels are merged so that error text ends up in output too.
    void start(const QString &program, const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
    }
    // Waits up to two minutes, then kills the peer, which makes the exit status a crash and the
    // result false. The output is read in either case, so a failed check can print it. True needs
    // both a normal exit and exit code 0.
    bool finish()
    {
        if (!waitFor([&] { return process.state() == QProcess::NotRunning; }, 120000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        output = QString::fromLocal8Bit(process.readAll());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    QString output;
};

constexpr int LogLimitBurst = 5; // the lines of one kind the service writes in 10 s before it counts

QString pythonClient() { return QStringLiteral("/usr/bin/python3"); }

// Keeps the log's order, which the flood tests rely on when they count what went before a write or
// measure the gaps between polls.
QStringList requestLines(const QStringList &lines)
{
    QStringList found;
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("rx ")))
            found << line;
    return found;
}

QByteArray lineBytes(const QString &line)
{
    return QByteArray::fromHex(line.section(QLatin1Char(' '), 2).remove(QLatin1Char(' ')).toLatin1());
}

} // namespace

class TestRelayBusd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips every test of the class, since each of them but a few
        // would need the simulated line that socat provides.
        if (!SocatPair::available())
            QSKIP("socat is not installed (scripts/test installs it)");
    }

    void configurationErrors_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("check");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        QTest::newRow("--check of a sound file") << QByteArray("device = /dev/null\n") << true << 0 << "ok";
        QTest::newRow("--check of an unknown key") << QByteArray("device = /dev/null\nspeed = 9600\n") << true << 2
                                                   << "busd.conf:2: speed: unknown key";
        QTest::newRow("an unknown key stops the start") << QByteArray("device = /dev/null\n\nspeed = 9600\n") << false << 2
                                                        << "busd.conf:3: speed: unknown key";
        QTest::newRow("a value out of range") << QByteArray("device = /dev/null\nmax-clients = 5000\n") << false << 2
                                              << "busd.conf:2: max-clients: \"5000\" is not 1 to 1024";
        QTest::newRow("an unknown section") << QByteArray("device = /dev/null\n[modbus]\n") << false << 2
                                            << "busd.conf:2: [modbus]: unknown section";
    }
    void configurationErrors()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, check);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("busd.conf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        QProcess busd;
        QStringList arguments{QStringLiteral("--config"), file.fileName()};
        if (check)
            arguments << QStringLiteral("--check");
        // Set in the test's own environment before the start, because the child inherits it from
        // there. It points at the temporary folder, where the last check looks for listen.* files.
        qputenv("RELAY_BUSD_RUNTIME_DIR", folder.path().toLocal8Bit());
        busd.start(QStringLiteral(RELAY_BUSD_PROGRAM), arguments);
        QVERIFY(busd.waitForFinished(WaitMs));
        QCOMPARE(busd.exitCode(), exitCode);
        // A passing check reports on standard output, a fault on standard error, so the expected
        // exit code decides which stream to search.
        const QString output = QString::fromLocal8Bit(exitCode == 0 ? busd.readAllStandardOutput() : busd.readAllStandardError());
        QVERIFY2(output.contains(said), qPrintable(output));
        if (exitCode != 0)
            QVERIFY2(output.startsWith(QStringLiteral("relay-busd: ") + file.fileName() + QLatin1Char(':')), qPrintable(output));
        // Nothing was opened: no note of a listening address was left.
        QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("listen.*")}).size(), 0);
    }

    // The peers at once on a bus of four with a late module and an echoing line: each gets
    // its own sound replies, the late module's clients 0x0B, and the line carries whole frames.
    void peersShareTheBusAtOnce()
    {
        SimBus bus;
        // Station 3 answers after 1500 ms, and --echo makes the line return what is sent on it.
        // Together they put late replies and echoes among the exchanges of the other clients.
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1,2,3,4"), QStringLiteral("--delay"),
                           QStringLiteral("3:1500"), QStringLiteral("--echo")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1, 2, 3, 4\npoll-ms = 200\n")), qPrintable(busd.errors()));
        const QString port = QString::number(busd.port());

        PeerRun pymodbus, pymodbusLate, libmodbus, mbpoll;
        pymodbus.start(pythonClient(), {QStringLiteral(PYMODBUS_CLIENT_SCRIPT), QStringLiteral("--port"), port,
                                        QStringLiteral("--unit"), QStringLiteral("2"), QStringLiteral("--reads"),
                                        QStringLiteral("30"), QStringLiteral("--write"), QStringLiteral("2")});
        // 11 is the decimal form of exception 0x0B, the Modbus code for a gateway whose target
        // device did not respond. This peer succeeds only if its reads of the late station are
        // answered that way.
        pymodbusLate.start(pythonClient(), {QStringLiteral(PYMODBUS_CLIENT_SCRIPT), QStringLiteral("--port"), port,
                                            QStringLiteral("--unit"), QStringLiteral("3"), QStringLiteral("--reads"),
                                            QStringLiteral("4"), QStringLiteral("--expect-exception"), QStringLiteral("11")});
        libmodbus.start(QStringLiteral(LIBMODBUS_CLIENT_PROGRAM), {port, QStringLiteral("4"), QStringLiteral("30")});
        // An optional peer: five separate runs, each of which must print a value line for
        // reference 1. The first run without one ends the shell with 1, which finish() reports as
        // a failure.
        if (programInstalled(QStringLiteral("mbpoll")))
            mbpoll.start(QStringLiteral("/bin/sh"),
                         {QStringLiteral("-c"), QStringLiteral("for i in 1 2 3 4 5; do mbpoll -m tcp -p %1 -a 1 -0 -r 1 -c 2 -1 "
                                                               "-o 10 127.0.0.1 | grep -q '^\\[1\\]:' || exit 1; done").arg(port)});

        // The console's port component through modbus-tcp://, at the same time.
        QTemporaryDir consoleFolder;
        QFile ports(consoleFolder.filePath(QStringLiteral("comm.ports")));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write(QStringLiteral("COM2=%1\n").arg(busd.address()).toUtf8());
        ports.close();
        relay::QSerialComm console(consoleFolder.path());
        console.setCommPort(2);
        // The reply to a read of two registers is 9 bytes long: station, function, byte count,
        // four data bytes and two of CRC. The receive event is thus set to come with a whole
        // reply.
        console.setRThreshold(9);
        QVERIFY(console.setPortOpen(true));
        EventRecorder recorder(console);
        // Output() is repeated until it reports success. The frame asks station 1 for two
        // registers from register 1 and carries its own CRC, as the console speaks serial frames
        // even over the modbus-tcp address.
        QVERIFY(waitFor([&] { return console.Output(QByteArray::fromHex("01030001000295cb")); }));
        QVERIFY(waitFor([&] { return recorder.receivedBytes().size() >= 9; }));
        QCOMPARE(hex(recorder.receivedBytes().left(3)), QByteArray("01 03 04"));
        QVERIFY(crcIsValid(recorder.receivedBytes().left(9)));

        // Run before the peers are waited for, so that the command line tool also shares the bus
        // with whichever of them are still busy.
        const CtlRun ctl = runCtl({QStringLiteral("--port"), busd.address(), QStringLiteral("--address"), QStringLiteral("1"),
                                   QStringLiteral("status")});
        QVERIFY2(ctl.exitCode == 0 && ctl.lines.size() == 4, qPrintable(described(ctl)));

        QVERIFY2(pymodbus.finish(), qPrintable(pymodbus.output));
        QVERIFY2(pymodbusLate.finish(), qPrintable(pymodbusLate.output));
        QVERIFY2(libmodbus.finish(), qPrintable(libmodbus.output));
        // The program name is empty when mbpoll was not installed and so not started; finish()
        // would then have no run to judge.
        if (mbpoll.process.program().size() > 0)
            QVERIFY2(mbpoll.finish(), qPrintable(mbpoll.output));

        // Every request reached the bus whole: none ran into another.
        const QStringList requests = requestLines(bus.sim.lines());
        // The floor of 60 keeps the loop below from passing on an empty or nearly empty log.
        QVERIFY2(requests.size() >= 60, qPrintable(QString::number(requests.size())));
        for (const QString &line : requests)
            QVERIFY2(crcIsValid(lineBytes(line)), qPrintable(line));
        QCOMPARE(busd.stop(), 0);
    }

    // Three clients keep the line full with pipelined reads; a write from a fourth waits only
    // for the exchange already on the line (and, at most, one that began as it arrived).
    void aWriteUnderAFloodWaitsOnlyForTheExchangeOnTheLine()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1,2,3,4")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1, 2, 3, 4\npoll-ms = 100\n")), qPrintable(busd.errors()));
        // Held by pointer because each client contains a socket, a QObject that can be neither
        // copied nor moved when the vector grows.
        std::vector<std::unique_ptr<TcpClient>> flood;
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<TcpClient>());
            QVERIFY(flood.back()->connectTo(busd.port()));
        }
        quint16 transaction = 0;
        // Tops each client up to 12 unanswered reads. It has to be called again and again, since
        // replies use up the backlog; both the warm-up loop and the wait for the write's reply do
        // so.
        const auto keepFull = [&] {
            for (auto &client : flood) {
                // A reply here is 13 bytes: 7 of Modbus TCP header, function, byte count and four
                // data bytes. With 39 bytes received 3 reads are answered, so the client may have
                // sent up to 15. The division rounds down, so a partial reply does not count.
                const qsizetype answered = client->received.size() / 13; // 2-register replies
                // The counter lives as a dynamic property on the socket; before it is first set it
                // reads as 0.
                while (client->socket.property("sent").toLongLong() - answered < 12) {
                    ++transaction;
                    // The remainder spreads the reads over all four stations: transactions 1, 2, 3
                    // and 4 go to stations 2, 3, 4 and 1.
                    client->send(TcpClient::adu(transaction, quint8(1 + transaction % 4), "0300010002"));
                    client->socket.setProperty("sent", client->socket.property("sent").toLongLong() + 1);
                }
            }
        };
        TcpClient writer;
        QVERIFY(writer.connectTo(busd.port()));
        QList<double> writeSent;
        for (int round = 0; round < 5; ++round) {
            // Each round floods the line for 0.3 s first, so that the write meets a backlog and
            // not an idle line.
            const double until = relay::monotonicSeconds() + 0.3;
            while (relay::monotonicSeconds() < until) {
                keepFull();
                QTest::qWait(2);
            }
            // Cleared so that the 12 bytes awaited below, 7 of header and 5 of reply, belong to
            // this round's write.
            writer.received.clear();
            // Taken before the send, so that the write's line in the simulator's log cannot carry
            // an earlier time and be skipped in the search below.
            writeSent << relay::monotonicSeconds();
            // The value alternates between rounds, so a write has different bytes from the one
            // before it and from the one after it.
            writer.send(TcpClient::adu(quint16(9000 + round), 2, round % 2 ? "0600010000" : "0600010055"));
            while (writer.received.size() < 12) {
                keepFull();
                QTest::qWait(2);
            }
        }
        const QStringList requests = requestLines(bus.sim.lines());
        for (int round = 0; round < 5; ++round) {
            // The frame as it appears on the serial line: station 2 in front and no TCP header.
            // The CRC follows it, hence startsWith() below.
            const QByteArray write = QByteArray::fromHex(round % 2 ? "020600010000" : "020600010055");
            int before = 0;
            bool found = false;
            for (const QString &line : requests) {
                // Requests logged before the write was sent could not have been overtaken, so only
                // those between the sending and the write itself count as waited for.
                if (loggedTime(line) < writeSent[round])
                    continue;
                if (lineBytes(line).startsWith(write)) {
                    found = true;
                    break;
                }
                ++before;
            }
            QVERIFY2(found, qPrintable(QStringLiteral("write %1 never reached the bus").arg(round)));
            QVERIFY2(before <= 2, qPrintable(QStringLiteral("write %1 waited behind %2 requests").arg(round).arg(before)));
        }
    }

    // The reply to an address change comes from the new address; pymodbus takes it only under
    // the unit identifier it asked.
    void aClientChangesAnAddressThroughTheService()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1,2")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1, 2\npoll-ms = 200\n")), qPrintable(busd.errors()));
        PeerRun pymodbus;
        // The script does the checking: it asks for unit 2 to become 9, reads afterwards, and
        // reports through its exit code, which finish() turns into the result.
        pymodbus.start(pythonClient(), {QStringLiteral(PYMODBUS_CLIENT_SCRIPT), QStringLiteral("--port"),
                                        QString::number(busd.port()), QStringLiteral("--unit"), QStringLiteral("2"),
                                        QStringLiteral("--set-address"), QStringLiteral("9"), QStringLiteral("--reads"),
                                        QStringLiteral("3")});
        QVERIFY2(pymodbus.finish(), qPrintable(pymodbus.output));
        QCOMPARE(busd.stop(), 0);
    }

    // Three clients keep the line full with reads of three stations; the service still polls
    // the fourth, which no client asks, at least once in each poll period times the stations.
    void thePollsKeepTheirShareUnderAFlood()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1,2,3,4")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1, 2, 3, 4\npoll-ms = 100\n")), qPrintable(busd.errors()));
        std::vector<std::unique_ptr<TcpClient>> flood;
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<TcpClient>());
            QVERIFY(flood.back()->connectTo(busd.port()));
        }
        quint16 transaction = 0;
        const double from = relay::monotonicSeconds();
        while (relay::monotonicSeconds() < from + 3.0) {
            for (std::size_t i = 0; i < flood.size(); ++i) {
                TcpClient &client = *flood[i];
                // A reply with one register is 11 bytes: 7 of header, function, byte count and two
                // data bytes.
                const qsizetype answered = client.received.size() / 11;
                while (client.socket.property("sent").toLongLong() - answered < 12) {
                    // Client i reads only station 1 + i, that is 1 to 3. A request to station 4 in
                    // the log can therefore only be the service's own poll.
                    client.send(TcpClient::adu(++transaction, quint8(1 + i), "0300010001"));
                    client.socket.setProperty("sent", client.socket.property("sent").toLongLong() + 1);
                }
            }
            QTest::qWait(2);
        }
        const double until = relay::monotonicSeconds();
        int clientReads = 0;
        QList<double> polls;
        for (const QString &line : requestLines(bus.sim.lines())) {
            const double at = loggedTime(line);
            // The first half second is left out while the backlog builds up. Of the 3 s of flood,
            // 2.5 s remain to be judged.
            if (at < from + 0.5 || at > until)
                continue;
            const QByteArray request = lineBytes(line);
            // Station 4, function 3. All other requests fall into clientReads, the service's polls
            // of stations 1 to 3 among them, so the floor of 100 below shows a busy line, not an
            // exact number of client reads.
            if (request.startsWith(QByteArray::fromHex("0403")))
                polls << at;
            else
                ++clientReads;
        }
        QVERIFY2(clientReads > 100, qPrintable(QString::number(clientReads)));
        // Two reads a poll: at least one poll of station 4 in every 0.4 s.
        QVERIFY2(polls.size() >= 2 * 6, qPrintable(QStringLiteral("%1 polls of station 4 in 2.5 s").arg(polls.size())));
        // The ends of the window are added as if they were polls. Otherwise a silence before the
        // first poll or after the last would not be measured. The limit of 0.4 s is 100 ms times
        // four stations.
        polls.prepend(from + 0.5);
        polls << until;
        for (qsizetype i = 1; i < polls.size(); ++i)
            QVERIFY2(polls[i] - polls[i - 1] <= 0.4, qPrintable(QStringLiteral("no poll of station 4 for %1 s").arg(polls[i] - polls[i - 1])));
    }

    // A module that drops every third request costs only the requests it dropped: each gets
    // 0x0B under its own transaction identifier, every other one its sound reply.
    void aModuleThatDropsRepliesCostsOnlyWhatItDropped()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1"), QStringLiteral("--drop"), QStringLiteral("3")}));
        BusdProcess busd;
        // With poll-ms = 0 no polls mix with the client's requests, so which request is the third
        // to arrive depends on the client alone.
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 0\ntimeout-ms = 100\n")), qPrintable(busd.errors()));
        TcpClient client;
        QVERIFY(client.connectTo(busd.port()));
        int missed = 0;
        for (quint16 tid = 1; tid <= 12; ++tid) {
            const QByteArray reply = client.ask(TcpClient::adu(tid, 1, "0300010001"));
            // The first two bytes of the frame are the transaction identifier, as hex text: for
            // tid 3 this is "00 03".
            const QByteArray head = TcpClient::adu(tid, 1, "").left(2).toHex(' ').toUpper();
            QVERIFY2(reply.startsWith(head), reply.constData());
            // Unit 1, function 03 with the error bit 0x80 set, and exception 0B. Any other reply
            // has to be the sound one-register reply.
            if (reply.endsWith("01 83 0B"))
                ++missed;
            else
                QCOMPARE(reply.mid(6), QByteArray("00 00 00 05 01 03 02 00 00"));
        }
        // One in three of twelve requests is dropped: 12 / 3 = 4. A larger number would mean that
        // a lost reply spoiled a neighbouring exchange as well.
        QCOMPARE(missed, 4);
    }

    // An echo is never an acknowledgement: the first write on a line whose echo is not known,
    // no poll before it, is answered only by a module.
    void theFirstWriteOnAnEchoingLine_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("reply");
        // This module answers a write with 06 01 00 55 00, while the echo of the request reads 06
        // 00 01 00 55. An echo passed on as the reply would thus fail either row.
        QTest::newRow("an echo and no module: no answer") << "none" << QByteArray("00 00 00 03 01 86 0B");
        QTest::newRow("an echo and a module: its reply") << "1" << QByteArray("00 00 00 06 01 06 01 00 55 00");
    }
    void theFirstWriteOnAnEchoingLine()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, reply);
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), address, QStringLiteral("--echo")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 0\ntimeout-ms = 100\n")), qPrintable(busd.errors()));
        TcpClient client;
        QVERIFY(client.connectTo(busd.port()));
        // mid(6) cuts the two bytes of transaction identifier off the hex text, three characters
        // each, so the rows need not repeat it.
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0600010055")).mid(6), reply);
    }

    void theLineGoingAwayIsToldAndReopened()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 200\n")), qPrintable(busd.errors()));
        TcpClient client;
        QVERIFY(client.connectTo(busd.port()));
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0300010001")), QByteArray("00 01 00 00 00 05 01 03 02 00 00"));
        bus.sim.stop();
        // The next request must wait for this message: until the service has noticed the loss, it
        // could still answer in another way.
        QVERIFY(busd.waitForLog(QStringLiteral("the line is down")));
        // 0x0A is the Modbus code for a gateway path that is unavailable. It tells a lost line
        // apart from a silent module, which gets 0x0B.
        QCOMPARE(client.ask(TcpClient::adu(2, 1, "0300010001")), QByteArray("00 02 00 00 00 03 01 83 0A"));
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        // The service reopens the line in its own time, so the read is repeated for up to a
        // minute. Replies that still carry an exception simply lead to another try.
        QVERIFY(waitFor([&] {
            return client.ask(TcpClient::adu(3, 1, "0300010001")) == QByteArray("00 03 00 00 00 05 01 03 02 00 00");
        }, 60000));
        QCOMPARE(busd.stop(), 0);
    }

    void relayCtlNamesTheServiceThatHoldsTheLine()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\n")), qPrintable(busd.errors()));
        // The tool may only be run once the service has the line open; before that it could take
        // the line itself and succeed.
        QVERIFY(busd.waitForLog(QStringLiteral("is open")));
        const CtlRun ctl = runCtl({QStringLiteral("--port"), bus.link, QStringLiteral("--address"), QStringLiteral("1"),
                                   QStringLiteral("status")});
        QCOMPARE(ctl.exitCode, 5);
        const QString expected = QStringLiteral("the bus is served by relay-busd (PID %1): use --port %2")
                                     .arg(busd.pid()).arg(busd.address());
        QVERIFY2(ctl.errors.contains(expected), qPrintable(described(ctl)));
        // Through the address it names, the same command works.
        const CtlRun through = runCtl({QStringLiteral("--port"), busd.address(), QStringLiteral("--address"),
                                       QStringLiteral("1"), QStringLiteral("status")});
        QVERIFY2(through.exitCode == 0, qPrintable(described(through)));
    }

    void reloadTakesNewStationsKeepsOnBadOnesAndStopIsClean()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1,2")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 100\n")), qPrintable(busd.errors()));
        QVERIFY(busd.waitForLog(QStringLiteral("station 1 is online")));
        // The file is rewritten before the signal, as SIGHUP is what makes the service read it
        // again.
        QVERIFY(busd.rewrite(bus.config("stations = 1, 2\npoll-ms = 100\n")));
        ::kill(pid_t(busd.pid()), SIGHUP);
        QVERIFY(busd.waitForLog(QStringLiteral("station 2 is online")));
        // "fast" is no number, so this reload has to be refused. The read of station 2 further
        // down then shows that the station added by the previous reload is still served.
        QVERIFY(busd.rewrite(bus.config("stations = 1, 2\npoll-ms = fast\n")));
        ::kill(pid_t(busd.pid()), SIGHUP);
        QVERIFY(busd.waitForLog(QStringLiteral("the configuration in force stays")));
        TcpClient client;
        QVERIFY(client.connectTo(busd.port()));
        QCOMPARE(client.ask(TcpClient::adu(1, 2, "0300010001")), QByteArray("00 01 00 00 00 05 02 03 02 00 00"));
        // The path is taken while the service runs, to check after the stop that the file is gone.
        const QString note = busd.notePath();
        QCOMPARE(busd.stop(), 0);
        QVERIFY(!QFile::exists(note));
        // The line is free again for another master.
        const CtlRun ctl = runCtl({QStringLiteral("--port"), bus.link, QStringLiteral("--address"), QStringLiteral("1"),
                                   QStringLiteral("status")});
        QVERIFY2(ctl.exitCode == 0, qPrintable(described(ctl)));
    }

    // Forty clients that send their requests a byte at a time hold every place; a client that
    // comes after them still gets in and is served, as a slow one gives up its place.
    void slowClientsCannotShutEveryoneOut()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\nmax-clients = 8\n")), qPrintable(busd.errors()));
        // A whole request is 12 bytes, 7 of header and 5 of read request. The slow clients get
        // only the first 4 of them out, so none of them ever completes one.
        const QByteArray request = TcpClient::adu(1, 1, "0300010001");
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < 40; ++i) {
            slow.push_back(std::make_unique<QTcpSocket>());
            slow.back()->connectToHost(QStringLiteral("127.0.0.1"), busd.port());
        }
        for (int byte = 0; byte < 4; ++byte) {
            // Sockets that were refused or closed in the meantime are passed over. The 300 ms
            // after each byte keep the others active but slow, for about 1.2 s in all.
            for (auto &socket : slow)
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(request.mid(byte, 1));
            QTest::qWait(300);
        }
        TcpClient good;
        QVERIFY(good.connectTo(busd.port()));
        QCOMPARE(good.ask(TcpClient::adu(2, 1, "0300010001")), QByteArray("00 02 00 00 00 05 01 03 02 00 00"));
    }

    // Hundreds of connections at once against a limit of 8: the surplus is refused at once, and
    // a client that holds a place is served throughout.
    void manyConnectionsAreRefusedBeyondTheLimit()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\nmax-clients = 8\n")), qPrintable(busd.errors()));
        // Connected before the crowd, so that it holds one of the 8 places for the rest of the
        // test.
        TcpClient good;
        QVERIFY(good.connectTo(busd.port()));
        std::vector<std::unique_ptr<QTcpSocket>> crowd;
        for (int i = 0; i < 300; ++i) {
            crowd.push_back(std::make_unique<QTcpSocket>());
            crowd.back()->connectToHost(QStringLiteral("127.0.0.1"), busd.port());
        }
        for (quint16 i = 1; i <= 5; ++i) {
            const QByteArray reply = good.ask(TcpClient::adu(i, 1, "0300010001"));
            QVERIFY2(reply.mid(6) == QByteArray("00 00 00 05 01 03 02 00 00"), qPrintable(reply + '\n' + busd.errors()));
        }
        QVERIFY(waitFor([&] {
            int open = 0;
            for (auto &socket : crowd)
                open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
            // One of the 8 places belongs to the good client, which leaves at most 7 for the
            // crowd.
            return open <= 7;
        }));
        QVERIFY(busd.errors().contains(QStringLiteral("max-clients")));
        QVERIFY2(busd.errors().count(QStringLiteral("refused a client")) <= 2, "every refusal logged: the log is flooded");
        // Connections and closes are counted, not logged one by one.
        QVERIFY2(busd.errors().count(QStringLiteral("connected from")) <= 2 * LogLimitBurst, qPrintable(busd.errors()));
        // The limit is 2 * 5 = 10 lines, enough for the full burst in two successive periods of 10
        // s, and far below the 300 connections made.
        QVERIFY2(busd.errors().count(QStringLiteral(") closed: ")) <= 2 * LogLimitBurst, qPrintable(busd.errors()));
        // Destroying the sockets closes the whole crowd at once; the good client must still be
        // served after that.
        crowd.clear();
        QCOMPARE(good.ask(TcpClient::adu(9, 1, "0300010001")).mid(6), QByteArray("00 00 00 05 01 03 02 00 00"));
    }

    // One file, three readings: --check, the start and a reload of a running service say the
    // same of it, whichever section holds the fault.
    void theStartCheckAndReloadAgree_data()
    {
        QTest::addColumn<QByteArray>("more");
        QTest::addColumn<QString>("said"); // empty for a sound file
        QTest::newRow("a sound file with a group") << QByteArray("stations = 1\n[interlock]\ngroups = 1:1+1:2\n") << "";
        QTest::newRow("an [interlock] fault") << QByteArray("stations = 1\n[interlock]\ngroups = 1:1+1:5\n")
                                              << "busd.conf:5: groups: \"1:5\" is not station:channel";
        QTest::newRow("an [mqtt] fault") << QByteArray("stations = 1\n[mqtt]\nbroker = 127.0.0.1\nkeepalive = 2\n")
                                         << "busd.conf:6: keepalive: \"2\" is not a number of seconds";
        QTest::newRow("a main key's fault") << QByteArray("stations = 1\ntimeout-ms = 5\n")
                                            << "busd.conf:4: timeout-ms: \"5\" is not 10 to 60000 milliseconds";
        // The NUL is appended as a char because a literal would end at it. The expected text shows
        // it as \x00, and the two zeros after that are the rest of the value: 96, NUL, 00.
        QTest::newRow("a NUL in a value, shown") << QByteArray("stations = 1\nbaud = 96") + '\0' + "00\n"
                                                 << "busd.conf:4: baud: \"96\\x0000\" is not a baud rate";
    }
    void theStartCheckAndReloadAgree()
    {
        QFETCH(QByteArray, more);
        QFETCH(QString, said);
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        const QByteArray text = bus.config(more);

        // Started from a sound file and only then given the text under test, so that a fault meets
        // a service already running.
        BusdProcess running;
        QVERIFY2(running.start(bus.config("stations = 1\n")), qPrintable(running.errors()));
        const QString file = running.folder() + QStringLiteral("/busd.conf");
        QProcess check;
        QVERIFY(running.rewrite(text));
        // The check reads the very file the running service will reload, so both name the same
        // path and line.
        check.start(QStringLiteral(RELAY_BUSD_PROGRAM), {QStringLiteral("--check"), QStringLiteral("--config"), file});
        QVERIFY(check.waitForFinished(WaitMs));
        QCOMPARE(check.exitCode(), said.isEmpty() ? 0 : 2);
        const QString checkSaid = QString::fromLocal8Bit(said.isEmpty() ? check.readAllStandardOutput() : check.readAllStandardError());
        QVERIFY2(checkSaid.contains(said.isEmpty() ? QStringLiteral("ok") : said), qPrintable(checkSaid));

        ::kill(pid_t(running.pid()), SIGHUP);
        // The log line is also what tells that the reload is over; only then can the messages be
        // searched for the fault.
        QVERIFY2(running.waitForLog(said.isEmpty() ? QStringLiteral("reloaded ") : QStringLiteral("reload refused: ") + file),
                 qPrintable(running.errors()));
        if (!said.isEmpty())
            QVERIFY2(running.errors().contains(said + QLatin1Char(' ')) || running.errors().contains(said),
                     qPrintable(running.errors()));
        QCOMPARE(running.stop(), 0);

        BusdProcess fresh;
        // The third reading is a new process. With a sound text it must start and stop with 0;
        // with a fault it must exit by itself with 2, the same code --check gave.
        const bool started = fresh.start(text);
        QCOMPARE(started, said.isEmpty());
        if (started) {
            QCOMPARE(fresh.stop(), 0);
        } else {
            QVERIFY(fresh.waitForExit());
            QCOMPARE(fresh.exitCode(), 2);
            QVERIFY2(fresh.errors().contains(said), qPrintable(fresh.errors()));
        }
    }

    // The service's own words for a device that is not there: its file's device = line.
    void aMissingDeviceGetsTheServicesAdvice()
    {
        QTemporaryDir folder;
        BusdProcess busd;
        // A name inside a new, empty temporary folder, so the device is certain not to exist.
        const QString device = folder.filePath(QStringLiteral("ttyUSB-gone"));
        // The start itself has to succeed: a missing device is reported in the log and does not
        // stop the service.
        QVERIFY2(busd.start("device = " + device.toLocal8Bit() + "\nlisten = 127.0.0.1:0\n"), qPrintable(busd.errors()));
        QVERIFY2(busd.waitForLog(QStringLiteral("does not exist")), qPrintable(busd.errors()));
        const QString said = busd.errors();
        QVERIFY2(said.contains(QStringLiteral("Check the device = line of %1/busd.conf").arg(busd.folder())), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("ls /dev/serial/by-id")), qPrintable(said));
        // The console and its comm.ports file have no part in this service's setup, so advice that
        // names them would send the user to the wrong place.
        QVERIFY2(!said.contains(QStringLiteral("relay-console")) && !said.contains(QStringLiteral("comm.ports")), qPrintable(said));
        QCOMPARE(busd.stop(), 0);
    }

    // A unit-0 write reaches every module on the line: refused unless the file turns it on.
    void broadcastsAreRefusedUnlessTurnedOn_data()
    {
        QTest::addColumn<QByteArray>("more");
        QTest::addColumn<QByteArray>("reply");
        // The refusal is function 06 with the error bit, 0x86, and exception 01, illegal function.
        // Modules do not answer a broadcast, so the accepted write gets the request's own register
        // and value back: 00 01 00 55.
        QTest::newRow("by default") << QByteArray() << QByteArray("00 01 00 00 00 03 00 86 01");
        QTest::newRow("broadcast = yes") << QByteArray("broadcast = yes\n") << QByteArray("00 01 00 00 00 06 00 06 00 01 00 55");
    }
    void broadcastsAreRefusedUnlessTurnedOn()
    {
        QFETCH(QByteArray, more);
        QFETCH(QByteArray, reply);
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 0\n" + more)), qPrintable(busd.errors()));
        TcpClient client;
        QVERIFY(client.connectTo(busd.port()));
        QCOMPARE(client.ask(TcpClient::adu(1, 0, "0600010055")), reply);
        QCOMPARE(busd.stop(), 0);
    }

    // The program hands a reload's groups to its interlock: the next client write is held to them.
    void aReloadAddingAGroupGuardsTheNextWrite()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 100\n")), qPrintable(busd.errors()));
        TcpClient client;
        QVERIFY(client.connectTo(busd.port()));
        // The first write passes while no group is configured, and its reply is in the module's
        // own form. The state it leaves behind is what the new group is then judged against.
        QCOMPARE(client.ask(TcpClient::adu(1, 1, "0600010055")), QByteArray("00 01 00 00 00 06 01 06 01 00 55 00"));
        // With dead-time-ms = 0 no waiting period can be the reason for the refusal below; it has
        // to come from the group itself.
        QVERIFY(busd.rewrite(bus.config("stations = 1\npoll-ms = 100\n[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 0\n")));
        ::kill(pid_t(busd.pid()), SIGHUP);
        // The write must wait for this message, or it could reach the service before the new
        // groups are in force and go through.
        QVERIFY2(busd.waitForLog(QStringLiteral("in force at once: [interlock] groups = 1:1+1:2")), qPrintable(busd.errors()));
        // The same value that register 1 accepted is refused for register 2 with 0x86 and
        // exception 01, now that both channels share a group.
        QCOMPARE(client.ask(TcpClient::adu(2, 1, "0600020055")), QByteArray("00 02 00 00 00 03 01 86 01"));
        QCOMPARE(busd.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRelayBusd)
#include "tst_relay_busd.moc"
