/*
 * Drives QSerialComm over pseudo-terminal pairs and checks which bytes arrive, which events come
 * and how a refused opening is explained. Each test maps a COM number to a device in a comm.ports
 * file, opens the component on it and plays the far end through m_peer or a helper process. Data
 * and events move only while an event loop runs, so tests wait with QTest::qWaitFor until
 * something due has come, then wait SettleMs longer to show that nothing more follows. The later
 * tests turn to locks, permissions, missing devices and a device lost while open.
 */
#include "fakes/event_recorder.h"
#include "fakes/unprivileged.h"
#include "port/pty_pair.h"
#include "modbus/rtu_frame.h"
#include "line/lock_file.h"
#include "port/qserial_comm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace relay;

// Lets this enum travel through QTest::addColumn and QFETCH, which store values as QVariant. It
// has to stand at global scope, outside the anonymous namespace, and before the first use of the
// type in a data table.
Q_DECLARE_METATYPE(relay::OpenFailure::Kind)

namespace {

// An upper limit, not a delay: the waits end as soon as their condition holds, so a passing run
// does not spend this time.
constexpr int ArrivalTimeoutMs = 5000;
// Long beside every quiet time and the receive hold used here, so an event that is due has come.
constexpr int SettleMs = 300;

// Replaces the whole mapping, so a folder has one mapped port at a time. The QVERIFY here returns
// from this helper only: the test is marked as failed, but the caller carries on.
void mapPort(const QString &folder, int port, const QString &device)
{
    QFile file(folder + QStringLiteral("/comm.ports"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Port 3 on /dev/pts/4 gives the line "COM3=/dev/pts/4" below the comment line.
    file.write(QStringLiteral("# test mapping\nCOM%1=%2\n").arg(port).arg(device).toUtf8());
}

// Counts the processor time of all threads of this process, not elapsed time. An idle second adds
// almost nothing, a busy loop adds nearly a second, and that difference is what the lost-device
// test measures.
std::chrono::milliseconds processCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // The nanosecond part is cut down to whole milliseconds: 1 s and 250900000 ns give 1250 ms.
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// A pseudo-terminal whose master this test holds: the master reports the line settings that
// the component put on the other side.
class WatchedPty
{
public:
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    WatchedPty() : m_master(posix_openpt(O_RDWR | O_NOCTTY))
    {
        // The other side can be opened only after grantpt and unlockpt. If a step fails, the
        // device name stays empty, and the test checks for that before it uses the name. ptsname
        // returns a shared buffer, so the name is copied at once.
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0)
            m_device = QString::fromLocal8Bit(ptsname(m_master));
    }
    ~WatchedPty()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    // A copy would close the same descriptor a second time.
    WatchedPty(const WatchedPty &) = delete;
    WatchedPty &operator=(const WatchedPty &) = delete;

    QString device() const { return m_device; }
    // Both sides of a Linux pseudo-terminal share one set of line settings, so asking the master
    // shows what was set on the other side. A failed query gives B0, which equals none of the
    // speeds the test expects.
    speed_t speed() const
    {
        termios line{};
        return tcgetattr(m_master, &line) == 0 ? cfgetospeed(&line) : B0;
    }

private:
    int m_master;
    QString m_device;
};

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for each row of its data
// table, so no mapping, pair or peer carries over from one row to the next.
class TestQSerialComm : public QObject
{
    Q_OBJECT

private:
    // Holds comm.ports and is also the folder given to the pty pair, so it must outlive the pair.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<QSerialPort> m_peer;

    // The component on port 1, mapped to the component's end of the pair, open.
    std::unique_ptr<QSerialComm> openComm(const QString &settings, int rThreshold)
    {
        // The mapping is written before the component is made and opened, so that port 1 already
        // leads to this test's device.
        mapPort(m_folder->path(), 1, m_pty->componentEnd());
        auto comm = std::make_unique<QSerialComm>(m_folder->path());
        // Stops at the first refused step and returns null, which callers check before they use
        // the port. Settings and threshold are set while the port is closed, so they are in force
        // from the first byte on.
        if (!comm->setCommPort(1) || !comm->setSettings(settings) || !comm->setRThreshold(rThreshold)
            || !comm->setPortOpen(true))
            return nullptr;
        return comm;
    }

    // flush() hands the bytes to the device now instead of at the next turn of the event loop. A
    // long block may go out only in part; the rest follows while a later wait runs the loop.
    void peerWrite(const QByteArray &bytes)
    {
        QCOMPARE(m_peer->write(bytes), bytes.size());
        m_peer->flush();
    }

    // Collects pieces until at least count bytes are there. It can return more than count, so
    // surplus bytes also show in the caller's comparison.
    QByteArray peerRead(int count)
    {
        QByteArray got;
        // The caller compares what came; a timeout shows there as missing bytes.
        static_cast<void>(QTest::qWaitFor([&] {
            got += m_peer->readAll();
            return got.size() >= count;
        }, ArrivalTimeoutMs));
        return got;
    }

    // Another process writes the blocks, so that the gaps between them are real. The wait
    // runs the event loop throughout (QTest::qWaitFor sleeps between its checks), so that
    // the component sees each block as it comes.
    void writeFromOtherProgram(int gapMicros, const QStringList &hexBlocks)
    {
        QProcess writer;
        // The spy is connected before the start, so that even a writer that ends quickly is
        // noticed.
        QSignalSpy finished(&writer, &QProcess::finished);
        writer.start(QStringLiteral(SERIAL_PEER),
                     QStringList{"write", m_pty->peerEnd(), QString::number(gapMicros)} + hexBlocks);
        // The limit has to cover the whole stream: 120 blocks 5 ms apart already take 0.6 s
        // besides the start of the process.
        QVERIFY(finished.wait(20000));
        QCOMPARE(writer.exitCode(), 0);
    }

    // Follows the link to the real device node, for example /dev/pts/4. Lock files and other
    // programs go by that name, so the lock tests use it instead of the link.
    QString resolvedComponentEnd() const { return QFileInfo(m_pty->componentEnd()).canonicalFilePath(); }

private slots:
    // The order matters: the pair needs the folder, and the peer port needs the running pair. A
    // QSKIP or failed check here keeps the test function from running.
    void init()
    {
        if (!PtyPair::socatAvailable())
            QSKIP("socat is not installed (scripts/test installs it)");
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_pty = std::make_unique<PtyPair>(m_folder->path());
        QVERIFY2(m_pty->start(), "socat did not make the pseudo-terminal pair");
        m_peer = std::make_unique<QSerialPort>(m_pty->peerEnd());
        QVERIFY(m_peer->open(QIODevice::ReadWrite));
    }

    // Undoes init() in reverse, so the peer closes before its pair goes and the pair ends before
    // its folder is deleted. A component local to the test has been destroyed by then.
    void cleanup()
    {
        m_peer.reset();
        m_pty.reset();
        m_folder.reset();
    }

    void opensThroughMappingAndSendsFrameWhole()
    {
        mapPort(m_folder->path(), 3, m_pty->componentEnd());
        QSerialComm comm(m_folder->path());
        // Attached before the port opens, so an event raised by the opening itself would be
        // counted too.
        EventRecorder recorder(comm);
        QVERIFY(comm.setCommPort(3));
        QVERIFY(comm.setSettings(QStringLiteral("19200,N,8,1")));
        QVERIFY(comm.setPortOpen(true));
        QVERIFY(comm.PortOpen());
        // Setting either count to 0 is accepted here because the port is open;
        // membersOpenAndClosed() shows that a closed port refuses it.
        QVERIFY(comm.setInBufferCount(0));
        QVERIFY(comm.setOutBufferCount(0));

        const QByteArray frame = QByteArray::fromHex("0106000100551835");
        QVERIFY(comm.Output(frame));
        QCOMPARE(peerRead(frame.size()), frame);

        // That an event does not come can only be shown by giving it time to come.
        QTest::qWait(SettleMs);
        QCOMPARE(int(recorder.events.size()), 0); // opening and sending raise no event
    }

    // Uses WatchedPty instead of the socat pair, because the test needs to hold the master to read
    // the speed back. Reading the settings from the component alone would not prove that they
    // reached the line.
    void settingsGoOnTheLineAtOpenAndOnChange()
    {
        WatchedPty pty;
        QVERIFY(!pty.device().isEmpty());
        mapPort(m_folder->path(), 2, pty.device());
        QSerialComm comm(m_folder->path());
        QVERIFY(comm.setCommPort(2));
        QVERIFY(comm.setSettings(QStringLiteral("1200,N,8,1")));
        QVERIFY(comm.setPortOpen(true));
        QCOMPARE(pty.speed(), speed_t(B1200));

        // On an open port a change takes effect at once, with no closing and reopening.
        QVERIFY(comm.setSettings(QStringLiteral("19200,N,8,1")));
        QCOMPARE(pty.speed(), speed_t(B19200));
        QCOMPARE(comm.Settings(), QStringLiteral("19200,N,8,1"));

        // Three fields instead of four: the text is refused, and both the reported settings and
        // the line speed stay at 19200.
        QVERIFY(!comm.setSettings(QStringLiteral("4800,N,8")));
        QCOMPARE(comm.Settings(), QStringLiteral("19200,N,8,1"));
        QCOMPARE(pty.speed(), speed_t(B19200));

        // A pty keeps 8 data bits, so this change fails part-way; the line keeps what was in force.
        QVERIFY(!comm.setSettings(QStringLiteral("4800,N,7,1")));
        QCOMPARE(comm.Settings(), QStringLiteral("19200,N,8,1"));
        QCOMPARE(pty.speed(), speed_t(B19200));
    }

    void replyInPiecesRaisesOneEvent_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("gapMicros");
        QTest::addColumn<int>("events");

        // At 600 baud the quiet time is longer than the 50 ms hold, which keeps this row
        // clear of scheduling noise on a busy machine.
        QTest::newRow("1 ms gap: one block") << "600,N,8,1" << 1000 << 1;
        // 300 ms is well beyond both the quiet time at 9600 baud and the 50 ms hold, so the first
        // block is reported before the second one starts.
        QTest::newRow("300 ms gap at 9600: two blocks") << "9600,N,8,1" << 300000 << 2;
    }
    // Waits first for all 9 bytes (3 in the first block, 6 in the second) and only then counts
    // events, after a settling time in which a surplus event would appear. As the total and the
    // number of receive events must both match, an event of another kind fails the test as well.
    void replyInPiecesRaisesOneEvent()
    {
        QFETCH(QString, settings);
        QFETCH(int, gapMicros);
        QFETCH(int, events);

        auto comm = openComm(settings, 1);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        writeFromOtherProgram(gapMicros, {"010304", "00550000FA33"});

        QVERIFY(QTest::qWaitFor([&] { return recorder.receivedBytes().size() == 9; }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(int(recorder.events.size()), events);
        QCOMPARE(recorder.count(CommEvents::Receive), events);
        QCOMPARE(recorder.receivedBytes(), QByteArray::fromHex("01030400550000FA33"));
    }

    // A 2-wire adapter hands the request back at once; the module answers after the silence.
    void echoFromTheLineIsDropped_data()
    {
        QTest::addColumn<bool>("echoes");
        QTest::addColumn<QByteArray>("answer"); // what the far end sends after answerDelayMs
        QTest::addColumn<int>("answerDelayMs");
        QTest::addColumn<QByteArray>("received");
        // The reply made below starts with 01 06 like this request and differs from the third byte
        // on (01 against 00). A component that dropped bytes on the strength of the first two
        // alone would damage it.
        const QByteArray request = QByteArray::fromHex("0106000100551835");
        const relay::RtuFrame own = relay::RtuFrame::sealed({0x01, 0x06, 0x01, 0x00, 0x55, 0x00});
        const QByteArray moduleReply(reinterpret_cast<const char *>(own.bytes().data()), qsizetype(own.size()));
        // The answers that follow an echo wait 60 ms, well past the 25 ms within which an echo
        // must start at 1200 baud.
        QTest::newRow("echo, then the module's reply") << true << moduleReply << 60 << moduleReply;
        QTest::newRow("echo and no module: nothing") << true << QByteArray() << 0 << QByteArray();
        // The same eight bytes come twice. The first copy is the echo and has to vanish, the
        // second is a genuine answer and has to be delivered, so equal content is not enough to
        // drop a block.
        QTest::newRow("echo, then a standard reply equal to the request") << true << request << 60 << request;
        // Sent without delay, this reply falls into the time in which an echo is expected, so only
        // its content tells it apart.
        QTest::newRow("plain line: a reply that begins like the request") << false << moduleReply << 0 << moduleReply;
        // The opposite case: the content equals the request, but after 100 ms it is too late to be
        // an echo.
        QTest::newRow("plain line: a standard reply after the silence") << false << request << 100 << request;
    }
    void echoFromTheLineIsDropped()
    {
        QFETCH(bool, echoes);
        QFETCH(QByteArray, answer);
        QFETCH(int, answerDelayMs);
        QFETCH(QByteArray, received);
        // At 1200 baud an echo must start within 25 ms of the write: clear of a busy machine.
        auto comm = openComm(QStringLiteral("1200,N,8,1"), 1);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QByteArray heard;
        // Plays adapter and module in one place. Each piece heard is sent back if the row has an
        // echo, and the answer is scheduled when the 8 bytes of the request have been heard,
        // however many pieces they came in.
        connect(m_peer.get(), &QSerialPort::readyRead, this, [&] {
            const QByteArray bytes = m_peer->readAll();
            heard += bytes;
            if (echoes)
                peerWrite(bytes);
            if (heard.size() == 8 && !answer.isEmpty())
                QTimer::singleShot(answerDelayMs, this, [&] { peerWrite(answer); });
        });
        QVERIFY(comm->Output(QByteArray::fromHex("0106000100551835")));
        // When nothing is expected there is no byte to wait for; the settling time below then
        // gives a wrongly passed echo time to show.
        if (!received.isEmpty())
            QVERIFY(QTest::qWaitFor([&] { return recorder.receivedBytes().size() >= received.size(); }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        // Compared as hex text so that a failure prints readable bytes.
        QCOMPARE(recorder.receivedBytes().toHex(' '), received.toHex(' '));
        QCOMPARE(recorder.count(CommEvents::Receive) > 0, !received.isEmpty());
    }

    void continuousStreamStillRaisesEvents()
    {
        // Bytes 5 ms apart never leave the 600-baud line quiet for its 59 ms; only the hold
        // lets events through while the stream lasts.
        auto comm = openComm(QStringLiteral("600,N,8,1"), 1);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QStringList bytes;
        QByteArray sent;
        // Each value from 0 to 119 occurs once and forms a block of its own, 10 as "0a" for
        // example, so a lost or swapped byte shows in the comparison.
        for (int i = 0; i < 120; ++i) {
            sent.append(char(i));
            bytes << QByteArray(1, char(i)).toHex();
        }
        writeFromOtherProgram(5000, bytes);

        QVERIFY(QTest::qWaitFor([&] { return recorder.receivedBytes().size() == sent.size(); }, ArrivalTimeoutMs));
        QCOMPARE(recorder.receivedBytes(), sent);
        // The stream lasts at least about 0.6 s, which leaves room for around a dozen holds of 50
        // ms. Asking for 4 allows for a slow machine but still fails if everything comes in one
        // event at the end.
        QVERIFY2(recorder.count(CommEvents::Receive) >= 4,
                 qPrintable(QStringLiteral("%1 receive events").arg(recorder.count(CommEvents::Receive))));
    }

    // Three bytes stay under the threshold of 5 and wait in the buffer, however long the line is
    // quiet. Two more reach it, and the single event then delivers all five, including those that
    // waited.
    void noReceiveEventBelowThreshold()
    {
        auto comm = openComm(QStringLiteral("9600,N,8,1"), 5);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        peerWrite(QByteArray::fromHex("FA2502"));
        // Makes sure the bytes have arrived, so that the missing event is due to the threshold and
        // not to a late delivery.
        QVERIFY(QTest::qWaitFor([&] { return comm->InBufferCount() == 3; }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(int(recorder.events.size()), 0);

        peerWrite(QByteArray::fromHex("0001"));
        QVERIFY(QTest::qWaitFor([&] { return !recorder.events.empty(); }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(int(recorder.events.size()), 1);
        QCOMPARE(recorder.events[0].kind, CommEvents::Receive);
        QCOMPARE(recorder.events[0].bytes, QByteArray::fromHex("FA25020001"));
    }

    // With threshold 0 the program has to poll: bytes gather without an event, and Input() hands
    // over all of them and leaves the buffer empty.
    void thresholdZeroRaisesNoEvent()
    {
        auto comm = openComm(QStringLiteral("9600,N,8,1"), 0);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        peerWrite(QByteArray::fromHex("0103020055"));
        QVERIFY(QTest::qWaitFor([&] { return comm->InBufferCount() == 5; }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(int(recorder.events.size()), 0);
        QCOMPARE(comm->Input(), std::optional<QByteArray>(QByteArray::fromHex("0103020055")));
        QCOMPARE(comm->InBufferCount(), 0);
    }

    void inBufferCountZeroDiscards()
    {
        auto comm = openComm(QStringLiteral("9600,N,8,1"), 0);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        peerWrite(QByteArray::fromHex("DEADBEEF"));
        QVERIFY(QTest::qWaitFor([&] { return comm->InBufferCount() == 4; }, ArrivalTimeoutMs));
        QVERIFY(comm->setInBufferCount(0));
        QCOMPARE(comm->InBufferCount(), 0);
        // An open port with nothing to read gives an empty array; std::nullopt is what a closed
        // port gives.
        QCOMPARE(comm->Input(), std::optional<QByteArray>(QByteArray()));

        // The threshold can change while the port is open. The next event must hold just the two
        // new bytes, which shows that the four discarded ones are really gone.
        QVERIFY(comm->setRThreshold(1));
        peerWrite(QByteArray::fromHex("0102"));
        QVERIFY(QTest::qWaitFor([&] { return !recorder.events.empty(); }, ArrivalTimeoutMs));
        QCOMPARE(recorder.events[0].bytes, QByteArray::fromHex("0102"));
    }

    // The handler of the first event spins a nested event loop, as a modal message box does,
    // while a second block arrives. The second event must wait for the handler to return;
    // emptying the buffer inside the handler withdraws it.
    void eventsWaitForTheRunningHandler_data()
    {
        QTest::addColumn<bool>("discardInside");
        QTest::newRow("second event after the handler") << false;
        QTest::newRow("discarded inside the handler: no second event") << true;
    }
    // depth counts handlers running at the moment and deepest keeps the highest value. Had the
    // second event been raised from the nested loop, deepest would be 2.
    void eventsWaitForTheRunningHandler()
    {
        QFETCH(bool, discardInside);

        auto comm = openComm(QStringLiteral("9600,N,8,1"), 1);
        QVERIFY(comm);
        int depth = 0;
        int deepest = 0;
        bool secondArrived = false;
        std::vector<Delivered> events;
        connect(comm.get(), &MSComm::OnComm, this, [&] {
            deepest = std::max(deepest, ++depth);
            // Input() empties the buffer, so the count of 2 awaited below can come only from the
            // second block.
            events.push_back({comm->CommEvent(), comm->Input().value_or(QByteArray())});
            if (events.size() == 1) {
                peerWrite(QByteArray::fromHex("0202"));
                secondArrived = QTest::qWaitFor([&] { return comm->InBufferCount() == 2; }, ArrivalTimeoutMs);
                // Keeps the nested loop running past the time at which the second event would be
                // due, which is the moment a nested call would happen.
                QTest::qWait(SettleMs);
                if (discardInside)
                    comm->setInBufferCount(0);
            }
            --depth;
        });
        peerWrite(QByteArray::fromHex("0101"));
        // An event is recorded while its handler still runs, so the wait also asks for depth to be
        // back at 0.
        QVERIFY(QTest::qWaitFor([&] { return !events.empty() && depth == 0; }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);

        QVERIFY(secondArrived);
        QCOMPARE(deepest, 1);
        QCOMPARE(events[0].bytes, QByteArray::fromHex("0101"));
        QCOMPARE(int(events.size()), discardInside ? 1 : 2);
        if (!discardInside) {
            QCOMPARE(events[1].kind, CommEvents::Receive);
            QCOMPARE(events[1].bytes, QByteArray::fromHex("0202"));
        }
    }

    // Threshold 0 keeps receive events out, so the overflow event stands alone. The buffer keeps
    // the earliest InBufferSize bytes and drops the 1000 that no longer fit.
    void overflowDropsExcessAndRaisesEvent()
    {
        auto comm = openComm(QStringLiteral("9600,N,8,1"), 0);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        QByteArray noise(QSerialComm::InBufferSize + 1000, '\0');
        // A period of 251 does not line up with block sizes that are powers of two, so a missing
        // or shifted block would change the content.
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char(i % 251);
        peerWrite(noise);

        QVERIFY(QTest::qWaitFor([&] { return recorder.count(CommEvents::RxOverflow) > 0; }, ArrivalTimeoutMs));
        QTest::qWait(SettleMs);
        QCOMPARE(recorder.count(CommEvents::Receive), 0);
        QCOMPARE(comm->InBufferCount(), QSerialComm::InBufferSize);
        QCOMPARE(comm->Input(), std::optional<QByteArray>(noise.left(QSerialComm::InBufferSize)));

        // Input() has made room again, so reception must go on after an overflow.
        peerWrite(QByteArray::fromHex("0103"));
        QVERIFY(QTest::qWaitFor([&] { return comm->InBufferCount() == 2; }, ArrivalTimeoutMs));
    }

    void secondOpenerFails_data()
    {
        QTest::addColumn<bool>("throughResolvedPath");
        QTest::newRow("same link") << false;
        QTest::newRow("device behind the link") << true;
    }
    // Two components in one process compete for one device. The second must fail whether it comes
    // through the same link or the real name, so the exclusion has to go by the device and not by
    // the text in the mapping.
    void secondOpenerFails()
    {
        QFETCH(bool, throughResolvedPath);

        auto first = openComm(QStringLiteral("9600,N,8,1"), 1);
        QVERIFY(first);
        // A folder of its own lets the second component map port 1 without touching the first
        // one's mapping.
        QTemporaryDir otherFolder;
        mapPort(otherFolder.path(), 1, throughResolvedPath ? resolvedComponentEnd() : m_pty->componentEnd());
        QSerialComm second(otherFolder.path());
        QVERIFY(second.setCommPort(1));
        QVERIFY(!second.setPortOpen(true));
        QVERIFY(!second.PortOpen());

        // Closing the first port must free the device at once, and the refused component must be
        // able to try again.
        QVERIFY(first->setPortOpen(false));
        QVERIFY(second.setPortOpen(true));
    }

    // Another program opens the device by its own name, as terminal programs do.
    void otherProgramIsShutOut()
    {
        auto comm = openComm(QStringLiteral("9600,N,8,1"), 1);
        QVERIFY(comm);
        QProcess other;
        other.start(QStringLiteral(SERIAL_PEER), {"hold", resolvedComponentEnd()});
        // The helper ends by itself when it is refused. Had it not started at all, it would also
        // be NotRunning, but then its output would be empty and the next comparison would fail.
        QVERIFY(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, ArrivalTimeoutMs));
        QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray("refused"));
    }

    void deviceHeldByOtherProgramRefusesOpen()
    {
        QProcess other;
        other.start(QStringLiteral(SERIAL_PEER), {"hold", resolvedComponentEnd()});
        // Waits for the helper's own report that it has the device; without it the component might
        // get there first.
        QVERIFY(QTest::qWaitFor([&] { return other.canReadLine(); }, ArrivalTimeoutMs));
        QCOMPARE(other.readLine().trimmed(), QByteArray("opened"));

        mapPort(m_folder->path(), 1, m_pty->componentEnd());
        QSerialComm comm(m_folder->path());
        QVERIFY(comm.setCommPort(1));
        QVERIFY(!comm.setPortOpen(true));
        QVERIFY(!comm.PortOpen());
        // The lock file names the holder.
        const OpenFailure failure = comm.lastOpenFailure();
        QCOMPARE(failure.kind, OpenFailure::Kind::InUse);
        QCOMPARE(failure.holderPid, other.processId());
        QCOMPARE(failure.holderName, QStringLiteral("serial_peer"));
        QVERIFY2(failure.device.contains(resolvedComponentEnd()), qPrintable(failure.device));
        QVERIFY(!failure.systemText.isEmpty());

        ::kill(pid_t(other.processId()), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, ArrivalTimeoutMs));
        QVERIFY(comm.setPortOpen(true)); // the dead program's lock is stale
        // A successful opening clears the failure recorded by the refused one.
        QCOMPARE(comm.lastOpenFailure().kind, OpenFailure::Kind::None);
    }

    // Lock files another program (or another user) left for the component's device, in a lock
    // folder of the test's own: none is opened if it is not a regular file, none is taken while
    // its program runs, whatever its form, and the check never waits.
    void lockFileKeepsThePortClosed_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<OpenFailure::Kind>("kind");
        QTest::newRow("FIFO") << "fifo" << OpenFailure::Kind::BadLock;
        QTest::newRow("link to /dev/zero") << "zero" << OpenFailure::Kind::BadLock;
        QTest::newRow("running program, PID padded") << "padded" << OpenFailure::Kind::InUse;
        QTest::newRow("running program, PID name user") << "pid name user" << OpenFailure::Kind::InUse;
    }
    // Prepares one lock file, tries to open the port and compares the reported cause. Either the
    // file cannot serve as a lock (BadLock) or it names a living process (InUse).
    void lockFileKeepsThePortClosed()
    {
        QFETCH(QString, lock);
        QFETCH(OpenFailure::Kind, kind);
        QTemporaryDir lockFolder;
        qputenv("RELAY_LOCK_DIR", QFile::encodeName(lockFolder.path()));
        // The variable holds for the whole process, and a failed check returns early; the guard
        // makes sure that later tests do not look for locks in this folder.
        const auto unset = qScopeGuard([] { qunsetenv("RELAY_LOCK_DIR"); });
        // mid(5) cuts off "/dev/" and the remaining slashes become underscores: /dev/pts/4 gives
        // "LCK..pts_4".
        const QString lockPath = lockFolder.filePath(QStringLiteral("LCK..") + resolvedComponentEnd().mid(5).replace('/', '_'));
        const QByteArray path = QFile::encodeName(lockPath);
        QProcess sleeper;
        if (lock == QLatin1String("fifo")) {
            // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
            // here. The link to /dev/zero is the other trap, a file whose content never ends.
            QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        } else if (lock == QLatin1String("zero")) {
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        } else {
            // Any living process will do as the holder; it only has to outlast the attempt to
            // open.
            sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
            QVERIFY(sleeper.waitForStarted());
            const QByteArray pid = QByteArray::number(sleeper.processId());
            // The file object ends with this block, which writes the content out and closes it
            // before the component looks for the lock.
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The padded form fills the PID with blanks to 10 characters and ends the line: 4321
            // becomes six blanks and "4321". The other form puts two more words after the PID, so
            // a reader must stop at the number.
            file.write(lock == QLatin1String("padded") ? QByteArray(10 - pid.size(), ' ') + pid + '\n' : pid + " minicom root\n");
        }
        // The rows without a sleeper never start the process, and both calls then do nothing.
        const auto stopSleeper = qScopeGuard([&] { sleeper.kill(); sleeper.waitForFinished(); });

        mapPort(m_folder->path(), 1, m_pty->componentEnd());
        QSerialComm comm(m_folder->path());
        QVERIFY(comm.setCommPort(1));
        QDeadlineTimer quick(3000);
        QVERIFY(!comm.setPortOpen(true));
        QVERIFY(!quick.hasExpired());
        const OpenFailure failure = comm.lastOpenFailure();
        QCOMPARE(failure.kind, kind);
        if (kind == OpenFailure::Kind::InUse) {
            QCOMPARE(failure.holderPid, sleeper.processId());
        } else {
            // A lock that names no process leaves just its path to report, and the text for the
            // user must contain the command that removes exactly this file.
            QCOMPARE(failure.lockPath, lockPath);
            QVERIFY2(relay::openFailureText(failure).contains(QStringLiteral("sudo rm ") + lockPath),
                     qPrintable(relay::openFailureText(failure)));
        }
    }

    // However a program holding the device ends, short of SIGKILL, its lock goes with it.
    void lockGoesHoweverTheProgramEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("exit(), as on a lost display") << "exit";
        QTest::newRow("abort(), a fatal error") << "abort";
        QTest::newRow("a write into a closed pipe") << "pipe";
    }
    // The helper opens the device and then ends in the way the row names. Its "opened" proves that
    // it held the device, so a missing lock file afterwards means it was removed and not that
    // there never was one.
    void lockGoesHoweverTheProgramEnds()
    {
        QFETCH(QString, how);
        const QString device = resolvedComponentEnd();
        const QString lockPath = QStringLiteral("/var/lock/LCK..") + device.mid(5).replace('/', '_');
        // The path above is right only if locks go to /var/lock; with that folder not writable,
        // the check for a leftover file would prove nothing.
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("the port library keeps its locks elsewhere here");
        QProcess holder;
        holder.start(QStringLiteral(SERIAL_PEER), {"end", device, how});
        // A process ended by a signal counts as finished too, so this holds for the abort row; the
        // exit code is not looked at, since it differs by row.
        QVERIFY(holder.waitForFinished(ArrivalTimeoutMs));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("opened"));
        QVERIFY2(!QFileInfo::exists(lockPath), qPrintable(lockPath + QStringLiteral(" is left behind")));
    }

    void deviceTheUserMayNotOpenNamesItsGroup()
    {
        RUN_AS_ORDINARY_USER(); // root opens any device
        // A lock file that a program of another user holds or left on this pseudo-terminal's
        // number (a killed one's cannot be removed here) would refuse the opening first: while the pair has
        // one, another pair is taken, the earlier ones kept so that their numbers stay taken.
        std::vector<std::unique_ptr<PtyPair>> held;
        // Does not own the pair: m_pty or held does. The vector stores pointers, so the pair stays
        // where it is when the vector grows.
        PtyPair *pair = m_pty.get();
        // At most eight further pairs are tried, each in a numbered folder of its own, so the
        // search ends even if every number is locked.
        while (relay::checkDeviceLock(QFileInfo(pair->componentEnd()).canonicalFilePath()).kind != relay::LockCheck::Kind::Free
               && held.size() < 8) {
            const QString folder = m_folder->filePath(QString::number(held.size()));
            QVERIFY(QDir().mkpath(folder));
            held.push_back(std::make_unique<PtyPair>(folder));
            pair = held.back().get();
            QVERIFY(pair->start());
        }
        const QString device = QFileInfo(pair->componentEnd()).canonicalFilePath();
        // Without the right to write, opening for both directions fails even for the owner. The
        // change is made on the real device node.
        QVERIFY(QFile::setPermissions(device, QFileDevice::ReadOwner));
        mapPort(m_folder->path(), 1, pair->componentEnd());
        QSerialComm comm(m_folder->path());
        QVERIFY(comm.setCommPort(1));
        QVERIFY(!comm.setPortOpen(true));
        QCOMPARE(comm.lastOpenFailure().kind, OpenFailure::Kind::Permission);
        QCOMPARE(comm.lastOpenFailure().deviceGroup, QFileInfo(device).group());
    }

    // A device behind a folder this user may not enter is not a missing device: the cause
    // names the folder.
    void deviceInAFolderTheUserMayNotEnterNamesTheFolder()
    {
        RUN_AS_ORDINARY_USER(); // root enters any folder
        QTemporaryDir outer;
        const QString closed = outer.filePath(QStringLiteral("closed"));
        QVERIFY(QDir().mkpath(closed));
        const QString device = closed + QStringLiteral("/ttyUSB0");
        // The file really exists, so a report of a missing device would be wrong here.
        QFile node(device);
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        // Without the execute right the folder cannot be passed through, and looking up the file
        // inside fails although it is there.
        QVERIFY(QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        mapPort(m_folder->path(), 1, device);
        QSerialComm comm(m_folder->path());
        QVERIFY(comm.setCommPort(1));
        // The result is kept, not checked on the spot: a failed check would return before the
        // rights are restored, and the temporary folder could then not be removed.
        const bool opened = comm.setPortOpen(true);
        QVERIFY(QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(!opened);
        QCOMPARE(comm.lastOpenFailure().kind, OpenFailure::Kind::ClosedFolder);
        QCOMPARE(comm.lastOpenFailure().closedFolder, closed);
        const QString text = relay::openFailureTextEnglish(comm.lastOpenFailure());
        // The text must name the folder and the command that shows its rights, and must not claim
        // that the device does not exist.
        QVERIFY2(text.contains(QStringLiteral("may not enter the folder ") + closed) && !text.contains(QStringLiteral("does not exist"))
                     && text.contains(QStringLiteral("ls -ld ") + closed),
                 qPrintable(text));
    }

    void missingDeviceRefusesOpen_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<OpenFailure::Kind>("kind");
        // FOLDER stands for the test's own folder, which is not known when the table is built. The
        // last row points at the mapping file itself: it exists but is no serial device, hence
        // Other and not NoSuchDevice.
        QTest::newRow("no such device") << "/nonexistent/ttyUSB0" << OpenFailure::Kind::NoSuchDevice;
        QTest::newRow("a link to nothing") << "FOLDER/gone" << OpenFailure::Kind::NoSuchDevice;
        QTest::newRow("a regular file") << "FOLDER/comm.ports" << OpenFailure::Kind::Other;
    }
    void missingDeviceRefusesOpen()
    {
        QFETCH(QString, device);
        QFETCH(OpenFailure::Kind, kind);
        device.replace(QStringLiteral("FOLDER"), m_folder->path());
        // Makes a link whose target does not exist. It is made for each row, though just one row
        // uses it.
        QVERIFY(QFile::link(m_folder->path() + "/nothing", m_folder->path() + "/gone"));
        mapPort(m_folder->path(), 1, device);
        QSerialComm comm(m_folder->path());
        QVERIFY(comm.setCommPort(1));
        QVERIFY(!comm.setPortOpen(true));
        QVERIFY(!comm.PortOpen());
        QCOMPARE(comm.Input(), std::nullopt);
        QCOMPARE(comm.lastOpenFailure().kind, kind);
        // Compares only the start, as the reported text may go on after the mapped name.
        QVERIFY2(comm.lastOpenFailure().device.startsWith(device), qPrintable(comm.lastOpenFailure().device));
        QVERIFY(!comm.lastOpenFailure().systemText.isEmpty());
    }

    void lostDeviceClosesWithOneEventAndNoSpin()
    {
        auto comm = openComm(QStringLiteral("9600,N,8,1"), 1);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        // With socat gone both pseudo-terminals are hung up, much as when a USB adapter is pulled
        // out.
        m_pty->killSocat(SIGKILL);
        // The test's own far end is gone too; the port library takes a read of 0 bytes by the
        // errno some earlier call left, and may poll it without end: only the component is measured.
        m_peer->close();

        QVERIFY(QTest::qWaitFor([&] { return !recorder.events.empty(); }, ArrivalTimeoutMs));
        QVERIFY(!comm->PortOpen());
        // Taken after the event, so that the work of closing is not counted, only what the
        // component does once the device is gone.
        const auto cpuBefore = processCpuTime();
        QTest::qWait(1000);
        const auto cpuSpent = processCpuTime() - cpuBefore;

        // Checked after the idle second, so a repeated event would be caught as well.
        QCOMPARE(int(recorder.events.size()), 1);
        QCOMPARE(recorder.events[0].kind, CommEvents::DeviceLost);
        QCOMPARE(comm->CommEvent(), CommEvents::DeviceLost);
        QVERIFY(!comm->PortOpen());
        // A loop that kept polling the dead device would use close to the full 1000 ms; 300 ms
        // leaves room for the test's own waiting.
        QVERIFY2(cpuSpent < std::chrono::milliseconds(300),
                 qPrintable(QStringLiteral("%1 ms of CPU in 1 s idle").arg(cpuSpent.count())));
        QCOMPARE(comm->Input(), std::nullopt);
        QVERIFY(!comm->Output(QByteArray::fromHex("0103")));
    }

    // Walks one component through closed, open and closed again, with each refused call followed
    // by a look at the value that must have stayed.
    void membersOpenAndClosed()
    {
        mapPort(m_folder->path(), 1, m_pty->componentEnd());
        QSerialComm comm(m_folder->path());
        QCOMPARE(comm.Settings(), QStringLiteral("9600,N,8,1"));

        // What a closed port takes and what it refuses.
        QVERIFY(!comm.PortOpen());
        QVERIFY(comm.setInputMode(1));
        QVERIFY(comm.setInputLen(0));
        QVERIFY(comm.setSThreshold(0));
        QVERIFY(comm.setRThreshold(9));
        QCOMPARE(comm.RThreshold(), 9);
        QVERIFY(comm.setSettings(QStringLiteral("4800,N,8,1")));
        // A trailing blank is enough for a refusal; the settings accepted just before stay in
        // force.
        QVERIFY(!comm.setSettings(QStringLiteral("4800,N,8,1 ")));
        QCOMPARE(comm.Settings(), QStringLiteral("4800,N,8,1"));
        QVERIFY(!comm.setInBufferCount(0));
        QVERIFY(!comm.setOutBufferCount(0));
        QCOMPARE(comm.InBufferCount(), 0);
        QVERIFY(!comm.Output(QByteArray::fromHex("0103")));
        QCOMPARE(comm.Input(), std::nullopt);
        // Closing a port that is already closed succeeds.
        QVERIFY(comm.setPortOpen(false));

        // Valid numbers run from 1 to 16. The mapping file names only port 1, so choosing a number
        // does not depend on whether it is mapped.
        QVERIFY(comm.setCommPort(16));
        QVERIFY(!comm.setCommPort(0));
        QVERIFY(!comm.setCommPort(17));
        QCOMPARE(comm.CommPort(), std::int16_t(16));
        QVERIFY(comm.setCommPort(1));

        // An open port keeps its number and cannot be opened twice.
        QVERIFY(comm.setPortOpen(true));
        QVERIFY(!comm.setCommPort(2));
        QCOMPARE(comm.CommPort(), std::int16_t(1));
        QVERIFY(!comm.setPortOpen(true));
        QVERIFY(comm.PortOpen());
        // The count can be set to 0, which discards the content, but not to another number such as
        // 3.
        QVERIFY(!comm.setInBufferCount(3));
        QVERIFY(comm.setRThreshold(0));
        QVERIFY(!comm.setRThreshold(-1));

        QVERIFY(comm.setPortOpen(false));
        QVERIFY(!comm.PortOpen());
        // Once the port is closed again, its number can be changed.
        QVERIFY(comm.setCommPort(2));
    }
};

// Makes a QCoreApplication, which gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(TestQSerialComm)
#include "tst_qserial_comm.moc"
