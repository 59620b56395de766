#pragma once

// Shared by the tests that run relay-sim and other programs as real processes.

#include "fakes/socat_pair.h"
#include "modbus/rtu_frame.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <functional>

namespace simtest {

// Generous: the machines running the tests are shared and slow under the sanitizers.
constexpr int WaitMs = 20000;

inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = WaitMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

inline QByteArray hex(const QByteArray &bytes) { return bytes.toHex(' ').toUpper(); }

inline bool crcIsValid(const QByteArray &frame)
{
    return relay::RtuFrame::crcHolds(reinterpret_cast<const std::uint8_t *>(frame.constData()), std::size_t(frame.size()));
}

// A program started for one test and stopped by its own process id.
class ChildProcess
{
public:
    ChildProcess() { m_process.setProcessChannelMode(QProcess::SeparateChannels); }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void start(const QString &program, const QStringList &arguments)
    {
        m_process.start(program, arguments);
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }

    // SIGTERM, then SIGKILL if it will not go; the exit code of a clean stop. A process still
    // starting gets the signal once it runs, not the SIGKILL after a wait for nothing.
    int stop(int signalNumber = SIGTERM)
    {
        if (m_process.state() == QProcess::Starting)
            m_process.waitForStarted(WaitMs);
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        ::kill(pid_t(m_process.processId()), signalNumber);
        if (!waitFor([this] { return !running(); })) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return -1;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    bool waitForExit() { return waitFor([this] { return !running(); }); }
    int exitCode() const { return m_process.exitCode(); }

    QStringList lines()
    {
        m_output += m_process.readAllStandardOutput();
        return QString::fromLocal8Bit(m_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString errors()
    {
        m_errors += m_process.readAllStandardError();
        return QString::fromLocal8Bit(m_errors);
    }
    int countLines(const QString &tag)
    {
        int count = 0;
        for (const QString &line : lines())
            count += line.startsWith(tag + QLatin1Char(' ')) ? 1 : 0;
        return count;
    }
    bool waitForLines(const QString &tag, int count = 1)
    {
        return waitFor([&] { return countLines(tag) >= count; });
    }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

// Each reply as relay-sim logged it: "tx" lines, with the "tx+" pieces of a split reply joined.
inline QList<QByteArray> loggedReplies(const QStringList &lines)
{
    QList<QByteArray> replies;
    for (const QString &line : lines) {
        const QStringList words = line.split(QLatin1Char(' '));
        const QByteArray bytes = QByteArray::fromHex(words.mid(2).join(QString()).toLatin1());
        if (words.first() == QLatin1String("tx"))
            replies << bytes;
        else if (words.first() == QLatin1String("tx+") && !replies.isEmpty())
            replies.last() += bytes;
    }
    return replies;
}

// "rx 12.345678 01 03 00 01 00 04 15 C9": a tag, monotonic seconds, the bytes.
inline bool isWellFormedByteLine(const QString &line)
{
    static const QRegularExpression form(
        QStringLiteral("^(rx|tx|tx\\+|noise) \\d+\\.\\d{6}( [0-9A-F]{2})*$"));
    return form.match(line).hasMatch();
}

inline double loggedTime(const QString &line) { return line.section(QLatin1Char(' '), 1, 1).toDouble(); }

// relay-sim, on a pseudo-terminal of its own unless the options name a --port.
class SimProcess : public ChildProcess
{
public:
    bool start(const QString &link, const QStringList &options = {})
    {
        return startWith(QStringList{QStringLiteral("--pty"), link} + options);
    }
    bool startWith(const QStringList &arguments)
    {
        ChildProcess::start(QStringLiteral(RELAY_SIM_PROGRAM), arguments);
        return waitFor([this] { return !running() || countLines(QStringLiteral("serving")) > 0; });
    }
};

// A client on the simulator's line, as the console is: QSerialPort, 9600 8N1.
class LineClient
{
public:
    bool open(const QString &device, int baud = 9600)
    {
        m_port.setPortName(device);
        m_port.setBaudRate(baud);
        m_port.setDataBits(QSerialPort::Data8);
        m_port.setParity(QSerialPort::NoParity);
        m_port.setStopBits(QSerialPort::OneStop);
        m_port.setFlowControl(QSerialPort::NoFlowControl);
        QObject::connect(&m_port, &QSerialPort::readyRead, &m_port, [this] { m_chunks << m_port.readAll(); });
        return m_port.open(QIODevice::ReadWrite);
    }
    void close() { m_port.close(); }
    bool send(const QByteArray &hexText) { return m_port.write(QByteArray::fromHex(hexText)) > 0; }
    QByteArray received() const { return m_chunks.join(); }
    QList<QByteArray> chunks() const { return m_chunks; }
    void clear() { m_chunks.clear(); }
    bool waitForBytes(qsizetype count)
    {
        return waitFor([&] { return received().size() >= count; });
    }
    // Sends a request and waits for a reply of the given length; the hex text of what came.
    QByteArray exchange(const QByteArray &requestHex, qsizetype replySize)
    {
        clear();
        send(requestHex);
        waitForBytes(replySize);
        return hex(received());
    }

private:
    QSerialPort m_port;
    QList<QByteArray> m_chunks;
};

// QSerialPort locks a port by the base name of its path, in one folder for the whole machine:
// each test's link gets a name of its own, so that tests running at the same time never meet.
inline QString uniqueLinkIn(const QString &folder)
{
    return folder + QStringLiteral("/relay-sim-") + QFileInfo(folder).fileName() + QStringLiteral(".pty");
}

inline bool programInstalled(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

} // namespace simtest
