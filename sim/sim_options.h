#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace relay::sim {

// Faults a test can switch on; all off by default.
struct FaultSwitches {
    int delayMs = 0;      // wait this long before each reply, beyond the silence a reply waits for
    std::map<int, int> delayOfAddress; // a module of its own delay: address -> milliseconds
    bool split = false;   // send each reply in two pieces with a short pause between
    int dropEvery = 0;    // ignore every Nth request; 0 drops none
    bool noise = false;   // a stray byte right before each reply
};

struct SimOptions {
    bool echo = false; // hand every byte the master writes back at once, as a 2-wire adapter does
    QString ptyLink;   // serve a pseudo-terminal of our own, reached through this link
    QString port;      // or serve this serial device
    QString tcp;       // or listen here, "[HOST:]PORT", for one client at a time
    bool modbusTcp = false; // over TCP: speak Modbus TCP, as a converting gateway does
    int idleTimeoutMs = 60000; // over TCP: a client silent this long is let go; 0 never
    std::vector<int> addresses{1}; // one module per address, all on the same line; none: a line without one
    int baud = 9600;
    QString stateFile; // where the store coil keeps the channel states; none when empty
    bool quiet = false;
    FaultSwitches faults;
};

struct ParsedOptions {
    std::optional<SimOptions> options; // empty when the program should end at once
    QString message;                   // help text, or what was wrong
    int exitCode = 0;
};

ParsedOptions parseSimOptions(const QStringList &arguments);

} // namespace relay::sim
