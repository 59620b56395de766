// relay-busd: owns one Modbus RTU line and shares it among many masters over Modbus TCP.
// See --help and relay-busd(8).
#include "busd/busd_options.h"
#include "busd/busd_service.h"
#include "busd/mqtt_side.h"
#include "busd/serial_bus_line.h"
#include "busd/service_config.h"
#include "common/exit_codes.h"
#include "common/standard_streams.h"
#include "common/stop_signals.h"
#include "serial/bus_service_note.h"
#include "serial/open_failure.h"
#include "relay_version.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace relay::busd;

int main(int argc, char *argv[])
{
    relay::reopenClosedStandardStreams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(relay::BusServiceProgram));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAY_VERSION));
    const ParsedBusdOptions parsed = parseBusdOptions(app.arguments());
    if (!parsed.options) {
        std::fprintf(parsed.exitCode == 0 ? stdout : stderr, "%s\n", qPrintable(parsed.message));
        return parsed.exitCode;
    }
    // The start, --check and a reload read the file alike, every section of it.
    const ServiceConfigResult read = readServiceConfig(parsed.options->configPath);
    if (!read.config) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(read.error));
        return relay::UsageExitCode;
    }
    if (parsed.options->check) {
        // Run as root on a unit's file, the check reads for the unit's dynamic user.
        const BusdConfig &bus = read.config->bus;
        const bool forTheUnit = ::geteuid() == 0 && QFileInfo(bus.file).absolutePath()
                                                        == QFileInfo(instanceConfigFolder()).absoluteFilePath();
        if (read.config->mqtt && forTheUnit) {
            if (const std::optional<QString> problem = unitUserProblem(bus.file, bus.sections.value("mqtt"))) {
                std::fprintf(stderr, "relay-busd: %s\n", qPrintable(*problem));
                return relay::UsageExitCode;
            }
        }
        std::fprintf(stdout, "ok\n");
        if (read.config->mqtt && !read.config->mqtt->credentialUnavailable.isEmpty())
            std::fprintf(stdout, "the MQTT password is the credential %s, read at the start of the unit\n",
                         qPrintable(read.config->mqtt->passwordCredential));
        return 0;
    }
    if (read.config->mqtt && !read.config->mqtt->credentialUnavailable.isEmpty()) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(read.config->mqtt->credentialUnavailable));
        return relay::UsageExitCode;
    }

    // A device that is not there is the file's device = line to mend, not the console's comm.ports.
    relay::setDeviceConfigurationFile(parsed.options->configPath);
    relay::StopSignals stopSignals;
    BusdService service(*read.config, [] { return std::make_unique<SerialBusLine>(); }, readServiceConfig);
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &service, [&service](int signalNumber) {
        if (signalNumber == SIGHUP)
            service.reload();
        else
            service.stop();
    });
    QObject::connect(&service, &BusdService::finished, &app, [](int exitCode) { QCoreApplication::exit(exitCode); });

    // Pulses and interlocks guard Modbus TCP clients' writes too; a stop ends every pulse first.
    MqttSide automationSide(read.config->mqtt, read.config->interlock, service.core());
    service.setWriteFilter(automationSide.writeFilter());
    service.addBeforeExit([&automationSide](std::function<void()> done) { automationSide.stop(std::move(done)); });
    // A reload's groups are in force before any command the new [mqtt] settings may bring.
    QObject::connect(&service, &BusdService::reloaded, &automationSide, [&automationSide](const ServiceConfig &config) {
        automationSide.keeper().adopt(config.interlock);
        automationSide.adopt(config.mqtt);
    });
    QObject::connect(&service.core(), &BusCore::scanFinished, &automationSide, &MqttSide::stationsChanged);
    QString error;
    if (!service.start(error)) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(error));
        return 1;
    }
    automationSide.start();
    return app.exec();
}
