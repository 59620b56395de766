#include "app/traffic_log_option.h"

#include "serial/logging_comm.h"

#include <cstdio>

namespace relay {

QCommandLineOption trafficLogOption()
{
    return QCommandLineOption(QStringLiteral("log"),
                              QStringLiteral("Append a line for each request sent and each reply handled to FILE (- for standard error)."),
                              QStringLiteral("FILE"));
}

MSComm *withTrafficLog(MSComm *port, const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("log")))
        return port;
    const QString path = parser.value(QStringLiteral("log"));
    QString error;
    std::unique_ptr<TrafficLog> log = TrafficLog::open(path, error);
    if (!log) {
        std::fprintf(stderr, "relay-console: cannot open the traffic log %s: %s; running without it\n",
                     qPrintable(path), qPrintable(error));
        return port;
    }
    return new LoggingComm(port, std::move(log));
}

} // namespace relay
