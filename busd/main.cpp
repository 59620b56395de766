// relay-busd: owns one Modbus RTU line and shares it among many masters over Modbus TCP.
// See --help and relay-busd(8).
#include "busd/busd_config.h"
#include "busd/busd_options.h"
#include "busd/busd_service.h"
#include "busd/clock.h"
#include "busd/interlock.h"
#include "busd/interlock_config.h"
#include "busd/mqtt_config.h"
#include "busd/mqtt_side.h"
#include "busd/pulse_record.h"
#include "busd/serial_bus_line.h"
#include "common/exit_codes.h"
#include "common/log_categories.h"
#include "common/standard_streams.h"
#include "common/stop_signals.h"
#include "serial/bus_service_note.h"
#include "relay_version.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <optional>

using namespace relay::busd;

namespace {

// The [mqtt] and [interlock] sections, read as strictly as the rest of the file: an error
// there stops the start (and --check) like any other.
struct AutomationConfig {
    std::optional<MqttConfig> mqtt;
    InterlockConfig interlock;
};

ServedStations servedStations(const BusdConfig &config)
{
    return {config.stations, config.scanFirst, config.scanLast};
}

std::optional<InterlockConfig> readInterlock(const BusdConfig &config, QString &error)
{
    return parseInterlockSection(config.file, config.sections.value(QStringLiteral("interlock")), servedStations(config),
                                 &error);
}

std::optional<AutomationConfig> readAutomation(const BusdConfig &config, QString &error)
{
    AutomationConfig automation;
    const auto mqtt = config.sections.constFind(QStringLiteral("mqtt"));
    if (mqtt != config.sections.constEnd()) {
        automation.mqtt = parseMqttSection(config.file, *mqtt, config.name, &error);
        if (!automation.mqtt)
            return std::nullopt;
    }
    const std::optional<InterlockConfig> interlock = readInterlock(config, error);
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
        std::fprintf(stdout, "ok\n");
        return 0;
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

    // The interlock judges every write as it goes out, whoever sent it; Modbus TCP clients hear a
    // refusal at once when their write would break a group already as it arrives. A stop ends
    // every pulse first, then the broker hears that the node is offline.
    QtClock clock;
    Interlock interlock(service.core(), clock, automation->interlock);
    const QString record = PulseRecord::defaultPath(read.config->name);
    if (record.isEmpty())
        qCWarning(relay::lcInterlock, "no runtime folder ($RUNTIME_DIRECTORY, $STATE_DIRECTORY, $XDG_RUNTIME_DIR): "
                                      "a pulse under way when the service is killed is not ended at its next start");
    interlock.setPulseRecord(record);
    interlock.guard(service.scheduler(), service.line());
    service.setWriteFilter(interlock.writeFilter());
    service.addBeforeExit([&interlock](std::function<void()> done) { interlock.stopAll(std::move(done)); });
    QObject::connect(&service, &BusdService::reloaded, &interlock, [&interlock](const BusdConfig &config) {
        QString error;
        if (const std::optional<InterlockConfig> fresh = readInterlock(config, error))
            interlock.adopt(*fresh);
        else
            qCWarning(relay::lcInterlock, "reload: %s; the interlock in force stays", qPrintable(error));
    });

    MqttSide mqttSide(std::move(automation->mqtt), interlock, service.core());
    service.addBeforeExit([&mqttSide](std::function<void()> done) { mqttSide.stop(std::move(done)); });
    QObject::connect(&service, &BusdService::reloaded, &mqttSide, &MqttSide::stationsChanged);
    QObject::connect(&service.core(), &BusCore::scanFinished, &mqttSide, &MqttSide::stationsChanged);
    QString error;
    if (!service.start(error)) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(error));
        return 1;
    }
    interlock.start();
    mqttSide.start();
    return app.exec();
}
