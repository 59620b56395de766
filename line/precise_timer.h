#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <memory>

namespace relay {

// A one-shot timer to the microsecond on the monotonic clock (std::chrono::steady_clock),
// for the waits of a master on the line: Qt's own timers round to whole milliseconds. It is a
// timerfd watched by the event loop, so nothing blocks.
class PreciseTimer : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    explicit PreciseTimer(QObject *parent = nullptr);
    ~PreciseTimer() override;

    // Fires once at the time given (at once, from the event loop, when it has passed).
    void startAt(Clock::time_point at);
    void stop();
    bool isActive() const { return m_active; }

signals:
    void timeout();

private:
    void onReadable();

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_active = false;
};

} // namespace relay
