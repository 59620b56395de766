#pragma once

#include "master/master_line.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace relay::ctl {

enum class Command { On, Off, Store, Read, Status, Address, SetAddress, Scan, Test };

struct CtlOptions {
    QString device;                // --port, or what --com names
    int comPort = 0;               // --com N; 0 when --port was given
    int baud = 9600;
    int address = 1;
    std::optional<int> timeoutMs;  // none: from the baud rate
    int retries = 1;
    bool verbose = false;
    bool json = false;
    EchoMode echo = EchoMode::Auto;
    bool verify = true;            // on, off: read the channel back
    Command command = Command::Status;
    std::vector<int> channels;     // on, off: one; test: those to check
    int start = 1;                 // read
    int count = 1;
    int newAddress = 0;            // set-address
    bool force = false;            // set-address onto an address that answers
    bool slowDevices = false;      // scan: wait out a libmodbus device's reply wait after each unanswered address
    int scanFrom = 1;              // scan
    int scanTo = 249;
};

struct ParsedCtlOptions {
    std::optional<CtlOptions> options; // empty when the program should end at once
    QString message;                   // help text, or what was wrong
    int exitCode = 0;
    bool json = false;                 // --json was given: report a refusal as JSON
};

// A number as relay-ctl takes it: decimal, or hexadecimal after 0x ("0x1E"); nothing when it is
// neither or lies outside lowest to highest.
std::optional<int> numberIn(const QString &text, int lowest, int highest);

// Reads the command line; the device of --com N is not looked up here.
ParsedCtlOptions parseCtlOptions(const QStringList &arguments);

} // namespace relay::ctl
