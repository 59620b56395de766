/*
 * Turns the command line into a configuration path to go on with, or into a text and an exit code
 * to end with. A wrong command line becomes one message with UsageExitCode, while help and version
 * end with 0. parseBusdOptions settles syntax first, then help and version, then where the
 * configuration comes from: --config is taken as it stands, and an instance NAME is turned into a
 * path inside instanceConfigFolder.
 */
#include "busd/config/busd_options.h"

#include "busd/config/busd_config.h"
#include "busd/config/config_values.h"
#include "common/exit_codes.h"
#include "relay_version.h"

#include <QCommandLineParser>

namespace relay::busd {
namespace {

ParsedBusdOptions refused(const QString &why)
{
    return {std::nullopt, QStringLiteral("relay-busd: %1 (see --help)").arg(why), UsageExitCode};
}

} // namespace

QString instanceConfigFolder()
{
    // Unset and set but empty read the same here, so both give /etc/relay-busd.
    const QString test = qEnvironmentVariable("RELAY_BUSD_CONFIG_DIR");
    return test.isEmpty() ? QStringLiteral("/etc/relay-busd") : test;
}

ParsedBusdOptions parseBusdOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Owns one Modbus RTU line and shares it among many masters over Modbus TCP.\n"
        "NAME reads the configuration " "%1/NAME.conf, as the unit relay-busd@NAME runs it.").arg(instanceConfigFolder()));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version."));
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("Read the configuration FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption check(QStringLiteral("check"),
                                   QStringLiteral("Read the configuration, say what is wrong or \"ok\", and end (exit 0 or 2)."));
    parser.addOptions({help, version, config, check});
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The instance whose configuration to read."),
                                 QStringLiteral("[NAME]"));

    // parse() only reports, where process() would print and exit by itself; it takes the first
    // argument as the program's name and skips it.
    if (!parser.parse(arguments))
        return refused(parser.errorText());
    // Help and version come before the checks on NAME, so "--help a b" still shows the help, but
    // an unknown option beside --help has already been refused.
    if (parser.isSet(help))
        return {std::nullopt, parser.helpText(), 0};
    if (parser.isSet(version))
        return {std::nullopt, QStringLiteral("relay-busd " RELAY_VERSION), 0};
    const QStringList names = parser.positionalArguments();
    if (names.size() > 1)
        return refused(QStringLiteral("unexpected argument %1").arg(names.at(1)));
    // The two sides are equal when both sources are given or neither is; just one of them must be
    // there to pass.
    if (parser.isSet(config) == !names.isEmpty())
        return refused(QStringLiteral("give either --config FILE or an instance NAME"));
    BusdOptions options;
    options.check = parser.isSet(check);
    if (parser.isSet(config)) {
        options.configPath = parser.value(config);
    } else {
        const std::optional<QString> path = instanceConfigPath(instanceConfigFolder(), names.first());
        if (!path)
            return refused(QStringLiteral("\"%1\" is not an instance name: letters, digits, '-', '_' and inner dots")
                               .arg(printableText(names.first())));
        options.configPath = *path;
    }
    return {options, QString(), 0};
}

} // namespace relay::busd
