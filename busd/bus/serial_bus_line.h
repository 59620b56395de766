#pragma once

#include "busd/bus/service_line.h"
#include "modbus/line_policy.h"
#include "master/master_line.h"

#include <QTimer>

#include <chrono>
#include <memory>

namespace relay::busd {

// The line of the configuration through the master every program here uses: a serial device
// under its lock, or a tcp:// or modbus-tcp:// gateway. A line that cannot be opened or goes
// away is reopened with a back-off from 1 s up to 30 s, which starts again once an exchange has
// gone through (a gateway that takes the connection and drops it at once is no working line).
class SerialBusLine : public ServiceLine
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds FirstBackOff{1000};
    static constexpr std::chrono::milliseconds LongestBackOff{30000};

    explicit SerialBusLine(QObject *parent = nullptr);
    ~SerialBusLine() override;

    void start(const BusdConfig &config) override;
    void adopt(const BusdConfig &config) override;
    void stop() override;
    bool isUp() const override { return m_up; }
    void exchange(const Bytes &request, Done done) override;

private:
    void open();
    void connectMaster();
    void goDown(const QString &why);
    void provenUp();
    ExchangePolicy policyFor(const Bytes &request) const;
    void finish(const Bytes &request, const ExchangeOutcome &result);

    std::unique_ptr<MasterLine> m_master; // a new one for each opening
    BusdConfig m_config;
    QTimer m_reopen;
    std::chrono::milliseconds m_backOff = FirstBackOff;
    bool m_up = false;
    bool m_proven = false; // an exchange went through since the opening
    bool m_stopped = true;
    Done m_done;
    QString m_lastFailure; // logged once until it changes, or the line worked meanwhile
};

} // namespace relay::busd
