// relay-ctl: the relay module's requests from the command line, every reply checked, with an
// exit code for scripts. See --help.
#include "ctl/console_ports.h"
#include "ctl/ctl_options.h"
#include "ctl/ctl_session.h"
#include "ctl/exit_codes.h"
#include "ctl/report.h"
#include "serial/stop_signals.h"
#include "relay_version.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace relay::ctl;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relay-ctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAY_VERSION));
    const ParsedCtlOptions parsed = parseCtlOptions(app.arguments());
    if (!parsed.options) {
        if (parsed.exitCode == ExitCodes::Done)
            std::fputs(qPrintable(parsed.message + QLatin1Char('\n')), stdout);
        else
            Report(parsed.json, false).error(parsed.message, parsed.exitCode);
        return parsed.exitCode;
    }
    CtlOptions options = *parsed.options;
    if (options.comPort > 0)
        options.device = consoleDeviceForPort(options.comPort);

    relay::StopSignals stopSignals;
    CtlSession session(options);
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &session, &CtlSession::stop);
    QObject::connect(&session, &CtlSession::finished, &app, [](int exitCode) { QCoreApplication::exit(exitCode); });
    QTimer::singleShot(0, &session, &CtlSession::start);
    return app.exec();
}
