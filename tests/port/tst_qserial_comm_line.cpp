// The console's port component against far ends that behave as real lines do: an echo that
// the adapter hands over late, a window thread busy in its handler, a module whose reply is
// still on the wire when the next poll is due, a gateway, and a device that fails.
#include "fakes/event_recorder.h"
#include "fakes/fake_serial_device.h"
#include "fakes/paced_far_end.h"
#include "modbus/line_timing.h"
#include "port/qserial_comm.h"

#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QEventLoop>

#include <functional>

#include <chrono>
#include <memory>
#include <QScopeGuard>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

using namespace relay;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(QSerialPort::SerialPortError)

namespace {

constexpr int ArrivalTimeoutMs = 5000;
// Long beside every wait of the line at 9600 baud, so that what is due has come.
constexpr int SettleMs = 300;

QByteArray bytesOf(const char *hexText) { return QByteArray::fromHex(hexText); }

// Runs the event loop itself until the condition holds (QTest::qWaitFor sleeps between its
// passes, and a far end in this thread would pile up its bytes meanwhile).
bool runUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!condition())
        loop.exec();
    return condition();
}

void runFor(int ms)
{
    runUntil([] { return false; }, ms);
}

const QByteArray ReadOfStation1 = bytesOf("01 03 00 01 00 04 15 C9");
const QByteArray WriteOfStation1 = bytesOf("01 06 00 01 00 55 18 35");
QByteArray sealed(const Bytes &body)
{
    const Bytes frame = RtuFrame::sealed(body).bytes();
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
}
const QByteArray WriteOfStation9 = sealed({0x09, 0x06, 0x00, 0x01, 0x00, 0x55});

// Module 1 answers reads with zeros and writes with their standard copy; no other station answers.
QByteArray moduleOne(const QByteArray &request)
{
    if (request.isEmpty() || request[0] != 0x01)
        return QByteArray();
    return request[1] == 0x06 ? request : PacedFarEnd::readReply(request);
}

std::unique_ptr<QSerialComm> openOn(const QTemporaryDir &folder, const QString &device, const QString &settings, int threshold)
{
    QFile ports(folder.filePath(QStringLiteral("comm.ports")));
    if (!ports.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return nullptr;
    ports.write(QStringLiteral("COM1=%1\n").arg(device).toUtf8());
    ports.close();
    auto comm = std::make_unique<QSerialComm>(folder.path());
    if (!comm->setCommPort(1) || !comm->setSettings(settings) || !comm->setRThreshold(threshold) || !comm->setPortOpen(true))
        return nullptr;
    return comm;
}

// A converting gateway that answers each request with a reply ADU, and sends the same reply
// again `repeats` times, 20 ms apart, as a gateway that retries on its own does.
class RepeatingGateway : public QObject
{
public:
    RepeatingGateway(QByteArray replyPdu, int repeats) : m_replyPdu(std::move(replyPdu)), m_repeats(repeats)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            connect(m_client, &QTcpSocket::readyRead, this, &RepeatingGateway::answer);
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void answer()
    {
        const QByteArray request = m_client->readAll();
        if (request.size() < 7)
            return;
        QByteArray reply = request.left(4);
        reply += char(0);
        reply += char(1 + m_replyPdu.size());
        reply += request[6];
        reply += m_replyPdu;
        for (int i = 0; i <= m_repeats; ++i)
            QTimer::singleShot(20 * i, m_client, [this, reply] { m_client->write(reply); });
    }

    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QByteArray m_replyPdu;
    int m_repeats;
};

} // namespace

class TestQSerialCommLine : public QObject
{
    Q_OBJECT

private slots:
    // The adapter hands the echo over 20 ms after the write, the module answers 40 ms after
    // the request: the operator sees the module's reply alone, and nothing when only the echo
    // came back. The requests go out in turn; the row names the last one's fate.
    void lateEchoIsNeverTheReply_data()
    {
        QTest::addColumn<QList<QByteArray>>("requests");
        QTest::addColumn<QByteArray>("shown"); // what the last request's receive events gave
        QTest::newRow("a read: its late echo is dropped") << QList<QByteArray>{ReadOfStation1}
                                                          << PacedFarEnd::readReply(ReadOfStation1);
        QTest::newRow("a write on a new line: its late echo, then the reply")
            << QList<QByteArray>{WriteOfStation1} << WriteOfStation1;
        QTest::newRow("a write after a read: the reply alone") << QList<QByteArray>{ReadOfStation1, WriteOfStation1}
                                                                << WriteOfStation1;
        QTest::newRow("a write to no module after a read: nothing") << QList<QByteArray>{ReadOfStation1, WriteOfStation9}
                                                                    << QByteArray();
        QTest::newRow("a write to no module after a write that was answered: nothing")
            << QList<QByteArray>{WriteOfStation1, WriteOfStation9} << QByteArray();
    }
    void lateEchoIsNeverTheReply()
    {
        QFETCH(QList<QByteArray>, requests);
        QFETCH(QByteArray, shown);
        PacedFarEnd farEnd({9600, 20, 40, moduleOne});
        QTemporaryDir folder;
        auto comm = openOn(folder, farEnd.device(), QStringLiteral("9600,N,8,1"), 1);
        QVERIFY(comm);
        EventRecorder recorder(*comm);
        for (const QByteArray &request : requests) {
            recorder.events.clear();
            QVERIFY(comm->setInBufferCount(0));
            QVERIFY(comm->Output(request));
            runFor(SettleMs);
        }
        QCOMPARE(recorder.receivedBytes().toHex(' '), shown.toHex(' '));
    }

    // At 115200 the whole exchange takes about 2 ms: a handler that blocks 5 ms after sending
    // the next request finds the echo and the reply read together, long after the write.
    void busyHandlerAt115200SeesOnlyReplies()
    {
        constexpr int Rounds = 40;
        PacedFarEnd farEnd({115200, 0, 1, moduleOne});
        QTemporaryDir folder;
        const QByteArray reply = PacedFarEnd::readReply(ReadOfStation1);
        auto comm = openOn(folder, farEnd.device(), QStringLiteral("115200,N,8,1"), int(reply.size()));
        QVERIFY(comm);
        QList<QByteArray> shown;
        connect(comm.get(), &MSComm::OnComm, this, [&] {
            if (comm->CommEvent() != CommEvents::Receive)
                return;
            shown << comm->Input().value_or(QByteArray());
            if (shown.size() < Rounds) {
                comm->setInBufferCount(0);
                comm->Output(ReadOfStation1);
                ::usleep(5000);
            }
        });
        QVERIFY(comm->Output(ReadOfStation1));
        QVERIFY(runUntil([&] { return shown.size() >= Rounds; }, 20000));
        for (const QByteArray &block : shown)
            QCOMPARE(block.toHex(' '), reply.toHex(' '));
    }

    // The console polls every 50 ms; the module answers 35 ms after each request, and its
    // reply is still on the wire when the next poll is due. Measured at the far end, every
    // request begins at least 3.5 characters after the previous reply's last byte.
    void requestsKeepTheSilenceAfterAReply_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("echoDelayMs");
        QTest::newRow("9600") << 9600 << -1;
        QTest::newRow("9600, an echoing line") << 9600 << 0;
        QTest::newRow("19200") << 19200 << -1;
    }
    void requestsKeepTheSilenceAfterAReply()
    {
        QFETCH(int, baud);
        QFETCH(int, echoDelayMs);
        constexpr int Polls = 20;
        const int replyDelayMs = 50 - int(std::chrono::ceil<std::chrono::milliseconds>(characterTime(baud, 2 * 13)).count());
        PacedFarEnd farEnd({baud, echoDelayMs, replyDelayMs, moduleOne});
        QTemporaryDir folder;
        auto comm = openOn(folder, farEnd.device(), QStringLiteral("%1,N,8,1").arg(baud), 13);
        QVERIFY(comm);
        QTimer poll;
        poll.setTimerType(Qt::PreciseTimer);
        int sent = 0;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (++sent <= Polls)
                comm->Output(ReadOfStation1);
        });
        poll.start(50);
        QVERIFY(runUntil([&] { return farEnd.requests().size() >= Polls; }, 20000));

        const auto silence = frameSilence(baud);
        int measured = 0;
        for (const PacedFarEnd::Request &request : farEnd.requests()) {
            if (request.afterReply == PacedFarEnd::Clock::time_point{})
                continue;
            ++measured;
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(request.firstByte - request.afterReply);
            QVERIFY2(gap >= silence, qPrintable(QStringLiteral("a request %1 us after the reply's last byte, under the %2 us silence")
                                                    .arg(gap.count()).arg(silence.count())));
        }
        QVERIFY(measured >= Polls / 2);
    }

    // Two requests handed over within one frame time (a click while a poll goes out): the second
    // keeps the silence after the console's own write, measured at the far end from the first
    // one's first byte: its 8 characters and 3.5 more (less a millisecond for the pty's latency).
    void twoRequestsWithinOneFrameTime_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("echoDelayMs");
        QTest::newRow("9600") << 9600 << -1;
        QTest::newRow("9600, an echoing line") << 9600 << 0;
        QTest::newRow("115200") << 115200 << -1;
    }
    void twoRequestsWithinOneFrameTime()
    {
        QFETCH(int, baud);
        QFETCH(int, echoDelayMs);
        PacedFarEnd farEnd({baud, echoDelayMs, 0, nullptr});
        QTemporaryDir folder;
        auto comm = openOn(folder, farEnd.device(), QStringLiteral("%1,N,8,1").arg(baud), 8);
        QVERIFY(comm);
        QVERIFY(comm->Output(ReadOfStation1));
        QVERIFY(comm->Output(WriteOfStation9));
        QVERIFY(runUntil([&] { return farEnd.requests().size() >= 2; }, ArrivalTimeoutMs));
        const auto requests = farEnd.requests();
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(requests[1].firstByte - requests[0].firstByte);
        const auto least = characterTime(baud, 2 * 8) + frameSilence(baud) - 1ms;
        QVERIFY2(gap >= least, qPrintable(QStringLiteral("the second request %1 us after the first, under %2 us")
                                              .arg(gap.count()).arg(least.count())));
    }

    // A far end that never falls silent (a byte every millisecond, under the 4 ms silence at
    // 9600) holds a request back no longer than the longest frame takes: it still goes out.
    void requestGoesOutOnALineThatNeverFallsSilent()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        const auto closeMaster = qScopeGuard([master] { ::close(master); });
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        QTemporaryDir folder;
        auto comm = openOn(folder, QString::fromLocal8Bit(ptsname(master)), QStringLiteral("9600,N,8,1"), 1);
        QVERIFY(comm);
        QByteArray heard;
        QTimer stream;
        stream.setTimerType(Qt::PreciseTimer);
        connect(&stream, &QTimer::timeout, this, [&] {
            const char noise = char(0xFF);
            [[maybe_unused]] const ssize_t written = ::write(master, &noise, 1);
            char bytes[64];
            for (ssize_t got; (got = ::read(master, bytes, sizeof bytes)) > 0;)
                heard.append(bytes, qsizetype(got));
        });
        stream.start(1);
        runFor(50);
        QVERIFY(comm->Output(ReadOfStation1));
        QVERIFY(runUntil([&] { return heard.contains(ReadOfStation1); }, ArrivalTimeoutMs));
    }

    // A converting gateway's reply is whole at its header's length: its event comes then, at
    // a baud rate whose silence (128 ms at 300) would otherwise hold it past the repeats.
    void modbusTcpReplyEndsAtItsLength()
    {
        RepeatingGateway gateway(bytesOf("03 08 00 00 00 00 00 00 00 00"), 2);
        QTemporaryDir folder;
        auto comm = openOn(folder, QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(gateway.port()), QStringLiteral("300,N,8,1"), 13);
        QVERIFY(comm);
        QVERIFY(runUntil([&] { return comm->Output(QByteArray()); }, ArrivalTimeoutMs));
        EventRecorder recorder(*comm);
        QVERIFY(comm->Output(ReadOfStation1));
        QVERIFY(runUntil([&] { return !recorder.events.empty(); }, ArrivalTimeoutMs));
        QCOMPARE(recorder.events.front().bytes.toHex(' '), PacedFarEnd::readReply(ReadOfStation1).toHex(' '));
    }

    // Each error a serial port reports, at the request it comes with: a pulled USB adapter
    // (ResourceError), a failing read, a failing write, a device whose access was taken away.
    // Replies before it are shown; then one device-loss event, and the port is closed.
    void deviceErrors_data()
    {
        QTest::addColumn<QSerialPort::SerialPortError>("error");
        QTest::addColumn<int>("atRequest");
        QTest::newRow("a pulled adapter after the first request") << QSerialPort::ResourceError << 1;
        QTest::newRow("a pulled adapter after two replies") << QSerialPort::ResourceError << 3;
        QTest::newRow("a read that fails") << QSerialPort::ReadError << 2;
        QTest::newRow("a write that fails") << QSerialPort::WriteError << 1;
        QTest::newRow("access taken away while open") << QSerialPort::PermissionError << 2;
    }
    void deviceErrors()
    {
        QFETCH(QSerialPort::SerialPortError, error);
        QFETCH(int, atRequest);
        auto owned = std::make_unique<FakeSerialDevice>(error, atRequest);
        QPointer<FakeSerialDevice> device = owned.get();
        QTemporaryDir folder;
        QSerialComm comm(folder.path());
        const QByteArray reply = PacedFarEnd::readReply(ReadOfStation1);
        QVERIFY(comm.setRThreshold(int(reply.size())));
        EventRecorder recorder(comm);
        QVERIFY(comm.openOn(std::move(owned), QStringLiteral("/dev/ttyUSB7")));
        for (int request = 1; request < atRequest; ++request) {
            QVERIFY(comm.Output(ReadOfStation1));
            QVERIFY(runUntil([&] { return recorder.count(CommEvents::Receive) == request; }, ArrivalTimeoutMs));
        }
        // Taken: the request waits out the silence after the opening, and a write that fails
        // is told by the device-loss event.
        QVERIFY(comm.Output(ReadOfStation1));
        QVERIFY(runUntil([&] { return recorder.count(CommEvents::DeviceLost) > 0; }, ArrivalTimeoutMs));
        runFor(50);

        QCOMPARE(recorder.count(CommEvents::DeviceLost), 1);
        QCOMPARE(recorder.receivedBytes(), reply.repeated(atRequest - 1));
        QVERIFY(!comm.PortOpen());
        QCOMPARE(comm.lastOpenFailure().kind, OpenFailure::Kind::DeviceLost);
        QVERIFY(!device); // closed and let go
        QVERIFY(!comm.Output(ReadOfStation1));
        QCOMPARE(comm.Input(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestQSerialCommLine)
#include "tst_qserial_comm_line.moc"
