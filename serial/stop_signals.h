#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace relay {

// Turns SIGINT, SIGTERM and SIGHUP into a signal on the event loop: the handler only writes a byte
// to a pipe, the one thing a signal handler may safely do; the loop reads it. SIGPIPE is ignored
// from then on, for good.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    StopSignals();
    ~StopSignals() override;

    bool installed() const { return m_notifier != nullptr; }

signals:
    void stopRequested(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace relay
