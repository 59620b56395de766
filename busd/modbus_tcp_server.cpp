/*
 * Serves Modbus TCP clients by turning their requests into jobs for one serial line and sending
 * the outcomes back. A ClientSession reads its socket, has the decoder cut the bytes into requests
 * and passes them to handle(), which refuses them or submits them to the scheduler. Outcomes come
 * back through answer(), which looks the session up by client id, since the client may have left
 * meanwhile. A client with a full queue is not read further until a reply makes room. A session
 * ends in two steps: end() marks it, and endSession() removes it later from the event loop.
 */
#include "busd/modbus_tcp_server.h"

#include "common/log_categories.h"
#include "protocol/mbap.h"
#include "protocol/modbus.h"

#include <QTcpSocket>

namespace relay::busd {

namespace mb = modbus;

// One client's connection: its bytes cut into ADUs, its bounds kept.
class ClientSession : public QObject
{
public:
    ClientSession(ClientId id, QTcpSocket *socket, ModbusTcpServer &server)
        : m_id(id), m_socket(socket), m_server(server)
    {
        // The socket came as a child of the QTcpServer; as a child of the session it is deleted
        // together with it.
        m_socket->setParent(this);
        // Unread bytes stay in the kernel, where TCP holds the sender back, not in our memory.
        m_socket->setReadBufferSize(qint64(4 * MbapDecoder::Capacity));
        // Kept as text now, because a disconnected socket no longer knows its peer and
        // endSession() still logs it.
        m_peer = QStringLiteral("%1 port %2").arg(m_socket->peerAddress().toString()).arg(m_socket->peerPort());
        m_idle.setSingleShot(true);
        m_partial.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, [this] { end(QStringLiteral("idle for too long")); });
        connect(&m_partial, &QTimer::timeout, this, [this] { end(QStringLiteral("a request did not arrive whole in time")); });
        connect(m_socket, &QTcpSocket::readyRead, this, &ClientSession::takeBytes);
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { end(QStringLiteral("closed by the client")); });
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // When the other side closes, disconnected follows and gives the plainer reason; end()
            // keeps the first reason it gets, so this one must not come first.
            if (error != QAbstractSocket::RemoteHostClosedError)
                end(m_socket->errorString());
        });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { m_idle.start(); });
    }

    void start(std::chrono::seconds idleTimeout)
    {
        setIdleTimeout(idleTimeout);
        // Bytes may have arrived before readyRead was connected, and no further signal need come
        // for them.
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
        // Each pass reads no further than the end of one ADU: first up to a whole header, then
        // what the header says is missing. A 12-byte request with its 7-byte header is read as 7
        // and then 5 bytes. The queue is thus checked again before the next request is touched,
        // and the decoder holds no part of it while the client waits.
        while (!m_ended && m_server.m_scheduler.pendingFor(m_id) < ModbusTcpServer::QueuedPerClient) {
            const qint64 room = qint64(m_decoder.expectedSize() > 0 ? m_decoder.expectedSize() - m_decoder.held()
                                                                    : MbapHeaderSize - m_decoder.held());
            // At least one byte is asked for, since a read of zero would return nothing and end
            // the loop with bytes still waiting.
            const QByteArray bytes = m_socket->read(std::max<qint64>(room, 1));
            if (bytes.isEmpty())
                break;
            restartIdle();
            // Started at the first byte of a request and not at later ones, so a client that
            // trickles its bytes gains no time by it.
            if (m_decoder.held() == 0)
                m_partial.start(m_server.m_settings.requestTimeout);
            const auto decoded = m_decoder.feed(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                                std::size_t(bytes.size()));
            for (const MbapDecoded &result : decoded) {
                if (!result.adu) {
                    end(QStringLiteral("not Modbus TCP: %1").arg(QString::fromStdString(result.problem)));
                    return;
                }
                m_partial.stop();
                m_server.handle(*this, result.adu->transaction, result.adu->frame.bytes());
                // handle() may answer at once, and send() may then end the session; nothing more
                // is taken from it after that.
                if (m_ended)
                    return;
            }
            if (m_decoder.held() == 0)
                m_partial.stop();
        }
    }

    void send(const Bytes &adu)
    {
        if (m_ended)
            return;
        // Replies that the client does not read pile up in our memory, unlike its requests, so a
        // bound on them ends the session.
        if (m_socket->bytesToWrite() + qint64(adu.size()) > ModbusTcpServer::UnsentBound) {
            end(QStringLiteral("does not read its replies"));
            return;
        }
        m_socket->write(reinterpret_cast<const char *>(adu.data()), qint64(adu.size()));
        // A reply made room in the queue: take what waited.
        QTimer::singleShot(0, this, [this] { takeBytes(); });
    }

    void end(const QString &why)
    {
        if (m_ended)
            return;
        // Set before anything else can report an end: abort() and the socket's signals may call
        // end() again, and those calls must not queue a second endSession().
        m_ended = true;
        m_idle.stop();
        m_partial.stop();
        // Deferred: end() may run inside the socket's or the decoder's own call.
        QTimer::singleShot(0, &m_server, [server = &m_server, id = m_id, why] { server->endSession(id, why); });
    }

    void abort() { m_socket->abort(); }
    ClientId id() const { return m_id; }
    const QString &peer() const { return m_peer; }

private:
    void restartIdle()
    {
        if (m_idleTimeout.count() > 0)
            m_idle.start(m_idleTimeout);
    }

    ClientId m_id;
    QTcpSocket *m_socket;
    ModbusTcpServer &m_server;
    QString m_peer;
    MbapDecoder m_decoder;
    QTimer m_idle;
    QTimer m_partial;
    std::chrono::seconds m_idleTimeout{0};
    bool m_ended = false;
};

// Decides three things: whether the write filter is asked, which priority the job gets and whether
// clientWriteDone may be emitted. A function that can write but is missing here would pass by the
// interlock's filter as a read.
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

// Station and function come from the request, the function with its exception flag set: function
// 0x06 of station 1 refused with code 0x01 gives 01 86 01 and the check bytes.
Bytes exceptionReply(const Bytes &request, std::uint8_t code)
{
    return RtuFrame::sealed({request.at(0), std::uint8_t(request.at(1) | mb::ExceptionFlag), code}).bytes();
}

// Builds the reply a station would have sent. For these four functions it is the first six bytes
// of the request: the address with the value written, or with the quantity for a multiple write,
// whose data is left out. 00 05 00 03 FF 00 comes back the same, with new check bytes. Other
// functions get nothing, which the caller turns into an exception.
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
    : QObject(parent), m_scheduler(scheduler), m_line(line)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ModbusTcpServer::acceptClients);
    m_refusalLog.setInterval(std::chrono::seconds(10));
    m_refusalLog.setSingleShot(true);
    // refuse() logs the first refusal at once and counts those that follow while this timer runs.
    // Of five within ten seconds, one is logged at once and four are summed up here. The timer is
    // not started again, so the next refusal is logged at once.
    connect(&m_refusalLog, &QTimer::timeout, this, [this] {
        if (m_refusedSinceLog > 0)
            qCWarning(lcBusd, "refused %d more clients in the last 10 s: %d clients already (max-clients)",
                      m_refusedSinceLog, clientCount());
        m_refusedSinceLog = 0;
    });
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
    // The address that stands for all interfaces is not a loopback address either, so it brings
    // the warning too.
    if (!settings.host.isLoopback())
        qCWarning(lcBusd, "listening on %s port %u, which is not the loopback address: every host that reaches it "
                          "may switch the relays", qPrintable(address().toString()), port());
    else
        qCInfo(lcBusd, "listening on %s port %u", qPrintable(address().toString()), port());
    return true;
}

// Host and port are left out, as the open listening socket stays where listen() bound it. A lower
// maxClients closes no session; it counts when the next client connects. Open sessions get the new
// idle time at once and the request time with their next request.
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
    // abort() may make a session call end(), which defers its work, so m_sessions does not change
    // under this loop. The deferred endSession() then finds no such id and returns.
    for (auto &[id, session] : m_sessions) {
        m_scheduler.dropClient(id);
        session->abort();
    }
    m_sessions.clear();
}

void ModbusTcpServer::acceptClients()
{
    // One newConnection signal may stand for several waiting clients, so all of them are taken.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (clientCount() >= m_settings.maxClients) {
            refuse(socket);
            continue;
        }
        const ClientId id = m_nextClient++;
        auto session = std::make_unique<ClientSession>(id, socket, *this);
        ClientSession &added = *session;
        // In the map before start(), which may already handle a request whose answer() looks the
        // session up there.
        m_sessions.emplace(id, std::move(session));
        qCInfo(lcBusd, "client %llu connected from %s", static_cast<unsigned long long>(id), qPrintable(added.peer()));
        added.start(m_settings.idleTimeout);
    }
}

void ModbusTcpServer::refuse(QTcpSocket *socket)
{
    if (!m_refusalLog.isActive()) {
        qCWarning(lcBusd, "refused a client from %s: %d clients already (max-clients)",
                  qPrintable(socket->peerAddress().toString()), clientCount());
        m_refusalLog.start();
    } else {
        ++m_refusedSinceLog;
    }
    socket->abort();
    // The refused socket is still a child of the listening server and would stay until that is
    // destroyed.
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
    // Asked before broadcasts are parted from other requests, so that a broadcast write has to
    // pass it as well.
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
    // Holds the client's id and a copy of the request, not the session, which may be gone when the
    // line has done the job.
    job.done = [this, client, transaction, request](const BusOutcome &outcome) {
        answer(client, transaction, request, outcome);
    };
    m_scheduler.submit(std::move(job));
}

// A broadcast has no reply on the line: the client gets one at once, or it would wait for ever.
void ModbusTcpServer::handleBroadcast(ClientSession &session, std::uint16_t transaction, const Bytes &request)
{
    const std::optional<Bytes> reply = broadcastReply(request);
    const auto refuseWith = [&](std::uint8_t code) {
        answer(session.id(), transaction, request, {BusOutcome::Reply, exceptionReply(request, code), {}});
    };
    if (!m_settings.broadcast || !reply) {
        refuseWith(mb::IllegalFunction);
        return;
    }
    // The client is told of success before the write goes out, so a line known to be down has to
    // be refused here.
    if (!m_line.isUp()) {
        refuseWith(mb::GatewayPathUnavailable);
        return;
    }
    // Submitted under ServiceClient and without a callback: the client has its answer at once, and
    // dropClient() with its id does not name this job if it then disconnects.
    m_scheduler.submit({Priority::Write, ServiceClient, request, {}});
    answer(session.id(), transaction, request, {BusOutcome::Reply, *reply, {}});
}

void ModbusTcpServer::answer(ClientId client, std::uint16_t transaction, const Bytes &request, const BusOutcome &outcome)
{
    const auto found = m_sessions.find(client);
    Bytes reply = outcome.reply;
    // Outcomes without a reply from the station become gateway exceptions, so the client can tell
    // a silent station from a line that is down. A write is reported through clientWriteDone
    // unless its reply is an exception, and that comes before the check for the session: the
    // relays may have changed even if the client has left.
    if (outcome.kind == BusOutcome::NoAnswer)
        reply = exceptionReply(request, mb::GatewayTargetFailedToRespond);
    else if (outcome.kind == BusOutcome::LineDown)
        reply = exceptionReply(request, mb::GatewayPathUnavailable);
    else if (isWriteFunction(request.at(1)) && reply.size() > 1 && !(reply[1] & mb::ExceptionFlag))
        emit clientWriteDone(request);
    if (found == m_sessions.end())
        return;
    const std::optional<Bytes> adu = mbapFromRtu(reply.data(), reply.size(), transaction);
    if (adu)
        found->second->send(*adu);
}

void ModbusTcpServer::endSession(ClientId client, const QString &why)
{
    const auto found = m_sessions.find(client);
    if (found == m_sessions.end())
        return;
    qCInfo(lcBusd, "client %llu (%s) closed: %s", static_cast<unsigned long long>(client), qPrintable(found->second->peer()),
           qPrintable(why));
    m_scheduler.dropClient(client);
    found->second->abort();
    std::unique_ptr<ClientSession> ended = std::move(found->second);
    m_sessions.erase(found);
    // Taken out of the map first, then deleted from the event loop, so that calls of the session
    // still under way can return.
    ended.release()->deleteLater();
}

} // namespace relay::busd
