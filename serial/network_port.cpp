/*
 * Offers a TCP connection as a QIODevice, so that a master written for a serial line can talk
 * through a network gateway. A converting port wraps each RTU frame written to it as Modbus TCP
 * and turns the replies back into RTU frames; otherwise the bytes pass unchanged. The connection
 * is made in the background after connectTo(), and the device counts as open only from
 * onConnected() until close() or a loss. Incoming bytes move from the socket into m_input, where
 * the reader finds them after readyRead().
 */
#include "serial/network_port.h"

#include "common/log_categories.h"

namespace relay {

namespace {

const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

OpenFailure::Kind kindOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError: return OpenFailure::Kind::HostNotFound;
    case QAbstractSocket::ConnectionRefusedError: return OpenFailure::Kind::Refused;
    case QAbstractSocket::SocketTimeoutError: return OpenFailure::Kind::TimedOut;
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
    // Disconnected first, so that the signals abort() sends do not run slots of an object half
    // destroyed.
    m_socket.disconnect(this);
    m_socket.abort();
}

void NetworkPort::connectTo(const NetworkDevice &device, std::chrono::milliseconds timeout)
{
    // Has to come before the timer starts, as it stops that timer; it also ends any earlier
    // connection or attempt.
    close();
    m_device = device;
    m_failure = OpenFailure();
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

qint64 NetworkPort::bytesToWrite() const { return m_socket.bytesToWrite(); }

// An attempt still under way is dropped without openFailed(): with the timer stopped,
// onSocketError() ignores what the socket reports.
void NetworkPort::close()
{
    // Closed before the socket: its disconnected() from the abort is then no loss.
    if (isOpen())
        QIODevice::close();
    stopSocket();
    clearInput();
}

bool NetworkPort::flush() { return m_socket.flush(); }

qint64 NetworkPort::readData(char *data, qint64 maxSize)
{
    const qint64 count = std::min<qint64>(maxSize, m_input.size());
    std::copy_n(m_input.constData(), count, data);
    m_input.remove(0, count);
    return count;
}

qint64 NetworkPort::writeData(const char *bytes, qint64 size)
{
    if (!isConverting() || size == 0)
        return m_socket.write(bytes, size);
    const auto *frame = reinterpret_cast<const std::uint8_t *>(bytes);
    // Kept in m_transaction only once the write succeeds, so a refused frame uses up no number.
    // After 65535 it wraps to 0.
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
    // Stops counting one past the window: takeConverted() needs to know only how many earlier
    // requests may still be answered.
    if (m_sent < LateTransactionWindow + 1)
        ++m_sent;
    // A reply still on its way to an earlier request must not complete this one.
    m_decoder.reset();
    // The RTU length, not the ADU's, as the caller compares it with what it passed: a read request
    // of 8 bytes leaves as 12 and still returns 8.
    return size;
}

void NetworkPort::onConnected()
{
    m_connectTimer.stop();
    // Numbering starts afresh, so no reply can be matched to a request of the previous connection.
    m_transaction = 0;
    m_sent = 0;
    if (const std::optional<QString> line = m_rejections.restart())
        qCWarning(lcNetwork).noquote() << deviceName() << *line;
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    emit connected();
}

void NetworkPort::onSocketError(QAbstractSocket::SocketError error)
{
    if (isOpen()) {
        onDisconnected();
        return;
    }
    // Without the timer the attempt has already ended, and openFailed() must not be sent for it
    // again.
    if (!m_connectTimer.isActive())
        return;
    failOpening(kindOf(error), m_socket.errorString(), 0);
}

void NetworkPort::onDisconnected()
{
    // The abort below sends disconnected() again at once: one loss is told once.
    if (!isOpen() || m_losing)
        return;
    m_losing = true;
    // UnknownSocketError is also the socket's value when no error was recorded.
    const QString why = m_socket.error() == QAbstractSocket::UnknownSocketError
        ? QStringLiteral("the connection was closed") : m_socket.errorString();
    stopSocket();
    // Still open while the signal is handled, so that the handler sees a loss, not a closed port.
    emit connectionLost(why);
    // The handler may have closed the port itself.
    if (isOpen())
        QIODevice::close();
    m_losing = false;
}

void NetworkPort::onConnectTimeout()
{
    failOpening(OpenFailure::Kind::TimedOut, QString(), m_connectTimer.interval());
}

void NetworkPort::failOpening(OpenFailure::Kind kind, const QString &systemText, int waitedMs)
{
    stopSocket();
    // Set before the signal, as the handler reads the reason from failure().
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
    // Read even when the port is closed, so that stale bytes do not stay in the socket.
    const QByteArray bytes = m_socket.readAll();
    if (!isOpen() || bytes.isEmpty())
        return;
    if (isConverting())
        takeConverted(bytes);
    else
        keep(bytes);
}

void NetworkPort::takeConverted(const QByteArray &bytes)
{
    QByteArray frames;
    for (const MbapDecoded &decoded : m_decoder.feed(data(bytes), std::size_t(bytes.size()))) {
        // The last argument is how many requests came before the current one: 0 after the first, 2
        // after the third. A reply that did not decode has no transaction and counts as Unknown.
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
            // Without m_lateAside a late reply goes to the reader like any other, which must then
            // tell by its contents whether it fits.
            if (m_lateAside) {
                emit lateReplySetAside(rtu);
                continue;
            }
        }
        frames.append(rtu);
    }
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
    // A chunk that completes no frame must not wake the reader.
    if (bytes.isEmpty())
        return;
    // What does not fit within InputBound is dropped.
    m_input.append(bytes.left(InputBound - m_input.size()));
    emit readyRead();
}

} // namespace relay
