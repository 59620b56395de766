#pragma once

// Two linked pseudo-terminals made by socat: bytes written to one end come out of the other.
// socat is started, and stopped, by its own process id.

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>

#include <csignal>

class SocatPair
{
public:
    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty(); }

    SocatPair() { m_socat.setProcessChannelMode(QProcess::MergedChannels); }
    ~SocatPair() { stop(); }
    SocatPair(const SocatPair &) = delete;
    SocatPair &operator=(const SocatPair &) = delete;

    // Links new pseudo-terminals at the two paths; true once both links exist and socat relays.
    bool start(const QString &endA, const QString &endB)
    {
        m_socat.start(QStringLiteral("socat"), {QStringLiteral("-d"), QStringLiteral("-d"),
                                                QStringLiteral("pty,raw,echo=0,link=") + endA,
                                                QStringLiteral("pty,raw,echo=0,link=") + endB});
        if (!m_socat.waitForStarted(TimeoutMs))
            return false;
        QByteArray log;
        [[maybe_unused]] const bool ended = QTest::qWaitFor([&] {
            log += m_socat.readAll();
            return log.contains("starting data transfer loop") || m_socat.state() != QProcess::Running;
        }, TimeoutMs);
        const bool ready = m_socat.state() == QProcess::Running && QFileInfo::exists(endA) && QFileInfo::exists(endB);
        if (!ready)
            qWarning("socat is not relaying between %s and %s: %s", qPrintable(endA), qPrintable(endB), log.constData());
        return ready;
    }

    // As a pulled cable when the signal ends socat: both ends go away.
    void stop(int signalNumber = SIGTERM)
    {
        if (m_socat.state() == QProcess::NotRunning)
            return;
        m_socat.waitForStarted(TimeoutMs);
        ::kill(pid_t(m_socat.processId()), signalNumber);
        if (QTest::qWaitFor([&] { return m_socat.state() == QProcess::NotRunning; }, TimeoutMs))
            return;
        qWarning("socat did not end after signal %d", signalNumber);
        m_socat.kill();
        m_socat.waitForFinished(TimeoutMs);
    }

private:
    static constexpr int TimeoutMs = 10000;
    QProcess m_socat;
};
