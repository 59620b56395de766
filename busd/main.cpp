// relay-busd: owns one Modbus RTU line and shares it among many masters over Modbus TCP.
// See --help and relay-busd(8).
#include "busd/config/busd_options.h"
#include "busd/busd_service.h"
#include "busd/clock.h"
#include "busd/interlock/interlock.h"
#include "busd/mqtt/mqtt_side.h"
#include "busd/interlock/pulse_record.h"
#include "busd/bus/serial_bus_line.h"
#include "busd/config/service_config.h"
#include "common/exit_codes.h"
#include "common/log_categories.h"
#include "common/standard_streams.h"
#include "common/stop_signals.h"
#include "line/bus_service_note.h"
#include "line/open_failure.h"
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

    // The interlock judges every write as it goes out, whoever sent it; Modbus TCP clients hear a
    // refusal at once when their write would break a group already as it arrives. A stop ends
    // every pulse first, then the broker hears that the node is offline.
    QtClock clock;
    Interlock interlock(service.core(), clock, read.config->interlock);
    const QString record = PulseRecord::defaultPath(read.config->bus.name, read.config->bus.file);
    if (record.isEmpty())
        qCWarning(relay::lcInterlock, "no runtime folder ($RUNTIME_DIRECTORY, $STATE_DIRECTORY, $XDG_RUNTIME_DIR): "
                                      "a pulse under way when the service is killed is not ended at its next start");
    interlock.setPulseRecord(record);
    interlock.guard(service.scheduler(), service.line());
    service.setWriteFilter(interlock.writeFilter());
    service.addBeforeExit([&interlock](std::function<void()> done) { interlock.stopAll(std::move(done)); });

    MqttSide mqttSide(read.config->mqtt, interlock, service.core());
    service.addBeforeExit([&mqttSide](std::function<void()> done) { mqttSide.stop(std::move(done)); });
    // A reload's groups are in force before any command the new [mqtt] settings may bring.
    QObject::connect(&service, &BusdService::reloaded, &interlock, [&interlock, &mqttSide](const ServiceConfig &config) {
        interlock.adopt(config.interlock);
        mqttSide.adopt(config.mqtt);
        mqttSide.stationsChanged();
    });
    QObject::connect(&service.core(), &StationPoller::scanFinished, &mqttSide, &MqttSide::stationsChanged);
    QString error;
    if (!service.start(error)) {
        std::fprintf(stderr, "relay-busd: %s\n", qPrintable(error));
        return 1;
    }
    interlock.start();
    mqttSide.start();
    return app.exec();
}
