#include "sim/serial_port_line.h"

namespace relay::sim {

std::unique_ptr<SerialPortLine> SerialPortLine::create(const QString &device, int baud, QString &error)
{
    std::unique_ptr<SerialPortLine> line(new SerialPortLine);
    QSerialPort &port = line->m_port;
    port.setPortName(device);
    // Settings go in before open(), so the port starts with them.
    port.setBaudRate(baud);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    if (!port.open(QIODevice::ReadWrite)) {
        error = QStringLiteral("cannot open %1: %2").arg(device, port.errorString());
        return nullptr;
    }
    SerialPortLine *self = line.get();
    connect(&port, &QSerialPort::readyRead, self, [self] { emit self->received(self->m_port.readAll()); });
    return line;
}

bool SerialPortLine::send(const QByteArray &bytes)
{
    return m_port.write(bytes) == bytes.size();
}

} // namespace relay::sim
