#pragma once

#include "line/line_settings.h"

#include <QIODevice>
#include <QString>

#include <chrono>
#include <memory>

namespace relay {

class NetworkPort;

// What a device name stands for, opened: the serial device with the line settings, or, for
// tcp:// and modbus-tcp:// names, a NetworkPort that is connecting and opens later
// (NetworkPort::connected or openFailed). Nothing, with the reason in error, when the device
// cannot be opened or the name does not parse.
// A serial device is opened under its lock (see locked_port.h) and closed with closeLine.
struct OpenedLine {
    std::unique_ptr<QIODevice> device;
    NetworkPort *network = nullptr; // device, when it is a NetworkPort
    QString note;                   // a stale lock removed on the way, for a warning
};

OpenedLine openLine(const QString &name, const LineSettings &settings, std::chrono::milliseconds connectTimeout,
                    QString &error);
// Closes what openLine opened, its lock with it.
void closeLine(QIODevice &device);

} // namespace relay
