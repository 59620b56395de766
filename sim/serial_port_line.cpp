/*
 * Opens a serial device through openLockedPort() and carries bytes both ways: readyRead() passes
 * on whatever has arrived, which may be part of a frame, and send() fills the port's write buffer.
 */
#include "sim/serial_port_line.h"

#include "line/locked_port.h"

#include <cstdio>

namespace relay::sim {

std::unique_ptr<SerialPortLine> SerialPortLine::create(const QString &device, int baud, QString &error)
{
    std::unique_ptr<SerialPortLine> line(new SerialPortLine);
    QSerialPort &port = line->m_port;
    // Settings go in before open(), so the port starts with them.
    port.setBaudRate(baud);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    QString note;
    if (!openLockedPort(port, device, error, note)) {
        error = QStringLiteral("cannot open %1: %2").arg(device, error);
        return nullptr;
    }
    if (!note.isEmpty())
        std::fprintf(stderr, "relay-sim: %s\n", qPrintable(note));
    // The lambda keeps the raw pointer, which stays valid when the unique_ptr moves to the caller.
    SerialPortLine *self = line.get();
    connect(&port, &QSerialPort::readyRead, self, [self] { emit self->received(self->m_port.readAll()); });
    return line;
}

bool SerialPortLine::send(const QByteArray &bytes)
{
    // True means all bytes were queued, not that they have left.
    return m_port.write(bytes) == bytes.size();
}

} // namespace relay::sim
