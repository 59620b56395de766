// relay-sim as a process on its own pseudo-terminal, talked to through the link as the
// console does.
#include "sim_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <unistd.h>

using namespace simtest;

namespace {

// User and system CPU seconds the process has used, from /proc/PID/stat.
double cpuSeconds(qint64 pid)
{
    // /proc/PID/stat exists on Linux; where it cannot be opened the result is -1, which the caller
    // has to check.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The command name may itself hold spaces and parentheses, so the split starts after the last
    // ')' and the space behind it.
    const QByteArray text = stat.readAll();
    // Fields after the parenthesised command name: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The list starts at field 3, so utime is at index 14 - 3 = 11 and stime at 12. Both count
    // clock ticks, and the division turns them into seconds.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

// A test normally has one simulator process and one client, joined by a link in a directory of its
// own. init makes the directory, the start helpers fill m_sim and m_client, and cleanup ends both
// and checks the log, so every test that leaves its simulator in m_sim also tests the log format.
class TestRelaySimLine : public QObject
{
    Q_OBJECT

private:
    // Called anew wherever the path is needed, so the helpers rely on getting the same path for
    // the same directory each time.
    QString link() const { return uniqueLinkIn(m_dir->path()); }
    QString stateFile() const { return m_dir->filePath(QStringLiteral("states")); }

    // Puts a new process in place of the one before. False means that the start failed or that the
    // process has already ended; tests that expect a failed start call start() themselves.
    bool startSim(const QStringList &options = {})
    {
        m_sim = std::make_unique<SimProcess>();
        return m_sim->start(link(), options) && m_sim->running();
    }
    bool startSimAndClient(const QStringList &options = {})
    {
        // Replacing the client first lets go of the old one before its simulator is replaced,
        // which matters when a test restarts. The new client opens the link only after the start
        // has succeeded.
        m_client = std::make_unique<LineClient>();
        return startSim(options) && m_client->open(link());
    }

    // Declared first and so destroyed last: the directory outlives the simulator and the client
    // that use paths in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<LineClient> m_client;

private slots:
    // Runs before each test and each table row. The assignment also destroys the previous
    // directory, and its files with it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Every line relay-sim printed has the documented form, and every reply it logged has
    // a valid CRC.
    void cleanup()
    {
        // The client goes first, while the simulator still runs.
        m_client.reset();
        // A test that never set m_sim has no log to check.
        if (!m_sim)
            return;
        // The lines are copied out because the log goes away with the process object in the next
        // step.
        const QStringList lines = m_sim->lines();
        m_sim.reset();
        for (const QString &line : lines) {
            const QString tag = line.section(QLatin1Char(' '), 0, 0);
            // The prefix takes in "tx+", the tag of a reply sent in pieces. Lines such as "ignore"
            // and "drop" have another form and are left out.
            if (tag == QLatin1String("rx") || tag.startsWith(QLatin1String("tx")) || tag == QLatin1String("noise"))
                QVERIFY2(isWellFormedByteLine(line), qPrintable(line));
        }
        for (const QByteArray &reply : loggedReplies(lines))
            QVERIFY2(crcIsValid(reply), hex(reply).constData());
    }

    void answersOnTheLine_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");

        QTest::newRow("channel 2 on: the channel number in byte 2")
            << QByteArray("01 06 00 02 00 55 E8 35") << QByteArray("01 06 02 00 55 00 B7 22");
        // Four registers give a byte count of 08 and eight data bytes, all 0 because no state was
        // loaded.
        QTest::newRow("read 1..4 at start: all off")
            << QByteArray("01 03 00 01 00 04 15 C9") << QByteArray("01 03 08 00 00 00 00 00 00 00 00 95 D7");
        QTest::newRow("read address to station FA")
            << QByteArray("FA 25 02 00 00 01 99 FE") << QByteArray("01 25 02 00 01 72 CC");
        QTest::newRow("store coil: echo")
            << QByteArray("01 05 00 00 FF 00 8C 3A") << QByteArray("01 05 00 00 FF 00 8C 3A");
        QTest::newRow("read 126 registers: exception 03")
            << QByteArray("01 03 00 00 00 7E C5 EA") << QByteArray("01 83 03 01 31");
        QTest::newRow("function 10: exception 01")
            << QByteArray("01 10 00 01 00 01 02 00 55 67 BE") << QByteArray("01 90 01 8D C0");
    }
    void answersOnTheLine()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QVERIFY(startSimAndClient());

        // The expected length comes from the row's hex text, where fromHex skips the spaces: 8
        // bytes for a channel write, 5 for an exception.
        QCOMPARE(m_client->exchange(request, QByteArray::fromHex(reply).size()), reply);
        // The reply can reach the client before its log line reaches the test, so the line is
        // waited for before the log is compared.
        QVERIFY(m_sim->waitForLines(QStringLiteral("tx")));
        // One rx line means the request was taken as one frame and not cut in two.
        QCOMPARE(m_sim->countLines(QStringLiteral("rx")), 1);
        // value(0) gives an empty array when no reply was logged, so the comparison fails and does
        // not read past the list.
        QCOMPARE(hex(loggedReplies(m_sim->lines()).value(0)), reply);
    }

    // The ignored frame is followed by a good request: only the good request's reply arrives.
    void ignoresFramesNotForIt_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("reason");

        // With the CRC 18 35 this frame would switch channel 1 on. The read afterwards expects 00
        // 00, so it must not have been carried out.
        QTest::newRow("bad CRC") << QByteArray("01 06 00 01 00 55 18 36") << QStringLiteral("bad CRC");
        QTest::newRow("station 2") << QByteArray("02 03 00 01 00 04 15 FA") << QStringLiteral("station 02");
        QTest::newRow("station FA with a read") << QByteArray("FA 03 00 01 00 04 00 42")
                                                << QStringLiteral("station FA");
        QTest::newRow("station 0 with a channel write")
            << QByteArray("00 06 00 01 00 55 19 E4") << QStringLiteral("station 00");
    }
    void ignoresFramesNotForIt()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, reason);
        QVERIFY(startSimAndClient());

        QVERIFY(m_client->send(frame));
        // Waiting for the log line ensures that the first frame is finished; sent right behind it,
        // the next request could run into it as one long frame.
        QVERIFY(m_sim->waitForLines(QStringLiteral("ignore")));
        QVERIFY2(m_sim->lines().last().endsWith(reason), qPrintable(m_sim->lines().last()));
        QCOMPARE(m_client->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    void changedAddressIsUsedFromTheReplyOn()
    {
        QVERIFY(startSimAndClient());
        // The request goes to station 01 and the reply already comes from 02.
        QCOMPARE(m_client->exchange("01 06 0B 00 00 02 0A 2F", 8), QByteArray("02 06 0B 00 00 02 0A 1C"));
        QCOMPARE(m_client->exchange("FA 25 02 00 00 01 99 FE", 7), QByteArray("02 25 02 00 02 76 CD"));
        QVERIFY(m_client->send("01 03 00 01 00 01 D5 CA"));
        // The old address must be seen as ignored before the next request is sent, both as proof
        // and to keep the two frames apart.
        QVERIFY(m_sim->waitForLines(QStringLiteral("ignore")));
        QCOMPARE(m_client->exchange("02 03 00 01 00 01 D5 F9", 7), QByteArray("02 03 02 00 00 FC 44"));
    }

    void refusedAddressGetsAnException()
    {
        QVERIFY(startSimAndClient());
        // Five bytes: station, function 86, code 03 and the CRC.
        QCOMPARE(m_client->exchange("01 06 0B 00 00 FA 0B AD", 5), QByteArray("01 86 03 02 61"));
        QCOMPARE(m_client->exchange("FA 25 02 00 00 01 99 FE", 7), QByteArray("01 25 02 00 01 72 CC"));
    }

    void startsAtTheGivenAddress()
    {
        QVERIFY(startSimAndClient({QStringLiteral("--address"), QStringLiteral("2")}));
        QCOMPARE(m_client->exchange("FA 25 02 00 00 01 99 FE", 7), QByteArray("02 25 02 00 02 76 CD"));
    }

    void dropsEveryNthRequest()
    {
        // With a value of 2 the second and fourth requests are dropped and the first and third
        // answered.
        QVERIFY(startSimAndClient({QStringLiteral("--drop"), QStringLiteral("2")}));
        const QByteArray read("01 03 00 01 00 01 D5 CA");
        QCOMPARE(m_client->exchange(read, 7), QByteArray("01 03 02 00 00 B8 44"));
        // Empties the client's buffer, so what received() holds at the end can only have come
        // after the last clear.
        m_client->clear();
        QVERIFY(m_client->send(read));
        QVERIFY(m_sim->waitForLines(QStringLiteral("drop")));
        QCOMPARE(m_client->exchange(read, 7), QByteArray("01 03 02 00 00 B8 44"));
        m_client->clear();
        QVERIFY(m_client->send(read));
        // The log still holds the first drop line, so two are asked for; waiting for one would
        // return at once.
        QVERIFY(m_sim->waitForLines(QStringLiteral("drop"), 2));
        // A dropped request is still logged as received: four rx lines stand against two tx lines.
        QCOMPARE(m_sim->countLines(QStringLiteral("rx")), 4);
        QCOMPARE(m_sim->countLines(QStringLiteral("tx")), 2);
        QVERIFY(m_client->received().isEmpty());
    }

    void droppedRequestIsNotCarriedOut()
    {
        QVERIFY(startSimAndClient({QStringLiteral("--drop"), QStringLiteral("2")}));
        QCOMPARE(m_client->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
        // The second request, so this write is the one dropped. The third, a read, must still find
        // channel 1 at 00 00.
        QVERIFY(m_client->send("01 06 00 01 00 55 18 35"));
        QVERIFY(m_sim->waitForLines(QStringLiteral("drop")));
        QCOMPARE(m_client->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    void sendsAStrayByteBeforeTheReply()
    {
        QVERIFY(startSimAndClient({QStringLiteral("--noise")}));
        // Nine bytes: the stray FF and then the complete 8-byte reply, which noise leaves
        // unchanged.
        QCOMPARE(m_client->exchange("01 06 00 02 00 55 E8 35", 9), QByteArray("FF 01 06 02 00 55 00 B7 22"));
        QVERIFY(m_sim->waitForLines(QStringLiteral("noise")));
    }

    // At 1200 baud the pause between the pieces is 13 ms, 1.5 characters: long enough to be
    // seen by a reader, too short to end a frame. Under load a reader may still get both
    // pieces at once, so several replies are tried.
    void splitsTheReplyInTwoPieces()
    {
        QVERIFY(startSimAndClient({QStringLiteral("--split"), QStringLiteral("--baud"), QStringLiteral("1200")}));
        bool seenInPieces = false;
        for (int attempt = 0; attempt < 5 && !seenInPieces; ++attempt) {
            // Every attempt must bring the full 13 bytes, in pieces or not; only the split itself
            // may go unseen in some attempts.
            QCOMPARE(m_client->exchange("01 03 00 01 00 04 15 C9", 13),
                     QByteArray("01 03 08 00 00 00 00 00 00 00 00 95 D7"));
            seenInPieces = m_client->chunks().size() > 1;
        }
        QVERIFY(seenInPieces);
        QVERIFY(m_sim->waitForLines(QStringLiteral("tx+")));
    }

    // Only a lower bound is checked: a delay can come late on a busy machine, never early.
    void delaysTheReply()
    {
        QVERIFY(startSimAndClient({QStringLiteral("--delay"), QStringLiteral("400")}));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(m_client->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
        // The limit is 10 ms under the delay of 400 ms, which leaves room for rounding in the
        // clocks.
        QVERIFY(clock.elapsed() >= 390);
        QVERIFY(m_sim->waitForLines(QStringLiteral("tx")));
        const QStringList lines = m_sim->lines();
        // The space in the pattern pins the whole tag, so "tx " does not match a "tx+" line.
        const double rx = loggedTime(lines.filter(QRegularExpression(QStringLiteral("^rx "))).first());
        const double tx = loggedTime(lines.filter(QRegularExpression(QStringLiteral("^tx "))).first());
        // Logged times are in seconds. Their difference shows that the wait lies in the simulator
        // and not in the transfer to the client.
        QVERIFY2(tx - rx >= 0.39, qPrintable(QString::number(tx - rx)));
    }

    void storedStatesSurviveARestart()
    {
        const QStringList withState{QStringLiteral("--state"), stateFile()};
        QVERIFY(startSimAndClient(withState));
        // Waiting for the 8-byte reply puts the writes in order: channels 1 and 4 are on before
        // the store coil is sent.
        m_client->exchange("01 06 00 01 00 55 18 35", 8);
        m_client->exchange("01 06 00 1F 00 55 78 33", 8);
        QCOMPARE(m_client->exchange("01 05 00 00 FF 00 8C 3A", 8), QByteArray("01 05 00 00 FF 00 8C 3A"));
        m_client->exchange("01 06 00 02 00 55 E8 35", 8); // after the store: forgotten
        QFile file(stateFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Four words in channel order, read while the simulator still runs, so the file has to be
        // written at the store and not at exit. Channel 2 was switched on later and stays 0000.
        QCOMPARE(file.readAll(), QByteArray("0055 0000 0000 0055\n"));
        QCOMPARE(m_sim->stop(), 0);

        QVERIFY(startSimAndClient(withState)); // a new pseudo-terminal
        // Channel 2 reads 0 after the restart: the values come from the file and not from the last
        // state before the stop.
        QCOMPARE(m_client->exchange("01 03 00 01 00 02 95 CB", 9), QByteArray("01 03 04 00 55 00 00 EA 23"));
        QCOMPARE(m_client->exchange("01 03 00 1E 00 02 A4 0D", 9), QByteArray("01 03 04 00 00 00 55 3A 0C"));
    }

    void refusesAMalformedStateFile()
    {
        QFile file(stateFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Two words where four are needed.
        file.write("0055 0000\n");
        file.close();
        m_sim = std::make_unique<SimProcess>();
        // The result is not checked, because this start is meant to fail; the exit code and the
        // error text below tell how.
        m_sim->start(link(), {QStringLiteral("--state"), stateFile()});
        QVERIFY(m_sim->waitForExit());
        // 1 stands for a failure at run time; usage errors of the command line give 2.
        QCOMPARE(m_sim->exitCode(), 1);
        QVERIFY(m_sim->errors().contains(QLatin1String("four hexadecimal words")));
        // A refused start must not leave a link behind that leads nowhere.
        QVERIFY(!QFileInfo(link()).isSymLink());
    }

    void stopsCleanlyOnASignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopsCleanlyOnASignal()
    {
        QFETCH(int, signalNumber);
        QVERIFY(startSim());
        // Makes sure the link was there at all, or its absence after the stop would prove nothing.
        QVERIFY(QFileInfo(link()).isSymLink());
        QCOMPARE(m_sim->stop(signalNumber), 0);
        QVERIFY(!QFileInfo(link()).isSymLink());
        // exists() follows a link and is false for one whose target is gone, so isSymLink() above
        // is needed to notice a dangling link; this line rules out anything else at the path.
        QVERIFY(!QFileInfo::exists(link()));
    }

    void replacesAStaleLinkButNoFile()
    {
        // The target does not exist, as with a link left over from a simulator that has ended.
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/pts"), link()));
        QVERIFY(startSimAndClient());
        QCOMPARE(m_client->exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
        m_client.reset();
        // The link has to be gone before a plain file can be made at the same path; otherwise the
        // open below would go through the link.
        m_sim.reset();

        QFile file(link());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine");
        file.close();
        m_sim = std::make_unique<SimProcess>();
        m_sim->start(link());
        QVERIFY(m_sim->waitForExit());
        QCOMPARE(m_sim->exitCode(), 1);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Unchanged content shows that the simulator neither replaced nor wrote to a file it did
        // not make.
        QCOMPARE(file.readAll(), QByteArray("mine"));
    }

    // Clients open and close the line as they please; between them the simulator waits
    // without spinning (a busy loop would burn a whole second of CPU here).
    void servesClientsThatComeAndGo()
    {
        QVERIFY(startSim());
        for (int client = 0; client < 3; ++client) {
            // Declared inside the loop, so each client is gone before the next one opens the line.
            LineClient line;
            QVERIFY(line.open(link()));
            QCOMPARE(line.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
        }
        const double before = cpuSeconds(m_sim->pid());
        // No client has the line open during this second, which is the state where a careless wait
        // would spin.
        QTest::qWait(1000);
        const double used = cpuSeconds(m_sim->pid()) - before;
        // before is -1 if the process data could not be read, and that must fail too. Half a
        // second lies well between an idle process and a full busy loop.
        QVERIFY2(before >= 0 && used < 0.5, qPrintable(QString::number(used)));
        // After the idle time the simulator must still notice a new client.
        LineClient line;
        QVERIFY(line.open(link()));
        QCOMPARE(line.exchange("01 03 00 01 00 01 D5 CA", 7), QByteArray("01 03 02 00 00 B8 44"));
    }

    // --port serves a serial device through QSerialPort: here one end of a socat pair.
    void servesASerialDevice()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing");
        const QString simEnd = m_dir->filePath(QStringLiteral("sim-end"));
        const QString clientEnd = uniqueLinkIn(m_dir->path());
        // A local object, so the pair lasts until the end of the test; the simulator is stopped
        // below while its device is still there.
        SocatPair socat;
        QVERIFY(socat.start(simEnd, clientEnd));
        m_sim = std::make_unique<SimProcess>();
        // No link is passed: with --port the simulator opens the existing device and makes no
        // pseudo-terminal of its own.
        QVERIFY(m_sim->startWith({QStringLiteral("--port"), simEnd}));
        QVERIFY2(m_sim->running(), qPrintable(m_sim->errors()));
        LineClient line;
        QVERIFY(line.open(clientEnd));
        QCOMPARE(line.exchange("01 06 00 02 00 55 E8 35", 8), QByteArray("01 06 02 00 55 00 B7 22"));
        // Reads back the 0x55 just written to channel 2, so the second request depends on the
        // first.
        QCOMPARE(line.exchange("01 03 00 01 00 02 95 CB", 9), QByteArray("01 03 04 00 00 00 55 3A 0C"));
        QCOMPARE(m_sim->stop(), 0);
    }

    // The fixture's stop() on a program that has not yet reported its start: the signal still
    // ends it, without the whole wait and a SIGKILL.
    void stopEndsAProgramStillStarting()
    {
        // Kept local and not in m_sim, so cleanup has no log to check. sleep prints nothing, which
        // stands for a program that has not reported its start.
        ChildProcess child;
        QElapsedTimer clock;
        clock.start();
        child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        // Called directly after start(), without waiting for any output.
        child.stop();
        QVERIFY(!child.running());
        // A stop that first waited out its time limit would need at least WaitMs; ending sooner
        // shows that the signal itself did the work.
        QVERIFY2(clock.elapsed() < WaitMs, qPrintable(QString::number(clock.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestRelaySimLine)
#include "tst_relay_sim_line.moc"
