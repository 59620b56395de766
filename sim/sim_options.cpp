/*
 * Turns the command line into a SimOptions, or into a message and exit code when the program
 * should end at once. parseSimOptions() first lets the Qt parser split the arguments, then settles
 * help and version, then checks how options combine, and last converts the values. The small
 * converters above it only say whether a text is valid; parseSimOptions() words the refusal, and
 * the first failed check decides which one the user sees. When a value stands where none belongs,
 * the raw arguments are searched again to suggest the form that was meant.
 */
#include "sim/sim_options.h"

#include "common/exit_codes.h"
#include "modbus/modbus.h"
#include "relay_version.h"
#include "sim/tcp_line.h"

#include <QCommandLineParser>

namespace relay::sim {
namespace {

// Leaves the options empty, which tells the caller to stop, and pairs the reason with the usage
// exit code.
ParsedOptions refused(const QString &why)
{
    return {std::nullopt, QStringLiteral("relay-sim: %1 (see --help)").arg(why), UsageExitCode};
}

// Both bounds are allowed values. Empty text, trailing letters and numbers too large for an int
// all clear ok, so they end as nullopt just like a number out of range.
std::optional<int> numberIn(const QString &text, int lowest, int highest)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// "3,7,12": each 1 to 249; the same address twice plays two modules that answer together.
// "none": a line without a module.
std::optional<std::vector<int>> addressList(const QString &text)
{
    // An empty list is a valid result, meaning a line without a module; only nullopt means bad
    // text. Callers must keep the two apart.
    std::vector<int> addresses;
    if (text == QLatin1String("none"))
        return addresses;
    // Empty fields are kept by split(), so "3,,7" yields an empty text that numberIn() refuses,
    // and one bad field fails the whole list. Order and duplicates are preserved: "3,3" gives two
    // entries.
    for (const QString &field : text.split(QLatin1Char(','))) {
        const auto address = numberIn(field, modbus::MinAddress, modbus::MaxAddress);
        if (!address)
            return std::nullopt;
        addresses.push_back(*address);
    }
    return addresses;
}

// "150" for every module, "3:150" for the module at 3, or a list: "150,3:400".
bool readDelays(const QString &text, FaultSwitches &faults)
{
    // For "150,3:400" the first field sets delayMs to 150 and the second sets delayOfAddress[3] to
    // 400. A later field for the same target overwrites an earlier one. Fields before a bad one
    // have already been stored when this returns false, so the caller must discard faults then.
    for (const QString &field : text.split(QLatin1Char(','))) {
        const QStringList parts = field.split(QLatin1Char(':'));
        // The delay is the last part in both forms, and split() gives at least one part, so last()
        // is valid. The size check below turns away "1:2:3", whose last part alone would pass.
        const auto delay = numberIn(parts.last(), 0, 600000);
        if (!delay || parts.size() > 2)
            return false;
        if (parts.size() == 1) {
            faults.delayMs = *delay;
            continue;
        }
        const auto address = numberIn(parts.first(), modbus::MinAddress, modbus::MaxAddress);
        if (!address)
            return false;
        faults.delayOfAddress[*address] = *delay;
    }
    return true;
}

// "500" milliseconds or "30s", up to a day; 0 for none.
std::optional<int> durationMs(const QString &text)
{
    // The unit decides both the limit and the factor: "30s" is chopped to "30" and becomes 30000,
    // while "500" stays 500. The limit is checked before multiplying, so the largest result is
    // 86400 * 1000 = 86400000, which fits an int.
    const bool seconds = text.endsWith(QLatin1Char('s'));
    constexpr int day = 24 * 3600;
    const auto number = numberIn(seconds ? text.chopped(1) : text, 0, seconds ? day : day * 1000);
    if (!number)
        return std::nullopt;
    return seconds ? *number * 1000 : *number;
}

// Options that take no value, as the parser below knows them.
const QStringList kFlags = {QStringLiteral("modbus-tcp"), QStringLiteral("quiet"), QStringLiteral("echo"),
                            QStringLiteral("split"), QStringLiteral("noise"), QStringLiteral("help"),
                            QStringLiteral("version")};

// Gives the bare name as kFlags spells it: "--echo=1" becomes "echo". An argument without a
// leading dash is no option and gives an empty string, which matches no flag.
QString optionName(const QString &argument)
{
    if (!argument.startsWith(QLatin1Char('-')))
        return QString();
    QString name = argument;
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return name.section(QLatin1Char('='), 0, 0);
}

// The form the parser takes for a value given where it takes none: after a flag, or alone.
QString rightForm(const QString &flag, const QString &value)
{
    // This flag comes before the general case because a value after it is probably the address to
    // listen on, so the hint can show the full command.
    if (flag == QLatin1String("modbus-tcp"))
        return QStringLiteral("--modbus-tcp takes no value: serve Modbus TCP there with --tcp %1 --modbus-tcp").arg(value);
    if (!flag.isEmpty())
        return QStringLiteral("--%1 takes no value").arg(flag);
    // Without a flag before it, the value's shape decides: a leading slash suggests a path,
    // anything else is offered as a TCP address.
    if (value.startsWith(QLatin1Char('/')))
        return QStringLiteral("a line is --pty %1 (a new pseudo-terminal linked there) or --port %1 (a serial device)").arg(value);
    return QStringLiteral("to listen on it: --tcp %1").arg(value);
}

// "unexpected argument VALUE", with the form that was meant.
QString unexpectedArgument(const QStringList &arguments, const QString &value)
{
    // The search starts at 1 to skip the program name. With "--quiet 1502" the value is at 2, the
    // argument before it names a flag, and the answer is that --quiet takes no value. With "1502"
    // alone the argument before it is the program name, which is no flag, so the hint becomes
    // "--tcp 1502".
    const qsizetype at = arguments.indexOf(value, 1);
    const QString flag = at > 0 ? optionName(arguments[at - 1]) : QString();
    return QStringLiteral("unexpected argument %1; %2").arg(value, rightForm(kFlags.contains(flag) ? flag : QString(), value));
}

// "--modbus-tcp=127.0.0.1:1502": the parser's own words, with the form that was meant.
QString valueGivenToAFlag(const QStringList &arguments, const QString &parserError)
{
    // Called only once parsing has failed. It looks for the first flag written with "=", and the
    // section from 1 on keeps everything after the first "=", even if the value holds another.
    // When no flag was given a value, the failure has another cause and the parser's text stands.
    for (const QString &argument : arguments.mid(1)) {
        const QString name = optionName(argument);
        if (kFlags.contains(name) && argument.contains(QLatin1Char('=')))
            return rightForm(name, argument.section(QLatin1Char('='), 1));
    }
    return parserError;
}

} // namespace

// Nothing is printed and the program is not ended here; every outcome is returned, so the caller
// decides where the message goes.
ParsedOptions parseSimOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates the four-channel relay module, a Modbus RTU slave, on a serial line.\n"
        "Prints one line per request (rx) and reply (tx): the direction, monotonic seconds and the bytes in hex."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version."));
    const QCommandLineOption pty(QStringLiteral("pty"),
        QStringLiteral("Serve a new pseudo-terminal; make LINK a symbolic link to its device (removed on exit)."),
        QStringLiteral("LINK"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Serve the serial device DEVICE."),
        QStringLiteral("DEVICE"));
    const QCommandLineOption tcp(QStringLiteral("tcp"),
        QStringLiteral("Serve over TCP, as a gateway to the bus does, one client at a time: listen on PORT of 127.0.0.1,\n"
                       "or of the address HOST ([::1] for IPv6); port 0 takes a free one, named in the first line printed.\n"
                       "RTU frames pass as they are (a transparent gateway)."),
        QStringLiteral("[HOST:]PORT"));
    const QCommandLineOption modbusTcp(QStringLiteral("modbus-tcp"),
        QStringLiteral("With --tcp: speak Modbus TCP (MBAP header and PDU), as a converting gateway does."));
    const QCommandLineOption idleTimeout(QStringLiteral("idle-timeout"),
        QStringLiteral("With --tcp: let a client go that has sent nothing for MS milliseconds (Ns: seconds), so that\n"
                       "another master can connect; 0 keeps it for ever (default 60s). A client that leaves more than\n"
                       "64 KiB of replies unread is dropped too."),
        QStringLiteral("MS|Ns"), QStringLiteral("60s"));
    const QCommandLineOption address(QStringLiteral("address"),
        QStringLiteral("Station address, 1 to 249 (default 1). A list such as 3,7,12 plays one module per address on the\n"
                       "same line; replies that several send at once collide (their bytes ANDed). \"none\": no module\n"
                       "(with --echo, a line that only echoes). Every module carries out a write to station 0, silently."),
        QStringLiteral("N[,N...]|none"), QStringLiteral("1"));
    const QCommandLineOption baud(QStringLiteral("baud"),
        QStringLiteral("Baud rate of the line and of the 3.5-character frame gap (default 9600)."),
        QStringLiteral("B"), QStringLiteral("9600"));
    const QCommandLineOption state(QStringLiteral("state"),
        QStringLiteral("Keep the channel states stored by coil 0 in FILE, and start from it."), QStringLiteral("FILE"));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Print no request and reply lines."));
    const QCommandLineOption delay(QStringLiteral("delay"),
        QStringLiteral("Fault: wait MS milliseconds more before each reply (a reply always follows 3.5 characters of\n"
                       "silence). ADDR:MS delays only the module at ADDR; a list such as 20,7:150 mixes both."),
        QStringLiteral("[ADDR:]MS[,...]"), QStringLiteral("0"));
    const QCommandLineOption echo(QStringLiteral("echo"),
        QStringLiteral("Hand every byte the master writes back at once, as a 2-wire RS-485 adapter does."));
    const QCommandLineOption split(QStringLiteral("split"),
        QStringLiteral("Fault: send each reply in two pieces, with a pause shorter than 3.5 characters."));
    const QCommandLineOption drop(QStringLiteral("drop"), QStringLiteral("Fault: ignore every Nth request."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption noise(QStringLiteral("noise"), QStringLiteral("Fault: send a stray byte FF before each reply."));
    // An option declared without a value name must also stand in kFlags under its long name, or a
    // value given to it will get a hint that does not mention the flag.
    parser.addOptions({help, version, pty, port, tcp, modbusTcp, idleTimeout, address, baud, state, quiet, delay, echo, split, drop, noise});

    // parse() reports an error by returning false, where process() would print it and exit the
    // program itself.
    if (!parser.parse(arguments))
        return refused(valueGivenToAFlag(arguments, parser.errorText()));
    // Help and version are settled before the checks below, so they work without a line being
    // chosen.
    if (parser.isSet(help))
        return {std::nullopt, parser.helpText(), 0};
    if (parser.isSet(version))
        return {std::nullopt, QStringLiteral("relay-sim " RELAY_VERSION), 0};
    if (!parser.positionalArguments().isEmpty())
        return refused(unexpectedArgument(arguments, parser.positionalArguments().first()));
    // Each set option counts as 1, so the sum is 0 when no line was named and 2 or 3 when several
    // were; both cases are refused.
    if (int(parser.isSet(pty)) + int(parser.isSet(port)) + int(parser.isSet(tcp)) != 1)
        return refused(QStringLiteral("give exactly one of --pty LINK, --port DEVICE and --tcp [HOST:]PORT"));
    if (parser.isSet(modbusTcp) && !parser.isSet(tcp))
        return refused(QStringLiteral("--modbus-tcp goes with --tcp"));
    if (parser.isSet(idleTimeout) && !parser.isSet(tcp))
        return refused(QStringLiteral("--idle-timeout goes with --tcp"));
    // When the option is absent, value() returns its default "60s", which takes the same path and
    // gives 60000. The other defaults are converted in this way too.
    const auto idleValue = durationMs(parser.value(idleTimeout));
    if (!idleValue)
        return refused(QStringLiteral("--idle-timeout must be milliseconds, or seconds with s after them, up to a day; 0 for none"));

    SimOptions options;
    options.ptyLink = parser.value(pty);
    options.port = parser.value(port);
    options.tcp = parser.value(tcp);
    // The address is parsed here only to refuse a bad one as a usage error; host and listenPort
    // are dropped, and options.tcp keeps the text as given.
    if (!options.tcp.isEmpty()) {
        QHostAddress host;
        quint16 listenPort = 0;
        QString why;
        if (!parseListenAddress(options.tcp, host, listenPort, why))
            return refused(why);
    }
    options.modbusTcp = parser.isSet(modbusTcp);
    options.idleTimeoutMs = *idleValue;
    options.stateFile = parser.value(state);
    options.quiet = parser.isSet(quiet);
    options.faults.split = parser.isSet(split);
    options.faults.noise = parser.isSet(noise);
    options.echo = parser.isSet(echo);
    const auto addressValues = addressList(parser.value(address));
    // Any whole number in the range passes, not just the usual rates.
    const auto baudValue = numberIn(parser.value(baud), 50, 4000000);
    const auto dropValue = numberIn(parser.value(drop), 0, 1000000);
    if (!addressValues)
        return refused(QStringLiteral("--address must be 1 to 249, a list of such addresses separated by commas, or none"));
    // The size is 0 for "none" and 2 for "3,3", so both are refused with a state file, as is any
    // longer list.
    if (addressValues->size() != 1 && !options.stateFile.isEmpty())
        return refused(QStringLiteral("--state keeps the channels of one module: give a single --address"));
    if (!baudValue)
        return refused(QStringLiteral("--baud must be a baud rate from 50 to 4000000"));
    // Writes straight into options.faults. A failure may leave some delays set there, but
    // refused() returns no options, so they go no further.
    if (!readDelays(parser.value(delay), options.faults))
        return refused(QStringLiteral("--delay must be 0 to 600000 milliseconds, for every module or as ADDR:MS"));
    if (!dropValue)
        return refused(QStringLiteral("--drop must be a whole number, 0 for none"));
    // These dereferences rely on the checks above having returned for each empty optional; a new
    // value needs its own check before this point.
    options.addresses = *addressValues;
    options.baud = *baudValue;
    options.faults.dropEvery = *dropValue;
    return {options, QString(), 0};
}

} // namespace relay::sim
