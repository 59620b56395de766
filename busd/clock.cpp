/*
 * Runs delayed calls on single-shot Qt timers, kept by id in m_timers until they fire or are
 * cancelled.
 */
#include "busd/clock.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace relay::busd {

QtClock::QtClock(QObject *parent) : QObject(parent)
{
    m_elapsed.start();
}

QtClock::~QtClock()
{
    qDeleteAll(m_timers);
}

qint64 QtClock::nowMs() const
{
    return m_elapsed.elapsed();
}

Clock::TimerId QtClock::callAfter(qint64 ms, std::function<void()> fn)
{
    const TimerId id = m_nextId++;
    auto *timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // A negative delay counts as 0, and one too long for an int is cut to just under 25 days.
    timer->setInterval(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    QObject::connect(timer, &QTimer::timeout, this, [this, id, fn = std::move(fn)] {
        // Taken out before fn runs, so fn may cancel its own id without effect.
        if (QTimer *fired = m_timers.take(id))
            fired->deleteLater();
        fn();
    });
    m_timers.insert(id, timer);
    timer->start();
    return id;
}

void QtClock::cancel(TimerId id)
{
    if (QTimer *timer = m_timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
}

} // namespace relay::busd
