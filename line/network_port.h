#pragma once

#include "common/repeated_warning.h"
#include "modbus/network_device.h"
#include "modbus/line_policy.h"
#include "modbus/mbap.h"
#include "line/open_failure.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QIODevice>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

namespace relay {

// A bus reached through a TCP gateway, as a sequential QIODevice that reads and writes RTU
// frames either way. A transparent gateway's bytes pass as they are; for a converting one each
// write must be one whole RTU frame, which goes out as a Modbus TCP request, and each reply
// comes back as the RTU frame it stands for.
//
// Connecting never blocks: connectTo() returns at once and connected() or openFailed()
// follows from the event loop; the device is open from connected() on. A connection that
// ends while open closes the device and emits connectionLost(), except one the far end closes
// after at least QuietBeforeIdleClose without traffic and while no request awaits its reply (a
// server's idle timeout; a far end that closes at once is no such thing): the device stays open, and the
// next write connects again and goes out on the fresh connection, as does a write that finds
// the connection closed by the far end. Only when that connection cannot be made is it a loss.
// Idle connections are never kept alive with requests of our own, which would show on the
// line; TCP keep-alive tells a far end that went away without a word.
class NetworkPort : public QIODevice
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds DefaultConnectTimeout = ConnectTimeout;
    // Received bytes not yet read are kept up to this bound; more are dropped.
    static constexpr qint64 InputBound = 64 * 1024;
    // The least quiet time after which a close by the far end counts as its idle timeout.
    static constexpr std::chrono::milliseconds QuietBeforeIdleClose{500};

    explicit NetworkPort(QObject *parent = nullptr);
    ~NetworkPort() override;

    void connectTo(const NetworkDevice &device, std::chrono::milliseconds timeout = DefaultConnectTimeout);
    bool isConnecting() const;
    bool isConverting() const { return m_device.mode == NetworkDevice::Mode::Converting; }
    // Why the last connection could not be made; Kind::None once one was made.
    OpenFailure failure() const { return m_failure; }
    QString deviceName() const;
    // The line's baud rate, for how long a request's reply is awaited.
    void setBaudRate(int baud) { m_baud = baud; }
    // The far end closed the connection while idle; the next write connects again.
    bool isDormant() const { return m_dormant; }

    // Drops the bytes not yet read, and a converted reply not yet whole.
    void clearInput();
    // A converting gateway's reply to an earlier transaction is handed on as read bytes (by
    // default), or kept out of them and told by lateReplySetAside(), so that it can never
    // be taken for the current transaction's.
    void setLateRepliesAside(bool aside) { m_lateAside = aside; }
    // Bytes of a converted reply not yet whole, and the size it announced (0: not yet known).
    std::size_t partialReply() const { return m_decoder.held(); }
    std::size_t partialReplySize() const { return m_decoder.expectedSize(); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void close() override;
    // Hands what waits to the network without blocking.
    bool flush();

signals:
    void connected();
    void openFailed();
    void connectionLost(const QString &why);
    // A converting gateway's reply that was dropped, and why.
    void replyRejected(const QString &why);
    // With setLateRepliesAside(true): a converting gateway's reply to an earlier transaction
    // on this connection (as an RTU frame), kept out of what is read.
    void lateReplySetAside(const QByteArray &frame);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void onConnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onConnectTimeout();
    void takeIncoming();
    void takeConverted(const QByteArray &bytes);
    void keep(const QByteArray &bytes);
    void warnRejected(const QString &problem);
    void failOpening(OpenFailure::Kind kind, const QString &systemText, int waitedMs);
    void stopSocket();
    bool awaitingReply() const;
    bool idleClose() const;
    bool farEndClosed() const;
    void holdUntilConnected(const QByteArray &bytes);
    qint64 send(const char *data, qint64 size);
    void sendHeldWrites();
    void lose(const QString &why);
    void enableKeepAlive();

    QTcpSocket m_socket;
    QTimer m_connectTimer;
    NetworkDevice m_device;
    OpenFailure m_failure;
    MbapDecoder m_decoder;
    std::uint16_t m_transaction = 0;
    std::uint32_t m_sent = 0; // requests sent on this connection
    bool m_losing = false;
    bool m_dormant = false;      // closed by the far end while idle; open for writes
    bool m_reconnecting = false; // connecting again for the writes held
    QList<QByteArray> m_heldWrites;
    int m_baud = 9600;
    QElapsedTimer m_sinceWrite;  // the last write, while no reply came after it
    qint64 m_lastWriteSize = 0;
    QElapsedTimer m_quiet;       // since the last byte either way, or the connection
    bool m_lateAside = false;
    RepeatedWarning m_rejections;
    QByteArray m_input;
};

} // namespace relay
