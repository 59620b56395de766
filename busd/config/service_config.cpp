/*
 * Builds the whole configuration in two stages: the main keys first, then each known section
 * through a table of readers. Both entry points, from a file and from text, differ only in how
 * they get the main keys and then meet in readSections. The readers get the finished main keys and
 * fill their own part of one ServiceConfig. The first error ends the work, and a half-filled
 * configuration is not handed out.
 */
#include "busd/config/service_config.h"

#include "busd/config/config_values.h"

#include <vector>

namespace relay::busd {
namespace {

// A section's reader fills its part of the configuration from its entries (nothing when the
// file has no such section) and gives its error, if any.
using SectionRead = std::optional<QString> (*)(const BusdConfig &bus, const std::optional<ConfigSection> &entries,
                                               ServiceConfig &config);

std::optional<QString> readMqtt(const BusdConfig &bus, const std::optional<ConfigSection> &entries, ServiceConfig &config)
{
    if (!entries)
        return std::nullopt; // no [mqtt]: no broker
    QString error;
    config.mqtt = parseMqttSection(bus.file, *entries, bus.name, &error);
    // Once the section is there, an empty result is a refusal, whatever the error text holds; only
    // a file without the section runs without a broker.
    return config.mqtt ? std::nullopt : std::optional<QString>(error);
}

std::optional<QString> readInterlock(const BusdConfig &bus, const std::optional<ConfigSection> &entries,
                                     ServiceConfig &config)
{
    QString error;
    // A missing section is parsed as an empty one, so an InterlockConfig comes from the parser
    // either way. The stations and scan range are passed along, so the main keys must be read
    // before this.
    const std::optional<InterlockConfig> interlock =
        parseInterlockSection(bus.file, entries.value_or(ConfigSection()),
                              ServedStations{bus.stations, bus.scanFirst, bus.scanLast}, &error);
    if (!interlock)
        return error;
    config.interlock = *interlock;
    return std::nullopt;
}

struct SectionReader {
    QString name;
    SectionRead read;
};

// A new section joins this table, in the order its errors are to be told.
const std::vector<SectionReader> &sectionReaders()
{
    static const std::vector<SectionReader> readers = {
        {QStringLiteral("mqtt"), readMqtt},
        {QStringLiteral("interlock"), readInterlock},
    };
    return readers;
}

} // namespace

ServiceConfigResult readSections(const BusdConfig &bus)
{
    ServiceConfig config;
    config.bus = bus;
    for (const SectionReader &reader : sectionReaders()) {
        const auto found = bus.sections.constFind(reader.name);
        // A section that is absent and one that is present without entries stay distinct: readMqtt
        // skips the first and parses the second.
        const std::optional<ConfigSection> entries =
            found == bus.sections.constEnd() ? std::nullopt : std::optional<ConfigSection>(*found);
        if (const std::optional<QString> error = reader.read(bus, entries, config))
            return {std::nullopt, printableText(*error)};
    }
    return {config, QString()};
}

ServiceConfigResult parseServiceConfig(const QString &path, const QByteArray &text)
{
    const ConfigResult bus = parseBusdConfig(path, text);
    // An error in the main keys is told alone, since the sections are not read after it. Error
    // texts pass through printableText on each way out, so control characters from the file do not
    // reach the message raw.
    return bus.config ? readSections(*bus.config) : ServiceConfigResult{std::nullopt, printableText(bus.error)};
}

ServiceConfigResult readServiceConfig(const QString &path)
{
    const ConfigResult bus = readBusdConfig(path);
    return bus.config ? readSections(*bus.config) : ServiceConfigResult{std::nullopt, printableText(bus.error)};
}

} // namespace relay::busd
