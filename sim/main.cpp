// relay-sim: the four-channel relay module on a serial line, for operators without a module
// and for tests. See --help.
#include "sim/pty_line.h"
#include "sim/relay_simulator.h"
#include "sim/serial_port_line.h"
#include "sim/sim_options.h"
#include "sim/state_file.h"
#include "sim/tcp_line.h"
#include "common/stop_signals.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

using namespace relay::sim;

namespace {

// Returns the exit code, so that main() can report and leave in one statement.
int fail(const QString &why)
{
    std::fprintf(stderr, "relay-sim: %s\n", qPrintable(why));
    return 1;
}

// Chooses the transport: a TCP address wins over a port, and with neither a pseudo-terminal is
// made. A null result means failure, with the reason in error; description is meant for use after
// success.
std::unique_ptr<ByteLine> openLine(const SimOptions &options, QString &description, QString &error)
{
    if (!options.tcp.isEmpty()) {
        QHostAddress host;
        quint16 port = 0;
        if (!parseListenAddress(options.tcp, host, port, error))
            return nullptr;
        auto tcp = TcpLine::create(host, port, options.modbusTcp, options.quiet, options.idleTimeoutMs, error);
        if (tcp)
            description = tcp->listening();
        return tcp;
    }
    if (options.port.isEmpty()) {
        auto pty = PtyLine::create(options.ptyLink, options.baud, error);
        if (pty)
            description = QStringLiteral("%1 -> %2").arg(options.ptyLink, pty->slaveName());
        return pty;
    }
    description = options.port;
    return SerialPortLine::create(options.port, options.baud, error);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const ParsedOptions parsed = parseSimOptions(app.arguments());
    if (!parsed.options) {
        // Exit code 0 without options means the message is the requested output, so it goes to
        // stdout; otherwise it is an error for stderr.
        std::fputs(qPrintable(parsed.message + QLatin1Char('\n')), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const SimOptions &options = *parsed.options;

    QString error;
    // Zero-initialised, which is the starting state when no state file is given. A file that
    // cannot be loaded ends the program before a line is opened.
    ChannelStates channels{};
    if (!options.stateFile.isEmpty()) {
        const auto loaded = loadChannelStates(options.stateFile, error);
        if (!loaded)
            return fail(error);
        channels = *loaded;
    }
    // Signals are caught before the link exists, so that a stop always removes it.
    relay::StopSignals stopSignals;
    if (!stopSignals.installed())
        return fail(QStringLiteral("cannot catch SIGINT and SIGTERM"));
    // quit() makes exec() return, so main() leaves normally and the destructors run. A signal
    // caught before exec() starts is not lost: its byte waits in the pipe until the event loop
    // reads it.
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &app, [](int) { QCoreApplication::quit(); });

    QString description;
    // Declared after stopSignals and so destroyed before it: during the line's cleanup a further
    // SIGINT or SIGTERM still lands in the pipe instead of killing the process.
    const std::unique_ptr<ByteLine> line = openLine(options, description, error);
    if (!line)
        return fail(error);
    // Works on the line by reference, so it must stay declared after it to be destroyed first.
    RelaySimulator simulator(*line, options, channels);
    QStringList stations;
    for (const int address : options.addresses)
        stations << QString::number(address);
    if (stations.isEmpty())
        stations << QStringLiteral("none");
    // Prints, for example, "serving /tmp/relay -> /dev/pts/4 as station 1,2 at 9600 baud,
    // echoing"; nothing when quiet.
    LineLog(options.quiet)
        .line(QStringLiteral("serving %1 as station %2 at %3 baud%4")
                  .arg(description, stations.join(QLatin1Char(',')))
                  .arg(options.baud)
                  .arg(options.echo ? QStringLiteral(", echoing") : QString()));
    return app.exec();
}
