#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace relay {

class MSComm;

// --log FILE: a record of the console's traffic, appended to FILE ("-": standard error);
// --log-max SIZE: the cap on FILE, past which it becomes FILE.1.
QList<QCommandLineOption> trafficLogOptions();

// What is wrong with the value of --log-max; empty when nothing is.
QString trafficLogOptionsProblem(const QCommandLineParser &parser);

// The port component, recording its traffic when the parser saw --log. A file that cannot be
// opened is named on standard error and the console runs without a record.
MSComm *withTrafficLog(MSComm *port, const QCommandLineParser &parser);

} // namespace relay
