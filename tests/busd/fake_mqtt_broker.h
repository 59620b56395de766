#pragma once

// A broker that misbehaves on purpose: it answers a CONNECT with a CONNACK that accepts it
// (unless told not to) and closes the connection after a while; it grants a SUBSCRIBE QoS 1 or
// refuses it, and acknowledges a PUBLISH unless told not to. It records when each connection
// came and every byte it brought.

#include <QElapsedTimer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <optional>

class FakeMqttBroker : public QObject
{
public:
    bool sendConnack = true;
    int closeAfterMs = 0;  // after the CONNACK (or the CONNECT); -1 keeps the connection
    QSet<QString> refusedFilters; // their SUBACK grants 0x80
    bool acknowledge = true;      // a PUBACK for each PUBLISH at QoS 1
    QList<qint64> acceptedAtMs;
    QList<QByteArray> received; // one entry per connection

    bool listen()
    {
        m_clock.start();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                take(socket);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

    // The PUBLISH packets among the bytes of a connection: topic and payload.
    static QList<std::pair<QString, QByteArray>> publishes(QByteArray bytes)
    {
        QList<std::pair<QString, QByteArray>> found;
        while (const std::optional<QByteArray> packet = takePacket(bytes)) {
            if ((quint8(packet->at(0)) & 0xf0) != 0x30)
                continue;
            qsizetype at = 1;
            while (quint8(packet->at(at)) & 0x80)
                ++at;
            ++at;
            const int topicLength = (quint8(packet->at(at)) << 8) | quint8(packet->at(at + 1));
            const QString topic = QString::fromUtf8(packet->mid(at + 2, topicLength));
            const int idSize = (quint8(packet->at(0)) & 0x06) ? 2 : 0;
            found.append({topic, packet->mid(at + 2 + topicLength + idSize)});
        }
        return found;
    }
    int connections() const { return int(acceptedAtMs.size()); }

private:
    void take(QTcpSocket *socket)
    {
        const qsizetype index = received.size();
        acceptedAtMs << m_clock.elapsed();
        received << QByteArray();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto unread = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, index, unread] {
            const QByteArray bytes = socket->readAll();
            received[index] += bytes;
            *unread += bytes;
            while (const std::optional<QByteArray> packet = takePacket(*unread))
                answer(socket, *packet);
        });
    }

    // One whole packet from the front of the bytes: its fixed header, remaining length and body.
    static std::optional<QByteArray> takePacket(QByteArray &bytes)
    {
        int length = 0;
        int shift = 0;
        qsizetype at = 1;
        for (;; ++at) {
            if (at >= bytes.size() || at > 4)
                return std::nullopt;
            length |= (quint8(bytes[at]) & 0x7f) << shift;
            shift += 7;
            if (!(quint8(bytes[at]) & 0x80))
                break;
        }
        const qsizetype size = at + 1 + length;
        if (bytes.size() < size)
            return std::nullopt;
        QByteArray packet = bytes.left(size);
        bytes.remove(0, size);
        return packet;
    }

    void answer(QTcpSocket *socket, const QByteArray &packet)
    {
        const quint8 type = quint8(packet[0]);
        if (type == 0x10) {
            if (sendConnack)
                socket->write(QByteArray::fromHex("20020000"));
            if (closeAfterMs >= 0)
                QTimer::singleShot(closeAfterMs, socket, [socket] { socket->disconnectFromHost(); });
        } else if ((type & 0xf6) == 0x32 && acknowledge) {
            qsizetype at = 1;
            while (quint8(packet[at]) & 0x80)
                ++at;
            const int topicLength = (quint8(packet[at + 1]) << 8) | quint8(packet[at + 2]);
            socket->write(QByteArray::fromHex("4002") + packet.mid(at + 3 + topicLength, 2));
        } else if (type == 0x82) {
            // Short packets only (remaining length below 128): packet id, then filter and QoS.
            const QByteArray id = packet.mid(2, 2);
            const int filterLength = (quint8(packet[4]) << 8) | quint8(packet[5]);
            const QString filter = QString::fromUtf8(packet.mid(6, filterLength));
            socket->write(QByteArray::fromHex("9003") + id + (refusedFilters.contains(filter) ? "\x80" : "\x01"));
        }
    }

    QTcpServer m_server;
    QElapsedTimer m_clock;
};
