#pragma once

#include "busd/poller/station_poller.h"
#include "busd/bus/service_line.h"
#include "busd/bus/bus_scheduler.h"
#include "busd/config/busd_config.h"
#include "busd/tcp/modbus_tcp_server.h"
#include "busd/config/service_config.h"
#include "common/log_limiter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace relay::busd {

using LineFactory = std::function<std::unique_ptr<ServiceLine>()>;
// Reads the whole configuration file, as the start did: readServiceConfig in the program.
using ConfigReader = std::function<ServiceConfigResult(const QString &path)>;

// relay-busd: the line, the scheduler, the view of the modules and the Modbus TCP server, with
// the service's start, reload and stop.
class BusdService : public QObject
{
    Q_OBJECT
public:
    // A step of the stop that may take its time (switching channels off): it calls its
    // continuation once done.
    using BeforeExit = std::function<void(std::function<void()> done)>;
    static constexpr std::chrono::seconds BeforeExitBound{5};

    BusdService(const ServiceConfig &config, const LineFactory &makeLine, ConfigReader readConfig,
                QObject *parent = nullptr);
    ~BusdService() override;

    // Listens, opens the line and starts polling; false, with error, when it cannot listen.
    bool start(QString &error);
    // Reads the whole configuration file again. One with an error anywhere is logged and changes
    // nothing; a sound one is taken in one step, but for the keys that wait for the next start
    // (logged with the value still in force), and reloaded() tells the rest of the service.
    void reload();
    // Takes no more requests, lets the broadcasts already taken go out, runs the before-exit
    // steps in order, at most BeforeExitBound in all, then closes everything and emits finished.
    void stop();

    void addBeforeExit(BeforeExit step) { m_beforeExit.push_back(std::move(step)); }
    void setWriteFilter(ModbusTcpServer::WriteFilter filter) { m_server.setWriteFilter(std::move(filter)); }

    StationPoller &core() { return m_core; }
    BusScheduler &scheduler() { return m_scheduler; }
    BusLine &line() { return *m_line; }
    ModbusTcpServer &server() { return m_server; }
    const BusdConfig &config() const { return m_config.bus; }
    const ServiceConfig &serviceConfig() const { return m_config; }

signals:
    void finished(int exitCode);
    // After a reload has taken the new configuration: the automation side takes its part.
    void reloaded(const ServiceConfig &config);

private:
    void afterBroadcasts(std::function<void()> then);
    void runBeforeExit(std::size_t index);
    void finishStop();
    void writeServiceNote();
    void logReload(const ServiceConfig &inForce, const ServiceConfig &fresh);

    ServiceConfig m_config;
    ConfigReader m_readConfig;
    std::unique_ptr<ServiceLine> m_line;
    BusScheduler m_scheduler;
    StationPoller m_core;
    ModbusTcpServer m_server;
    std::vector<BeforeExit> m_beforeExit;
    QTimer m_stopBound;
    QElapsedTimer m_sinceStart;
    LogLimiter m_unchangedReloads{60000, 3}; // reloads that changed nothing: a few lines a minute
    QMetaObject::Connection m_broadcastsOut;
    bool m_stopping = false;
    bool m_finished = false;
    QString m_notePath;
};

ServerSettings serverSettings(const BusdConfig &config);
PollSettings pollSettings(const BusdConfig &config);

} // namespace relay::busd
