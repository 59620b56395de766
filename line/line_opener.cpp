/*
 * Opens a line by its name, which stands for either a network address or a serial device, and
 * closes it again. openLine chooses by the form of the name alone, and a failure in either branch
 * gives an OpenedLine with a null device and the reason in error. closeLine goes by the device's
 * actual type, because a serial port has a lock to give up as well.
 */
#include "line/line_opener.h"

#include "modbus/network_device.h"
#include "line/network_port.h"
#include "line/locked_port.h"

#include <QSerialPort>

namespace relay {

namespace {

OpenedLine openNetwork(const QString &name, std::chrono::milliseconds connectTimeout, QString &error)
{
    const ParsedNetworkDevice parsed = parseNetworkDevice(name.toStdString());
    if (!parsed.device) {
        error = QString::fromStdString(parsed.error);
        return {};
    }
    auto network = std::make_unique<NetworkPort>();
    network->connectTo(*parsed.device, connectTimeout);
    // Taken before the move empties the unique_ptr; it owns nothing and is valid only while the
    // returned device lives.
    NetworkPort *raw = network.get();
    return {std::move(network), raw, QString()};
}

OpenedLine openSerial(const QString &name, const LineSettings &settings, QString &error)
{
    auto port = std::make_unique<QSerialPort>();
    // A pty takes its settings only before opening, so they all go in first.
    port->setBaudRate(settings.baudRate);
    port->setDataBits(settings.dataBits);
    port->setParity(settings.parity);
    port->setStopBits(settings.stopBits);
    port->setFlowControl(QSerialPort::NoFlowControl);
    QString note;
    if (!openLockedPort(*port, name, error, note))
        return {};
    return {std::move(port), nullptr, note};
}

} // namespace

OpenedLine openLine(const QString &name, const LineSettings &settings, std::chrono::milliseconds connectTimeout,
                    QString &error)
{
    if (isNetworkDeviceName(name.toStdString()))
        return openNetwork(name, connectTimeout, error);
    return openSerial(name, settings, error);
}

void closeLine(QIODevice &device)
{
    if (auto *serial = qobject_cast<QSerialPort *>(&device))
        closeLockedPort(*serial);
    else
        device.close();
}

} // namespace relay
