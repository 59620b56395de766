#pragma once

#include "modbus/mbap.h"
#include "sim/byte_line.h"
#include "sim/line_log.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <memory>

namespace relay::sim {

// The simulator behind a TCP gateway: serves one client at a time, as gateways do; a second
// one is turned away with a log line. A client that sends nothing for the idle time is let go,
// and one that leaves more than ReplyBound bytes of replies unread is dropped, each with a log
// line, so that another master can connect. Transparent, the RTU bytes pass as they are; converting,
// the client speaks Modbus TCP and each request reaches the modules as the RTU frame it stands
// for, each reply going back under its own request's transaction identifier, and a request the
// bus leaves unanswered getting exception 0B (gateway target device failed to respond).
class TcpLine : public ByteLine
{
    Q_OBJECT
public:
    static constexpr qint64 ReplyBound = 64 * 1024;

    // idleTimeoutMs 0: a client may stay silent for ever.
    static std::unique_ptr<TcpLine> create(const QHostAddress &host, quint16 port, bool converting, bool quiet,
                                           int idleTimeoutMs, QString &error);

    bool send(const QByteArray &bytes) override;
    void unanswered(const QByteArray &request) override;
    QString listening() const;

private:
    TcpLine(bool converting, bool quiet, int idleTimeoutMs);
    void onNewConnection();
    void onClientGone();
    void onIdle();
    bool write(const QByteArray &bytes);
    void dropClient(const char *tag, const QString &why);
    void takeIncoming();
    void takeRequests(const QByteArray &bytes);
    bool sendConverted(const QByteArray &bytes);
    bool sendUnder(std::uint16_t transaction, const Bytes &frame);

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    bool m_converting;
    LineLog m_log;
    MbapDecoder m_decoder;
    struct Outstanding {
        std::uint16_t transaction;
        Bytes request;
    };
    // Converting: the requests handed to the bus that have had no reply yet, oldest first.
    std::deque<Outstanding> m_outstanding;
    QByteArray m_replySoFar; // converting: reply bytes that do not yet make a frame
    QTimer m_idle;
};

// "PORT", "HOST:PORT" or "[V6]:PORT", HOST an address: where --tcp listens. 127.0.0.1 when no
// host is given. False with a reason when the text is none of these.
bool parseListenAddress(const QString &text, QHostAddress &host, quint16 &port, QString &error);

} // namespace relay::sim
