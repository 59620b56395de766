/*
 * Runs socat as a child process that joins two pseudo-terminals and publishes them as links in the
 * given folder. start() comes first: it waits, with events processed, until socat reports that it
 * relays, and after that both link paths can be opened. killSocat(), which the destructor uses
 * too, signals the same process and waits for its end.
 */
#include "serial/pty_pair.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <signal.h>

namespace {
constexpr int StartTimeoutMs = 10000;
}

bool PtyPair::socatAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty();
}

PtyPair::PtyPair(const QString &folder)
    : m_a(folder + QStringLiteral("/a")), m_b(folder + QStringLiteral("/b"))
{
}

PtyPair::~PtyPair() { killSocat(SIGTERM); }

bool PtyPair::start()
{
    // socat logs to standard error, so the channels are merged for readAll() below to see it.
    m_socat.setProcessChannelMode(QProcess::MergedChannels);
    m_socat.start(QStringLiteral("socat"),
                  {QStringLiteral("-d"), QStringLiteral("-d"),
                   QStringLiteral("pty,raw,echo=0,link=") + m_a,
                   QStringLiteral("pty,raw,echo=0,link=") + m_b});
    if (!m_socat.waitForStarted(StartTimeoutMs))
        return false;
    QByteArray log;
    // An early exit of socat also ends the wait, so a failed start need not take the full 10 s;
    // the return below tells the two cases apart.
    const bool relaying = QTest::qWaitFor([&] {
        log += m_socat.readAll();
        return log.contains("starting data transfer loop") || m_socat.state() != QProcess::Running;
    }, StartTimeoutMs);
    return relaying && m_socat.state() == QProcess::Running && QFileInfo::exists(m_a)
           && QFileInfo::exists(m_b);
}

void PtyPair::killSocat(int signal)
{
    if (m_socat.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_socat.processId()), signal);
    if (!QTest::qWaitFor([&] { return m_socat.state() == QProcess::NotRunning; }, StartTimeoutMs))
        qWarning("socat did not end after signal %d", signal);
}
