/*
 * Turns the command line into a CtlOptions, or into a text and an exit code when there is nothing
 * to run. parseCtlOptions declares the options, lets QCommandLineParser split the arguments,
 * answers help and version, checks the option values, and then finds the command and hands its
 * remaining arguments to readCommandArguments. Numbers go through numberIn, which ties syntax and
 * range together. The first check that fails ends the parse through refused. Nothing is printed
 * and no port is opened here; the result carries the outcome back to the caller.
 */
#include "ctl/ctl_options.h"

#include "ctl/exit_codes.h"
#include "ctl/requests.h"
#include "modbus/network_device.h"
#include "modbus/line_policy.h"
#include "modbus/modbus.h"
#include "line/network_port.h"
#include "relay_version.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <map>

namespace relay::ctl {
namespace {

namespace mb = modbus;

// The ranges, defaults and exit codes in this text are typed by hand, so a change to a numberIn
// limit or to ExitCodes needs the same change here. The text is decoded as Latin-1 when the help
// is put together, so characters beyond that set would come out garbled.
const char *const Commands = R"(
Commands:
  on CH, off CH        set channel 1 to 4 high (0x0055) or low; the reply must name
                       that channel and value, and a read of the channel must show it
                       (exit 6 when the relay does not follow; --no-verify skips the read)
  store                write the store coil: the module keeps its channel states
  read [START [COUNT]] read COUNT holding registers from START (default 1 and 1)
  status               read the four channel registers, 1-2 and 30-31 in two reads: on
                       or off
  address              read the address of the one module on the line (station 0xFA)
  set-address NEW      give the module at --address the address NEW (1 to 249), then
                       read from NEW to confirm; refused when something answers at NEW
                       already (--force sends the change all the same); a converting
                       gateway's 0B for NEW means it is free. Modbus reserves
                       248 to 255: common tools cannot reach a module at 248 or 249
  scan [FROM-TO]       a short read to each address (default 1-249); lists those that
                       answer. An address that does not answer is not asked again. Once a
                       module answers, the wait follows its turnaround (with a margin);
                       a slower module's late reply still counts. Devices built on
                       libmodbus ignore the next request for half a second after one
                       that nobody answered: --slow-devices waits that out after each
                       address without an answer and finds them (1-249: about 2 minutes).
                       Through a converting gateway each address waits for the gateway's
                       answer, and its exceptions (0A, 0B) never count as a module.
  test [CH...]         for each channel (default 1 2 3 4): on, read back, off, read
                       back; one PASS or FAIL line each and a summary

Numbers may be given in decimal or in hexadecimal after 0x (--address 0x1E).
Every reply is checked: CRC, station, function and contents. An exception reply is
named in words, a gateway's own (0A, 0B) too. A reply to another request is set aside
and the wait goes on; after a timeout a late reply is waited out before the next
request. Each request follows 3.5 characters (11 bits each, at least 1.75 ms) of
silence on a serial line. --retries repeats a request that timed out or came back damaged.
--verbose prints each frame on standard error: "tx 12.345678 01 03 00 01 00 01 D5 CA".
--json prints one JSON object a line for each result, and {"error": ..., "exit": N}.

Exit codes:
  0  done
  1  no answer
  2  usage error
  3  exception reply
  4  damaged reply
  5  port not opened, or the device went away
  6  on, off, test: a channel did not follow, every reply being sound
  7  set-address: something answers at the new address already
  8  the results could not be written to standard output
  128+N  stopped by signal N (Ctrl-C: 130); test switches the channel under test
         off first
)";

// The json flag travels beside the empty options, so the caller can still tell which form of error
// was asked for.
ParsedCtlOptions refused(const QString &why, bool json)
{
    return {std::nullopt, QStringLiteral("%1 (see --help)").arg(why), ExitCodes::Usage, json};
}

// A device name that cannot be read is a usage error, as a malformed number is.
std::optional<QString> malformedDeviceName(const QString &device, bool given)
{
    // An absent --port also leaves device empty, which is right with --com; given tells that case
    // from --port with an empty value.
    if (given && device.isEmpty())
        return QStringLiteral("--port needs a device path or a gateway's tcp:// or modbus-tcp:// name");
    // A plain device path gets no further check here; whether it exists shows only when it is
    // opened.
    if (!isNetworkDeviceName(device.toStdString()))
        return std::nullopt;
    const ParsedNetworkDevice parsed = parseNetworkDevice(device.toStdString());
    if (parsed.device)
        return std::nullopt;
    // Quoting at most 80 characters of the name keeps the message short however long the argument
    // was.
    return QStringLiteral("--port %1: %2").arg(device.left(80), QString::fromStdString(parsed.error));
}

// The map is built on the first call and lives until the program ends. parseCtlOptions depends on
// getting the same map each time: it compares an iterator from one call with end() from another,
// and passes on a reference to the key it found.
const std::map<QString, Command> &commandNames()
{
    static const std::map<QString, Command> names{
        {QStringLiteral("on"), Command::On},           {QStringLiteral("off"), Command::Off},
        {QStringLiteral("store"), Command::Store},     {QStringLiteral("read"), Command::Read},
        {QStringLiteral("status"), Command::Status},   {QStringLiteral("address"), Command::Address},
        {QStringLiteral("set-address"), Command::SetAddress}, {QStringLiteral("scan"), Command::Scan},
        {QStringLiteral("test"), Command::Test},
    };
    return names;
}

// The command's own arguments into the options; a text saying what is wrong, or nothing.
std::optional<QString> readCommandArguments(const QString &name, const QStringList &args, CtlOptions &options)
{
    // Gives the error text when the number of arguments is wrong, nothing when it fits. "on"
    // without a channel yields "on takes 1 argument(s)"; "read" with three arguments yields "read
    // takes 0 to 2 argument(s)". The cases below call it before they index args, since args[0] on
    // an empty list is out of bounds.
    const auto argumentCount = [&](int lowest, int highest) -> std::optional<QString> {
        if (args.size() < lowest || args.size() > highest)
            return QStringLiteral("%1 takes %2").arg(name, lowest == highest ? QString::number(lowest)
                                                                           : QStringLiteral("%1 to %2").arg(lowest).arg(highest))
                + QStringLiteral(" argument(s)");
        return std::nullopt;
    };
    // options.command must be set before the call, because it selects the case here; name serves
    // only the messages.
    switch (options.command) {
    case Command::On:
    case Command::Off: {
        if (auto wrong = argumentCount(1, 1))
            return wrong;
        const auto channel = numberIn(args[0], 1, 4);
        if (!channel)
            return QStringLiteral("the channel must be 1 to 4, not %1").arg(args[0]);
        options.channels = {*channel};
        return std::nullopt;
    }
    case Command::Store:
    case Command::Status:
    case Command::Address:
        return argumentCount(0, 0);
    case Command::Read: {
        if (auto wrong = argumentCount(0, 2))
            return wrong;
        // A missing argument becomes 1, whereas one that was typed but is malformed or out of
        // range becomes empty. The two tests below therefore fire only on what the user typed.
        // START may be 0, COUNT may not.
        const auto start = args.size() > 0 ? numberIn(args[0], 0, 0xFFFF) : std::optional<int>(1);
        const auto count = args.size() > 1 ? numberIn(args[1], 1, mb::MaxReadQuantity) : std::optional<int>(1);
        if (!start)
            return QStringLiteral("START must be a register 0 to 65535");
        if (!count)
            return QStringLiteral("COUNT must be 1 to %1").arg(mb::MaxReadQuantity);
        // The last register read is START + COUNT - 1: 65535 with a count of 1 just fits, with a
        // count of 2 it would reach 65536 and is refused.
        if (*start + *count - 1 > 0xFFFF)
            return QStringLiteral("the registers must end at 65535");
        options.start = *start;
        options.count = *count;
        return std::nullopt;
    }
    case Command::SetAddress: {
        if (auto wrong = argumentCount(1, 1))
            return wrong;
        const auto address = numberIn(args[0], mb::MinAddress, mb::MaxAddress);
        if (!address)
            return QStringLiteral("the new address must be 1 to 249");
        options.newAddress = *address;
        return std::nullopt;
    }
    case Command::Scan: {
        if (auto wrong = argumentCount(0, 1))
            return wrong;
        // Without a range, scanFrom and scanTo keep the values CtlOptions starts with.
        if (args.isEmpty())
            return std::nullopt;
        // "10-20" splits into two ends. A single "10" leaves the upper end empty and "1-2-3" gives
        // three parts; both are refused, so a scan of one address is written "10-10".
        const QStringList ends = args[0].split(QLatin1Char('-'));
        const auto from = numberIn(ends.value(0), mb::MinAddress, mb::MaxAddress);
        const auto to = ends.size() == 2 ? numberIn(ends[1], mb::MinAddress, mb::MaxAddress) : std::nullopt;
        if (!from || !to || *from > *to)
            return QStringLiteral("the scan range must be FROM-TO within 1-249, FROM not above TO");
        options.scanFrom = *from;
        options.scanTo = *to;
        return std::nullopt;
    }
    case Command::Test: {
        if (auto wrong = argumentCount(0, 4))
            return wrong;
        // Channels are kept in the order typed, repeats included: "test 3 1 3" gives 3, 1, 3. The
        // list is emptied first so that it holds only what this command line names.
        options.channels.clear();
        for (const QString &arg : args) {
            const auto channel = numberIn(arg, 1, 4);
            if (!channel)
                return QStringLiteral("the channel must be 1 to 4, not %1").arg(arg);
            options.channels.push_back(*channel);
        }
        // With no channel typed, all four are tested in ascending order.
        if (options.channels.empty())
            options.channels = {1, 2, 3, 4};
        return std::nullopt;
    }
    }
    return std::nullopt;
}

// The comparison is case-sensitive, so "Auto" matches nothing and the caller refuses it.
std::optional<EchoMode> echoModeNamed(const QString &name)
{
    if (name == QLatin1String("auto"))
        return EchoMode::Auto;
    if (name == QLatin1String("on"))
        return EchoMode::On;
    if (name == QLatin1String("off"))
        return EchoMode::Off;
    return std::nullopt;
}

} // namespace

// Accepts plain decimal digits or hexadecimal after 0x, and gives nothing for malformed text as
// well as for a value outside lowest to highest, both ends included. A sign does not match either
// pattern. "0x1E" gives 30, and "010" gives 10, since a leading zero does not mean octal.
std::optional<int> numberIn(const QString &text, int lowest, int highest)
{
    // The digit counts keep the value within an int: at most 999999999 in decimal and 0xFFFFFFF,
    // or 268435455, in hexadecimal. Longer text is refused even when the extra digits are zeros.
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,9}$"));
    static const QRegularExpression hexadecimal(QStringLiteral("^0[xX][0-9A-Fa-f]{1,7}$"));
    bool ok = false;
    int value = 0;
    if (decimal.match(text).hasMatch())
        value = text.toInt(&ok);
    else if (hexadecimal.match(text).hasMatch())
        value = text.mid(2).toInt(&ok, 16);
    // ok is still false when neither pattern matched, so this one test covers bad syntax and bad
    // range alike.
    if (!ok || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// Arguments must start with the program name, as QCommandLineParser::parse expects. A result with
// options set means a command to run; without them the text and exit code are the whole outcome.
// When several things are wrong, only the first in the order of the checks is reported.
ParsedCtlOptions parseCtlOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Commissions and tests four-channel relay modules on an RS-485 line from the command line (Modbus RTU)."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version."));
    // The waiting time shown comes from ConnectTimeout, so the help follows that constant when it
    // changes.
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("Talk on the serial device DEVICE, or through a gateway to the bus: tcp://HOST:PORT (RTU over "
                       "TCP, a transparent gateway) or modbus-tcp://HOST[:PORT] (Modbus TCP, a converting gateway; port "
                       "502 by default). The connection is waited for %1 s.").arg(ConnectTimeout.count() / 1000),
                                  QStringLiteral("DEVICE"));
    const QCommandLineOption com(QStringLiteral("com"),
        QStringLiteral("Talk on what COMn opens in relay-console (its comm.ports; else an adapter it found, else /dev/ttyS<N-1>), N 1 to 16."),
        QStringLiteral("N"));
    // A default is text like a typed value and passes through the same numberIn check later, so it
    // must satisfy that range too.
    const QCommandLineOption baud(QStringLiteral("baud"), QStringLiteral("Baud rate, 8N1 (default 9600)."),
                                  QStringLiteral("B"), QStringLiteral("9600"));
    const QCommandLineOption address(QStringLiteral("address"),
        QStringLiteral("Station address of the module, 1 to 249 (default 1)."), QStringLiteral("N"), QStringLiteral("1"));
    // No default value is declared here, since the usual wait is worked out from the baud rate and
    // the frames; isSet later tells whether the user fixed one.
    const QCommandLineOption timeout(QStringLiteral("timeout"),
        QStringLiteral("Wait MS milliseconds for each reply to begin (default: the time the request and reply take at "
                       "the baud rate and the silence between them, plus %1 ms for a slow module, %2 ms more through a "
                       "gateway; a scan follows the modules it finds).").arg(SlowModuleMarginMs).arg(GatewayAllowance.count()),
        QStringLiteral("MS"));
    const QCommandLineOption retries(QStringLiteral("retries"),
        QStringLiteral("Repeat a request that timed out or came back damaged up to N times (default 1)."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Print every frame with a timestamp."));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print results as JSON, one object a line."));
    const QCommandLineOption echo(QStringLiteral("echo"),
        QStringLiteral("Whether the line hands back what is sent, as a 2-wire RS-485 adapter does: auto (default) "
                       "tells from what comes back, on drops a copy of each request, off takes what comes as the reply."),
        QStringLiteral("auto|on|off"), QStringLiteral("auto"));
    const QCommandLineOption noVerify(QStringLiteral("no-verify"),
        QStringLiteral("on, off: do not read the channel back to confirm that the relay followed."));
    const QCommandLineOption slowDevices(QStringLiteral("slow-devices"),
        QStringLiteral("scan: after an address that does not answer, wait until half a second has passed since its "
                       "request before the next, as devices built on libmodbus need to be found."));
    const QCommandLineOption force(QStringLiteral("force"),
        QStringLiteral("set-address: send the change even when something answers at the new address."));
    parser.addOptions({help, version, port, com, baud, address, timeout, retries, echo, noVerify, verbose, json, slowDevices, force});
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("What to do; see Commands below."),
                                 QStringLiteral("COMMAND [ARGS]"));

    // parse() only reports, where process() would print a message and end the program by itself.
    // After a failure --json is looked for in the raw arguments, so that a mistyped option
    // elsewhere does not lose the wish for JSON errors.
    if (!parser.parse(arguments))
        return refused(parser.errorText(), arguments.contains(QStringLiteral("--json")));
    const bool asJson = parser.isSet(json);
    // Help and version are answered before the other checks, so they work without a port or a
    // command. Help wins when both are given. Their json flag is false even with --json, as the
    // text is plain.
    if (parser.isSet(help))
        return {std::nullopt, parser.helpText() + QString::fromLatin1(Commands), ExitCodes::Done, false};
    if (parser.isSet(version))
        return {std::nullopt, QStringLiteral("relay-ctl " RELAY_VERSION), ExitCodes::Done, false};

    CtlOptions options;
    options.verbose = parser.isSet(verbose);
    // The option is worded as a refusal and the field as a wish, hence the negation: verifying is
    // on unless --no-verify is given.
    options.verify = !parser.isSet(noVerify);
    const auto echoMode = echoModeNamed(parser.value(echo));
    if (!echoMode)
        return refused(QStringLiteral("--echo must be auto, on or off"), asJson);
    options.echo = *echoMode;
    options.json = asJson;
    options.force = parser.isSet(force);
    options.slowDevices = parser.isSet(slowDevices);
    // Two equal answers mean that both options were given or neither was; either way the line to
    // use is not settled.
    if (parser.isSet(port) == parser.isSet(com))
        return refused(QStringLiteral("give one of --port DEVICE and --com N"), asJson);
    // With --com this is an empty string, and comPort set below names the line instead.
    options.device = parser.value(port);
    if (const std::optional<QString> wrong = malformedDeviceName(options.device, parser.isSet(port)))
        return refused(*wrong, asJson);
    if (parser.isSet(com)) {
        const auto comPort = numberIn(parser.value(com), 1, 16);
        if (!comPort)
            return refused(QStringLiteral("--com must be 1 to 16"), asJson);
        options.comPort = *comPort;
    }
    // Typed values and defaults take the same path here. The three results are judged one after
    // another below, and they are dereferenced only once all have passed.
    const auto baudValue = numberIn(parser.value(baud), 50, 4000000);
    const auto addressValue = numberIn(parser.value(address), mb::MinAddress, mb::MaxAddress);
    const auto retriesValue = numberIn(parser.value(retries), 0, 100);
    if (!baudValue)
        return refused(QStringLiteral("--baud must be a baud rate from 50 to 4000000"), asJson);
    if (!addressValue)
        return refused(QStringLiteral("--address must be 1 to 249"), asJson);
    if (!retriesValue)
        return refused(QStringLiteral("--retries must be 0 to 100"), asJson);
    // Without --timeout the field keeps its initial value. An explicit 0 is refused, because the
    // range starts at 1.
    if (parser.isSet(timeout)) {
        const auto timeoutValue = numberIn(parser.value(timeout), 1, 600000);
        if (!timeoutValue)
            return refused(QStringLiteral("--timeout must be 1 to 600000 milliseconds"), asJson);
        options.timeoutMs = *timeoutValue;
    }
    options.baud = *baudValue;
    options.address = *addressValue;
    options.retries = *retriesValue;

    // QCommandLineParser collects these apart from the options, so "on 2 --com 1" and "--com 1 on
    // 2" read the same. The first is the command, the rest are its own arguments.
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return refused(QStringLiteral("no command given"), asJson);
    const auto found = commandNames().find(positional.first());
    if (found == commandNames().end())
        return refused(QStringLiteral("unknown command %1").arg(positional.first()), asJson);
    // Set before the call below, which switches on it.
    options.command = found->second;
    if (const auto wrong = readCommandArguments(found->first, positional.mid(1), options))
        return refused(*wrong, asJson);
    return {options, QString(), ExitCodes::Done, asJson};
}

} // namespace relay::ctl
