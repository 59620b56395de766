// relay-ctl: the relay module's requests from the command line, every reply checked, with an
// exit code for scripts. See --help.
#include "ctl/console_ports.h"
#include "ctl/ctl_options.h"
#include "ctl/ctl_session.h"
#include "ctl/exit_codes.h"
#include "ctl/report.h"
#include "common/log_categories.h"
#include "common/standard_streams.h"
#include "common/stop_signals.h"
#include "relay_version.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>

using namespace relay::ctl;

namespace {

// Results nobody got are no success: standard output closed, full or gone.
int checkedExit(int exitCode)
{
    const QString failure = outputFailure();
    if (failure.isEmpty())
        return exitCode;
    std::fprintf(stderr, "relay-ctl: cannot write the results to standard output: %s\n", qPrintable(failure));
    return exitCode == ExitCodes::Done ? ExitCodes::OutputFailed : exitCode;
}

} // namespace

int main(int argc, char *argv[])
{
    relay::reopenClosedStandardStreams();
    // A reader that has gone (output piped into head) is a failed write, told and counted where
    // it happens, not the end of the program with its lock left behind.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    relay::keepCategoriesOffUnlessAsked();
    QCoreApplication::setApplicationName(QStringLiteral("relay-ctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAY_VERSION));
    const ParsedCtlOptions parsed = parseCtlOptions(app.arguments());
    if (!parsed.options) {
        if (parsed.exitCode == ExitCodes::Done)
            Report(false, false).result(parsed.message, {});
        else
            Report(parsed.json, false).error(parsed.message, parsed.exitCode);
        return checkedExit(parsed.exitCode);
    }
    CtlOptions options = *parsed.options;
    if (options.comPort > 0)
        options.device = consoleDeviceForPort(options.comPort);

    relay::StopSignals stopSignals;
    CtlSession session(options);
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &session, &CtlSession::stop);
    QObject::connect(&session, &CtlSession::finished, &app, [](int exitCode) { QCoreApplication::exit(exitCode); });
    QTimer::singleShot(0, &session, &CtlSession::start);
    return checkedExit(app.exec());
}
