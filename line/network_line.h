#pragma once

#include "modbus/network_device.h"
#include "modbus/line_policy.h"
#include "line/open_failure.h"

#include <QIODevice>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace relay {

// A bus reached through a TCP gateway, as the port component drives it (NetworkPort behind
// it). Made by the network module, a library of its own that is loaded at the first gateway
// opened: a console on a serial line never loads the network libraries.
class NetworkLine
{
public:
    static constexpr std::chrono::milliseconds DefaultConnectTimeout = ConnectTimeout;

    // Called from the event loop: the connection could not be made (failure() says why), one
    // that was open ended, or the connection was made. Any of them may be left empty.
    struct Handlers {
        std::function<void()> openFailed;
        std::function<void(const QString &why)> connectionLost;
        std::function<void()> connected;
    };

    virtual ~NetworkLine() = default;

    // The bytes either way; readyRead() when some came.
    virtual QIODevice &device() = 0;
    virtual void connectTo(const NetworkDevice &device, std::chrono::milliseconds timeout) = 0;
    virtual bool isConnecting() const = 0;
    // A converting gateway (Modbus TCP): each reply comes whole, ended by its header's length.
    virtual bool isConverting() const = 0;
    virtual OpenFailure failure() const = 0;
    virtual void clearInput() = 0;
    // Hands what waits to the network without blocking.
    virtual void flush() = 0;
    // The line's baud rate, for how long a request's reply is awaited: a connection the far
    // end closes while none is awaited is made again at the next write, without a loss.
    virtual void setBaudRate(int baud) = 0;
};

// A new line from the network module; nothing, with the reason in error, when the module
// cannot be loaded (it is looked for at networkModulePath()).
std::unique_ptr<NetworkLine> makeNetworkLine(NetworkLine::Handlers handlers, QString &error);

// Where the network module is: beside the program's folder, as the build and the install
// lay it out.
QString networkModulePath();

} // namespace relay
