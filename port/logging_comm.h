#pragma once

#include "port/mscomm.h"
#include "port/traffic_log.h"

#include <QTimer>

#include <memory>

namespace relay {

// A port component that records the traffic of another: every request that Output hands to
// the line as tx, every block that Input takes as rx. Everything else is passed through
// unchanged, events included, so the console behaves as it does without a record.
class LoggingComm : public MSComm
{
    Q_OBJECT
public:
    // Takes ownership of the port and of the log.
    LoggingComm(MSComm *port, std::unique_ptr<TrafficLog> log, QObject *parent = nullptr);
    ~LoggingComm() override;

    bool setCommPort(std::int16_t port) override;
    std::int16_t CommPort() const override;
    bool setSettings(const QString &settings) override;
    QString Settings() const override;
    bool setPortOpen(bool open) override;
    bool PortOpen() const override;
    OpenFailure lastOpenFailure() const override;
    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override;
    int InBufferCount() const override;
    bool setOutBufferCount(int count) override;
    bool setSThreshold(int threshold) override;
    bool setRThreshold(int threshold) override;
    int RThreshold() const override;
    bool Output(const QByteArray &bytes) override;
    std::optional<QByteArray> Input() override;
    int CommEvent() const override;

    qint64 lostLogLines() const { return m_log->lostLines(); }

signals:
    // The record could not take every line (a full pipe or disk, a reader gone): the total lost.
    void logLinesLost(qint64 total);

private:
    void tellLosses();

    static constexpr int RetryMs = 100;

    MSComm *m_port;
    std::unique_ptr<TrafficLog> m_log;
    qint64 m_toldLost = 0;
    QTimer m_retry;
};

} // namespace relay
