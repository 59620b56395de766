/*
 * Relays bytes one way at the wire's own speed. pace() waits for input until stop is set, reads a
 * chunk and writes it on byte by byte, each at its own deadline. The times it leaves in shared
 * atomics let a relay of the opposite direction measure turnarounds.
 */
#include "bench/paced_wire.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace bench {
namespace {

constexpr int StopCheckMs = 20;

void sleepUntil(Clock::time_point when)
{
    // The target is absolute, so a sleep resumed after a signal still ends on time.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec target{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

} // namespace

bool makeRaw(int fd)
{
    termios line{};
    if (tcgetattr(fd, &line) != 0)
        return false;
    cfmakeraw(&line);
    return tcsetattr(fd, TCSANOW, &line) == 0;
}

void pace(int from, int to, std::chrono::nanoseconds character, const std::atomic<bool> &stop, std::atomic<long long> &firstByteNs,
          std::atomic<long long> &lastOutNs, const std::atomic<long long> *otherLastOutNs, std::atomic<long long> *turnaroundNs)
{
    // A relay thread that the scheduler holds back would cut a frame in two; where allowed, it
    // runs ahead of ordinary threads.
    sched_param priority{};
    priority.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    Clock::time_point lineFree = Clock::now();
    unsigned char buffer[512];
    while (!stop) {
        pollfd readable{from, POLLIN, 0};
        if (poll(&readable, 1, StopCheckMs) <= 0)
            continue;
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got <= 0) {
            // After a hang-up poll() returns at once, so without this pause the loop would spin
            // until stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(StopCheckMs));
            continue;
        }
        const long long readNs = Clock::now().time_since_epoch().count();
        long long expected = 0;
        firstByteNs.compare_exchange_strong(expected, readNs);
        // Zero means the other direction has sent nothing yet; a caller that passes turnaroundNs
        // must pass otherLastOutNs too.
        if (turnaroundNs && otherLastOutNs->load() > 0)
            *turnaroundNs = std::max(turnaroundNs->load(), readNs - otherLastOutNs->load());
        for (ssize_t i = 0; i < got; ++i) {
            // After a pause the time counts from now: at 1 ms a character, with the line free
            // since 20 ms, a byte taken up at 50 goes out at 51, not 21.
            lineFree = std::max(lineFree, Clock::now()) + character;
            sleepUntil(lineFree);
            while (::write(to, buffer + i, 1) < 0 && errno == EINTR) {
            }
            lastOutNs = Clock::now().time_since_epoch().count();
        }
    }
}

} // namespace bench
