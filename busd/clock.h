#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

#include <functional>

class QTimer;

namespace relay::busd {

// Time and timers for logic that waits (pulses, dead times), so that tests can run it on a
// clock of their own and read exact times.
class Clock
{
public:
    using TimerId = quint64;
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;
    // Calls fn once, after ms milliseconds, from the event loop; never from inside callAfter.
    virtual TimerId callAfter(qint64 ms, std::function<void()> fn) = 0;
    // A timer that already fired or was cancelled is ignored.
    virtual void cancel(TimerId id) = 0;
};

class QtClock : public QObject, public Clock
{
    Q_OBJECT
public:
    explicit QtClock(QObject *parent = nullptr);
    ~QtClock() override;
    qint64 nowMs() const override;
    TimerId callAfter(qint64 ms, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    QElapsedTimer m_elapsed;
    QHash<TimerId, QTimer *> m_timers;
    TimerId m_nextId = 1;
};

} // namespace relay::busd
