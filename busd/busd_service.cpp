/*
 * Ties the line, the scheduler, the module poller and the TCP server into one service and carries
 * them through start, reload and stop. A reload replaces m_config and hands its parts to the line,
 * the server and the poller in one go. The stop is a chain of callbacks: pending broadcasts, then
 * the before-exit steps, then finishStop(), which m_stopBound calls itself if the chain takes too
 * long. m_stopping bars a second stop and late reloads, and m_finished a second ending.
 */
#include "busd/busd_service.h"

#include "busd/config/reload_plan.h"
#include "common/log_categories.h"
#include "line/bus_service_note.h"

#include <QFile>

#include <systemd/sd-daemon.h>

namespace relay::busd {

namespace {

// Where a client on this machine reaches a server listening on the address.
QString clientAddress(const QHostAddress &listening, quint16 port)
{
    // A wildcard address is no host to connect to, so loopback of the matching family takes its
    // place; Any also becomes IPv4 loopback. The brackets keep the colons of an IPv6 address apart
    // from the one before the port.
    QHostAddress host = listening;
    if (host == QHostAddress::AnyIPv4 || host == QHostAddress::Any)
        host = QHostAddress::LocalHost;
    else if (host == QHostAddress::AnyIPv6)
        host = QHostAddress::LocalHostIPv6;
    const QString text = host.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(host.toString())
                                                                          : host.toString();
    return QStringLiteral("modbus-tcp://%1:%2").arg(text).arg(port);
}

// The keys with their new values; [mqtt] by its name alone, as it holds a password.
QString describedKeys(const ServiceConfig &config, const QStringList &keys)
{
    QStringList described;
    for (const QString &key : keys) {
        const QString value = valueInForce(config, key);
        described << (key.startsWith(QLatin1String("[mqtt]")) ? key : QStringLiteral("%1 = %2").arg(key, value));
    }
    return described.join(QStringLiteral(", "));
}

} // namespace

ServerSettings serverSettings(const BusdConfig &config)
{
    ServerSettings settings;
    settings.host = QHostAddress(config.listenHost);
    settings.port = config.listenPort;
    settings.maxClients = config.maxClients;
    settings.broadcast = config.broadcast;
    settings.idleTimeout = std::chrono::seconds(config.idleTimeoutS);
    return settings;
}

PollSettings pollSettings(const BusdConfig &config)
{
    return {config.stations, config.scanFirst, config.scanLast, std::chrono::milliseconds(config.pollMs)};
}

// Members are built in the header's order, and this relies on it: the scheduler needs the line,
// the poller the scheduler, and the server both. They are destroyed in reverse, so the line
// outlives its users. makeLine must return a line, as it is dereferenced at once.
BusdService::BusdService(const ServiceConfig &config, const LineFactory &makeLine, ConfigReader readConfig,
                         QObject *parent)
    : QObject(parent), m_config(config), m_readConfig(std::move(readConfig)), m_line(makeLine()),
      m_scheduler(*m_line), m_core(m_scheduler), m_server(m_scheduler, *m_line)
{
    m_sinceStart.start();
    m_stopBound.setSingleShot(true);
    connect(&m_stopBound, &QTimer::timeout, this, [this] {
        qCWarning(lcBusd, "the steps before exit took longer than %lld s: stopping without them",
                  static_cast<long long>(BeforeExitBound.count()));
        finishStop();
    });
    connect(&m_server, &ModbusTcpServer::clientWriteDone, &m_core, &StationPoller::readBackAfter);
    m_core.followLine(*m_line);
}

BusdService::~BusdService()
{
    // Still set only when the stop never got to finishStop(), which clears the path after removing
    // the note.
    if (!m_notePath.isEmpty())
        QFile::remove(m_notePath);
}

bool BusdService::start(QString &error)
{
    // Listening comes first because it is the step that can fail here: on false the line has not
    // been opened and no note has been written. The note takes its address from the server, so it
    // has to follow.
    if (!m_server.listen(serverSettings(m_config.bus), error))
        return false;
    writeServiceNote();
    m_line->start(m_config.bus);
    m_core.start(pollSettings(m_config.bus));
    // Tells systemd that the start is complete. The line opens in the background and may not be up
    // yet.
    sd_notifyf(0, "READY=1\nSTATUS=serving %s on %s port %u", qPrintable(m_config.bus.device),
               qPrintable(m_server.address().toString()), m_server.port());
    return true;
}

void BusdService::writeServiceNote()
{
    const QString folder = serviceNoteFolder();
    if (folder.isEmpty())
        return;
    QString error;
    m_notePath = relay::writeServiceNote(folder, clientAddress(m_server.address(), m_server.port()), m_config.bus.device, error);
    // Without the note the service still runs; the empty path then tells the later clean-up that
    // there is nothing to remove.
    if (m_notePath.isEmpty())
        qCWarning(lcBusd, "cannot leave the note of the listen address in %s: %s", qPrintable(folder), qPrintable(error));
}

void BusdService::reload()
{
    if (m_stopping) {
        qCInfo(lcBusd, "reload ignored: the service is stopping");
        return;
    }
    // systemd holds the unit as reloading until READY=1 follows, so both ways out below send it,
    // the refusal included.
    sd_notify(0, "RELOADING=1");
    const ServiceConfigResult read = m_readConfig(m_config.bus.file);
    if (!read.config) {
        qCWarning(lcBusd, "reload refused: %s; nothing changed, the configuration in force stays",
                  qPrintable(read.error));
        // systemctl status shows it: systemctl reload itself only sends the signal.
        sd_notifyf(0, "READY=1\nSTATUS=reload refused: %s", qPrintable(read.error));
        return;
    }
    const ServiceConfig fresh = appliedAtOnce(m_config, *read.config);
    // Logged while m_config still holds the old values, and against the file's full content rather
    // than fresh, so that keys waiting for the next start show up as changed.
    logReload(m_config, *read.config);
    m_config = fresh;
    // One step, with no turn of the event loop between: no request sees half of each.
    m_line->adopt(m_config.bus);
    m_server.adopt(serverSettings(m_config.bus));
    m_core.adopt(pollSettings(m_config.bus));
    // Comes after the three adopts, so a receiver that asks the line, the server or the poller
    // meets the new settings.
    emit reloaded(m_config);
    sd_notifyf(0, "READY=1\nSTATUS=serving %s on %s port %u", qPrintable(m_config.bus.device),
               qPrintable(m_server.address().toString()), m_server.port());
}

void BusdService::logReload(const ServiceConfig &inForce, const ServiceConfig &fresh)
{
    // atOnce starts as all the changed keys and loses those that wait: if two keys changed and one
    // waits, the waiting one gets a warning of its own and the other goes into the closing line.
    const QStringList waiting = keysForNextStart(inForce, fresh);
    QStringList atOnce = changedKeys(inForce, fresh);
    for (const QString &key : waiting) {
        atOnce.removeAll(key);
        const QString kept = key == QLatin1String("listen")
            ? QStringLiteral("listening on %1 port %2").arg(m_server.address().toString()).arg(m_server.port())
            : QStringLiteral("%1 = %2").arg(key, valueInForce(inForce, key));
        qCWarning(lcBusd, "reload: %s = %s waits for the next start; in force until then: %s", qPrintable(key),
                  qPrintable(valueInForce(fresh, key)), qPrintable(kept));
    }
    if (atOnce.isEmpty() && waiting.isEmpty()) {
        // A storm of signals must not become a storm of lines: a few, then their count.
        if (const std::optional<qint64> heldBack = m_unchangedReloads.admit(QStringLiteral("unchanged"), m_sinceStart.elapsed()))
            qCInfo(lcBusd, "%s", qPrintable(withHeldBack(QStringLiteral("reloaded %1: nothing changed").arg(inForce.bus.file),
                                                         *heldBack)));
    }
    else if (atOnce.isEmpty())
        qCInfo(lcBusd, "reloaded %s: nothing else changed", qPrintable(inForce.bus.file));
    else
        qCInfo(lcBusd, "reloaded %s: in force at once: %s", qPrintable(inForce.bus.file),
               qPrintable(describedKeys(fresh, atOnce)));
}

void BusdService::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    sd_notify(0, "STOPPING=1");
    // The bound starts before the first wait, so it covers the broadcasts and the before-exit
    // steps together. Requests are held before the broadcasts are counted, so that clients cannot
    // keep adding to them.
    m_stopBound.start(BeforeExitBound);
    m_server.holdRequests();
    afterBroadcasts([this] { runBeforeExit(0); });
}

// A broadcast a client was promised goes out before the stop, within the stop's bound; the
// clients' other requests end with their connections.
void BusdService::afterBroadcasts(std::function<void()> then)
{
    // With none pending there may be no further job end to wait for, so the chain goes on
    // directly.
    if (m_scheduler.pendingBroadcasts() == 0) {
        then();
        return;
    }
    qCInfo(lcBusd, "stopping once %d broadcasts have gone out", m_scheduler.pendingBroadcasts());
    m_broadcastsOut = connect(&m_scheduler, &BusScheduler::jobEnded, this, [this, then] {
        if (m_scheduler.pendingBroadcasts() > 0)
            return;
        // Disconnected before going on, or the next job to end would run the before-exit steps
        // again.
        disconnect(m_broadcastsOut);
        then();
    });
}

void BusdService::runBeforeExit(std::size_t index)
{
    // The bound may have ended the stop while a broadcast or a step was still out; what comes back
    // late stops here.
    if (m_finished)
        return;
    if (index >= m_beforeExit.size()) {
        finishStop();
        return;
    }
    // A step may call its continuation at once or later, but only once counts.
    auto called = std::make_shared<bool>(false);
    m_beforeExit[index]([this, index, called] {
        if (*called)
            return;
        *called = true;
        // The next step starts from the event loop, so steps that finish at once do not nest
        // inside one another. With two steps the index runs 0, 1, 2, and 2 leads to finishStop().
        QTimer::singleShot(0, this, [this, index] { runBeforeExit(index + 1); });
    });
}

void BusdService::finishStop()
{
    // Both the last step and the bound lead here; whichever comes first does the work. The server
    // closes before the line stops, so clients are gone before their line is.
    if (m_finished)
        return;
    m_finished = true;
    m_stopBound.stop();
    m_server.close();
    m_line->stop();
    if (!m_notePath.isEmpty())
        QFile::remove(m_notePath);
    m_notePath.clear();
    qCInfo(lcBusd, "stopped");
    emit finished(0);
}

} // namespace relay::busd
