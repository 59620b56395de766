/*
 * Turns a kernel timer descriptor into a one-shot Qt signal on the steady clock. startAt arms it
 * with an absolute time, the event loop finds it readable, and onReadable takes the expiry and
 * emits timeout. Without a descriptor, a millisecond QTimer leads to the same onReadable.
 */
#include "line/precise_timer.h"

#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace relay {

PreciseTimer::PreciseTimer(QObject *parent) : QObject(parent)
{
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0)
        return; // startAt falls back on a Qt timer
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &PreciseTimer::onReadable);
}

PreciseTimer::~PreciseTimer()
{
    // The notifier goes first, so that it never watches a closed descriptor.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void PreciseTimer::startAt(Clock::time_point at)
{
    m_active = true;
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (m_fd < 0) {
        // Rounded up: 1.2 ms left waits 2 ms rather than firing early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        QTimer::singleShot(int(std::max<long long>(0, left)), Qt::PreciseTimer, this, [this] { onReadable(); });
        return;
    }
    itimerspec expiry{};
    // Zero would disarm the timer: a time already past fires at the next nanosecond.
    const long long ns = std::max<long long>(1, sinceEpoch);
    // 2500000000 ns becomes 2 s and 500000000 ns, as tv_nsec must stay below one second.
    expiry.it_value.tv_sec = time_t(ns / 1000000000);
    expiry.it_value.tv_nsec = long(ns % 1000000000);
    ::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void PreciseTimer::stop()
{
    m_active = false;
    if (m_fd < 0)
        return;
    const itimerspec disarmed{};
    ::timerfd_settime(m_fd, 0, &disarmed, nullptr);
    std::uint64_t expirations = 0;
    // Non-blocking, so it returns at once when no expiry waits.
    [[maybe_unused]] const auto read = ::read(m_fd, &expirations, sizeof expirations);
}

void PreciseTimer::onReadable()
{
    if (m_fd >= 0) {
        std::uint64_t expirations = 0;
        if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations)
            return; // disarmed or set again since it fired
    }
    if (!m_active)
        return;
    // Cleared before the signal, so that a slot may call startAt again.
    m_active = false;
    emit timeout();
}

} // namespace relay
