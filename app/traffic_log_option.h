#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace relay {

class MSComm;

// --log FILE: a record of the console's traffic, appended to FILE ("-": standard error).
QCommandLineOption trafficLogOption();

// The port component, recording its traffic when the parser saw --log. A file that cannot be
// opened is named on standard error and the console runs without a record.
MSComm *withTrafficLog(MSComm *port, const QCommandLineParser &parser);

} // namespace relay
