#pragma once

#include "sim/byte_line.h"

#include <QSerialPort>
#include <QString>

#include <memory>

namespace relay::sim {

// A real serial port, 8 data bits, no parity, 1 stop bit.
class SerialPortLine : public ByteLine
{
    Q_OBJECT
public:
    static std::unique_ptr<SerialPortLine> create(const QString &device, int baud, QString &error);

    bool send(const QByteArray &bytes) override;

private:
    SerialPortLine() = default;

    QSerialPort m_port;
};

} // namespace relay::sim
