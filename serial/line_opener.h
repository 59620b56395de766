#pragma once

#include "serial/line_settings.h"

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
struct OpenedLine {
    std::unique_ptr<QIODevice> device;
    NetworkPort *network = nullptr; // device, when it is a NetworkPort
};

OpenedLine openLine(const QString &name, const LineSettings &settings, std::chrono::milliseconds connectTimeout,
                    QString &error);

} // namespace relay
