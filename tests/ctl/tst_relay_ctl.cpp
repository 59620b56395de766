// relay-ctl as a technician runs it: against relay-sim with its fault switches, against a bus of
// several simulated modules, and against an independent Modbus device (pymodbus).
#include "ctl_run.h"
#include "sim_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace simtest;

namespace {

// The reply wait while a request is held unanswered and a signal comes: long beside the
// signal's way to the program, and all that a stop then waits out (the unanswered request's
// late reply could pass for the off that follows).
constexpr int HeldWaitMs = 3000;

// The body with its CRC, as a module sends it.
QByteArray sealed(QByteArray body)
{
    // The body 01 03 02 00 55 becomes a frame of 7 bytes, the last two being the CRC. The length
    // is passed on explicitly because frames contain zero bytes, and the QByteArray copies the
    // data, so the local frame may go out of scope.
    const relay::RtuFrame frame = relay::RtuFrame::sealed(relay::Bytes(body.begin(), body.end()));
    return QByteArray(reinterpret_cast<const char *>(frame.bytes().data()), qsizetype(frame.size()));
}

// Tests elsewhere kill programs that hold a pseudo-terminal with SIGKILL, which leaves their
// lock; relay-ctl removes such a lock of a number now reused with a note, which is no fault here.
QString withoutStaleLockNotes(const QString &errors)
{
    // Empty parts are dropped so that output made up of nothing but such notes comes back as an
    // empty string, which is what the callers test for.
    QStringList lines = errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.removeIf([](const QString &line) { return line.startsWith(QLatin1String("relay-ctl: removed the stale lock file")); });
    return lines.join(QLatin1Char('\n'));
}

// The columns that runRow fetches by name. Values are streamed into a row in column order, so a
// data function with a column of its own, such as simOptions or scheme, adds it before this call
// and puts its value first in the row.
void addRunColumns()
{
    QTest::addColumn<QStringList>("before");   // commands that must succeed first, one text each
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");    // each must be a whole line of standard output
    QTest::addColumn<QString>("error");        // must appear on standard error; empty: nothing there
}

// A far end on one end of a socat pair whose answer to each request the test decides: a module
// that holds one request unanswered, an echoing line, a stream without end.
class ScriptedFarEnd
{
public:
    using Answer = std::function<QByteArray(const QByteArray &request, int index)>; // empty: no answer

    // Makes the pair, then opens the device end in this process, while relay-ctl is given the
    // master end. The tag becomes part of both link names, so it has to differ between tests that
    // share a folder. Answers go out from this process's event loop; a test that blocked it would
    // leave relay-ctl without replies.
    bool start(const QString &folder, const QString &tag, Answer answer)
    {
        // Set before the port is opened, so that the first request already finds its answer
        // function.
        m_answer = std::move(answer);
        const QString deviceEnd = QDir(folder).filePath(tag + QStringLiteral("-device"));
        m_masterEnd = QDir(folder).filePath(tag + QStringLiteral("-master"));
        if (!m_socat.start(deviceEnd, m_masterEnd))
            return false;
        m_port.setPortName(deviceEnd);
        m_port.setBaudRate(9600);
        // The port is the context object, so the connection ends together with it.
        QObject::connect(&m_port, &QSerialPort::readyRead, &m_port, [this] { take(); });
        return m_port.open(QIODevice::ReadWrite);
    }
    QString masterEnd() const { return m_masterEnd; }
    // For an answer that comes in pieces: bytes written ms after now.
    void writeLater(int ms, const QByteArray &bytes)
    {
        // With the port as context, a write still pending when the far end is destroyed is
        // dropped. The bytes are copied into the lambda, because the caller's array may be gone by
        // the time the timer fires.
        QTimer::singleShot(ms, &m_port, [this, bytes] { m_port.write(bytes); });
    }
    // In order of arrival, for example "01 06 00 02 00 55 E8 35" for switching channel 2 on. Tests
    // compare the list as a whole or wait for its size to grow.
    QList<QByteArray> requests; // as hex text

private:
    // Cuts the incoming bytes into requests of 8: station, function, two bytes of register, two of
    // value or count, two of CRC. Bytes may arrive in pieces or several requests together, so a
    // remainder stays in m_pending until the next call and the loop empties whatever is whole. The
    // CRC is not checked here.
    void take()
    {
        m_pending += m_port.readAll();
        while (m_pending.size() >= 8) {
            const QByteArray request = m_pending.left(8);
            m_pending.remove(0, 8);
            // Recorded before the answer is asked for, so that the index passed on is that of this
            // request, counted from 0, and a request left unanswered still shows up in the list.
            requests << hex(request);
            const QByteArray reply = m_answer(request, int(requests.size()) - 1);
            if (!reply.isEmpty())
                m_port.write(reply);
        }
    }

    SocatPair m_socat;
    QSerialPort m_port;
    QByteArray m_pending;
    QString m_masterEnd;
    Answer m_answer;
};

// A module whose relays do not follow: every write acknowledged with the standard echo, every
// channel read 0.
QByteArray stuckAnswer(const QByteArray &request, int)
{
    // A read of station 1 gives 01 03 02 00 00 and a CRC: two data bytes, the value 0. The byte
    // count is fixed, so this answers reads of one register. Anything that is not function 03
    // comes back unchanged, which is the standard reply to a write.
    return request[1] == 0x03 ? sealed(request.left(1) + QByteArray::fromHex("03020000")) : request;
}

// A sound module, as far as one channel goes: writes echoed, reads give what was written.
QByteArray moduleAnswer(const QByteArray &request, QMap<int, QByteArray> &registers)
{
    // The register number is sent high byte first: 00 02 is 2. The casts keep a byte of 0x80 or
    // more from turning negative and spoiling the result.
    const int reg = quint8(request[2]) << 8 | quint8(request[3]);
    if (request[1] == 0x06) {
        // Bytes 4 and 5 are the value as sent, 00 55 for on. The map belongs to the caller, so it
        // keeps the value between requests and lets the test look at it afterwards.
        registers[reg] = request.mid(4, 2);
        return request;
    }
    // A register not written yet reads as two zero bytes. As in stuckAnswer, the byte count of 2
    // fits a read of one register.
    return sealed(request.left(1) + QByteArray::fromHex("0302") + registers.value(reg, QByteArray(2, '\0')));
}

// A port on 127.0.0.1 that nothing listens on now: the system's pick, let go again.
quint16 freeLoopbackPort()
{
    QTcpServer server;
    // The server is destroyed on return, which closes the port again. If listening fails the
    // result is 0.
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}


} // namespace

// Tests whose rows use the columns of addRunColumns differ in the far end they set up, and leave
// the commands and checks to runRow. The others run relay-ctl themselves, because they need the
// process while it runs, a changed environment or a script for the far end. Far ends are local to
// each test, so a module's state does not carry over from one row to the next.
class TestRelayCtl : public QObject
{
    Q_OBJECT

private:
    // Tests call this again instead of keeping the result, so it has to give the same path
    // throughout one test.
    QString simLink() const { return uniqueLinkIn(m_dir.path()); }

    // Runs the row's commands with --port on the given line; checks the last one.
    void runRow(const QString &device)
    {
        // The fetched names have to match those of addRunColumns. A failing QVERIFY leaves just
        // this function and not its caller, so the callers make it their last statement.
        QFETCH(QStringList, before);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        QFETCH(QString, error);
        const QStringList port{QStringLiteral("--port"), device};
        // Each step is a process of its own, so what it changes can reach the last command through
        // the module alone. A step that fails ends the row, with its text put in front of the
        // report.
        for (const QString &step : before) {
            const CtlRun run = runCtl(port + words(step));
            QVERIFY2(run.exitCode == 0, qPrintable(step + QLatin1Char('\n') + described(run)));
        }
        const CtlRun run = runCtl(port + words(command));
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        // The expected lines are looked for one by one. Their order is not checked and further
        // lines are allowed, so a row may list just the lines that matter to it.
        for (const QString &line : lines)
            QVERIFY2(run.lines.contains(line), qPrintable(QStringLiteral("no line \"%1\" in:\n%2").arg(line, described(run))));
        // An empty expectation means silence on standard error, apart from notes about stale
        // locks, so an unexpected warning fails a row even if its exit code is right.
        if (error.isEmpty())
            QVERIFY2(withoutStaleLockNotes(run.errors).isEmpty(), qPrintable(described(run)));
        else
            QVERIFY2(run.errors.contains(error), qPrintable(described(run)));
    }

    // Holds the links, copied programs and configuration files of the tests, and is removed with
    // its contents when the object goes. As it is shared, files have to differ in name between
    // tests.
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void commandsAgainstRelaySim_data()
    {
        QTest::addColumn<QString>("simOptions");
        addRunColumns();
        const QStringList none;
        const QStringList allOff{"channel 1: off (0x0000)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"};
        // Put in front of commands that expect no answer: a wait of 60 ms and a single try keep
        // such rows short, and make the message say "after 1 try".
        const char *quick = "--timeout 60 --retries 0 ";

        QTest::newRow("status of a fresh module") << "" << none << "status" << 0 << allOff << "";
        // Switching and asking are two runs of relay-ctl, so the state shown has to come from the
        // module.
        QTest::newRow("on 2, then status shows it") << "" << QStringList{"on 2"} << "status" << 0
            << QStringList{"channel 1: off (0x0000)", "channel 2: on (0x0055)"} << "";
        QTest::newRow("on 3 is confirmed by the module's reply") << "" << none << "on 3" << 0 << QStringList{"channel 3 on"} << "";
        QTest::newRow("off 4") << "" << QStringList{"on 4"} << "off 4" << 0 << QStringList{"channel 4 off"} << "";
        QTest::newRow("store") << "" << none << "store" << 0 << QStringList{"channel states stored"} << "";
        // Registers 30 and 31 show channels 3 and 4, so with channel 3 on the first reads 85 and
        // the second 0.
        QTest::newRow("read 30 2 shows channels 3 and 4") << "" << QStringList{"on 3"} << "read 30 2" << 0
            << QStringList{"register 30: 85 (0x0055)", "register 31: 0 (0x0000)"} << "";
        // This asks for registers 200 to 299, past the last one, 255. The module answers with an
        // exception, which has an exit code of its own, 3.
        QTest::newRow("read past register 255: exception 02 in words") << "" << none << "read 200 100" << 3 << none
            << "exception reply to station 1: 02 illegal data address";
        // The expected text runs over two lines of standard error: what happened, then what to
        // check.
        QTest::newRow("another station: no answer, and what to check") << "" << none << QString(quick) + "--address 2 status" << 1 << none
            << "no answer to station 2 after 1 try\nrelay-ctl: check the baud rate (--baud B, the module's own), the station "
               "address (relay-ctl scan lists the modules that answer; relay-ctl address asks a lone one) and the RS-485 "
               "wiring (A to A, B to B: swapped, nothing answers)";
        QTest::newRow("test: every channel follows") << "" << none << "test" << 0
            << QStringList{"channel 1 PASS", "channel 2 PASS", "channel 3 PASS", "channel 4 PASS", "4 of 4 channels passed"} << "";

        QTest::newRow("address of the one module") << "--address 42" << none << "address" << 0 << QStringList{"address 42"} << "";
        // The address request is answered by all three modules at once, and their replies damage
        // one another. That is exit 4, a damaged reply, and not exit 1, which stands for no
        // answer.
        QTest::newRow("address on a bus of three: collided reply") << "--address 3,7,12" << none << "address" << 4 << none
            << "more than one module may be on the line";
        QTest::newRow("scan finds the bus of three") << "--address 3,7,12" << none << "scan 1-14" << 0
            << QStringList{"address 3", "address 7", "address 12", "found 3 in 1-14: 3, 7, 12"} << "";
        QTest::newRow("scan of a range nobody answers") << "--address 20" << none << "scan 1-4" << 1 << none << "no module answers in 1-4";
        QTest::newRow("set-address confirms from the new address") << "--address 5" << none << "--address 5 set-address 9" << 0
            << QStringList{"address 5 -> 9, confirmed"} << "";
        QTest::newRow("set-address on a bus moves only that module") << "--address 3,7" << QStringList{"--address 7 set-address 8"}
            << "scan 1-9" << 0 << QStringList{"found 2 in 1-9: 3, 8"} << "";
        // Address 7 answers, so the change is not sent, and exit code 7 tells this refusal from a
        // failed exchange.
        QTest::newRow("set-address onto an address that answers: refused") << "--address 3,7" << none
            << "--address 3 set-address 7" << 7 << none << "address 7 is taken";
        QTest::newRow("after the refusal both modules are where they were") << "--address 3,7"
            << QStringList{"--force --address 3 set-address 9", "--address 9 set-address 3"}
            << "scan 1-9" << 0 << QStringList{"found 2 in 1-9: 3, 7"} << "";
        // Channel 1 is switched on at 7 first, so that the two modules hold different states.
        // After the change both are at 7, and though the change itself was acknowledged, what
        // comes back from 7 then is damaged: exit 4.
        QTest::newRow("--force sends the change all the same") << "--address 3,7" << QStringList{"--address 7 on 1"}
            << "--force --address 3 set-address 7" << 4 << none << "the change to address 7 was acknowledged, but: damaged";
        QTest::newRow("the old address is gone") << "--address 5" << QStringList{"--address 5 set-address 9"}
            << QString(quick) + "--address 5 status" << 1 << none << "no answer to station 5";

        // Two tries of 100 ms are over after about 200 ms, while the first reply comes at 400 ms,
        // so neither try sees one.
        QTest::newRow("delay beyond the timeout: no answer after the retry") << "--delay 400" << none << "--timeout 100 on 1" << 1
            << none << "no answer to station 1 after 2 tries";
        QTest::newRow("delay within the timeout") << "--delay 100" << none << "--timeout 400 on 1" << 0 << QStringList{"channel 1 on"} << "";
        QTest::newRow("split replies are taken whole") << "--split" << none << "status" << 0 << allOff << "";
        QTest::newRow("noise: damaged, also when asked again") << "--noise" << none << "on 1" << 4 << none
            << "damaged reply to station 1: CRC does not match (9 bytes)";
        // The code is 4 and not 6, because the channels fail on damaged replies. Exit 6 is for a
        // channel that was read soundly and did not follow.
        QTest::newRow("noise: every channel of a test fails") << "--noise" << none << "--timeout 80 test 1 2" << 4
            << QStringList{"channel 1 FAIL: damaged reply to station 1: CRC does not match (9 bytes)", "0 of 2 channels passed"}
            << "test failed: 2 of 2 channels";
        // With one request in two lost, the default retry is enough to get each channel's state
        // through.
        QTest::newRow("every other request dropped: the retry gets it") << "--drop 2" << none << "status" << 0 << allOff << "";
        // Results are printed as they come: channel 1 is on standard output before the request
        // that gets lost, and the command still ends with 1.
        QTest::newRow("every other request dropped, no retries") << "--drop 2" << none << "--retries 0 status" << 1
            << QStringList{"channel 1: off (0x0000)"} << "no answer to station 1 after 1 try";

        // Channel 1 is on and the rest are off, so a reply credited to the wrong request would
        // show in the list.
        QTest::newRow("a module slower than the old timeout: status is right") << "--delay 150" << QStringList{"on 1"} << "status" << 0
            << QStringList{"channel 1: on (0x0055)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"} << "";
        // The reply to the first try comes at 70 ms, about 10 ms into the second try, and may be
        // taken, as both ask the same. The reply to the second try is then left over and must not
        // pass for the state of channel 2, which is off while channel 1 is on.
        QTest::newRow("a late reply answers the retry of the same request") << "--delay 70" << QStringList{"on 1"} << "--timeout 60 status" << 0
            << QStringList{"channel 1: on (0x0055)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"} << "";
        // 0x2A is 42, 0x1E is 30 and 0x2 is 2, so this reads the same two registers as the decimal
        // row above.
        QTest::newRow("hex numbers: --address 0x2A, read 0x1E") << "--address 42" << QStringList{"--address 0x2A on 3"}
            << "--address 0x2A read 0x1E 0x2" << 0 << QStringList{"register 30: 85 (0x0055)", "register 31: 0 (0x0000)"} << "";
        // The warning goes to standard error and leaves the exit code at 0, as the change was made
        // and confirmed.
        QTest::newRow("set-address 248 warns of the reserved range") << "--address 5" << none << "--address 5 set-address 248" << 0
            << QStringList{"address 5 -> 248, confirmed"} << "Modbus reserves addresses 248 to 255: common tools cannot reach a module at 248";
        QTest::newRow("address without a module names station 0xFA") << "--address none" << none << QString(quick) + "address" << 1 << none
            << "only this type of relay module answers station 0xFA";

        // A 2-wire adapter: every byte written comes straight back.
        const char *echoText = "the line echoes what is sent and no module answered";
        // The standard reply to a write equals the request, so on an echoing line the echo alone
        // could pass for success. These rows make sure that it does not: with no module behind the
        // line, writes and reads alike end with exit 1 and the cause.
        QTest::newRow("echo, no module: on fails") << "--echo --address none" << none << "on 1" << 1 << none << echoText;
        QTest::newRow("echo, no module: off fails") << "--echo --address none" << none << QString(quick) + "off 2" << 1 << none << echoText;
        // Even without the check after the write, the echo must not be taken for the module's
        // acknowledgement.
        QTest::newRow("echo, no module: on without the check fails") << "--echo --address none" << none << QString(quick) + "--no-verify on 1"
            << 1 << none << echoText;
        QTest::newRow("echo, no module: store fails") << "--echo --address none" << none << QString(quick) + "store" << 1 << none << echoText;
        QTest::newRow("echo, no module: status fails") << "--echo --address none" << none << QString(quick) + "status" << 1 << none << echoText;
        QTest::newRow("echo, no module: address fails") << "--echo --address none" << none << QString(quick) + "address" << 1 << none << echoText;
        QTest::newRow("echo, no module: test fails") << "--echo --address none" << none << QString(quick) + "test 1" << 1
            << QStringList{QStringLiteral("channel 1 FAIL: %1 (station 1, 1 try)").arg(echoText), "0 of 1 channels passed"}
            << "test failed: 1 of 1 channels";
        QTest::newRow("echo, no module: a forced address change is not acknowledged") << "--echo --address none" << none
            << QString(quick) + "--force --address 3 set-address 7" << 1 << none << echoText;
        QTest::newRow("echo, no module: scan finds none") << "--echo --address none" << none << "scan 1-5" << 1 << none << "no module answers in 1-5";
        // Told that the line does not echo, relay-ctl has to judge what comes back as a module's
        // reply, and finds it damaged: exit 4 where the rows above give 1.
        QTest::newRow("echo, no module, said to be off: on is damaged") << "--echo --address none" << none << QString(quick) + "--echo off on 1"
            << 4 << none << "damaged reply to station 1";
        // With a module on the echoing line, the request's own bytes come back besides the reply.
        // The results have to be the same as on a plain line.
        QTest::newRow("echo and a module: status") << "--echo" << QStringList{"on 2"} << "status" << 0
            << QStringList{"channel 1: off (0x0000)", "channel 2: on (0x0055)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"} << "";
        QTest::newRow("echo and a module: on 3") << "--echo" << none << "on 3" << 0 << QStringList{"channel 3 on"} << "";
        QTest::newRow("echo and a module: off 4 without the check") << "--echo" << none << "--no-verify off 4" << 0 << QStringList{"channel 4 off"} << "";
        QTest::newRow("echo and a module: store") << "--echo" << none << "store" << 0 << QStringList{"channel states stored"} << "";
        QTest::newRow("echo and a module: test") << "--echo" << none << "test" << 0
            << QStringList{"channel 1 PASS", "channel 2 PASS", "channel 3 PASS", "channel 4 PASS", "4 of 4 channels passed"} << "";
        QTest::newRow("echo and a module: address") << "--echo --address 42" << none << "address" << 0 << QStringList{"address 42"} << "";
        QTest::newRow("echo and a module: set-address") << "--echo --address 5" << none << "--address 5 set-address 9" << 0
            << QStringList{"address 5 -> 9, confirmed"} << "";
        QTest::newRow("echo and a bus: scan") << "--echo --address 3,7,12" << none << "scan 1-14" << 0
            << QStringList{"found 3 in 1-14: 3, 7, 12"} << "";
        QTest::newRow("echo and a bus: address collides") << "--echo --address 3,7" << none << "address" << 4 << none
            << "more than one module may be on the line";
        QTest::newRow("echo, said to be on") << "--echo" << QStringList{"--echo on on 1"} << "--echo on status" << 0
            << QStringList{"channel 1: on (0x0055)"} << "";
        QTest::newRow("echo and split replies") << "--echo --split" << QStringList{"on 4"} << "status" << 0
            << QStringList{"channel 4: on (0x0055)"} << "";
        // For a dropped request the echo still comes back but no reply follows. That has to count
        // as no answer and lead to the retry.
        QTest::newRow("echo and dropped requests: the retry gets it") << "--echo --drop 2" << none << "status" << 0 << allOff << "";
        QTest::newRow("echo and a slow module") << "--echo --delay 150" << QStringList{"on 2"} << "status" << 0
            << QStringList{"channel 1: off (0x0000)", "channel 2: on (0x0055)"} << "";

        // A slow module among fast ones: the scan's wait follows the fast ones, the slow one's
        // late reply still counts.
        QTest::newRow("scan: a module ten times slower than the first found") << "--address 3,7,12 --delay 7:150" << none << "scan 1-20" << 0
            << QStringList{"found 3 in 1-20: 3, 7, 12"} << "";
        QTest::newRow("scan: a slow module among fast ones on an echoing line") << "--echo --address 3,7,12 --delay 7:150" << none
            << "scan 1-20" << 0 << QStringList{"found 3 in 1-20: 3, 7, 12"} << "";
        QTest::newRow("scan: the slow module is the first") << "--address 3,7,12 --delay 3:150" << none << "scan 1-20" << 0
            << QStringList{"found 3 in 1-20: 3, 7, 12"} << "";
        // No request follows the one to address 20, so the scan has to go on listening after its
        // last address for the reply that is 80 ms late.
        QTest::newRow("scan: a slow module at the end of the range") << "--address 3,20 --delay 20:80" << none << "scan 1-20" << 0
            << QStringList{"found 2 in 1-20: 3, 20"} << "";
        // The delay is given as station and milliseconds, so here module 7 answers after 150 ms
        // and module 3 is not slowed.
        QTest::newRow("status of the slow module of a bus") << "--address 3,7 --delay 7:150" << QStringList{"--address 7 on 1"}
            << "--address 7 status" << 0 << QStringList{"channel 1: on (0x0055)", "channel 2: off (0x0000)"} << "";

        QTest::newRow("json: status") << "" << QStringList{"on 2"} << "--json status" << 0
            << QStringList{"{\"channel\": 1, \"state\": \"off\", \"value\": 0}", "{\"channel\": 2, \"state\": \"on\", \"value\": 85}"} << "";
        QTest::newRow("json: scan lists each module") << "--address 3,7" << none << "--json scan 1-8" << 0
            << QStringList{"{\"address\": 3}", "{\"address\": 7}"} << "";
        // After the channels' own objects comes one with the totals, in place of the sentence "1
        // of 1 channels passed".
        QTest::newRow("json: test") << "" << none << "--json test 2" << 0
            << QStringList{"{\"channel\": 2, \"result\": \"PASS\"}", "{\"passed\": 1, \"failed\": 0}"} << "";
        // With --json the error is an object on standard output that repeats the exit code, and
        // standard error stays empty, which the last column checks.
        QTest::newRow("json: an error") << "" << none << QString(quick) + "--json --address 9 read" << 1
            << QStringList{"{\"error\": \"no answer to station 9 after 1 try\", \"exit\": 1}"} << "";
    }
    void commandsAgainstRelaySim()
    {
        QFETCH(QString, simOptions);
        SimProcess sim;
        QVERIFY(sim.start(simLink(), words(simOptions)));
        runRow(simLink());
    }

    void scanOutputIsOnlyResults()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("2,4")}));
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("--json"), QStringLiteral("scan"), QStringLiteral("1-5")});
        // The whole output is compared, where runRow looks for single lines. A summary or progress
        // line on standard output would fail here.
        QCOMPARE(run.lines, (QStringList{"{\"address\": 2}", "{\"address\": 4}"}));
    }

    // The frames as relay-sim logs them: a tag, monotonic seconds, the bytes; on standard error.
    void verboseShowsEveryFrame()
    {
        SimProcess sim;
        // With --drop 1 each request is dropped, so the log shows the full course of a command
        // that gets no answer.
        QVERIFY(sim.start(simLink(), {QStringLiteral("--drop"), QStringLiteral("1")}));
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("--verbose"), QStringLiteral("--timeout"),
                                   QStringLiteral("50"), QStringLiteral("on"), QStringLiteral("1")});
        QCOMPARE(run.exitCode, 1);
        // The expected order is: the read that learns the echo, its timeout, the write, its
        // timeout, the retry note and the write again. The learning read is not tried a second
        // time; the write follows although it went unanswered.
        QStringList lines = run.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Before the first write on a line whose echo is not known, a read learns it.
        QCOMPARE(lines.value(0), QStringLiteral("probe ") + lines.value(0).section(QLatin1Char(' '), 1, 1) + QStringLiteral(" 01 03 00 01 00 01 D5 CA"));
        QVERIFY2(lines.value(1).startsWith(QLatin1String("timeout ")), qPrintable(run.errors));
        // Drops the learning read and its timeout, so that index 0 is now the write.
        lines = lines.mid(2);
        // Tag and time are taken from the line itself, as the time cannot be known beforehand.
        // What is compared are the bytes: station 1, function 06, register 1, value 0x0055 and the
        // CRC.
        QCOMPARE(lines.value(0), lines.value(0).section(QLatin1Char(' '), 0, 1) + QStringLiteral(" 01 06 00 01 00 55 18 35"));
        QVERIFY(isWellFormedByteLine(lines.value(0)));
        QVERIFY2(lines.value(1).startsWith(QLatin1String("timeout ")) && lines.value(2).startsWith(QLatin1String("retry "))
                     && lines.value(3).startsWith(QLatin1String("tx ")),
                 qPrintable(run.errors));
        // The repeated write has to carry a later time than the first, which shows that the times
        // are taken as frames go out.
        QVERIFY(loggedTime(lines.value(3)) > loggedTime(lines.value(0)));
    }

    // Diagnostics are for whoever looks into a fault: off unless QT_LOGGING_RULES turns them on,
    // on standard error then, and never mixed into the results.
    void diagnosticsOnlyWhenSwitchedOn()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink()));
        const QStringList arguments{QStringLiteral("--port"), simLink(), QStringLiteral("--json"), QStringLiteral("status")};
        const CtlRun plain = runCtl(arguments);
        QVERIFY2(plain.exitCode == 0 && withoutStaleLockNotes(plain.errors).isEmpty(), qPrintable(described(plain)));
        // A copy of the environment is changed and handed to the child, so the test process and
        // later runs keep their own settings.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("relay.*.debug=true"));
        const CtlRun traced = runCtl(arguments, QStringLiteral(RELAY_CTL_PROGRAM), environment);
        QVERIFY2(traced.exitCode == 0, qPrintable(described(traced)));
        // Results with and without the diagnostics have to be identical line for line, so that a
        // script reading them is not disturbed.
        QCOMPARE(traced.lines, plain.lines);
        QVERIFY2(traced.errors.contains(QLatin1String("relay.ctl: attempt 1 of ")), qPrintable(traced.errors));
    }

    void portNotOpened()
    {
        const CtlRun run = runCtl({QStringLiteral("--port"), m_dir.filePath(QStringLiteral("absent")), QStringLiteral("status")});
        QCOMPARE(run.exitCode, 5);
        QVERIFY2(run.errors.startsWith(QLatin1String("relay-ctl: cannot open ")), qPrintable(run.errors));
        // The console's cause and remedy, in English.
        QVERIFY2(run.errors.contains(QLatin1String("absent does not exist")) && run.errors.contains(QLatin1String("relay-console --ports")),
                 qPrintable(run.errors));
        // The same failure with --json: the message is now an object on standard output, and the
        // exit code is repeated inside it.
        const CtlRun json = runCtl({QStringLiteral("--json"), QStringLiteral("--port"), m_dir.filePath(QStringLiteral("absent")), QStringLiteral("status")});
        QCOMPARE(json.exitCode, 5);
        const QString line = json.lines.value(0);
        QVERIFY2(line.startsWith(QLatin1String("{\"error\": \"cannot open ")) && line.endsWith(QLatin1String(", \"exit\": 5}")), qPrintable(line));
    }

    void usageErrorExitsWith2()
    {
        // No simulator is started for this link. Exit 2 instead of 5 therefore shows that the
        // arguments are checked before the port is opened.
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("on"), QStringLiteral("5")});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.errors.contains(QLatin1String("1 to 4")), qPrintable(run.errors));
    }

    // --com N opens what COMn opens for the console: here a portable copy, comm.ports beside it.
    void comPortFromTheConsolesCommPorts()
    {
        SimProcess sim;
        // Address 6 is not the default, so the answer at the end proves that COM3 led to this
        // simulator.
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("6")}));
        const QString folder = m_dir.filePath(QStringLiteral("portable"));
        QVERIFY(QDir().mkpath(folder));
        // The program is copied because it looks for comm.ports in its own folder; writing one
        // beside the built program would change what other tests find.
        const QString program = folder + QStringLiteral("/relay-ctl");
        QVERIFY(QFile::copy(QStringLiteral(RELAY_CTL_PROGRAM), program));
        QFile ports(folder + QStringLiteral("/comm.ports"));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write("COM3=" + simLink().toUtf8() + "\n");
        ports.close();
        const CtlRun run = runCtl({QStringLiteral("--com"), QStringLiteral("3"), QStringLiteral("address")}, program);
        QVERIFY2(run.exitCode == 0, qPrintable(described(run)));
        QCOMPARE(run.lines, QStringList{QStringLiteral("address 6")});
    }

    // A portable copy opens what a portable console beside it opens: the user's comm.ports is
    // not its own, so COM12 without a line of its own is the default device.
    void portableCopyIgnoresTheUsersConfiguration()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("8")}));
        const QString config = m_dir.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(config + QStringLiteral("/relay-console")));
        QFile ports(config + QStringLiteral("/relay-console/comm.ports"));
        QVERIFY(ports.open(QIODevice::WriteOnly));
        // If this file were read, COM12 would lead to the simulator and the command would succeed
        // with address 8. Failing to open another device is the proof that it was ignored.
        ports.write("COM12=" + simLink().toUtf8() + "\n");
        ports.close();
        // A folder apart from the one of the test above, whose comm.ports stays in the shared
        // directory.
        const QString folder = m_dir.filePath(QStringLiteral("portable-without-ports"));
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/relay-ctl");
        QVERIFY(QFile::copy(QStringLiteral(RELAY_CTL_PROGRAM), program));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        const CtlRun run = runCtl({QStringLiteral("--com"), QStringLiteral("12"), QStringLiteral("address")}, program,
                                  environment);
        QCOMPARE(run.exitCode, 5);
        // The default counts from 0 where COM counts from 1, so COM12 is ttyS11.
        QVERIFY2(run.errors.contains(QLatin1String("/dev/ttyS11")), qPrintable(run.errors));
    }

    // Ctrl-C in the middle of a scan: it ends at once, says how far it got and what it found.
    void interruptedScanEndsCleanly()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("1")}));
        ChildProcess scan;
        scan.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), simLink(), QStringLiteral("--timeout"),
                                                       QStringLiteral("200"), QStringLiteral("scan")});
        // The first address line shows that the scan is under way. Address 1 is found at once, and
        // the silent addresses after it take 200 ms or so each, which leaves ample time for the
        // signal to fall inside the scan.
        QVERIFY(scan.waitForLines(QStringLiteral("address")));
        // Started before the signal is sent, so that it covers the whole way to the exit. Going
        // through the remaining addresses would take far longer than 3 seconds.
        QDeadlineTimer stopped(3000);
        QCOMPARE(scan.stop(SIGINT), 130);
        QVERIFY(!stopped.hasExpired());
        QCOMPARE(scan.lines().value(0), QStringLiteral("address 1"));
        QVERIFY2(scan.errors().contains(QLatin1String("stopped by signal 2 at address ")), qPrintable(scan.errors()));
        QVERIFY2(scan.errors().contains(QLatin1String("1 found before")), qPrintable(scan.errors()));
    }

    // QSerialPort opens the line for itself alone; killed, it cannot end that mode, and as the
    // simulator keeps its end open the mode would outlive it and make the line busy for good
    // (for anyone but root). The simulator ends it once no live process holds the lock file.
    void aKilledClientLeavesTheLineFree()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink()));
        // This descriptor has to be opened before the client starts: once the line is in exclusive
        // mode, a further open fails for an ordinary user. O_NOCTTY keeps the line from becoming
        // this process's controlling terminal.
        const int line = ::open(QFile::encodeName(simLink()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(line >= 0);
        // Asks the kernel for the exclusive flag of the terminal. A failed call counts as not
        // exclusive.
        const auto exclusive = [line] {
            int flag = 0;
            return ::ioctl(line, TIOCGEXCL, &flag) == 0 && flag != 0;
        };
        ChildProcess client;
        // Nothing answers at station 9, and the timeout is ten minutes, so the client sits in its
        // wait and holds the line until it is killed.
        client.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), simLink(), QStringLiteral("--address"),
                                                         QStringLiteral("9"), QStringLiteral("--timeout"), QStringLiteral("600000"),
                                                         QStringLiteral("status")});
        // A request at the simulator proves that the client has opened the line, so the flag can
        // be checked from here on.
        QVERIFY(sim.waitForLines(QStringLiteral("rx")));
        QVERIFY(exclusive());
        QTest::qWait(600); // the simulator looks several times: a live holder keeps the line
        QVERIFY(exclusive());
        // -1 means that the client had no exit code of its own: SIGKILL cannot be caught, so it
        // had no chance to release the line.
        QCOMPARE(client.stop(SIGKILL), -1);
        QVERIFY(waitFor([&] { return !exclusive(); }, 5000));
        ::close(line);
        // The real proof is that the next client can open the line and use it.
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("status")});
        QVERIFY2(run.exitCode == 0, qPrintable(described(run)));
    }

    // Every reply sound, but channel 2 reads 0 after on: FAIL, switched off once more, exit 6.
    void channelThatDoesNotFollowFails()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        ScriptedFarEnd line;
        QVERIFY(line.start(m_dir.path(), QStringLiteral("stuck"), stuckAnswer));
        ChildProcess test;
        test.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), line.masterEnd(), QStringLiteral("test"), QStringLiteral("2")});
        QVERIFY(test.waitForExit());
        // The exchange itself was sound, so this is not 1 or 4: code 6 says that a relay did not
        // follow.
        QCOMPARE(test.exitCode(), 6);
        QCOMPARE(test.lines(), (QStringList{QStringLiteral("channel 2 FAIL: read 0x0000 after on"), QStringLiteral("0 of 1 channels passed")}));
        QVERIFY2(test.errors().contains(QLatin1String("test failed: 1 of 1 channels")), qPrintable(test.errors()));
        // The first read learns that the line does not echo before the first write.
        QCOMPARE(line.requests, (QList<QByteArray>{"01 03 00 02 00 01 25 CA", "01 06 00 02 00 55 E8 35", "01 03 00 02 00 01 25 CA",
                                                   "01 06 00 02 00 00 28 0A"}));
    }

    // on reads the channel back: a relay that does not follow is exit 6, unless told not to look.
    void onChecksTheChannel_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("error");
        QTest::newRow("on 2 does not follow") << "on 2" << 6 << QStringList{} << "channel 2 did not follow: read 0x0000 after on";
        // The write is acknowledged by the stuck module and nothing is read afterwards, so the
        // command succeeds although the relay did not move.
        QTest::newRow("--no-verify on 2") << "--no-verify on 2" << 0 << QStringList{"channel 2 on"} << "";
        // The stuck module reads 0 whatever is written, which is the very value expected after
        // off.
        QTest::newRow("off 3 follows: it reads 0") << "off 3" << 0 << QStringList{"channel 3 off"} << "";
    }
    void onChecksTheChannel()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        QFETCH(QString, error);
        ScriptedFarEnd line;
        // The row's name becomes part of the link names, so its spaces are turned into dashes.
        QVERIFY(line.start(m_dir.path(), QStringLiteral("stuck-on-%1").arg(QTest::currentDataTag()).replace(' ', '-'), stuckAnswer));
        ChildProcess run;
        run.start(QStringLiteral(RELAY_CTL_PROGRAM), QStringList{QStringLiteral("--port"), line.masterEnd()} + words(command));
        QVERIFY(run.waitForExit());
        QVERIFY2(run.exitCode() == exitCode, qPrintable(run.errors()));
        QCOMPARE(run.lines(), lines);
        if (error.isEmpty())
            QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
        else
            QVERIFY2(run.errors().contains(error), qPrintable(run.errors()));
    }

    // The simulator's own timestamps: each request begins 3.5 characters (11 bits, 1.75 ms at
    // least) after the last byte the simulator sent.
    void silenceBeforeEveryRequest_data()
    {
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("command");
        // A lower bound that keeps a row from passing without having measured anything.
        QTest::addColumn<int>("requestsAfterReplies"); // at least: those that follow a reply
        // A test of four channels sends on, a read, off and a read for each, 16 requests. Even
        // without counting the read that learns the echo, at least 15 of them come after a reply.
        QTest::newRow("test at 9600") << QStringList{} << 9600 << "test" << 15;
        QTest::newRow("test at 9600 on an echoing line") << QStringList{"--echo"} << 9600 << "test" << 15;
        QTest::newRow("status at 9600, split replies") << QStringList{"--split"} << 9600 << "status" << 1;
        QTest::newRow("test at 115200") << QStringList{} << 115200 << "test" << 15;
        // The first reply is that of address 2, so the requests to 3, 4, 5 and 6 come after one; 3
        // are asked for.
        QTest::newRow("scan of a bus at 19200") << QStringList{"--address", "2,4"} << 19200 << "scan 1-6" << 3;
    }
    void silenceBeforeEveryRequest()
    {
        QFETCH(QStringList, simOptions);
        QFETCH(int, baud);
        QFETCH(QString, command);
        QFETCH(int, requestsAfterReplies);
        SimProcess sim;
        QVERIFY(sim.start(simLink(), simOptions + QStringList{QStringLiteral("--baud"), QString::number(baud)}));
        const CtlRun run = runCtl(QStringList{QStringLiteral("--port"), simLink(), QStringLiteral("--baud"), QString::number(baud)} + words(command));
        QVERIFY2(run.exitCode == 0, qPrintable(described(run)));
        // In seconds, as the log's times are. At 9600 baud 3.5 characters of 11 bits take 38.5 /
        // 9600 s, about 4.01 ms, and at 19200 about 2.01 ms. Above 19200 the fixed 1.75 ms
        // applies; at 115200 the formula would give just 0.33 ms.
        const double silence = (baud > 19200 ? 1.75 : 3.5 * 11 * 1000.0 / baud) / 1000.0;
        // Negative until the simulator has sent something: requests before that have no reply to
        // keep a distance from.
        double lastSent = -1;
        int followingReplies = 0;
        for (const QString &line : sim.lines()) {
            const QString tag = line.section(QLatin1Char(' '), 0, 0);
            if (tag == QLatin1String("tx") || tag == QLatin1String("tx+"))
                lastSent = loggedTime(line);
            // lastSent is not reset after a request, so one that follows an unanswered request is
            // measured from the last reply before it and counts as well.
            if (tag != QLatin1String("rx") || lastSent < 0)
                continue;
            ++followingReplies;
            QVERIFY2(loggedTime(line) - lastSent >= silence,
                     qPrintable(QStringLiteral("%1 s of silence before: %2").arg(loggedTime(line) - lastSent).arg(line)));
        }
        // Without this, a log that held no replies would pass the loop unchecked.
        QVERIFY2(followingReplies >= requestsAfterReplies, qPrintable(QString::number(followingReplies)));
    }

    // A stop at any step of a test switches the channel under test off with one more request,
    // and says so: the module is not left with a relay on.
    void stopDuringTestSwitchesTheChannelOff_data()
    {
        // The step whose request goes unanswered; the first request is the read that learns the
        // line's echo before the first write.
        QTest::addColumn<int>("heldRequest");
        // The rows walk through the four steps of testing one channel: request 1 switches on, 2
        // reads back, 3 switches off, 4 reads back. The signals vary along the way, so each of the
        // three handled ones is used.
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("Ctrl-C while switching on") << 1 << SIGINT;
        QTest::newRow("SIGTERM while reading back on") << 2 << SIGTERM;
        QTest::newRow("SIGHUP while switching off") << 3 << SIGHUP;
        QTest::newRow("Ctrl-C while reading back off") << 4 << SIGINT;
    }
    void stopDuringTestSwitchesTheChannelOff()
    {
        QFETCH(int, heldRequest);
        QFETCH(int, signalNumber);
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        // Declared before the far end, whose answer function refers to it and must not outlive it.
        QMap<int, QByteArray> registers;
        ScriptedFarEnd module;
        QVERIFY(module.start(m_dir.path(), QStringLiteral("held-%1").arg(heldRequest),
                             [&](const QByteArray &request, int index) {
                                 // The held request gets no answer and is not entered in the
                                 // registers either, as if the module had not taken it. Requests
                                 // before and after it are served as usual, so the off that
                                 // follows the signal is acknowledged.
                                 return index == heldRequest ? QByteArray() : moduleAnswer(request, registers);
                             }));
        ChildProcess test;
        test.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), module.masterEnd(), QStringLiteral("--timeout"),
                                                       QString::number(HeldWaitMs), QStringLiteral("test"), QStringLiteral("2")});
        // Requests are counted from 0, so the held one has arrived when there is one more than its
        // index. The signal then falls into the 3000 ms wait for its reply.
        QVERIFY(waitFor([&] { return module.requests.size() == heldRequest + 1; }));
        QCOMPARE(test.stop(signalNumber), 128 + signalNumber);
        // Exactly one request more than before the signal: the off. A repeat of the held request
        // or a read after the off would make it more.
        QCOMPARE(module.requests.size(), heldRequest + 2);
        QCOMPARE(module.requests.last(), QByteArray("01 06 00 02 00 00 28 0A"));
        // A register that was never written gives an empty array here, which is not equal to two
        // zero bytes. The check therefore proves that the off reached the module, even in the row
        // where the on was held.
        QCOMPARE(registers.value(2), QByteArray(2, '\0'));
        QVERIFY2(test.errors().contains(QLatin1String("channel 2 switched off")), qPrintable(test.errors()));
        QVERIFY2(test.errors().contains(QStringLiteral("stopped by signal %1").arg(signalNumber)), qPrintable(test.errors()));
    }

    // A reply that begins within the wait and ends after it is the reply. Its first bytes,
    // station and function, are those of an echo of the request, so they are held until the
    // third tells them apart; that takes no time from them.
    void aReplyBegunInTimeIsTaken()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        ScriptedFarEnd module;
        QVERIFY(module.start(m_dir.path(), QStringLiteral("begun"), [&module](const QByteArray &request, int) {
            // The full reply is 01 03 02 00 55 and its CRC, for the station that was asked.
            const QByteArray reply = sealed(request.left(1) + QByteArray::fromHex("03020055"));
            // With a timeout of 100 ms, the first two bytes arrive within the wait, at 60 ms, and
            // the rest after it, at 120 ms. A wait that was not extended by the first bytes would
            // end in between and report no answer.
            module.writeLater(60, reply.left(2));
            module.writeLater(120, reply.mid(2));
            // Empty, so that take writes nothing: the reply goes out through the two timers.
            return QByteArray();
        }));
        // One try, so that success can come from this request alone and not from a second one that
        // the late bytes would happen to fit.
        const CtlRun run = runCtl({QStringLiteral("--port"), module.masterEnd(), QStringLiteral("--timeout"), QStringLiteral("100"),
                                   QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("read")});
        QVERIFY2(run.exitCode == 0 && run.lines.contains(QStringLiteral("register 1: 85 (0x0055)")), qPrintable(described(run)));
    }

    // A stop once the change request is out: the module may have taken it, and the message
    // says so and how to check, rather than only naming the signal.
    void stopAfterTheAddressChangeWasSent()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        ScriptedFarEnd module;
        // This module answers nothing, the learning read included, so the change goes out after
        // that read has timed out, and then stays unanswered until the signal.
        QVERIFY(module.start(m_dir.path(), QStringLiteral("change"), [](const QByteArray &, int) { return QByteArray(); }));
        ChildProcess change;
        // With --force the new address is not asked first whether it is taken, so the second
        // request is the change itself. The long timeout keeps relay-ctl waiting for the reply
        // when the signal comes.
        change.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), module.masterEnd(), QStringLiteral("--timeout"),
                                                         QString::number(HeldWaitMs), QStringLiteral("--force"), QStringLiteral("--address"),
                                                         QStringLiteral("3"), QStringLiteral("set-address"), QStringLiteral("12")});
        // After the read that learns the line's echo, the change itself.
        QVERIFY(waitFor([&] { return module.requests.size() == 2; }));
        QCOMPARE(change.stop(SIGINT), 130);
        const QString errors = change.errors();
        // Both addresses have to be named: 12, where the module answers if it took the change, and
        // 3, where it still is if it did not.
        for (const char *part : {"stopped by signal 2", "the change may have happened", "--address 12 status", "--address 3"})
            QVERIFY2(errors.contains(QLatin1String(part)), qPrintable(errors));
    }

    // The simulator goes away in the middle of a scan: the scan ends at once with exit 5 and
    // says where, rather than running on to the end and reporting success.
    void deviceGoneDuringScanEndsWith5()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("1")}));
        ChildProcess scan;
        scan.start(QStringLiteral(RELAY_CTL_PROGRAM), {QStringLiteral("--port"), simLink(), QStringLiteral("--timeout"),
                                                       QStringLiteral("200"), QStringLiteral("scan")});
        QVERIFY(scan.waitForLines(QStringLiteral("address")));
        // SIGKILL gives the simulator no chance to wind up, so its end of the line simply
        // vanishes, as with an adapter pulled out.
        sim.stop(SIGKILL);
        QVERIFY(scan.waitForExit());
        QCOMPARE(scan.exitCode(), 5);
        QVERIFY2(scan.errors().contains(QLatin1String("the device went away at address ")), qPrintable(scan.errors()));
        // A summary such as "found 1 in ..." would read as a completed scan, so it must not appear
        // after an early end.
        QVERIFY2(!scan.lines().join(QLatin1Char('\n')).contains(QLatin1String("found")), qPrintable(scan.lines().join('\n')));
    }

    // The console holds the device by its own name; relay-ctl, given another name of it (a
    // link, as /dev/serial/by-id gives), is refused and names the holder.
    void deviceHeldUnderAnotherNameIsRefused()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink(), {QStringLiteral("--address"), QStringLiteral("1")}));
        // Opened by the canonical path, the name behind the link, while relay-ctl below is given a
        // link. The lock is taken by this test process, which is why the message has to name its
        // own process number.
        QSerialPort console(QFileInfo(simLink()).canonicalFilePath());
        QVERIFY(console.open(QIODevice::ReadWrite));
        const QString byId = m_dir.filePath(QStringLiteral("usb-relay-if00-port0"));
        // QFile::link fails if the name exists, so one left over is removed first.
        QFile::remove(byId);
        QVERIFY(QFile::link(simLink(), byId));
        const CtlRun run = runCtl({QStringLiteral("--port"), byId, QStringLiteral("--timeout"), QStringLiteral("100"), QStringLiteral("status")});
        QCOMPARE(run.exitCode, 5);
        QVERIFY2(run.errors.contains(QStringLiteral("in use by process %1").arg(QCoreApplication::applicationPid())), qPrintable(described(run)));
    }

    // Anyone may leave a lock file that names relay-busd: for a process of another name relay-ctl
    // neither names the service nor sends the user to an address of the note's.
    void aPlantedLockIsNotTakenForTheService()
    {
        SimProcess sim;
        QVERIFY(sim.start(simLink()));
        QTemporaryDir locks;
        QProcess planter;
        // A live process that is certainly not relay-busd. It has to be alive, since the lock of a
        // dead process would be removed as stale and the port opened.
        planter.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(planter.waitForStarted());
        const qint64 pid = planter.processId();
        const QString device = QFileInfo(simLink()).canonicalFilePath().mid(QStringLiteral("/dev/").size());
        // The lock's name is made from the path below /dev/ with slashes turned into underscores:
        // /dev/pts/5 gives LCK..pts_5. The copy is needed because replace changes the string in
        // place and device is const.
        QFile lock(locks.filePath(QStringLiteral("LCK..") + QString(device).replace(QLatin1Char('/'), QLatin1Char('_'))));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // The claim under test: the process number is that of sleep, while the second line says
        // relay-busd.
        lock.write(QByteArray::number(pid) + "\nrelay-busd\nbench\n");
        lock.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points relay-ctl at the directory with the planted lock, so the system's own lock
        // directory is left alone.
        environment.insert(QStringLiteral("RELAY_LOCK_DIR"), locks.path());
        const CtlRun run = runCtl({QStringLiteral("--port"), simLink(), QStringLiteral("status")}, QStringLiteral(RELAY_CTL_PROGRAM),
                                  environment);
        // Ended before the checks, because a failing check leaves the function at once.
        planter.kill();
        planter.waitForFinished();
        QCOMPARE(run.exitCode, 5);
        QVERIFY2(run.errors.contains(QStringLiteral("is in use by process %1 (sleep, though its lock file names relay-busd)")
                                         .arg(pid)),
                 qPrintable(described(run)));
        QVERIFY2(!run.errors.contains(QLatin1String("served by")), qPrintable(described(run)));
    }

    // Replies to the address request that are no collision: the request coming back from an
    // echoing line with no module behind it, and a stream without end. Neither suggests that
    // several modules answered.
    void damagedAddressReplyThatIsNoCollision_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: the request itself
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        // The echo is recognised and means that no module answered, so it is 1 and not 4.
        QTest::newRow("echoing line") << QByteArray() << 1 << "the line echoes what is sent and no module answered";
        // Far more bytes than a reply has, none of them making a valid frame. It ends as a damaged
        // reply and, being no collision, without the hint at several modules.
        QTest::newRow("stream without end") << QByteArray(600, '\x55') << 4 << "damaged reply";
    }
    void damagedAddressReplyThatIsNoCollision()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        ScriptedFarEnd line;
        QVERIFY(line.start(m_dir.path(), QStringLiteral("odd-%1").arg(QTest::currentDataTag()).replace(' ', '-'),
                           [&](const QByteArray &request, int) { return reply.isEmpty() ? request : reply; }));
        const CtlRun run = runCtl({QStringLiteral("--port"), line.masterEnd(), QStringLiteral("--retries"), QStringLiteral("0"),
                                   QStringLiteral("address")});
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.errors.contains(said), qPrintable(described(run)));
        QVERIFY2(!run.errors.contains(QLatin1String("more than one module")), qPrintable(described(run)));
    }

    // The simulator behind a gateway of its own, both kinds: the same commands, the same replies.
    void commandsThroughRelaySimGateways_data()
    {
        QTest::addColumn<QString>("scheme");
        // Called after the scheme column is added, as the row helper below streams the scheme
        // first.
        addRunColumns();
        const QStringList none;
        for (const char *scheme : {"tcp", "modbus-tcp"}) {
            // Starts a row with the scheme in front of its name and as its first value. The return
            // type is spelled out because QTest::newRow gives a reference to the row; with a
            // deduced type the lambda would try to return a copy, and the values streamed after
            // the call have to reach the row itself.
            auto row = [&](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(scheme, name))) << QString(scheme); };
            row("on 2, then status") << QStringList{"on 2"} << "status" << 0
                << QStringList{"channel 1: off (0x0000)", "channel 2: on (0x0055)"} << "";
            row("exception in words") << none << "read 200 100" << 3 << none << "exception reply to station 1: 02 illegal data address";
            // The two kinds differ for a station that is not there. The converting gateway answers
            // in its place with exception 0B, while the transparent one passes on silence.
            // relay-ctl ends with 1 for both, but says which it was.
            const bool converting = QLatin1String(scheme) == QLatin1String("modbus-tcp");
            if (converting)
                row("another station: the gateway's exception 0B") << none << "--timeout 100 --retries 0 --address 2 status" << 1
                    << none << "no answer to station 2: the gateway answered 0B gateway target device failed to respond";
            else
                row("another station: no answer") << none << "--timeout 100 --retries 0 --address 2 status" << 1 << none
                    << "no answer to station 2 after 1 try";
            row("the module's own read-address request") << none << "address" << 0 << QStringList{"address 1"} << "";
            row("scan") << none << "scan 1-3" << 0 << QStringList{"found 1 in 1-3: 1"} << "";
        }
    }
    void commandsThroughRelaySimGateways()
    {
        QFETCH(QString, scheme);
        SimProcess sim;
        // Port 0 lets the system choose, so parallel runs do not meet; the number is read from the
        // simulator's "serving" line.
        QStringList options{QStringLiteral("--tcp"), QStringLiteral("0")};
        if (scheme == QLatin1String("modbus-tcp"))
            options << QStringLiteral("--modbus-tcp");
        QVERIFY(sim.startWith(options));
        const quint16 port = announcedPort(sim, QStringLiteral("serving"));
        QVERIFY2(port != 0, qPrintable(sim.errors()));
        runRow(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port));
    }

    // An independent transparent gateway: socat between TCP and the simulator's pseudo-terminal.
    void commandsThroughSocatGateway()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        SimProcess sim;
        QVERIFY(sim.start(simLink()));
        const quint16 port = freeLoopbackPort();
        ChildProcess gateway;
        // One connection, as socat serves it without fork; a test is several exchanges on it.
        gateway.start(QStringLiteral("socat"), {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                                                QStringLiteral("FILE:%1,raw,echo=0").arg(simLink())});
        const QStringList device{QStringLiteral("--port"), QStringLiteral("tcp://127.0.0.1:%1").arg(port)};
        CtlRun run;
        // socat may not be listening yet, and a refused connection ends with exit 5, so the
        // command is repeated for as long as that is the result. A refused attempt does not use up
        // socat's single connection. Other exit codes end the loop and are judged below.
        QVERIFY(waitFor([&] {
            // The test is a good command here, as it writes and reads over the same connection
            // several times.
            run = runCtl(device + words(QStringLiteral("test 3")));
            return run.exitCode != 5;
        }));
        QVERIFY2(run.exitCode == 0 && run.lines.contains(QStringLiteral("channel 3 PASS")), qPrintable(described(run)));
    }

    // An independent converting gateway: pymodbus's Modbus TCP server as the device.
    void commandsThroughPymodbusTcp_data()
    {
        addRunColumns();
        const QStringList none;
        QTest::newRow("read 1 2") << none << "read 1 2" << 0 << QStringList{"register 1: 85 (0x0055)", "register 2: 0 (0x0000)"} << "";
        QTest::newRow("on 4 takes the standard echo") << QStringList{"on 4"} << "status" << 0 << QStringList{"channel 4: on (0x0055)"} << "";
        // Registers 250 to 259 are asked for, which runs past the last one. The server's own
        // exception has to come out in the same words as the simulator's.
        QTest::newRow("read past the last register: exception") << none << "read 250 10" << 3 << none << "02 illegal data address";
    }
    void commandsThroughPymodbusTcp()
    {
        ChildProcess device;
        device.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(PYMODBUS_TCP_DEVICE_SCRIPT), QStringLiteral("--register"), QStringLiteral("1=85")});
        // The port is known once the device prints its "ready" line, so this also waits for it to
        // be listening. A result of 0 means that it did not come up, and its error output is
        // shown.
        const quint16 port = announcedPort(device, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(device.errors()));
        runRow(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(port));
    }

    // A gateway that could not be reached was never there: said as a refusal, with what to
    // check, not as a device that went away.
    void aRefusedConnectionIsAPortNotOpened_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("command");
        // The rows cover both schemes and three kinds of command, as a scan or an address change
        // must not wrap the refusal in a message of its own.
        QTest::newRow("transparent, status") << "tcp" << "status";
        QTest::newRow("converting, scan") << "modbus-tcp" << "scan 1-3";
        QTest::newRow("converting, set-address") << "modbus-tcp" << "set-address 5";
    }
    void aRefusedConnectionIsAPortNotOpened()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, command);
        // Nothing listens on the port any more when it is returned, so the connection is refused
        // at once.
        const quint16 port = freeLoopbackPort();
        const CtlRun run = runCtl(QStringList{QStringLiteral("--port"), QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port)}
                                  + words(command));
        QVERIFY2(run.exitCode == 5, qPrintable(described(run)));
        // The refusal has to be the first thing said, which startsWith checks and contains would
        // not.
        QVERIFY2(run.errors.startsWith(QStringLiteral("relay-ctl: connection refused by 127.0.0.1:%1: ").arg(port)),
                 qPrintable(described(run)));
        QVERIFY2(run.errors.contains(QLatin1String("its listen setting")), qPrintable(described(run)));
        QVERIFY2(!run.errors.contains(QLatin1String("went away")), qPrintable(described(run)));
    }

    // A name that cannot be read is a usage error, as a malformed number is.
    void aMalformedDeviceNameIsAUsageError_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("tcp:// without a port") << "tcp://127.0.0.1" << "tcp:// needs a port";
        QTest::newRow("a port that is no number") << "modbus-tcp://127.0.0.1:50x" << "is not a number from 1 to 65535";
        // 0 is a number, but a device cannot be reached at port 0, so the accepted range starts at
        // 1.
        QTest::newRow("port 0") << "tcp://127.0.0.1:0" << "is not a number from 1 to 65535";
        QTest::newRow("an empty name") << "" << "--port needs a device";
    }
    void aMalformedDeviceNameIsAUsageError()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        // Exit 2 with the pointer to --help is what other usage errors get; a name that was
        // accepted and then failed to open would give 5.
        const CtlRun run = runCtl({QStringLiteral("--port"), name, QStringLiteral("status")});
        QVERIFY2(run.exitCode == 2 && run.errors.contains(error) && run.errors.contains(QLatin1String("(see --help)")),
                 qPrintable(described(run)));
    }

    // Far ends that misbehave: each reply is rejected with its reason, at once, never a hang; a
    // connection that ends is the device gone.
    void badGatewaysGiveDamagedReplies_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        // An MBAP header begins with two bytes of transaction identifier, two of protocol
        // identifier and two of length. Bytes three and four of the stream are 02 03, so the reply
        // is rejected on the protocol identifier, which is 0 for Modbus.
        QTest::newRow("endless stream, converting") << "stream" << "modbus-tcp" << 4 << "protocol identifier 0x0203 is not Modbus (0)";
        QTest::newRow("endless stream, transparent: the reply ends at its length") << "stream" << "tcp" << 4 << "CRC does not match (9 bytes)";
        // The length counts the unit identifier and what follows, at least 2 and at most 254
        // bytes. It has to be refused from the header alone: waiting for 65535 bytes that trickle
        // in would be as good as a hang.
        QTest::newRow("MBAP length 65535 and a trickle") << "trickle" << "modbus-tcp" << 4 << "MBAP length 65535 is outside 2 to 254";
        QTest::newRow("a trickle, transparent") << "trickle" << "tcp" << 4 << "CRC does not match (7 bytes)";
        QTest::newRow("half a header, then nothing") << "half-header" << "modbus-tcp" << 4
                                                     << "MBAP reply cut short: 2 bytes came, not yet a whole header";
        // 11 bytes is the whole reply for one register: six up to the end of the length field,
        // then unit, function, byte count and two bytes of data.
        QTest::newRow("half the announced bytes, then nothing") << "half-pdu" << "modbus-tcp" << 4
                                                                << "MBAP reply cut short: 8 of the 11 bytes its header announced came";
        QTest::newRow("wrong protocol identifier") << "protocol" << "modbus-tcp" << 4 << "protocol identifier 0x0001 is not Modbus (0)";
        // The first request carries identifier 1, so a reply numbered 0x4001 belongs to no request
        // of this connection.
        QTest::newRow("wrong transaction identifier") << "transaction" << "modbus-tcp" << 4
                                                      << "transaction identifier 0x4001 answers none sent (expected 0x0001)";
        // A frame cut off by the end of the connection counts as the device gone, exit 5. The same
        // half frame followed by silence is a damaged reply, exit 4.
        QTest::newRow("closed mid-frame, converting: the device is gone") << "cut" << "modbus-tcp" << 5
                                                                        << "the device went away at address 1: the connection ended";
        QTest::newRow("closed mid-frame, transparent: the device is gone") << "rtu-cut" << "tcp" << 5
                                                                          << "the device went away at address 1: the connection ended";
        // A sound reply from the gateway about a silent module, so it has the exit code of no
        // answer, 1, and not that of a module's exception, 3.
        QTest::newRow("gateway's exception 0B named") << "gateway-0b" << "modbus-tcp" << 1
                                                      << "no answer to station 1: the gateway answered 0B gateway target device failed to respond";
    }
    void badGatewaysGiveDamagedReplies()
    {
        QFETCH(QString, mode);
        QFETCH(QString, scheme);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        ChildProcess gateway;
        gateway.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BAD_GATEWAY_SCRIPT), mode});
        const quint16 port = announcedPort(gateway, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(gateway.errors()));
        // Started after the gateway is ready, so that the script's start does not count towards
        // the time allowed.
        QElapsedTimer clock;
        clock.start();
        // Without retries, one bad reply decides the result and the time measured is that of one
        // exchange.
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port),
                                   QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("status")});
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        QVERIFY2(run.errors.contains(error), qPrintable(described(run)));
        // Well before the 1100 ms timeout a network reply has by default, let alone a hang.
        const bool waitsOutTheTimeout = mode == QLatin1String("trickle") || mode.startsWith(QLatin1String("half-"));
        // The trickle and the two half replies leave relay-ctl waiting for bytes that may still
        // come, so they are let off the limit. The other modes can be judged from what has arrived
        // and have to end within 1000 ms.
        QVERIFY2(clock.elapsed() < 1000 || waitsOutTheTimeout, qPrintable(QString::number(clock.elapsed())));
    }

    // Standard error is the operator's: the diagnostic categories speak there only when asked.
    void diagnosticsOnlyWhenAsked_data()
    {
        QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES; empty: not set
        QTest::addColumn<bool>("diagnostics");
        QTest::newRow("no rules") << "" << false;
        // Asking for one category is enough. The exchange below is made to fail so that the
        // network category has something to say.
        QTest::newRow("the network category's warnings asked for") << "relay.network.warning=true" << true;
        QTest::newRow("every category's debug asked for") << "relay.*.debug=true" << true;
    }
    void diagnosticsOnlyWhenAsked()
    {
        QFETCH(QString, rules);
        QFETCH(bool, diagnostics);
        ChildProcess gateway;
        // A wrong protocol identifier, which ends in a damaged reply, exit 4, whatever the logging
        // rules are.
        gateway.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BAD_GATEWAY_SCRIPT), QStringLiteral("protocol")});
        const quint16 port = announcedPort(gateway, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(gateway.errors()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Both settings are taken out of the inherited environment, as rules of the developer's
        // own would otherwise turn the categories on in the row that expects silence.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        environment.remove(QStringLiteral("QT_LOGGING_CONF"));
        if (!rules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(port),
                                   QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("status")},
                                  QStringLiteral(RELAY_CTL_PROGRAM), environment);
        QVERIFY2(run.exitCode == 4, qPrintable(described(run)));
        QVERIFY2(run.errors.contains(QLatin1String("relay-ctl: ")), qPrintable(described(run)));
        // Compared as two booleans, so the row fails if diagnostics are missing where they were
        // asked for as well as if they appear where they were not.
        QVERIFY2(run.errors.contains(QLatin1String("relay.network")) == diagnostics, qPrintable(described(run)));
        if (!diagnostics) {
            // Lines from another category or from Qt itself would slip past the check above, so
            // without rules each line has to carry the program's own prefix.
            for (const QString &line : run.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                QVERIFY2(line.startsWith(QLatin1String("relay-ctl: ")), qPrintable(described(run)));
        }
    }

    // Far ends whose replies come in one segment with more, or whose connection ends: a reply
    // ends at its length, what follows is set aside, and a connection that ends is the device
    // gone, said as such.
    void networkFarEnds_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        const QString off = QStringLiteral("channel 1: off (0x0000)");
        // status asks for four channels on one connection. The second copy of a reply is still
        // there when the next request goes out, and must not be taken for its answer or reported
        // as damage.
        QTest::newRow("a reply twice in one segment, converting") << "twice" << "modbus-tcp" << 0 << off;
        QTest::newRow("a reply twice in one segment, transparent") << "twice" << "tcp" << 0 << off;
        // The reply of another unit arrives ahead of the right one. relay-ctl has to pass over it
        // and go on waiting, not fail on the first frame.
        QTest::newRow("another unit's reply first, converting") << "other-unit" << "modbus-tcp" << 0 << off;
        QTest::newRow("another unit's reply first, transparent") << "other-unit" << "tcp" << 0 << off;
        // A reset and an orderly close reach the program in different ways, yet are to give the
        // same message and exit code.
        QTest::newRow("reset by the far end") << "reset" << "modbus-tcp" << 5 << "the device went away at address 1: the connection ended";
        QTest::newRow("closed by the far end") << "close" << "tcp" << 5 << "the device went away at address 1: the connection ended";
    }
    void networkFarEnds()
    {
        QFETCH(QString, mode);
        QFETCH(QString, scheme);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        ChildProcess gateway;
        gateway.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BAD_GATEWAY_SCRIPT), mode});
        const quint16 port = announcedPort(gateway, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(gateway.errors()));
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port),
                                   QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("status")});
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        // One column serves both outcomes: the channel's line is on standard output if the command
        // succeeds, the message on standard error if the device went away.
        QVERIFY2(run.lines.contains(said) || run.errors.contains(said), qPrintable(described(run)));
        QVERIFY2(!run.errors.contains(QLatin1String("damaged")), qPrintable(described(run)));
    }

    // No line echoes behind a converting gateway: a write's standard reply is the reply.
    void writeReplyThroughAGatewayIsNoEcho()
    {
        ChildProcess gateway;
        gateway.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BAD_GATEWAY_SCRIPT), QStringLiteral("good")});
        const quint16 port = announcedPort(gateway, QStringLiteral("ready"));
        QVERIFY2(port != 0, qPrintable(gateway.errors()));
        // With --no-verify no read follows the write, so success rests on the write's own reply,
        // which has the same content as the request and could be mistaken for an echo.
        const CtlRun run = runCtl({QStringLiteral("--port"), QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(port),
                                   QStringLiteral("--verbose"), QStringLiteral("--no-verify"), QStringLiteral("on"), QStringLiteral("1")});
        QVERIFY2(run.exitCode == 0 && run.lines.contains(QStringLiteral("channel 1 on")), qPrintable(described(run)));
        // The frame log tells how the reply was taken: it has to be tagged rx, and no frame may be
        // tagged echo.
        QVERIFY2(run.errors.contains(QLatin1String("rx ")) && !run.errors.contains(QLatin1String("echo ")), qPrintable(described(run)));
    }

    void commandsAgainstPymodbus_data()
    {
        addRunColumns();
        const QStringList none;
        QTest::newRow("read 1 2") << none << "read 1 2" << 0 << QStringList{"register 1: 85 (0x0055)", "register 2: 0 (0x0000)"} << "";
        QTest::newRow("status") << none << "status" << 0
            << QStringList{"channel 1: on (0x0055)", "channel 2: off (0x0000)", "channel 3: off (0x0000)", "channel 4: off (0x0000)"} << "";
        QTest::newRow("on 4 takes the standard echo") << QStringList{"on 4"} << "status" << 0 << QStringList{"channel 4: on (0x0055)"} << "";
        QTest::newRow("read past the last register: exception") << none << "read 250 10" << 3 << none << "02 illegal data address";
        // Two tries of 80 ms pass before this fails, as the default retry is left on.
        QTest::newRow("another slave id: no answer") << none << "--timeout 80 --address 2 read" << 1 << none << "no answer to station 2";
        // With --echo off the bytes that match the request are the device's acknowledgement and
        // must be accepted as such, the counterpart of the echoing rows without a module.
        QTest::newRow("off 4 takes the standard echo, said to be a plain line") << none << "--echo off off 4" << 0
            << QStringList{"channel 4 off"} << "";
        QTest::newRow("store takes the standard echo") << none << "store" << 0 << QStringList{"channel states stored"} << "";
        QTest::newRow("on 3 without the check") << none << "--no-verify on 3" << 0 << QStringList{"channel 3 on"} << "";
    }
    void commandsAgainstPymodbus()
    {
        if (!programInstalled(QStringLiteral("socat")))
            QSKIP("socat is missing: scripts/test installs it");
        // Each row on a fresh device: register 1 at 0x0055, the rest 0.
        const QString deviceEnd = m_dir.filePath(QStringLiteral("device"));
        // The link for relay-ctl has a name of its own, so it does not meet the links of the
        // simulator tests in the same directory.
        const QString masterEnd = uniqueLinkIn(m_dir.path()) + QStringLiteral("-master");
        SocatPair socat;
        QVERIFY(socat.start(deviceEnd, masterEnd));
        ChildProcess device;
        device.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(PYMODBUS_DEVICE_SCRIPT), deviceEnd, QStringLiteral("--register"), QStringLiteral("1=85")});
        // Waits until the device has opened its end; a request sent earlier would go unanswered
        // and fail the row for the wrong reason.
        QVERIFY2(device.waitForLines(QStringLiteral("ready")), qPrintable(device.errors()));
        runRow(masterEnd);
    }
};

// Runs the tests on a QCoreApplication, which gives the event loop that processes, sockets and the
// scripted far ends need, without a display.
QTEST_GUILESS_MAIN(TestRelayCtl)
#include "tst_relay_ctl.moc"
