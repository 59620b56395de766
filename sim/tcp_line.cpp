/*
 * Carries the simulated bus over TCP to one client at a time. Incoming bytes go through
 * takeIncoming(), which either emits them raw or, when converting, has takeRequests() decode them
 * into RTU frames and remember each one that expects a reply. Replies come back through send(),
 * which writes them as they are or matches them to a remembered request first; unanswered() closes
 * a request with an exception instead. m_client is null whenever nobody is served, and replies are
 * then discarded without counting as failures.
 */
#include "sim/tcp_line.h"

#include "common/frame_line.h"
#include "modbus/modbus.h"
#include "modbus/module_requests.h"
#include "modbus/reply_check.h"
#include "sim/request_framer.h"

#include <algorithm>

namespace relay::sim {

namespace {

// No RTU frame is longer; bytes beyond make no reply.
constexpr qsizetype MaxRtuFrame = 256;

// A view, not a copy: the pointer holds only while the byte array lives unchanged.
const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

// Brackets keep an IPv6 address apart from the port, as in "[::1]:5020".
QString peerOf(const QTcpSocket &socket)
{
    const QHostAddress address = socket.peerAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString()) : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(socket.peerPort());
}

} // namespace

// Splitting at the last colon lets "[::1]:1502" give "[::1]" and "1502". On failure port is
// untouched, but host may already have been changed.
bool parseListenAddress(const QString &text, QHostAddress &host, quint16 &port, QString &error)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    QString hostText = colon < 0 ? QStringLiteral("127.0.0.1") : text.left(colon);
    if (hostText.startsWith(QLatin1Char('[')) && hostText.endsWith(QLatin1Char(']')))
        hostText = hostText.mid(1, hostText.size() - 2);
    bool ok = false;
    // Without a colon the index is -1, so mid(0) takes the whole text as the port. The range is
    // checked on the wider uint, before the cast to quint16 could cut it.
    const uint number = text.mid(colon + 1).toUInt(&ok);
    if (!ok || number > 65535) {
        error = QStringLiteral("--tcp needs a port from 0 (any free one) to 65535, as PORT or HOST:PORT");
        return false;
    }
    // setAddress() takes literal addresses and looks up no names. The bracket test refuses
    // "::1:502", where the last colon could belong to the address or precede a port.
    if (!host.setAddress(hostText) || (host.protocol() == QAbstractSocket::IPv6Protocol && !text.startsWith(QLatin1Char('[')))) {
        error = QStringLiteral("--tcp: \"%1\" is not an address to listen on (an IPv6 address goes in brackets)").arg(hostText);
        return false;
    }
    port = quint16(number);
    return true;
}

std::unique_ptr<TcpLine> TcpLine::create(const QHostAddress &host, quint16 port, bool converting, bool quiet,
                                         int idleTimeoutMs, QString &error)
{
    std::unique_ptr<TcpLine> line(new TcpLine(converting, quiet, idleTimeoutMs));
    if (!line->m_server.listen(host, port)) {
        error = QStringLiteral("cannot listen on %1 port %2: %3").arg(host.toString()).arg(port).arg(line->m_server.errorString());
        return nullptr;
    }
    return line;
}

TcpLine::TcpLine(bool converting, bool quiet, int idleTimeoutMs) : m_converting(converting), m_log(quiet)
{
    // One waiting connection is enough: the rest are turned away as they come.
    m_server.setMaxPendingConnections(1);
    connect(&m_server, &QTcpServer::newConnection, this, &TcpLine::onNewConnection);
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, &TcpLine::onIdle);
}

QString TcpLine::listening() const
{
    // Asks the server rather than keeping the requested values, so after listening on port 0 the
    // text names the port actually taken.
    const QHostAddress address = m_server.serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString()) : address.toString();
    return QStringLiteral("%1://%2:%3").arg(m_converting ? QStringLiteral("modbus-tcp") : QStringLiteral("tcp"), host)
        .arg(m_server.serverPort());
}

void TcpLine::onNewConnection()
{
    // Refused connections must be taken from the queue as well, since only then can they be
    // closed.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_client) {
            m_log.note("refuse", monotonicSeconds(),
                       QStringLiteral("%1: serving %2 already, one client at a time").arg(peerOf(*socket), peerOf(*m_client)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_client = socket;
        // What the previous client left is cleared before this one's bytes can arrive: half a
        // request would spoil the decoding, and an old request could draw a reply meant for
        // someone else.
        m_decoder.reset();
        m_replySoFar.clear();
        m_outstanding.clear();
        m_log.note("client", monotonicSeconds(), peerOf(*socket));
        connect(socket, &QTcpSocket::readyRead, this, &TcpLine::takeIncoming);
        connect(socket, &QTcpSocket::disconnected, this, &TcpLine::onClientGone);
        // An interval of 0 means no limit, so the timer must stay stopped: a zero QTimer would
        // fire at once.
        if (m_idle.interval() > 0)
            m_idle.start();
    }
}

void TcpLine::onIdle()
{
    if (m_client)
        dropClient("idle", QStringLiteral("%1: nothing sent for %2 ms, let go so that another master can connect")
                               .arg(peerOf(*m_client)).arg(m_idle.interval()));
}

// Told before the socket goes, whose disconnected() then finds no client of ours.
void TcpLine::dropClient(const char *tag, const QString &why)
{
    // The local pointer is needed because m_client is cleared before abort(). Callers must not use
    // m_client after this returns.
    QTcpSocket *socket = m_client;
    m_client = nullptr;
    m_idle.stop();
    m_log.note(tag, monotonicSeconds(), why);
    socket->abort();
    socket->deleteLater();
}

void TcpLine::onClientGone()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // The signal may come from a client already dropped; comparing keeps it from clearing the one
    // served now.
    if (socket == m_client) {
        m_log.note("gone", monotonicSeconds(), peerOf(*socket));
        m_client = nullptr;
        m_idle.stop();
    }
    socket->deleteLater();
}

void TcpLine::takeIncoming()
{
    if (!m_client)
        return;
    const QByteArray bytes = m_client->readAll();
    // Only incoming bytes restart the idle time; replies sent to the client do not.
    if (m_idle.interval() > 0)
        m_idle.start();
    if (m_converting)
        takeRequests(bytes);
    else
        emit received(bytes);
}

void TcpLine::takeRequests(const QByteArray &bytes)
{
    // One read may complete several requests or none; the decoder keeps the remainder for the next
    // call.
    for (const MbapDecoded &decoded : m_decoder.feed(data(bytes), std::size_t(bytes.size()))) {
        if (!decoded.adu) {
            m_log.note("reject", monotonicSeconds(), QString::fromStdString(decoded.problem));
            continue;
        }
        const Bytes &frame = decoded.adu->frame.bytes();
        // Nobody answers a broadcast, and neither does the gateway.
        if (frame[0] != 0)
            m_outstanding.push_back(Outstanding{decoded.adu->transaction, frame});
        // Emitted after the request is remembered, so a listener that replies from within the
        // signal finds it waiting.
        emit frameReceived(QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size())));
    }
}

bool TcpLine::send(const QByteArray &bytes)
{
    if (!m_client || m_client->state() != QAbstractSocket::ConnectedState)
        return true; // nobody listens: the bytes go on a bus without a master
    if (m_converting)
        return sendConverted(bytes);
    return write(bytes);
}

// Replies wait for a client that does not read them up to a bound; past it the client goes.
bool TcpLine::write(const QByteArray &bytes)
{
    // Exactly 65536 bytes are still allowed: with 65530 waiting, 6 more are written, but 8 more
    // drop the client.
    if (m_client->bytesToWrite() + bytes.size() > ReplyBound) {
        dropClient("drop", QStringLiteral("%1: %2 bytes of replies unread, dropped so that another master can connect")
                               .arg(peerOf(*m_client)).arg(m_client->bytesToWrite() + bytes.size()));
        return true; // the bus goes on without this client
    }
    return m_client->write(bytes) == bytes.size();
}

// A gateway sends on what the bus gives as one frame. A reply sent in pieces makes a frame
// once its pieces do; bytes that never make one (a stray byte before a reply) are dropped. The
// reply goes out under the transaction of the oldest request it answers, so that a slow
// module's reply keeps its own request's identifier; a frame that answers none is dropped.
bool TcpLine::sendConverted(const QByteArray &bytes)
{
    // A piece that is a frame by itself replaces what was gathered, which discards a stray byte
    // sent before it. Otherwise pieces are joined: 5 bytes fail the CRC and wait, and 3 more may
    // complete an 8-byte frame. Keeping only the last 256 bytes bounds the buffer.
    const bool whole = RtuFrame::crcHolds(data(bytes), std::size_t(bytes.size()));
    m_replySoFar = whole ? bytes : (m_replySoFar + bytes).right(MaxRtuFrame);
    if (!RtuFrame::crcHolds(data(m_replySoFar), std::size_t(m_replySoFar.size())))
        return true;
    const Bytes reply(m_replySoFar.begin(), m_replySoFar.end());
    m_replySoFar.clear();
    const auto answered = std::find_if(m_outstanding.begin(), m_outstanding.end(), [&](const Outstanding &request) {
        return replyFitsRequest(request.request, reply.data(), reply.size());
    });
    if (answered == m_outstanding.end()) {
        m_log.note("stray", monotonicSeconds(), QStringLiteral("a reply to no request waiting: not sent on"));
        return true;
    }
    // Copied first, because erase() invalidates the iterator.
    const std::uint16_t transaction = answered->transaction;
    m_outstanding.erase(answered);
    return sendUnder(transaction, reply);
}

void TcpLine::unanswered(const QByteArray &request)
{
    if (!m_converting)
        return;
    m_replySoFar.clear(); // what came instead (colliding replies) makes no reply
    const Bytes frame(request.begin(), request.end());
    // Requests are compared byte for byte, and of identical ones the oldest is taken. A broadcast
    // was never stored, so it ends here without an exception.
    const auto waiting = std::find_if(m_outstanding.begin(), m_outstanding.end(),
                                      [&](const Outstanding &outstanding) { return outstanding.request == frame; });
    if (waiting == m_outstanding.end() || frame.size() < 2)
        return;
    const std::uint16_t transaction = waiting->transaction;
    m_outstanding.erase(waiting);
    m_log.note("gateway", monotonicSeconds(),
               QStringLiteral("unit %1 gave no answer: exception 0B").arg(int(frame[0])));
    // Checked after the erase, so the request is closed even when its client has gone.
    if (!m_client || m_client->state() != QAbstractSocket::ConnectedState)
        return;
    const Bytes exception = exceptionReply(frame, modbus::GatewayTargetFailedToRespond);
    if (!sendUnder(transaction, exception))
        m_log.note("gateway", monotonicSeconds(), QStringLiteral("could not send the exception"));
}

bool TcpLine::sendUnder(std::uint16_t transaction, const Bytes &frame)
{
    // Without an ADU nothing is written, yet the result is true; false comes only from a write
    // that took fewer bytes than given.
    const std::optional<Bytes> adu = mbapFromRtu(frame.data(), frame.size(), transaction);
    if (!adu)
        return true;
    return write(QByteArray(reinterpret_cast<const char *>(adu->data()), qsizetype(adu->size())));
}

} // namespace relay::sim
