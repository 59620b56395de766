/*
 * Plays the device on the master side of a pseudo-terminal. The responder thread collects
 * requests, answers them and records their times under m_mutex; the noise thread writes random
 * bytes to the same descriptor, and m_writeMutex keeps the two writers apart. The constructor
 * opens the pair, and the destructor joins both threads before it closes it.
 */
#include "bench/pty_far_end.h"

#include "bench/process_figures.h"
#include "modbus/rtu_frame.h"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr std::size_t kRequestSize = 8;
constexpr int kStopCheckMs = 50;

// A register read is answered with its registers (all zero); anything else is echoed, as a
// write-single reply is.
std::vector<std::uint8_t> replyTo(const std::uint8_t *request)
{
    std::vector<std::uint8_t> reply;
    const std::uint8_t function = request[1];
    if (function == 3 || function == 4) {
        // Two bytes a register, from the low byte of the quantity: a request for 10 registers
        // gives 20 data bytes, so 23 with the header before the reply is sealed.
        const std::uint8_t count = std::uint8_t(2 * request[5]);
        reply = {request[0], function, count};
        reply.resize(3 + count, 0);
    } else {
        reply.assign(request, request + 6);
    }
    return relay::RtuFrame::sealed(std::move(reply)).bytes();
}

} // namespace

PtyFarEnd::PtyFarEnd()
{
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    // Raw mode, or the line would echo bytes and translate some, such as carriage returns.
    termios raw{};
    tcgetattr(m_master, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_master, TCSANOW, &raw);
    m_deviceName = QString::fromLocal8Bit(name);
}

PtyFarEnd::~PtyFarEnd()
{
    m_stop = true;
    if (m_responder.joinable())
        m_responder.join();
    if (m_noise.joinable())
        m_noise.join();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

void PtyFarEnd::startResponder()
{
    // Call once: assigning to a thread that is still joinable ends the program.
    m_responder = std::thread([this] { respond(); });
}

void PtyFarEnd::startNoise(std::size_t bytes)
{
    m_noise = std::thread([this, bytes] { flood(bytes); });
}

std::vector<Exchange> PtyFarEnd::exchanges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}

// Blocks in poll() for the next request bytes; the timeout only lets it see m_stop.
void PtyFarEnd::respond()
{
    std::uint8_t request[kRequestSize];
    std::size_t have = 0;
    Exchange exchange;
    while (!m_stop) {
        pollfd readable{m_master, POLLIN, 0};
        if (poll(&readable, 1, kStopCheckMs) <= 0)
            continue;
        // Reads no more than the rest of this request, so bytes of the next one stay in the line:
        // with 5 here, at most 3 are taken.
        const ssize_t got = ::read(m_master, request + have, kRequestSize - have);
        if (got <= 0)
            continue;
        if (have == 0)
            exchange.firstRequestByteNs = monotonicNs();
        have += std::size_t(got);
        if (have < kRequestSize)
            continue;
        const std::vector<std::uint8_t> reply = replyTo(request);
        writeAll(reply.data(), reply.size());
        exchange.replyWrittenNs = monotonicNs();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exchanges.push_back(exchange);
        have = 0;
    }
}

void PtyFarEnd::flood(std::size_t bytes)
{
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    std::vector<std::uint8_t> chunk(4096);
    m_noiseStartedNs = monotonicNs();
    while (bytes > 0 && !m_stop) {
        const std::size_t size = std::min(bytes, chunk.size());
        for (std::size_t i = 0; i < size; ++i)
            chunk[i] = std::uint8_t(random());
        writeAll(chunk.data(), size);
        bytes -= size;
    }
    m_noiseFinishedNs = monotonicNs();
    // Set last, so whoever sees it true also finds the finish time.
    m_noiseFinished = true;
}

// One writer at a time, so a reply is never cut by noise.
void PtyFarEnd::writeAll(const std::uint8_t *data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    while (size > 0 && !m_stop) {
        const ssize_t written = ::write(m_master, data, size);
        // An interrupted write or a full line is tried again; another error drops the rest.
        if (written < 0 && errno != EINTR && errno != EAGAIN)
            return;
        if (written > 0) {
            data += written;
            size -= std::size_t(written);
        }
    }
}

} // namespace bench
