// relay-busd's configuration reader, against what any configuration it takes must hold: a
// device, every value in its range, stations each once, only the automation side's sections,
// their lines in order; and against what any refusal must say: the file and, for a line's
// fault, a line number the text has.
//
// Input: the file's bytes.

#include "fuzz/fuzz_check.h"
#include "busd/config/busd_config.h"

#include <QByteArray>
#include <QSet>
#include <QStringList>

namespace {

const QString FileName = QStringLiteral("fuzz.conf");

void checkTaken(const relay::busd::BusdConfig &config)
{
    FUZZ_CHECK(!config.device.isEmpty(), "a configuration without a device");
    FUZZ_CHECK(config.baud >= 50 && config.baud <= 4000000, "baud out of range");
    FUZZ_CHECK(config.maxClients >= 1 && config.maxClients <= 1024, "max-clients out of range");
    FUZZ_CHECK(config.pollMs == 0 || (config.pollMs >= 50 && config.pollMs <= 3600000), "poll-ms out of range");
    FUZZ_CHECK(config.timeoutMs >= 10 && config.timeoutMs <= 60000, "timeout-ms out of range");
    FUZZ_CHECK(config.idleTimeoutS >= 0 && config.idleTimeoutS <= 86400, "idle-timeout-s out of range");
    FUZZ_CHECK(config.scanLast == 0 || (config.scanFirst >= 1 && config.scanFirst <= config.scanLast && config.scanLast <= 249),
               "a scan outside 1 to 249");
    QSet<int> seen;
    for (const int station : config.stations) {
        FUZZ_CHECK(station >= 1 && station <= 249, "a station outside 1 to 249");
        FUZZ_CHECK(!seen.contains(station), "a station twice");
        seen.insert(station);
    }
    for (auto it = config.sections.cbegin(); it != config.sections.cend(); ++it) {
        FUZZ_CHECK(it.key() == QLatin1String("mqtt") || it.key() == QLatin1String("interlock"), "a section of no one");
        int previous = 0;
        for (const relay::busd::ConfigEntry &entry : it.value()) {
            FUZZ_CHECK(entry.section == it.key(), "an entry in another section's list");
            FUZZ_CHECK(entry.line > previous, "entries out of line order");
            FUZZ_CHECK(!entry.key.isEmpty(), "an entry without a key");
            previous = entry.line;
        }
    }
}

void checkRefused(const QString &error, const QByteArray &text)
{
    FUZZ_CHECK(error.startsWith(FileName + QLatin1Char(':')), "a refusal that does not name the file");
    const QString rest = error.mid(FileName.size() + 1);
    const int colon = rest.indexOf(QLatin1Char(':'));
    bool isLine = false;
    const int line = rest.left(colon).toInt(&isLine);
    if (!isLine)
        return; // a fault of the whole file: the device is missing
    const int lines = int(QString::fromUtf8(text).count(QLatin1Char('\n'))) + 1;
    FUZZ_CHECK(line >= 1 && line <= lines, "a refusal that names a line the text does not have");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const relay::busd::ConfigResult result = relay::busd::parseBusdConfig(FileName, text);
    if (result.config)
        checkTaken(*result.config);
    else
        checkRefused(result.error, text);
    return 0;
}
