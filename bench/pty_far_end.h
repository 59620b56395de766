#pragma once

// The device end of a pseudo-terminal, inside the benchmark process: a responder thread that
// answers each 8-byte request, and a noise thread that floods the line.

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

struct Exchange
{
    std::int64_t firstRequestByteNs = 0; // when the first byte of the request was read
    std::int64_t replyWrittenNs = 0;     // when the write of the whole reply returned
};

class PtyFarEnd
{
public:
    PtyFarEnd();
    ~PtyFarEnd();
    PtyFarEnd(const PtyFarEnd &) = delete;
    PtyFarEnd &operator=(const PtyFarEnd &) = delete;

    bool isOpen() const { return m_master >= 0; }
    QString deviceName() const { return m_deviceName; } // the console's end

    void startResponder();
    // Writes this many random bytes into the line as fast as it takes them, on a thread.
    void startNoise(std::size_t bytes);
    bool noiseFinished() const { return m_noiseFinished; }
    std::int64_t noiseStartedNs() const { return m_noiseStartedNs; }
    std::int64_t noiseFinishedNs() const { return m_noiseFinishedNs; }

    std::vector<Exchange> exchanges() const;

private:
    void respond();
    void flood(std::size_t bytes);
    void writeAll(const std::uint8_t *data, std::size_t size);

    int m_master = -1;
    int m_slave = -1; // held open so the line does not hang up when the console closes it
    QString m_deviceName;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_noiseFinished{false};
    std::atomic<std::int64_t> m_noiseStartedNs{0};
    std::atomic<std::int64_t> m_noiseFinishedNs{0};
    std::thread m_responder;
    std::thread m_noise;
    mutable std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::vector<Exchange> m_exchanges;
};

} // namespace bench
