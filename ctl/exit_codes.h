#pragma once

#include "common/exit_codes.h"

// relay-ctl's exit codes, as its --help and manual page list them.
namespace relay::ctl::ExitCodes {
constexpr int Done = 0;
constexpr int NoAnswer = 1;
constexpr int Usage = UsageExitCode;
constexpr int ExceptionReply = 3;
constexpr int DamagedReply = 4;
constexpr int PortNotOpened = 5;    // also: the device went away
constexpr int CheckFailed = 6;      // test: a channel did not follow; nothing else went wrong
constexpr int AddressTaken = 7;     // set-address: something answers at the new address
constexpr int OutputFailed = 8;     // the results could not be written to standard output
constexpr int SignalBase = 128;     // stopped by a signal: 128 + its number
} // namespace relay::ctl::ExitCodes
