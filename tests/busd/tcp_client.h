#pragma once

// A Modbus TCP client for the server's tests: writes ADUs as hex, collects what comes back.

#include <QByteArray>
#include <QTcpSocket>
#include <QTest>

class TcpClient
{
public:
    static constexpr int WaitMs = 10000;

    TcpClient()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
    }
    bool connectTo(quint16 port)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, WaitMs);
    }
    // "tid unit pdu" as an ADU: the length filled in.
    static QByteArray adu(quint16 transaction, quint8 unit, const QByteArray &pduHex)
    {
        const QByteArray pdu = QByteArray::fromHex(pduHex);
        QByteArray bytes;
        bytes.append(char(transaction >> 8)).append(char(transaction & 0xFF)).append(2, '\0');
        bytes.append(char((pdu.size() + 1) >> 8)).append(char((pdu.size() + 1) & 0xFF)).append(char(unit)).append(pdu);
        return bytes;
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    bool waitFor(qsizetype bytes, int timeoutMs = WaitMs)
    {
        return QTest::qWaitFor([&] { return received.size() >= bytes; }, timeoutMs);
    }
    // The reply to one request, its bytes as spaced hex.
    QByteArray ask(const QByteArray &bytes)
    {
        received.clear();
        send(bytes);
        const bool headerIn = waitFor(6);
        if (!headerIn)
            return "(nothing)";
        const int length = (quint8(received[4]) << 8) | quint8(received[5]);
        waitFor(6 + length);
        return received.toHex(' ').toUpper();
    }
    bool waitClosed(int timeoutMs = WaitMs)
    {
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }

    QTcpSocket socket;
    QByteArray received;
};
