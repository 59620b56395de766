#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <memory>
#include <utility>
#include <vector>

namespace relay {

// Turns SIGINT, SIGTERM and SIGHUP into a signal on the event loop: the handler only writes a byte
// to a pipe, the one thing a signal handler may safely do; the loop reads it. Only one may live
// at a time. When a signal cannot be caught, none is: those already caught get back what they had.
// SIGPIPE is ignored from then on, for good.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    StopSignals();
    explicit StopSignals(const std::vector<int> &signalNumbers);
    ~StopSignals() override;

    bool installed() const { return m_notifier != nullptr; }

signals:
    void stopRequested(int signalNumber);

private:
    void readPipe();
    void restoreSignals();

    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<std::pair<int, struct sigaction>> m_previous; // what each caught signal had before
};

} // namespace relay
