/*
 * Runs a gateway connection as a QIODevice: writes go through writeData() to send(), and received
 * bytes go through takeIncoming() to m_input, where readData() takes them. For a converting
 * gateway, frames are turned into Modbus TCP requests and back on the way. Three flags steer what
 * a disconnect means: m_dormant and m_reconnecting mark a device that stays open without a
 * connection, and m_losing silences the signals of our own abort. The methods work from socket and
 * timer signals, so an event loop must run.
 */
#include "line/network_port.h"

#include "common/log_categories.h"
#include "modbus/line_policy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace relay {

namespace {

const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

OpenFailure::Kind kindOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError: return OpenFailure::Kind::HostNotFound;
    case QAbstractSocket::ConnectionRefusedError: return OpenFailure::Kind::Refused;
    case QAbstractSocket::SocketTimeoutError: return OpenFailure::Kind::TimedOut;
    // Socket errors without a case of their own count as unreachable; the system's text, passed on
    // beside the kind, still tells them apart.
    default: return OpenFailure::Kind::Unreachable;
    }
}

} // namespace

NetworkPort::NetworkPort(QObject *parent) : QIODevice(parent)
{
    m_connectTimer.setSingleShot(true);
    m_socket.setReadBufferSize(InputBound);
    connect(&m_connectTimer, &QTimer::timeout, this, &NetworkPort::onConnectTimeout);
    connect(&m_socket, &QTcpSocket::connected, this, &NetworkPort::onConnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &NetworkPort::onSocketError);
    connect(&m_socket, &QTcpSocket::disconnected, this, &NetworkPort::onDisconnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &NetworkPort::takeIncoming);
}

NetworkPort::~NetworkPort()
{
    // The abort emits disconnected(); with the slots still connected, an open port would report a
    // loss from its own destructor.
    m_socket.disconnect(this);
    m_socket.abort();
}

void NetworkPort::connectTo(const NetworkDevice &device, std::chrono::milliseconds timeout)
{
    close();
    m_device = device;
    m_failure = OpenFailure();
    // The timer keeps this interval, and holdUntilConnected() relies on it when it restarts the
    // timer without an argument.
    m_connectTimer.start(timeout);
    m_socket.connectToHost(QString::fromStdString(device.host), device.port);
}

bool NetworkPort::isConnecting() const
{
    return m_socket.state() == QAbstractSocket::HostLookupState || m_socket.state() == QAbstractSocket::ConnectingState;
}

QString NetworkPort::deviceName() const { return QString::fromStdString(networkDeviceName(m_device)); }

void NetworkPort::clearInput()
{
    m_input.clear();
    m_decoder.reset();
}

qint64 NetworkPort::bytesAvailable() const { return m_input.size() + QIODevice::bytesAvailable(); }

qint64 NetworkPort::bytesToWrite() const
{
    // Writes held for a reconnection count as unsent, though the socket does not know of them yet.
    qint64 held = 0;
    for (const QByteArray &bytes : m_heldWrites)
        held += bytes.size();
    return m_socket.bytesToWrite() + held;
}

void NetworkPort::close()
{
    // Closed before the socket: its disconnected() from the abort is then no loss.
    if (isOpen())
        QIODevice::close();
    stopSocket();
    clearInput();
    m_dormant = false;
    m_reconnecting = false;
    m_heldWrites.clear();
    m_lastWriteSize = 0;
}

bool NetworkPort::flush() { return m_socket.flush(); }

qint64 NetworkPort::readData(char *data, qint64 maxSize)
{
    // With nothing received this returns 0, which for a sequential device means "nothing yet"; -1
    // would tell the reader of an error.
    const qint64 count = std::min<qint64>(maxSize, m_input.size());
    std::copy_n(m_input.constData(), count, data);
    m_input.remove(0, count);
    return count;
}

qint64 NetworkPort::writeData(const char *bytes, qint64 size)
{
    if (size == 0)
        return 0;
    // Catches an idle close that the event loop has not delivered yet, because writing to that
    // socket would lose the request. The port is made dormant here and falls into the branch
    // below, which reconnects. m_losing keeps onDisconnected() out while the socket is aborted.
    if (!m_dormant && !m_reconnecting && farEndClosed() && idleClose()) {
        qCDebug(lcNetwork).noquote() << deviceName() << "closed by the far end: this request goes out on a new connection";
        m_losing = true;
        stopSocket();
        m_losing = false;
        m_dormant = true;
    }
    if (m_dormant || m_reconnecting) {
        // A trial conversion, its result thrown away and its transaction number 0 a dummy. A bad
        // frame has to be refused now, while the writer can still be told; once held, it could
        // only be logged by sendHeldWrites().
        if (isConverting() && !mbapFromRtu(reinterpret_cast<const std::uint8_t *>(bytes), std::size_t(size), 0)) {
            setErrorString(QStringLiteral("a Modbus TCP gateway takes whole RTU frames with a sound CRC"));
            return -1;
        }
        holdUntilConnected(QByteArray(bytes, size));
        return size;
    }
    return send(bytes, size);
}

qint64 NetworkPort::send(const char *bytes, qint64 size)
{
    m_sinceWrite.start();
    m_quiet.start();
    m_lastWriteSize = size;
    if (!isConverting())
        return m_socket.write(bytes, size);
    const auto *frame = reinterpret_cast<const std::uint8_t *>(bytes);
    // Stored in m_transaction only after the socket took the whole request, so a refused frame
    // uses up no number. The first request on a connection gets 1, and after 65535 the 16 bits
    // wrap to 0.
    const std::uint16_t transaction = m_transaction + 1;
    const std::optional<Bytes> adu = mbapFromRtu(frame, std::size_t(size), transaction);
    if (!adu) {
        setErrorString(QStringLiteral("a Modbus TCP gateway takes whole RTU frames with a sound CRC"));
        return -1;
    }
    const QByteArray out(reinterpret_cast<const char *>(adu->data()), qsizetype(adu->size()));
    if (m_socket.write(out) != out.size())
        return -1;
    m_transaction = transaction;
    // Counting stops one above the window, as takeConverted() needs only the number of earlier
    // requests, m_sent - 1, up to LateTransactionWindow.
    if (m_sent < LateTransactionWindow + 1)
        ++m_sent;
    // A reply still on its way to an earlier request must not complete this one.
    m_decoder.reset();
    return size;
}

// A request is awaited until a reply came or its reply wait has passed.
bool NetworkPort::awaitingReply() const
{
    // A last write size of 0 doubles as the mark that nothing is awaited: takeIncoming() sets it
    // when bytes arrive, onConnected() for a fresh connection.
    if (m_lastWriteSize == 0 || !m_sinceWrite.isValid())
        return false;
    const Transport transport = isConverting() ? Transport::ConvertingGateway : Transport::TransparentGateway;
    return m_sinceWrite.elapsed() < replyWait(m_baud, std::size_t(m_lastWriteSize), 0, transport).count();
}

bool NetworkPort::idleClose() const
{
    // All three must hold: the connection has seen traffic or been made, at least 500 ms have
    // passed since, and no reply is due. A close 400 ms after the last byte is therefore treated
    // as a loss.
    return m_quiet.isValid() && m_quiet.elapsed() >= QuietBeforeIdleClose.count() && !awaitingReply();
}

// The far end's close may wait in the socket while the event loop has not seen it yet.
bool NetworkPort::farEndClosed() const
{
    if (m_socket.state() != QAbstractSocket::ConnectedState || m_socket.bytesAvailable() > 0)
        return false;
    char byte = 0;
    // A peek returning 0 is the end of the stream. A live, quiet connection gives -1 instead, as
    // MSG_DONTWAIT forbids waiting, and bytes that did arrive give 1 and stay in place for the
    // socket object to read.
    return ::recv(int(m_socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void NetworkPort::holdUntilConnected(const QByteArray &bytes)
{
    m_heldWrites.append(bytes);
    // The first held write starts the connection; later ones only join the list, and so go out in
    // the order they were written.
    if (m_reconnecting)
        return;
    m_dormant = false;
    m_reconnecting = true;
    m_connectTimer.start();
    m_socket.connectToHost(QString::fromStdString(m_device.host), m_device.port);
}

void NetworkPort::sendHeldWrites()
{
    // The list is emptied before sending, so that bytesToWrite() does not count a request both as
    // held and as waiting in the socket.
    const QList<QByteArray> held = std::exchange(m_heldWrites, {});
    for (const QByteArray &bytes : held) {
        // The writer was already told that the bytes were taken, so a failure here can only be
        // logged.
        if (send(bytes.constData(), bytes.size()) != bytes.size())
            qCWarning(lcNetwork).noquote() << deviceName() << "could not send a request held for the new connection";
    }
    m_socket.flush();
}

void NetworkPort::enableKeepAlive()
{
    // Probes of TCP's own, never seen by the far end's Modbus side: a far end gone without a
    // word is told within about a minute, even while the console sends nothing.
    m_socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int descriptor = int(m_socket.socketDescriptor());
    // The first probe goes out after 30 s of silence and three unanswered ones, 10 s apart, end
    // the connection: 30 + 3 × 10 = 60 s. The options belong to the descriptor, so they are set
    // again for every new connection.
    const int idleS = 30, intervalS = 10, probes = 3;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void NetworkPort::onConnected()
{
    m_connectTimer.stop();
    // Transaction numbers and the count of requests belong to one connection; starting afresh
    // keeps earlier requests on the old one from being counted as candidates for late replies.
    m_transaction = 0;
    m_sent = 0;
    m_lastWriteSize = 0;
    m_quiet.start();
    enableKeepAlive();
    if (m_reconnecting) {
        // The device stayed open throughout the reconnection, so neither open() nor connected()
        // follows. The flag is cleared first, since from here on writes may go straight to the
        // socket.
        m_reconnecting = false;
        qCDebug(lcNetwork).noquote() << deviceName() << "connected again for" << m_heldWrites.size() << "requests";
        sendHeldWrites();
        return;
    }
    if (const std::optional<QString> line = m_rejections.restart())
        qCWarning(lcNetwork).noquote() << deviceName() << *line;
    // Unbuffered, so that unread bytes sit only in m_input, where clearInput() can drop them and
    // InputBound limits them.
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    emit connected();
}

void NetworkPort::onSocketError(QAbstractSocket::SocketError error)
{
    // An open device includes one that is reconnecting: a refused reconnection ends up in
    // onDisconnected() and from there in lose().
    if (isOpen()) {
        onDisconnected();
        return;
    }
    // The timer runs for as long as an opening is under way. Once it has stopped, the outcome is
    // already told and a late error is ignored.
    if (!m_connectTimer.isActive())
        return;
    failOpening(kindOf(error), m_socket.errorString(), 0);
}

void NetworkPort::onDisconnected()
{
    // The abort below sends disconnected() again at once: one loss is told once.
    if (!isOpen() || m_losing || m_dormant)
        return;
    // UnknownSocketError is the socket's value when no error was recorded, so a disconnect without
    // an error counts as the far end's close too.
    const bool closedByFarEnd = m_socket.error() == QAbstractSocket::RemoteHostClosedError
                                || m_socket.error() == QAbstractSocket::UnknownSocketError;
    if (closedByFarEnd && !m_reconnecting && idleClose()) {
        qCDebug(lcNetwork).noquote() << deviceName() << "closed by the far end while idle: connecting again at the next request";
        m_losing = true;
        stopSocket();
        clearInput();
        m_losing = false;
        // Set only after the abort, which m_losing covers. From here this flag makes
        // onDisconnected() ignore the socket's remaining signals, and writeData() takes it as the
        // cue to reconnect.
        m_dormant = true;
        return;
    }
    lose(m_socket.error() == QAbstractSocket::UnknownSocketError ? QStringLiteral("the connection was closed")
                                                                  : m_socket.errorString());
}

void NetworkPort::lose(const QString &why)
{
    m_losing = true;
    m_reconnecting = false;
    // Held requests are dropped, not sent later; their writer learns of it through
    // connectionLost().
    m_heldWrites.clear();
    stopSocket();
    // Still open while the signal is handled, so that the handler sees a loss, not a closed port.
    emit connectionLost(why);
    // The handler may have closed the device itself, or called connectTo(), which closes it first.
    if (isOpen())
        QIODevice::close();
    m_losing = false;
}

void NetworkPort::onConnectTimeout()
{
    if (m_reconnecting) {
        lose(QStringLiteral("no answer in %1 s").arg(m_connectTimer.interval() / 1000.0));
        return;
    }
    failOpening(OpenFailure::Kind::TimedOut, QString(), m_connectTimer.interval());
}

void NetworkPort::failOpening(OpenFailure::Kind kind, const QString &systemText, int waitedMs)
{
    stopSocket();
    // Stored before the signal, because the handler reads failure() to learn the reason.
    m_failure = OpenFailure{kind, deviceName(), systemText, {}, 0, {}};
    m_failure.waitedMs = waitedMs;
    emit openFailed();
}

void NetworkPort::stopSocket()
{
    m_connectTimer.stop();
    m_socket.abort();
}

void NetworkPort::takeIncoming()
{
    // Read out of the socket even when the device is closed, in which case the bytes are
    // discarded.
    const QByteArray bytes = m_socket.readAll();
    if (!isOpen() || bytes.isEmpty())
        return;
    if (isConverting())
        takeConverted(bytes);
    else
        keep(bytes);
    m_lastWriteSize = 0; // the request had its answer
    m_quiet.start();
}

void NetworkPort::takeConverted(const QByteArray &bytes)
{
    QByteArray frames;
    for (const MbapDecoded &decoded : m_decoder.feed(data(bytes), std::size_t(bytes.size()))) {
        // The last argument is how many earlier requests a late reply could belong to: after three
        // requests on this connection it is 2, after the first it is 0.
        const TransactionMatch match = decoded.adu ? matchTransaction(m_transaction, decoded.adu->transaction, m_sent ? m_sent - 1 : 0)
                                                   : TransactionMatch::Unknown;
        if (match == TransactionMatch::Unknown) {
            const std::string problem = decoded.adu ? *transactionProblem(m_transaction, decoded.adu->transaction) : decoded.problem;
            warnRejected(QString::fromStdString(problem));
            emit replyRejected(QString::fromStdString(problem));
            continue;
        }
        const Bytes &frame = decoded.adu->frame.bytes();
        const QByteArray rtu(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
        if (match == TransactionMatch::Earlier) {
            qCDebug(lcNetwork) << deviceName() << "a late reply, to transaction" << decoded.adu->transaction;
            // With late replies not set aside, the frame joins the others below and the reader has
            // to tell it from the current reply.
            if (m_lateAside) {
                emit lateReplySetAside(rtu);
                continue;
            }
        }
        frames.append(rtu);
    }
    // Frames that arrived together are handed on in one go, with a single readyRead(); if each was
    // rejected or set aside, keep() gets nothing and stays silent.
    keep(frames);
}

// A far end that streams garbage makes a rejection of every few bytes: said once per
// connection, then counted.
void NetworkPort::warnRejected(const QString &problem)
{
    if (const std::optional<QString> line = m_rejections.occurred(QStringLiteral("reply rejected: %1").arg(problem)))
        qCWarning(lcNetwork).noquote() << deviceName() << *line;
}

void NetworkPort::keep(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // The newest bytes are the ones dropped: with 65530 bytes held and 10 arriving, 6 are kept and
    // 4 are lost.
    m_input.append(bytes.left(InputBound - m_input.size()));
    emit readyRead();
}

} // namespace relay
