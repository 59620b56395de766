/*
 * Turns the arguments into an outcome that says whether to open the window, what to print and the
 * exit code; the caller does the printing and exiting. Window-system options are dropped first,
 * then the parser's answers are tried in a fixed order and the first that applies is returned. A
 * separate check compares the wanted Qt platform with the environment; it needs no application
 * object, so the caller can make it before creating QApplication.
 */
#include "app/command_line.h"

#include "app/traffic_log_option.h"
#include "common/exit_codes.h"
#include "line/port_listing.h"
#include "relay_version.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace relay {

namespace {

// The options QGuiApplication reads from the command line, with whether each takes a value.
const QList<QPair<QString, bool>> &windowSystemOptions()
{
    // Built once, on first use, so begin() and end() taken from separate calls belong to the same
    // list.
    static const QList<QPair<QString, bool>> options = {
        {QStringLiteral("-platform"), true},  {QStringLiteral("-platformpluginpath"), true},
        {QStringLiteral("-platformtheme"), true}, {QStringLiteral("-plugin"), true},
        {QStringLiteral("-display"), true},   {QStringLiteral("-qwindowgeometry"), true},
        {QStringLiteral("-qwindowtitle"), true}, {QStringLiteral("-qwindowicon"), true},
        {QStringLiteral("-style"), true},     {QStringLiteral("-stylesheet"), true},
        {QStringLiteral("-session"), true},   {QStringLiteral("-reverse"), false},
        {QStringLiteral("-widgetcount"), false},
        // The X11 names of -qwindowgeometry and -qwindowtitle, and the X11 application name.
        {QStringLiteral("-geometry"), true},  {QStringLiteral("-title"), true},
        {QStringLiteral("-name"), true},
    };
    return options;
}

// The parser does not know these options and would report them as errors. For example,
// relay-console -platform offscreen --ports becomes relay-console --ports.
QStringList withoutWindowSystemOptions(const QStringList &arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const auto known = std::find_if(windowSystemOptions().begin(), windowSystemOptions().end(),
                                        [&](const auto &option) { return argument == option.first; });
        if (i > 0 && argument.startsWith(QLatin1String("-style=")))
            continue; // the one option Qt also takes with its value after "="
        // The program's name is kept whatever it is, because the parser skips the first entry. An
        // option with a value also skips the next argument; if it stands last, the index passes
        // the end and the loop stops.
        if (i == 0 || known == windowSystemOptions().end())
            kept.append(argument);
        else if (known->second)
            ++i;
    }
    return kept;
}

CommandLineOutcome printed(const QString &text)
{
    // Empty text still gives one blank line.
    return {false, 0, text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n'), QString(), std::nullopt};
}

CommandLineOutcome usageError(const QString &why)
{
    return {false, UsageExitCode, QString(), QStringLiteral("relay-console: %1 (see --help)\n").arg(why), std::nullopt};
}

} // namespace

CommandLineOutcome handleCommandLine(const QStringList &arguments, const ConfigLocations &locations)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Operator console for the TR5630K four-channel relay module on an RS-485 bus (Modbus RTU).\n"
        "Without options it opens its window."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version."));
    const QCommandLineOption ports(QStringLiteral("ports"),
        QStringLiteral("List the device each port COM1 to COM16 opens, and the serial devices of this system."));
    const QCommandLineOption configDir(QStringLiteral("config-dir"),
        QStringLiteral("Show the folder that holds comm.set."));
    const QCommandLineOption language(QStringLiteral("lang"),
        QStringLiteral("Show the window in LANGUAGE: zh (Chinese) or en (English). Without it the locale "
                       "decides: Chinese for a Chinese or unset locale, English for any other."),
        QStringLiteral("LANGUAGE"));
    parser.addOptions({help, version, ports, configDir, language});
    parser.addOptions(trafficLogOptions());

    // parse() only reports a failure, where process() would print it and end the program itself.
    if (!parser.parse(withoutWindowSystemOptions(arguments)))
        return usageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
    // Answered before the log options are checked, so --help works beside a bad --log-max, while
    // --version, --ports and --config-dir do not.
    if (parser.isSet(help))
        return printed(parser.helpText());
    if (const QString problem = trafficLogOptionsProblem(parser); !problem.isEmpty())
        return usageError(problem);
    if (parser.isSet(version))
        return printed(QStringLiteral("relay-console " RELAY_VERSION));
    if (parser.isSet(ports))
        return printed(portListing(locations, systemSerialDevices()));
    // Without this case an empty folder would be printed as a blank line with exit code 0.
    if (parser.isSet(configDir) && locations.settingsFolder.isEmpty())
        return {false, 1, QString(), QStringLiteral("relay-console: HOME is not set, so there is no folder for comm.set; "
                                                    "settings cannot be saved\n"), std::nullopt};
    if (parser.isSet(configDir))
        return printed(locations.settingsFolder);
    // The language stays unset unless --lang is given, which leaves the choice to the caller.
    CommandLineOutcome window{true, 0, QString(), QString(), std::nullopt};
    if (parser.isSet(language)) {
        // Checked last, so --ports --lang fr lists the ports and does not complain about fr.
        window.language = languageNamed(parser.value(language));
        if (!window.language)
            return usageError(QStringLiteral("--lang takes zh or en, not '%1'").arg(parser.value(language)));
    }
    return window;
}

QString missingDisplay(const QStringList &arguments, const QProcessEnvironment &environment)
{
    // The environment gives the first values and the command line replaces them; of repeated
    // options the last wins, and one in last place, without a value, is ignored.
    QString platform = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    QString display = environment.value(QStringLiteral("DISPLAY"));
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-platform"))
            platform = arguments[i + 1];
        else if (arguments[i] == QLatin1String("-display"))
            display = arguments[i + 1];
    }
    const QString wayland = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // A set WAYLAND_DISPLAY is taken at its word; otherwise the socket wayland-0 counts, the name
    // Wayland clients try by default.
    const bool waylandThere = !wayland.isEmpty()
        || (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/wayland-0")));
    // "xcb:option=value" names a plugin and its options; "wayland;xcb" lists plugins to try.
    const QStringList tried = platform.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (tried.isEmpty()) {
        if (display.isEmpty() && !waylandThere)
            return QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set, and the window needs one "
                                  "(--help, --version, --ports and --config-dir work without)");
        return QString();
    }
    // One entry that may work is enough. With wayland;xcb, DISPLAY set to :0 and no Wayland
    // socket, the first entry fails and the second returns empty; offscreen passes at once.
    for (const QString &entry : tried) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0);
        if (name == QLatin1String("xcb") ? !display.isEmpty()
            : name.startsWith(QLatin1String("wayland")) ? waylandThere : true)
            return QString();
    }
    // Reached when each entry is xcb or Wayland and lacks its display. The message names the
    // variable for the first entry only. The two-string arg() fills both places in one pass, so a
    // %2 inside the platform's text is left alone.
    return QStringLiteral("no display for the platform %1: %2 is not set, and the window needs one "
                          "(--help, --version, --ports and --config-dir work without)")
        .arg(platform, tried.first().startsWith(QLatin1String("wayland")) ? QStringLiteral("WAYLAND_DISPLAY")
                                                                          : QStringLiteral("DISPLAY"));
}

QString missingDisplay(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return missingDisplay(arguments, QProcessEnvironment::systemEnvironment());
}

} // namespace relay
