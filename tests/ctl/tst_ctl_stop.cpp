// relay-ctl stopped by a signal: before its request left, nothing is said to have changed;
// after it left, the message says what may have changed and how to check, and the simulator's
// channels afterwards show that it did.
#include "ctl_run.h"
#include "sim_fixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace simtest;

namespace {

// A listening port on 127.0.0.1 whose queue is full, so that a connection to it stays in the
// making: a request to it never leaves.
class FullListener
{
public:
    // Port 0 in the zeroed address lets the system pick a free port, and getsockname writes the
    // choice back into address. That has to happen before the port is kept and before the second
    // socket connects, since both use the filled-in address.
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size);
        ::listen(m_listener, 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Linux lets one finished connection wait at a backlog of 0. This socket takes that place
        // and nobody accepts it, so the next client's handshake gets no answer. It has to stay
        // open as long as the listener does.
        m_queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(m_queued, reinterpret_cast<sockaddr *>(&address), size);
    }
    ~FullListener()
    {
        ::close(m_queued);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_queued = -1;
    quint16 m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on.
quint16 closedPort()
{
    // The socket is bound but not set to listen, and closing it gives the port back. A connection
    // there is refused at once, where one to FullListener hangs.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr *>(&address), size);
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Where relay-ctl stands when the row is decided: held in its connect by FullListener, past its
// change request to the simulator, or turned away at closedPort. Refused is the one that runs
// without a signal.
enum class Moment { Connecting, RequestOut, Refused };

} // namespace

// The macro has to stand at global scope and ahead of addColumn<Moment> and QFETCH, which find the
// type through Qt's metatype system.
Q_DECLARE_METATYPE(Moment)

class TestCtlStop : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Reads register 1 of the module at station through the simulator, once its last client has gone.
    QString channelOne(SimProcess &sim, quint16 port, int station)
    {
        // QVERIFY cannot be used in a function that returns text. A failure comes back as a string
        // that differs from the expected line, and the caller's QCOMPARE prints it.
        if (!sim.waitForLines(QStringLiteral("gone")))
            return QStringLiteral("the stopped client never went");
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("tcp://127.0.0.1:%1").arg(port), QStringLiteral("--address"),
                                   QString::number(station), QStringLiteral("read"), QStringLiteral("1")});
        // If the run printed no result, its description takes the place of the line, so the failed
        // comparison shows what went wrong.
        return run.lines.value(0, described(run));
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void stopSaysWhatWasSent_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<Moment>("moment");
        QTest::addColumn<int>("signalNumber");  // 0: not stopped
        QTest::addColumn<QStringList>("said");      // each in what relay-ctl wrote
        QTest::addColumn<QStringList>("notSaid");
        QTest::addColumn<QString>("channelAfter"); // register 1 as read afterwards (at the new address); empty: not read

        // Either word would hint at a change, although the request cannot have left.
        const QStringList nothingChanged{"sent", "may"};
        // Makes a row for the full listener. The expected text follows the signal: SIGTERM is 15,
        // so "stopped by signal 15". The last column stays empty because these rows do not reach
        // the simulator.
        const auto before = [&](const char *name, const char *command, int signalNumber) {
            QTest::newRow(name) << command << Moment::Connecting << signalNumber
                                << QStringList{QStringLiteral("stopped by signal %1").arg(signalNumber)} << nothingChanged << QString();
        };
        before("on, Ctrl-C while connecting", "on 1", SIGINT);
        before("off, SIGTERM while connecting", "off 1", SIGTERM);
        before("store, SIGHUP while connecting", "store", SIGHUP);
        before("set-address, Ctrl-C while connecting", "--force set-address 7", SIGINT);
        before("test, SIGTERM while connecting", "test 1", SIGTERM);
        // With signal 0 the test waits for relay-ctl to end by itself, with exit code 5.
        QTest::newRow("test on a refused connection") << "test 1" << Moment::Refused << 0 << QStringList{"refused"}
                                                      << QStringList{"may still be on", "sent"} << QString();

        // A channel that is on holds 0x55, which is 85; the whole printed line is compared.
        const QString on = QStringLiteral("register 1: 85 (0x0055)");
        const QString off = QStringLiteral("register 1: 0 (0x0000)");
        QTest::newRow("on, Ctrl-C after the request left")
            << "on 1" << Moment::RequestOut << SIGINT
            << QStringList{"stopped by signal 2; the request to switch channel 1 on was sent; it may be on: check with `status`"}
            << QStringList{} << on;
        // With --json the same sentence has to fill the error field, so the field's name and
        // quotes belong to the text looked for.
        QTest::newRow("on, SIGHUP after the request left, --json")
            << "--json on 1" << Moment::RequestOut << SIGHUP
            << QStringList{"\"error\": \"stopped by signal 1; the request to switch channel 1 on was sent; it may be on: check with `status`\""}
            << QStringList{} << on;
        QTest::newRow("off, SIGTERM after the request left")
            << "off 1" << Moment::RequestOut << SIGTERM
            << QStringList{"stopped by signal 15; the request to switch channel 1 off was sent; it may be off: check with `status`"}
            << QStringList{} << off;
        // No register read here would show a store, so channelAfter stays empty and the end of the
        // test looks for the simulator's reply instead.
        QTest::newRow("store, SIGHUP after the request left")
            << "store" << Moment::RequestOut << SIGHUP
            << QStringList{"stopped by signal 1; the request to store the channel states was sent; they may be stored"}
            << QStringList{} << QString();
        // The read afterwards goes to station 7, so an answer at all proves that the change was
        // carried out. It is 0 because channel 1 starts off.
        QTest::newRow("set-address, SIGTERM after the change left")
            << "--force set-address 7" << Moment::RequestOut << SIGTERM
            << QStringList{"stopped by signal 15", "the change may have happened", "--address 7 status"} << QStringList{} << off;
        // The channel is off afterwards because relay-ctl sent an off of its own after the signal,
        // so the message names the channel and not a request left open.
        QTest::newRow("test, Ctrl-C after switching on left: switched off again")
            << "test 1" << Moment::RequestOut << SIGINT << QStringList{"stopped by signal 2", "channel 1"}
            << QStringList{"the request to switch"} << off;
    }
    void stopSaysWhatWasSent()
    {
        QFETCH(QString, command);
        QFETCH(Moment, moment);
        QFETCH(int, signalNumber);
        QFETCH(QStringList, said);
        QFETCH(QStringList, notSaid);
        QFETCH(QString, channelAfter);

        // Channel 1 starts on for off, off for the rest; each reply comes a second late, so
        // that the stop falls between a request and its reply.
        const QString state = m_dir.filePath(QStringLiteral("state-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        QFile stateFile(state);
        QVERIFY(stateFile.open(QIODevice::WriteOnly));
        stateFile.write(command == QLatin1String("off 1") ? "0055 0000 0000 0000\n" : "0000 0000 0000 0000\n");
        // Closing writes the buffered text out before the simulator is started on the file.
        stateFile.close();
        SimProcess sim;
        QVERIFY(sim.startWith({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--delay"), QStringLiteral("1000"),
                               QStringLiteral("--state"), state}));
        const quint16 simPort = announcedPort(sim, QStringLiteral("serving"));
        QVERIFY2(simPort != 0, qPrintable(sim.errors()));
        // Built for each row, though just the Connecting rows use its port, and kept to the end of
        // the function so that the queue stays full while relay-ctl tries to connect.
        FullListener stuck;
        const quint16 port = moment == Moment::RequestOut ? simPort : moment == Moment::Connecting ? stuck.port() : closedPort();

        ChildProcess ctl;
        ctl.start(QStringLiteral(RELAY_CTL_PROGRAM),
                  QStringList{QStringLiteral("--port"), QStringLiteral("tcp://127.0.0.1:%1").arg(port), QStringLiteral("--retries"),
                              QStringLiteral("0")} + words(command));
        int exitCode = 0;
        if (moment == Moment::Refused) {
            QVERIFY(ctl.waitForExit());
            exitCode = ctl.exitCode();
            QCOMPARE(exitCode, 5);
        } else {
            // The change request is the one whose function is 5 or 6.
            if (moment == Moment::RequestOut)
                QVERIFY(waitFor([&] {
                    // Matches a logged line such as "rx 12.345 01 06 00 01 00 55 18 35": tag,
                    // time, station 1, function 6. A read has function 03 and does not match, so a
                    // read sent ahead of the change cannot trigger the signal too early.
                    return sim.lines().filter(QRegularExpression(QStringLiteral("^rx \\S+ 01 0[56] "))).size() > 0;
                }));
            else
                QTest::qWait(300);
            exitCode = ctl.stop(signalNumber);
            // relay-ctl has to catch the signal and exit by itself with this code: 130 for SIGINT,
            // 143 for SIGTERM, 129 for SIGHUP.
            QCOMPARE(exitCode, 128 + signalNumber);
        }
        // Both streams are searched together, as the error is on standard output with --json and
        // on standard error without it.
        const QString told = ctl.lines().join(QLatin1Char('\n')) + QLatin1Char('\n') + ctl.errors();
        for (const QString &part : said)
            QVERIFY2(told.contains(part), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(part, told)));
        for (const QString &part : notSaid)
            QVERIFY2(!told.contains(part), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(part, told)));
        if (!channelAfter.isEmpty())
            QCOMPARE(channelOne(sim, simPort, command.contains(QLatin1String("set-address")) ? 7 : 1), channelAfter);
        // The client has gone before the delayed reply is due, so the reply has to be waited for.
        // A function 05 frame sent by station 1 shows that the simulator took the store request.
        if (command == QLatin1String("store") && moment == Moment::RequestOut)
            QVERIFY(waitFor([&] { return sim.lines().filter(QRegularExpression(QStringLiteral("^tx \\S+ 01 05 "))).size() > 0; }));
    }
};

QTEST_GUILESS_MAIN(TestCtlStop)
#include "tst_ctl_stop.moc"
