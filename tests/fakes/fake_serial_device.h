#pragma once

// A serial device that plays one relay module and fails, at the step chosen, as QSerialPort
// does on real hardware: errorOccurred() with the error and its errorString(). A pulled USB
// adapter gives ResourceError, a failing read ReadError, a failing write WriteError (and the
// write returns -1), a device whose permission was taken away PermissionError.

#include "modbus/rtu_frame.h"

#include <QIODevice>
#include <QMetaEnum>
#include <QSerialPort>
#include <QTimer>

class FakeSerialDevice : public QIODevice
{
    Q_OBJECT
public:
    // The fault comes with the request of this number (1: the first), or never with 0. A
    // write error fails that write; the others come after the request went out, before its
    // reply.
    FakeSerialDevice(QSerialPort::SerialPortError error, int atRequest) : m_error(error), m_faultAt(atRequest)
    {
        open(QIODevice::ReadWrite);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_input.size() + QIODevice::bytesAvailable(); }
    int requests() const { return m_requests; }

signals:
    void errorOccurred(QSerialPort::SerialPortError error);

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 size = std::min<qint64>(maxSize, m_input.size());
        std::copy(m_input.constData(), m_input.constData() + size, data);
        m_input.remove(0, size);
        return size;
    }

    qint64 writeData(const char *data, qint64 size) override
    {
        if (!isOpen())
            return -1;
        ++m_requests;
        const QByteArray request(data, size);
        if (m_requests == m_faultAt && m_error == QSerialPort::WriteError) {
            fail();
            return -1;
        }
        if (m_requests == m_faultAt) {
            QTimer::singleShot(2, this, [this] { fail(); });
            return size;
        }
        QTimer::singleShot(2, this, [this, request] {
            if (!isOpen())
                return;
            m_input.append(replyTo(request));
            emit readyRead();
        });
        return size;
    }

private:
    void fail()
    {
        setErrorString(QStringLiteral("fake %1").arg(QLatin1String(QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(m_error))));
        emit errorOccurred(m_error);
    }

    // A module whose channels are all off: reads give zeros, writes their standard echo.
    static QByteArray replyTo(const QByteArray &request)
    {
        if (request.size() < 8)
            return {};
        relay::Bytes body{std::uint8_t(request[0]), std::uint8_t(request[1])};
        if (request[1] == 0x03) {
            const int words = quint8(request[5]);
            body.push_back(std::uint8_t(2 * words));
            body.insert(body.end(), std::size_t(2 * words), 0);
        } else {
            body.assign(request.begin(), request.begin() + 6);
        }
        const relay::Bytes sealed = relay::RtuFrame::sealed(body).bytes();
        return QByteArray(reinterpret_cast<const char *>(sealed.data()), qsizetype(sealed.size()));
    }

    QSerialPort::SerialPortError m_error;
    int m_faultAt;
    int m_requests = 0;
    QByteArray m_input;
};
