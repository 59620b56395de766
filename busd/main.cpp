// relay-busd: owns one Modbus RTU line and shares it among many masters over Modbus TCP.
// See --help and relay-busd(8).
#include "busd/busd_config.h"
#include "busd/busd_options.h"
#include "busd/busd_service.h"
#include "busd/mqtt_config.h"
#include "busd/mqtt_side.h"
#include "busd/serial_bus_line.h"
#include "common/exit_codes.h"
#include "common/standard_streams.h"
#include "common/stop_signals.h"
#include "serial/bus_service_note.h"
#include "relay_version.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace relay::busd;

namespace {

// The [mqtt] and [interlock] sections, read as strictly as the rest of the file: an error
// there stops the start (and --check) like any other.
struct AutomationConfig {
    std::optional<MqttConfig> mqtt;
    InterlockConfig interlock;
};

std::optional<AutomationConfig> readAutomation(const BusdConfig &config, QString &error)
{
    AutomationConfig automation;
    const auto mqtt = config.sections.constFind(QStringLiteral("mqtt"));
    if (mqtt != config.sections.constEnd()) {
        automation.mqtt = parseMqttSection(config.file, *mqtt, config.name, &error);
        if (!automation.mqtt)
            return std::nullopt;
    }
    const std::optional<InterlockConfig> interlock =
        parseInterlockSection(config.file, config.sections.value(QStringLiteral("interlock")), &error);
    if (!interlock)
        return std::nullopt;
    automation.interlock = *interlock;
    return automation;
}

} // namespace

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
    const ConfigResult read = readBusdConfig(parsed.options->configPath);
    if (!read.config) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(read.error));
        return relay::UsageExitCode;
    }
    QString automationError;
    std::optional<AutomationConfig> automation = readAutomation(*read.config, automationError);
    if (!automation) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(automationError));
        return relay::UsageExitCode;
    }
    if (parsed.options->check) {
        // Run as root on a unit's file, the check reads for the unit's dynamic user.
        const bool forTheUnit = ::geteuid() == 0 && QFileInfo(read.config->file).absolutePath()
                                                        == QFileInfo(instanceConfigFolder()).absoluteFilePath();
        if (automation->mqtt && forTheUnit) {
            if (const std::optional<QString> problem = unitUserProblem(read.config->file, read.config->sections.value("mqtt"))) {
                std::fprintf(stderr, "relay-busd: %s\n", qPrintable(*problem));
                return relay::UsageExitCode;
            }
        }
        std::fprintf(stdout, "ok\n");
        if (automation->mqtt && !automation->mqtt->credentialUnavailable.isEmpty())
            std::fprintf(stdout, "the MQTT password is the credential %s, read at the start of the unit\n",
                         qPrintable(automation->mqtt->passwordCredential));
        return 0;
    }
    if (automation->mqtt && !automation->mqtt->credentialUnavailable.isEmpty()) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(automation->mqtt->credentialUnavailable));
        return relay::UsageExitCode;
    }

    relay::StopSignals stopSignals;
    BusdService service(*read.config, [] { return std::make_unique<SerialBusLine>(); });
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &service, [&service](int signalNumber) {
        if (signalNumber == SIGHUP)
            service.reload();
        else
            service.stop();
    });
    QObject::connect(&service, &BusdService::finished, &app, [](int exitCode) { QCoreApplication::exit(exitCode); });

    // Pulses and interlocks guard Modbus TCP clients' writes too; a stop ends every pulse first.
    MqttSide automationSide(std::move(automation->mqtt), automation->interlock, service.core());
    service.setWriteFilter(automationSide.writeFilter());
    service.addBeforeExit([&automationSide](std::function<void()> done) { automationSide.stop(std::move(done)); });
    QObject::connect(&service, &BusdService::reloaded, &automationSide, &MqttSide::stationsChanged);
    QObject::connect(&service.core(), &BusCore::scanFinished, &automationSide, &MqttSide::stationsChanged);
    QString error;
    if (!service.start(error)) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(error));
        return 1;
    }
    automationSide.start();
    return app.exec();
}
