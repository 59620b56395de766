#include "busd/tcp/modbus_tcp_server.h"

#include "common/log_categories.h"
#include "modbus/mbap.h"
#include "modbus/modbus.h"
#include "modbus/module_requests.h"

#include <QTcpSocket>

#include <algorithm>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relay::busd {

namespace mb = modbus;

// One client's connection: its bytes cut into ADUs, its bounds kept.
class ClientSession : public QObject
{
public:
    ClientSession(ClientId id, QTcpSocket *socket, ModbusTcpServer &server)
        : m_id(id), m_socket(socket), m_server(server), m_lastUse(server.m_clock.elapsed())
    {
        m_socket->setParent(this);
        // Unread bytes stay in the kernel, where TCP holds the sender back, not in our memory.
        m_socket->setReadBufferSize(qint64(4 * MbapDecoder::Capacity));
        m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        m_peer = QStringLiteral("%1 port %2").arg(m_socket->peerAddress().toString()).arg(m_socket->peerPort());
        m_idle.setSingleShot(true);
        m_partial.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, &ClientSession::idleTimedOut);
        connect(&m_partial, &QTimer::timeout, this, [this] { end(QStringLiteral("a request did not arrive whole in time")); });
        connect(m_socket, &QTcpSocket::readyRead, this, &ClientSession::takeBytes);
        connect(m_socket, &QTcpSocket::disconnected, this, &ClientSession::closedByClient);
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                end(m_socket->errorString());
        });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { restartIdle(); });
    }
    ~ClientSession() override { releaseReplyPath(); }

    void start(std::chrono::seconds idleTimeout)
    {
        setIdleTimeout(idleTimeout);
        takeBytes();
    }

    void setIdleTimeout(std::chrono::seconds idleTimeout)
    {
        m_idleTimeout = idleTimeout;
        if (idleTimeout.count() > 0)
            m_idle.start(idleTimeout);
        else
            m_idle.stop();
    }

    // Takes ADUs while the client has room in the queue; the rest waits in the socket.
    void takeBytes()
    {
        while (!m_ended && !m_server.m_holding && pending() < ModbusTcpServer::QueuedPerClient) {
            const qint64 room = qint64(m_decoder.expectedSize() > 0 ? m_decoder.expectedSize() - m_decoder.held()
                                                                    : MbapHeaderSize - m_decoder.held());
            const QByteArray bytes = m_socket->read(std::max<qint64>(room, 1));
            if (bytes.isEmpty())
                break;
            restartIdle();
            if (m_decoder.held() == 0) {
                m_partial.start(m_server.m_settings.requestTimeout);
                m_arrivingSince = m_server.m_clock.elapsed();
            }
            const auto decoded = m_decoder.feed(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                                std::size_t(bytes.size()));
            for (const MbapDecoded &result : decoded) {
                if (!result.adu) {
                    end(QStringLiteral("not Modbus TCP: %1").arg(QString::fromStdString(result.problem)));
                    return;
                }
                m_partial.stop();
                m_asked = true;
                m_lastUse = m_server.m_clock.elapsed();
                holdReplyPath();
                m_server.handle(*this, result.adu->transaction, result.adu->frame.bytes());
                if (m_ended)
                    return;
            }
            if (m_decoder.held() == 0) {
                m_partial.stop();
                m_arrivingSince.reset();
            }
        }
    }

    void send(const Bytes &adu)
    {
        if (m_ended)
            return;
        if (m_inputEnded) {
            sendAfterHalfClose(adu);
            return;
        }
        if (m_socket->bytesToWrite() + qint64(adu.size()) > ModbusTcpServer::UnsentBound) {
            end(QStringLiteral("does not read its replies"));
            return;
        }
        m_socket->write(reinterpret_cast<const char *>(adu.data()), qint64(adu.size()));
        // A reply made room in the queue: take what waited.
        QTimer::singleShot(0, this, [this] {
            takeBytes();
            if (!m_inputEnded && pending() == 0)
                releaseReplyPath();
        });
    }

    void end(const QString &why)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_idle.stop();
        m_partial.stop();
        // Deferred: end() may run inside the socket's or the decoder's own call.
        QTimer::singleShot(0, &m_server, [server = &m_server, id = m_id, why] { server->endSession(id, why); });
    }

    void abort()
    {
        releaseReplyPath();
        m_socket->abort();
    }
    ClientId id() const { return m_id; }
    const QString &peer() const { return m_peer; }
    int pending() const { return m_server.m_scheduler.pendingFor(m_id); }
    bool ended() const { return m_ended; }
    // Since when a request has been arriving, if one is.
    std::optional<qint64> arrivingSince() const { return m_arrivingSince; }
    bool asked() const { return m_asked; }
    // The last whole request, or the connection when there was none.
    qint64 lastUse() const { return m_lastUse; }

private:
    void restartIdle()
    {
        if (m_idleTimeout.count() > 0)
            m_idle.start(m_idleTimeout);
    }

    // A client that waits for its answer is not idle, however long the line keeps it waiting.
    void idleTimedOut()
    {
        if (pending() > 0) {
            restartIdle();
            return;
        }
        end(QStringLiteral("idle for %1 s").arg(m_idleTimeout.count()));
    }

    // The client closed its side. One that only ceased to send (a half-close) still gets the
    // replies to what it asked; Qt's socket closes at once, so they go through a descriptor of
    // our own for the same connection, held while a request is pending.
    void closedByClient()
    {
        if (m_replyPath < 0 || pending() == 0) {
            end(QStringLiteral("closed by the client"));
            return;
        }
        m_inputEnded = true;
        m_idle.stop();
        m_partial.stop();
    }

    void sendAfterHalfClose(const Bytes &adu)
    {
        const ssize_t sent = ::send(m_replyPath, adu.data(), adu.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != ssize_t(adu.size())) {
            end(QStringLiteral("closed by the client before its reply"));
            return;
        }
        if (pending() == 0)
            end(QStringLiteral("closed by the client, after its replies"));
    }

    void holdReplyPath()
    {
        if (m_replyPath < 0 && m_socket->socketDescriptor() >= 0)
            m_replyPath = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    }
    void releaseReplyPath()
    {
        if (m_replyPath >= 0)
            ::close(m_replyPath);
        m_replyPath = -1;
    }

    ClientId m_id;
    QTcpSocket *m_socket;
    ModbusTcpServer &m_server;
    QString m_peer;
    MbapDecoder m_decoder;
    QTimer m_idle;
    QTimer m_partial;
    std::chrono::seconds m_idleTimeout{0};
    std::optional<qint64> m_arrivingSince;
    qint64 m_lastUse;
    bool m_asked = false;
    bool m_ended = false;
    bool m_inputEnded = false; // the client half-closed; replies go through m_replyPath
    int m_replyPath = -1;
};

bool isWriteFunction(std::uint8_t function)
{
    switch (function) {
    case mb::WriteSingleCoil:
    case mb::WriteSingleRegister:
    case mb::WriteMultipleCoils:
    case mb::WriteMultipleRegisters:
    case mb::MaskWriteRegister:
    case mb::ReadWriteMultipleRegisters:
        return true;
    default:
        return false;
    }
}

namespace {

constexpr qint64 LogWindowMs = 10000;
constexpr int LogBurst = 5;
constexpr int RefusalLogBurst = 1;

QString logKindName(int kind)
{
    static const char *const names[] = {"connect", "close", "refusal"};
    return QString::fromLatin1(names[kind]);
}

} // namespace

std::optional<Bytes> broadcastReply(const Bytes &request)
{
    // station, function, four data bytes, check bytes
    constexpr std::size_t FixedWriteSize = 8;
    const std::uint8_t function = request.at(1);
    const bool singleWrite = function == mb::WriteSingleCoil || function == mb::WriteSingleRegister;
    const bool multipleWrite = function == mb::WriteMultipleCoils || function == mb::WriteMultipleRegisters;
    if ((!singleWrite && !multipleWrite) || request.size() < FixedWriteSize)
        return std::nullopt;
    return RtuFrame::sealed(Bytes(request.begin(), request.begin() + 6)).bytes();
}

ModbusTcpServer::ModbusTcpServer(BusScheduler &scheduler, BusLine &line, QObject *parent)
    : QObject(parent), m_scheduler(scheduler), m_line(line),
      m_log(LogWindowMs, LogBurst)
{
    m_clock.start();
    m_heldBackCounts.setSingleShot(true);
    connect(&m_heldBackCounts, &QTimer::timeout, this, [this] {
        sayHeldBackCounts(m_log.endWindows(m_clock.elapsed()));
        armHeldBackCounts();
    });
    connect(&m_server, &QTcpServer::newConnection, this, &ModbusTcpServer::acceptClients);
}

ModbusTcpServer::~ModbusTcpServer() { close(); }

bool ModbusTcpServer::listen(const ServerSettings &settings, QString &error)
{
    m_settings = settings;
    if (!m_server.listen(settings.host, settings.port)) {
        error = QStringLiteral("cannot listen on %1 port %2: %3")
                    .arg(settings.host.toString()).arg(settings.port).arg(m_server.errorString());
        return false;
    }
    if (!settings.host.isLoopback())
        qCWarning(lcBusd, "listening on %s port %u, which is not the loopback address: every host that reaches it "
                          "may switch the relays", qPrintable(address().toString()), port());
    else
        qCInfo(lcBusd, "listening on %s port %u", qPrintable(address().toString()), port());
    return true;
}

void ModbusTcpServer::adopt(const ServerSettings &settings)
{
    m_settings.maxClients = settings.maxClients;
    m_settings.broadcast = settings.broadcast;
    m_settings.idleTimeout = settings.idleTimeout;
    m_settings.requestTimeout = settings.requestTimeout;
    for (auto &[id, session] : m_sessions)
        session->setIdleTimeout(settings.idleTimeout);
}

void ModbusTcpServer::close()
{
    m_server.close();
    for (auto &[id, session] : m_sessions) {
        m_scheduler.dropClient(id);
        session->abort();
    }
    m_sessions.clear();
    m_heldBackCounts.stop();
    sayHeldBackCounts(m_log.endAll());
}

void ModbusTcpServer::acceptClients()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (clientCount() >= m_settings.maxClients && !claimPlace()) {
            refuse(socket);
            continue;
        }
        const ClientId id = m_nextClient++;
        auto session = std::make_unique<ClientSession>(id, socket, *this);
        ClientSession &added = *session;
        m_sessions.emplace(id, std::move(session));
        logLimited(LogKind::Connect, QStringLiteral("client %1 connected from %2").arg(id).arg(added.peer()));
        added.start(m_settings.idleTimeout);
    }
}

// Every place is taken: the client that uses its place least gives it up. First one whose
// request has been arriving the longest (a slow sender); then one that connected moments ago
// and has asked nothing yet, the latest first (in a flood of connections the newcomers take
// each other's places, not those of the clients already at work); then one that has asked
// nothing for longer, the earliest first; then the one idle the longest. Never one with a
// request queued or on the line: false when every client has one.
bool ModbusTcpServer::claimPlace()
{
    const qint64 now = m_clock.elapsed();
    const qint64 moments = qint64(m_settings.requestTimeout.count());
    ClientSession *chosen = nullptr;
    std::pair<int, qint64> chosenRank{0, 0};
    for (auto &[id, session] : m_sessions) {
        if (session->ended() || session->pending() > 0)
            continue;
        std::pair<int, qint64> rank;
        if (const std::optional<qint64> arriving = session->arrivingSince())
            rank = {0, *arriving};
        else if (!session->asked() && now - session->lastUse() < moments)
            rank = {1, -qint64(id)}; // the latest first: ids go up as clients come
        else
            rank = {session->asked() ? 3 : 2, session->lastUse()};
        if (!chosen || rank < chosenRank) {
            chosen = session.get();
            chosenRank = rank;
        }
    }
    if (!chosen)
        return false;
    const qint64 seconds = (now - (chosenRank.first == 0 ? chosenRank.second : chosen->lastUse())) / 1000;
    const QString why = chosenRank.first == 0 ? QStringLiteral("its request had been arriving for %1 s").arg(seconds)
                        : chosenRank.first == 3 ? QStringLiteral("it had been idle for %1 s").arg(seconds)
                                                : QStringLiteral("it had asked nothing in %1 s").arg(seconds);
    endSession(chosen->id(), QStringLiteral("its place went to a new client (max-clients %1 reached; %2)")
                                 .arg(m_settings.maxClients).arg(why));
    return true;
}

void ModbusTcpServer::refuse(QTcpSocket *socket)
{
    logLimited(LogKind::Refusal, QStringLiteral("refused a client from %1: %2 clients already (max-clients), each with a request pending")
                         .arg(socket->peerAddress().toString()).arg(clientCount()));
    socket->abort();
    socket->deleteLater();
}

void ModbusTcpServer::handle(ClientSession &session, std::uint16_t transaction, const Bytes &request)
{
    const ClientId client = session.id();
    const std::uint8_t station = request.at(0);
    const std::uint8_t function = request.at(1);
    const bool write = isWriteFunction(function);
    const auto refuseWith = [&](std::uint8_t code) {
        answer(client, transaction, request, {BusOutcome::Reply, exceptionReply(request, code), {}});
    };
    if (write && m_writeFilter) {
        if (const std::optional<quint8> code = m_writeFilter(request)) {
            qCWarning(lcBusd, "refused a write of client %llu to station %u with exception 0x%02X: the interlock forbids it",
                      static_cast<unsigned long long>(client), station, *code);
            refuseWith(*code);
            return;
        }
    }
    if (station == mb::BroadcastStation) {
        handleBroadcast(session, transaction, request);
        return;
    }
    BusJob job;
    job.priority = write ? Priority::Write : Priority::ClientRead;
    job.client = client;
    job.request = request;
    job.done = [this, client, transaction, request](const BusOutcome &outcome) {
        answer(client, transaction, request, outcome);
    };
    m_scheduler.submit(std::move(job));
}

// A broadcast is the client's own job like any other, counted against its bound; as no module
// answers it, the client is answered once it went out on the line.
void ModbusTcpServer::handleBroadcast(ClientSession &session, std::uint16_t transaction, const Bytes &request)
{
    const ClientId client = session.id();
    if (!m_settings.broadcast || !broadcastReply(request)) {
        answer(client, transaction, request, {BusOutcome::Reply, exceptionReply(request, mb::IllegalFunction), {}});
        return;
    }
    BusJob job;
    job.priority = Priority::Write;
    job.client = client;
    job.request = request;
    job.done = [this, client, transaction, request](const BusOutcome &outcome) {
        answerBroadcast(client, transaction, request, outcome);
    };
    m_scheduler.submit(std::move(job));
}

void ModbusTcpServer::answerBroadcast(ClientId client, std::uint16_t transaction, const Bytes &request,
                                      const BusOutcome &outcome)
{
    const bool wentOut = outcome.kind == BusOutcome::NoAnswer || outcome.kind == BusOutcome::Reply;
    answer(client, transaction, request, wentOut ? BusOutcome{BusOutcome::Reply, *broadcastReply(request), {}} : outcome);
}

void ModbusTcpServer::answer(ClientId client, std::uint16_t transaction, const Bytes &request, const BusOutcome &outcome)
{
    const auto found = m_sessions.find(client);
    Bytes reply = outcome.reply;
    if (outcome.kind == BusOutcome::NoAnswer)
        reply = exceptionReply(request, mb::GatewayTargetFailedToRespond);
    else if (outcome.kind == BusOutcome::LineDown)
        reply = exceptionReply(request, mb::GatewayPathUnavailable);
    else if (outcome.kind == BusOutcome::Reply && isWriteFunction(request.at(1)) && reply.size() > 1
             && !(reply[1] & mb::ExceptionFlag))
        emit clientWriteDone(request);
    if (found == m_sessions.end())
        return;
    std::optional<Bytes> adu = mbapFromRtu(reply.data(), reply.size(), transaction);
    if (!adu)
        return;
    // The unit identifier of the request, whatever address the module answered from (a
    // read-address request to 0xFA, a reply after an address change).
    (*adu)[MbapHeaderSize - 1] = request.at(0);
    found->second->send(*adu);
}

void ModbusTcpServer::endSession(ClientId client, const QString &why)
{
    const auto found = m_sessions.find(client);
    if (found == m_sessions.end())
        return;
    logLimited(LogKind::Close, QStringLiteral("client %1 (%2) closed: %3").arg(client).arg(found->second->peer(), why));
    m_scheduler.dropClient(client);
    found->second->abort();
    std::unique_ptr<ClientSession> ended = std::move(found->second);
    m_sessions.erase(found);
    ended.release()->deleteLater();
}

void ModbusTcpServer::logLimited(LogKind kind, const QString &line)
{
    const int burst = kind == LogKind::Refusal ? RefusalLogBurst : LogBurst;
    // A window that ended before its timer came tells its count first, never with this line.
    sayHeldBackCounts(m_log.endWindows(m_clock.elapsed()));
    if (!m_log.admit(logKindName(int(kind)), m_clock.elapsed(), burst, line)) {
        armHeldBackCounts();
        return;
    }
    if (kind == LogKind::Refusal)
        qCWarning(lcBusd, "%s", qPrintable(line));
    else
        qCInfo(lcBusd, "%s", qPrintable(line));
}

// A count is told once its window ends, as its own line and at its kind's level.
void ModbusTcpServer::sayHeldBackCounts(const QList<LogLimiter::HeldBack> &counts)
{
    for (const LogLimiter::HeldBack &held : counts) {
        if (held.kind == logKindName(int(LogKind::Refusal)))
            qCWarning(lcBusd, "%s", qPrintable(heldBackLine(held)));
        else
            qCInfo(lcBusd, "%s", qPrintable(heldBackLine(held)));
    }
}

void ModbusTcpServer::armHeldBackCounts()
{
    if (const std::optional<qint64> due = m_log.nextCountDue())
        m_heldBackCounts.start(int(std::max<qint64>(0, *due - m_clock.elapsed())));
}

} // namespace relay::busd
