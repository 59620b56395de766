#pragma once

// The module's end of a pseudo-terminal, on a thread of its own so that its times are the
// line's and not the event loop's: it hands each request back (as a 2-wire adapter does) after
// echoDelay when asked to, and answers after replyDelay, putting each byte of its reply on the
// line one character time after the one before, as a real line does. It records, for every
// request, when its first byte was read and when the previous reply's last byte was written.

#include "modbus/line_timing.h"
#include "modbus/rtu_frame.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <algorithm>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

class PacedFarEnd
{
public:
    using Clock = std::chrono::steady_clock;
    // The module's reply to a request; empty: no module answers it.
    using Answer = std::function<QByteArray(const QByteArray &request)>;

    struct Line {
        int baud = 9600;
        int echoDelayMs = -1; // -1: the line does not echo
        int replyDelayMs = 30; // from the request's last byte
        Answer answer;
    };

    struct Request {
        Clock::time_point firstByte;     // when its first byte was read
        Clock::time_point afterReply{};  // when the reply before it was last written; none: epoch
    };

    explicit PacedFarEnd(Line line) : m_line(std::move(line))
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        m_device = QString::fromLocal8Bit(ptsname(m_master));
        termios raw{};
        tcgetattr(m_master, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_master, TCSANOW, &raw);
        m_thread = std::thread([this] { serve(); });
    }
    ~PacedFarEnd()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_master >= 0)
            ::close(m_master);
    }
    PacedFarEnd(const PacedFarEnd &) = delete;
    PacedFarEnd &operator=(const PacedFarEnd &) = delete;

    QString device() const { return m_device; }
    std::vector<Request> requests() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // The read of the four channels that every test here sends, and its reply of zeros.
    static QByteArray readReply(const QByteArray &request)
    {
        if (request.size() != 8 || request[1] != 0x03)
            return QByteArray();
        relay::Bytes body{std::uint8_t(request[0]), 0x03, std::uint8_t(2 * request[5])};
        body.resize(body.size() + std::size_t(2 * request[5]), 0);
        const relay::Bytes reply = relay::RtuFrame::sealed(body).bytes();
        return QByteArray(reinterpret_cast<const char *>(reply.data()), qsizetype(reply.size()));
    }

private:
    struct Scheduled {
        Clock::time_point at;
        char byte;
        bool endsReply;
    };

    // One loop reads and writes, so that a request is stamped as it comes even while a reply
    // is going out.
    void serve()
    {
        QByteArray request;
        Clock::time_point firstByte;
        while (!m_stop) {
            writeDue();
            const auto wait = m_out.empty() ? std::chrono::nanoseconds(std::chrono::milliseconds(20))
                                            : std::max(std::chrono::nanoseconds(0), m_out.front().at - Clock::now());
            const timespec timeout{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
            pollfd watched{m_master, POLLIN, 0};
            if (::ppoll(&watched, 1, &timeout, nullptr) <= 0)
                continue;
            const auto arrived = Clock::now();
            char bytes[256];
            const ssize_t got = ::read(m_master, bytes, sizeof bytes);
            if (got <= 0) {
                ::usleep(1000); // nobody holds the other end yet, or any more
                continue;
            }
            if (request.isEmpty())
                firstByte = arrived;
            request.append(bytes, qsizetype(got));
            while (request.size() >= 8) {
                record(firstByte);
                schedule(request.left(8), arrived);
                request.remove(0, 8);
                firstByte = arrived;
            }
        }
    }

    void record(Clock::time_point firstByte)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(Request{firstByte, m_lastReplyByte});
    }

    void schedule(const QByteArray &request, Clock::time_point received)
    {
        using std::chrono::milliseconds;
        if (m_line.echoDelayMs >= 0)
            queuePaced(request, received + milliseconds(m_line.echoDelayMs), false);
        const QByteArray reply = m_line.answer ? m_line.answer(request) : QByteArray();
        if (!reply.isEmpty())
            queuePaced(reply, received + milliseconds(m_line.replyDelayMs), true);
    }

    // Each byte one character after the one before, and after what is queued already.
    void queuePaced(const QByteArray &bytes, Clock::time_point from, bool reply)
    {
        const auto character = relay::characterTime(m_line.baud, 2);
        auto at = m_out.empty() ? from : std::max(from, m_out.back().at + character);
        for (qsizetype i = 0; i < bytes.size(); ++i, at += character)
            m_out.push_back(Scheduled{at, bytes[i], reply && i == bytes.size() - 1});
    }

    void writeDue()
    {
        while (!m_out.empty() && m_out.front().at <= Clock::now()) {
            const Scheduled next = m_out.front();
            m_out.pop_front();
            // Stamped before the write: the byte cannot reach the other end sooner.
            if (next.endsReply) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_lastReplyByte = Clock::now();
            }
            [[maybe_unused]] const ssize_t written = ::write(m_master, &next.byte, 1);
        }
    }

    Line m_line;
    int m_master = -1;
    QString m_device;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::deque<Scheduled> m_out; // the serving thread's own
    Clock::time_point m_lastReplyByte{};
};
