#include "app/command_line.h"
#include "app/interface_language.h"
#include "app/program_names.h"
#include "app/traffic_log_option.h"
#include "port/logging_comm.h"
#include "port/qserial_comm.h"
#include "common/log_categories.h"
#include "common/standard_streams.h"
#include "common/stop_signals.h"
#include "ui/frm_main.h"
#include "ui/x11_images.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLocale>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

struct WindowChoices {
    relay::ConfigLocations locations;
    relay::Language language;
};

// Answers the options that need no window. Gives where the files are and the window's language
// when the window is to open, nothing when the program ends here (exitCode then says how).
std::optional<WindowChoices> handleOptions(int &argc, char *argv[], int &exitCode)
{
    const QCoreApplication core(argc, argv);
    relay::setProgramNames();
    const relay::ConfigLocations locations =
        relay::ConfigLocations::forProgramFolder(QCoreApplication::applicationDirPath());
    const relay::CommandLineOutcome outcome = relay::handleCommandLine(QCoreApplication::arguments(), locations);
    exitCode = outcome.exitCode;
    QString error;
    if (!relay::writeAndFlush(stdout, outcome.standardOutput.toLocal8Bit(), error)) {
        std::fprintf(stderr, "relay-console: cannot write to standard output: %s\n", qPrintable(error));
        exitCode = exitCode == 0 ? 1 : exitCode;
    }
    std::fputs(qPrintable(outcome.standardError), stderr);
    if (!outcome.openWindow)
        return std::nullopt;
    return WindowChoices{locations, outcome.language.value_or(relay::languageFor(QLocale::system().uiLanguages()))};
}

// Without options there is nothing to answer before the window: the choices of a plain start,
// once the application object gives the program's folder.
WindowChoices plainStartChoices()
{
    return WindowChoices{relay::ConfigLocations::forProgramFolder(QCoreApplication::applicationDirPath()),
                         relay::languageFor(QLocale::system().uiLanguages())};
}

} // namespace

int main(int argc, char *argv[])
{
    relay::logStartupStep("main");
    relay::reopenClosedStandardStreams();
    // A reader that has gone (output piped into head) is a failed write, told and counted where
    // it happens, not the end of the program with its lock left behind.
    std::signal(SIGPIPE, SIG_IGN);
    // Options are handled before the window system is touched, so they work without a display.
    int exitCode = 0;
    std::optional<WindowChoices> choices;
    if (argc > 1) {
        choices = handleOptions(argc, argv, exitCode);
        if (!choices)
            return exitCode;
    }
    if (const QString missing = relay::missingDisplay(argc, argv); !missing.isEmpty()) {
        std::fprintf(stderr, "relay-console: %s\n", qPrintable(missing));
        return 1;
    }

    relay::logStartupStep("options answered");
    relay::PlainX11Images plainImages; // see x11_images.h: fewer waits for the display per poll
    QApplication app(argc, argv);
    plainImages.connected();
    relay::setProgramNames();
    if (!choices)
        choices = plainStartChoices();
    relay::logStartupStep("application made");
    const relay::InterfaceTexts texts(choices->language);
    if (!texts.complete())
        std::fprintf(stderr, "relay-console: no English translation in %s; the window shows Chinese\n",
                     qPrintable(relay::translationsFolder()));
    // Checked already; read again for the options that shape the window's port.
    QCommandLineParser parser;
    parser.addOptions(relay::trafficLogOptions());
    parser.addOption(QCommandLineOption(QStringLiteral("lang"), QString(), QStringLiteral("LANGUAGE")));
    parser.parse(app.arguments());
    relay::logStartupStep("translations loaded");

    // SIGTERM, SIGINT and SIGHUP close the window as its close button does, which closes the port
    // and removes its lock file. Caught before the port first opens.
    relay::StopSignals stopSignals;
    relay::MSComm *port = relay::withTrafficLog(new relay::QSerialComm(choices->locations), parser);
    relay::frmMain window(port, nullptr, choices->locations);
    if (auto *logging = qobject_cast<relay::LoggingComm *>(port))
        QObject::connect(logging, &relay::LoggingComm::logLinesLost, &window, &relay::frmMain::showTrafficLogLoss);
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &window, [&window](int) { window.close(); });
    relay::logStartupStep("window made");
    window.show();
    relay::logStartupStep("window shown");
    return app.exec();
}
