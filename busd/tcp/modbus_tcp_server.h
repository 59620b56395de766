#pragma once

#include "busd/bus/bus_scheduler.h"

#include "common/log_limiter.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace relay::busd {

class ClientSession;

struct ServerSettings {
    QHostAddress host{QHostAddress::LocalHost};
    quint16 port = 1502;
    int maxClients = 32;
    bool broadcast = false; // unit 0 refused with 0x01 unless turned on
    std::chrono::seconds idleTimeout{0}; // 0: never
    std::chrono::milliseconds requestTimeout{5000}; // from a request's first byte to its last
};

// Modbus TCP in front of the line: each request's unit identifier is the station, its PDU goes
// on the line as it is, and its reply goes back under the request's transaction and unit
// identifiers to the client that asked. A station that does not answer gets exception 0x0B, a
// line that is down 0x0A, a request the scheduler's gate refused the gate's exception. Every
// client is bounded: what it may have queued (broadcasts included), what may wait to be sent to
// it, how long a request may take to arrive and how long it may stay idle with nothing pending.
// When every place is taken, a new client takes the place of the one that uses its place least
// (see claimPlace); only when every client has a request pending is the new one refused.
class ModbusTcpServer : public QObject
{
    Q_OBJECT
public:
    // An exception code to refuse a client's write with, or nothing to let it through.
    using WriteFilter = std::function<std::optional<quint8>(const Bytes &request)>;

    static constexpr int QueuedPerClient = 16;
    static constexpr qint64 UnsentBound = 64 * 1024;

    ModbusTcpServer(BusScheduler &scheduler, BusLine &line, QObject *parent = nullptr);
    ~ModbusTcpServer() override;

    bool listen(const ServerSettings &settings, QString &error);
    // Takes what a reload may change without a new listening socket.
    void adopt(const ServerSettings &settings);
    void close();
    QHostAddress address() const { return m_server.serverAddress(); }
    quint16 port() const { return m_server.serverPort(); }
    int clientCount() const { return int(m_sessions.size()); }
    // No request is taken from the clients any more (a stop); what was taken is carried out.
    void holdRequests() { m_holding = true; }
    void setWriteFilter(WriteFilter filter) { m_writeFilter = std::move(filter); }

signals:
    // A client's write the module answered without an exception.
    void clientWriteDone(const Bytes &request);

private:
    friend class ClientSession;

    void acceptClients();
    void refuse(QTcpSocket *socket);
    bool claimPlace();
    void handle(ClientSession &session, std::uint16_t transaction, const Bytes &request);
    void handleBroadcast(ClientSession &session, std::uint16_t transaction, const Bytes &request);
    void answer(ClientId client, std::uint16_t transaction, const Bytes &request, const BusOutcome &outcome);
    void answerBroadcast(ClientId client, std::uint16_t transaction, const Bytes &request, const BusOutcome &outcome);
    void endSession(ClientId client, const QString &why);
    enum class LogKind { Connect, Close, Refusal };
    void logLimited(LogKind kind, const QString &line);
    void sayHeldBackCounts(const QList<LogLimiter::HeldBack> &counts);
    void armHeldBackCounts();

    BusScheduler &m_scheduler;
    BusLine &m_line;
    QTcpServer m_server;
    ServerSettings m_settings;
    WriteFilter m_writeFilter;
    std::map<ClientId, std::unique_ptr<ClientSession>> m_sessions;
    ClientId m_nextClient = 1;
    QElapsedTimer m_clock;
    bool m_holding = false;
    // Connections, closes and refusals are logged a few at a time, the rest as counts at the
    // end of their window.
    LogLimiter m_log;
    QTimer m_heldBackCounts;
};

// True for the functions that change something in a module.
bool isWriteFunction(std::uint8_t function);
// The standard reply to a write sent as a broadcast, which no module gives; nothing for a function
// that cannot be broadcast.
std::optional<Bytes> broadcastReply(const Bytes &request);

} // namespace relay::busd
