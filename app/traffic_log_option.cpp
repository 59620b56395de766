/*
 * Defines the traffic log's options, checks the size and wraps the port in a recorder when a log
 * is wanted. The same definitions serve the first check of the command line and the later parser
 * that shapes the port.
 */
#include "app/traffic_log_option.h"

#include "port/logging_comm.h"

#include <cstdio>

namespace relay {

QList<QCommandLineOption> trafficLogOptions()
{
    return {QCommandLineOption(QStringLiteral("log"),
                               QStringLiteral("Append a line for each request sent and each reply handled to FILE (- for standard error)."),
                               QStringLiteral("FILE")),
            QCommandLineOption(QStringLiteral("log-max"),
                               QStringLiteral("Keep the --log FILE below SIZE bytes (k, M, G in either case: 1024, 1024², 1024³; 0: no cap; "
                                              "default 10M): past it, FILE becomes FILE.1 and a new FILE begins."),
                               QStringLiteral("SIZE"), QStringLiteral("10M"))};
}

QString trafficLogOptionsProblem(const QCommandLineParser &parser)
{
    // Without --log-max the value is the default 10M. The check is made even when --log is absent.
    if (!parseLogSize(parser.value(QStringLiteral("log-max"))))
        return QStringLiteral("--log-max must be a number of bytes, with k, M or G after it if you like");
    return QString();
}

MSComm *withTrafficLog(MSComm *port, const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("log")))
        return port;
    const QString path = parser.value(QStringLiteral("log"));
    QString error;
    const qint64 maxBytes = parseLogSize(parser.value(QStringLiteral("log-max"))).value_or(TrafficLog::DefaultMaxBytes);
    // A null log means failure, with the reason in error; the port then goes back unwrapped.
    std::unique_ptr<TrafficLog> log = TrafficLog::open(path, error, maxBytes);
    if (!log) {
        std::fprintf(stderr, "relay-console: cannot open the traffic log %s: %s; running without it\n",
                     qPrintable(path), qPrintable(error));
        return port;
    }
    // The recorder takes over the log, and the caller must use the returned port for traffic to be
    // recorded.
    return new LoggingComm(port, std::move(log));
}

} // namespace relay
