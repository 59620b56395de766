/*
 * Checks how relay-ctl's arguments become options, which bytes its requests put on the line, how
 * long it waits for a reply and how its JSON lines look, by calling the functions directly and not
 * by running the program. Most tests come in pairs: a _data function fills a table, and QTest
 * calls the function of the same name once per row, which fetches the columns by name. Parsing
 * gives either options or an exit code with a message, so tests of accepted arguments look into
 * the options and the others at the code and the text. The tests share no state and do not depend
 * on their order.
 */
#include "ctl/ctl_options.h"
#include "ctl/exit_codes.h"
#include "ctl/report.h"
#include "ctl/requests.h"
#include "modbus/line_policy.h"
#include "modbus/module_requests.h"

#include <QTest>

using namespace relay::ctl;
using relay::EchoMode;
using relay::channelReadRequest;
using relay::channelWriteRequest;
using relay::readRegistersRequest;

// Lets a Command be a column of the test table and be fetched from it again.
Q_DECLARE_METATYPE(Command)

namespace {

// Splits at each blank and drops empty parts, so a row written this way cannot hold an argument
// that is empty or has a blank in it.
QStringList words(const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

// Writes a frame as upper-case hex with a blank between bytes, such as "01 06 00 01", so that a
// failed comparison can be read byte by byte.
QByteArray wire(const relay::Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), int(frame.size())).toHex(' ').toUpper();
}

} // namespace

class TestCtlOptions : public QObject
{
    Q_OBJECT

private slots:
    void acceptsCommands_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Command>("command");
        QTest::addColumn<QList<int>>("numbers"); // channels, or start and count, or new address, or range

        QTest::newRow("on 4") << words("--port /dev/x on 4") << Command::On << QList<int>{4};
        QTest::newRow("off 1") << words("--port /dev/x off 1") << Command::Off << QList<int>{1};
        QTest::newRow("read defaults to register 1, one register") << words("--port /dev/x read") << Command::Read << QList<int>{1, 1};
        QTest::newRow("read 30 2") << words("--port /dev/x read 30 2") << Command::Read << QList<int>{30, 2};
        // 125 registers, 250 bytes of data, is the most one Modbus read may ask for. The row with
        // 126 among the refusals holds the other side of this limit.
        QTest::newRow("read of 125 registers") << words("--port /dev/x read 0 125") << Command::Read << QList<int>{0, 125};
        QTest::newRow("set-address 249") << words("--port /dev/x set-address 249") << Command::SetAddress << QList<int>{249};
        QTest::newRow("scan defaults to 1-249") << words("--port /dev/x scan") << Command::Scan << QList<int>{1, 249};
        QTest::newRow("scan 5-5") << words("--port /dev/x scan 5-5") << Command::Scan << QList<int>{5, 5};
        QTest::newRow("test defaults to all four") << words("--port /dev/x test") << Command::Test << QList<int>{1, 2, 3, 4};
        // The lists are compared in order, so a parser that sorted the channels to 1 3 would fail
        // here.
        QTest::newRow("test 3 1 in that order") << words("--port /dev/x test 3 1") << Command::Test << QList<int>{3, 1};
        // Status takes no numbers, so the expected list is empty.
        QTest::newRow("options after the command") << words("status --port /dev/x --json") << Command::Status << QList<int>{};
        QTest::newRow("read 0x1E 0x2 in hex") << words("--port /dev/x read 0x1E 0x2") << Command::Read << QList<int>{30, 2};
        QTest::newRow("set-address 0xF9") << words("--port /dev/x set-address 0xF9") << Command::SetAddress << QList<int>{249};
        // Hex is taken at both ends of a range, with either case of the x and of the digits: 0X0c
        // is 12.
        QTest::newRow("scan 0x01-0X0c") << words("--port /dev/x scan 0x01-0X0c") << Command::Scan << QList<int>{1, 12};
        QTest::newRow("on 0x4") << words("--port /dev/x on 0x4") << Command::On << QList<int>{4};
    }
    void acceptsCommands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Command, command);
        QFETCH(QList<int>, numbers);
        // The parser expects the program's name as the first argument, so the rows leave it out
        // and it is put in front here.
        const ParsedCtlOptions parsed = parseCtlOptions(QStringList{"relay-ctl"} + arguments);
        // A failed QVERIFY2 returns from the test, so the options are not dereferenced when there
        // are none.
        QVERIFY2(parsed.options, qPrintable(parsed.message));
        const CtlOptions &options = *parsed.options;
        QCOMPARE(options.command, command);
        QList<int> seen;
        // Gathers just the fields the command uses, in the order the numbers column lists them.
        // On, Off and Test share the default branch, since their numbers are channels. A new
        // command with other numbers needs a case of its own.
        switch (command) {
        case Command::Read: seen = {options.start, options.count}; break;
        case Command::SetAddress: seen = {options.newAddress}; break;
        case Command::Scan: seen = {options.scanFrom, options.scanTo}; break;
        case Command::Status: break;
        default: seen = QList<int>(options.channels.begin(), options.channels.end());
        }
        QCOMPARE(seen, numbers);
    }

    void lineOptions()
    {
        const auto parsed = parseCtlOptions(words("relay-ctl --com 3 --baud 19200 --address 249 --timeout 40 --retries 0 --verbose --json status"));
        QVERIFY2(parsed.options, qPrintable(parsed.message));
        QCOMPARE(parsed.options->comPort, 3);
        QCOMPARE(parsed.options->baud, 19200);
        QCOMPARE(parsed.options->address, 249);
        // A timeout that was not stored shows up as 0 and fails the comparison, where reading the
        // empty optional would be undefined.
        QCOMPARE(parsed.options->timeoutMs.value_or(0), 40);
        QCOMPARE(parsed.options->retries, 0);
        QVERIFY(parsed.options->verbose && parsed.options->json);
        const auto defaults = parseCtlOptions(words("relay-ctl --port /dev/x status"));
        // Without --timeout the value stays empty, which keeps "not given" apart from any number.
        QVERIFY(!defaults.options->timeoutMs);
        QCOMPARE(defaults.options->retries, 1);
        QCOMPARE(defaults.options->address, 1);
        QCOMPARE(defaults.options->echo, EchoMode::Auto);
        QVERIFY(defaults.options->verify);
    }

    void echoAndVerifyOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Kept as an int, with casts on both sides, so EchoMode needs no meta-type declaration
        // here.
        QTest::addColumn<int>("echo");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<int>("address");
        // The first "on" is the echo mode, the second is the command, and 1 is its channel.
        QTest::newRow("--echo on") << words("--echo on on 1") << int(EchoMode::On) << true << 1;
        QTest::newRow("--echo off --no-verify") << words("--echo off --no-verify off 2") << int(EchoMode::Off) << false << 1;
        QTest::newRow("--echo auto, address in hex") << words("--echo auto --address 0x1E status") << int(EchoMode::Auto) << true << 30;
    }
    void echoAndVerifyOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, echo);
        QFETCH(bool, verify);
        QFETCH(int, address);
        // Each row gets a valid port, so that it names only the options it is about.
        const auto parsed = parseCtlOptions(QStringList{"relay-ctl", "--port", "/dev/x"} + arguments);
        QVERIFY2(parsed.options, qPrintable(parsed.message));
        QCOMPARE(int(parsed.options->echo), echo);
        QCOMPARE(parsed.options->verify, verify);
        QCOMPARE(parsed.options->address, address);
    }

    void versionBothWays_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("-v") << "-v";
        QTest::newRow("--version") << "--version";
    }
    // Version, like help, leaves the options empty yet exits with 0. A caller must therefore take
    // the exit code, and not the missing options, as the sign of failure. Neither a port nor a
    // command is needed.
    void versionBothWays()
    {
        QFETCH(QString, option);
        const ParsedCtlOptions parsed = parseCtlOptions({QStringLiteral("relay-ctl"), option});
        QVERIFY(!parsed.options);
        QCOMPARE(parsed.exitCode, 0);
        QVERIFY2(parsed.message.startsWith(QLatin1String("relay-ctl ")), qPrintable(parsed.message));
    }

    // Each row has one mistake in arguments that would otherwise pass, and many sit one step past
    // a limit that acceptsCommands tests from the inside.
    void refusesUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no command") << words("--port /dev/x");
        QTest::newRow("unknown command") << words("--port /dev/x blink");
        QTest::newRow("neither --port nor --com") << words("status");
        QTest::newRow("both --port and --com") << words("--port /dev/x --com 1 status");
        QTest::newRow("COM17") << words("--com 17 status");
        QTest::newRow("channel 0") << words("--port /dev/x on 0");
        QTest::newRow("channel 5") << words("--port /dev/x off 5");
        QTest::newRow("on without a channel") << words("--port /dev/x on");
        QTest::newRow("on with two channels") << words("--port /dev/x on 1 2");
        QTest::newRow("status with an argument") << words("--port /dev/x status 1");
        QTest::newRow("read of 126 registers") << words("--port /dev/x read 1 126");
        QTest::newRow("read of 0 registers") << words("--port /dev/x read 1 0");
        // Two registers from 65535 would end at 65536, which a 16-bit register address cannot
        // hold. Start and count are each in range, so their sum has to be checked.
        QTest::newRow("read past register 65535") << words("--port /dev/x read 65535 2");
        QTest::newRow("0x without digits") << words("--port /dev/x read 0x");
        QTest::newRow("a hex digit past F") << words("--port /dev/x read 0x1G");
        QTest::newRow("hex with a sign") << words("--port /dev/x read -0x10");
        // 0xFA is 250, one past the highest address, so the limit holds for hex as for decimal.
        QTest::newRow("set-address 0xFA") << words("--port /dev/x set-address 0xFA");
        QTest::newRow("an unknown echo mode") << words("--port /dev/x --echo sometimes status");
        QTest::newRow("set-address 250") << words("--port /dev/x set-address 250");
        QTest::newRow("set-address 0") << words("--port /dev/x set-address 0");
        QTest::newRow("scan 0-5") << words("--port /dev/x scan 0-5");
        QTest::newRow("scan 9-3") << words("--port /dev/x scan 9-3");
        // A single number is no range: one address is scanned as 5-5.
        QTest::newRow("scan 3") << words("--port /dev/x scan 3");
        QTest::newRow("scan 1-250") << words("--port /dev/x scan 1-250");
        QTest::newRow("test 5") << words("--port /dev/x test 5");
        QTest::newRow("address 250") << words("--port /dev/x --address 250 status");
        // QString::toInt alone would accept the plus sign, so the parser has to be stricter than
        // that.
        QTest::newRow("address +1") << words("--port /dev/x --address +1 status");
        QTest::newRow("baud 0") << words("--port /dev/x --baud 0 status");
        QTest::newRow("timeout 0") << words("--port /dev/x --timeout 0 status");
        QTest::newRow("retries 101") << words("--port /dev/x --retries 101 status");
        QTest::newRow("an unknown option") << words("--port /dev/x --fast status");
    }
    void refusesUsage()
    {
        QFETCH(QStringList, arguments);
        const ParsedCtlOptions parsed = parseCtlOptions(QStringList{"relay-ctl"} + arguments);
        QVERIFY(!parsed.options);
        QCOMPARE(parsed.exitCode, ExitCodes::Usage);
        // The message must point the user to --help, whatever the mistake was.
        QVERIFY(parsed.message.contains(QLatin1String("--help")));
    }

    void helpListsCommandsAndExitCodes()
    {
        const ParsedCtlOptions parsed = parseCtlOptions(words("relay-ctl --help"));
        QVERIFY(!parsed.options);
        QCOMPARE(parsed.exitCode, 0);
        // The fragments are matched exactly, including the two blanks after an exit code, so a new
        // layout of the help text means changing them too. The fragment is also the failure
        // message and names what is missing.
        for (const char *text : {"set-address NEW", "scan [FROM-TO]", "test [CH...]", "0  done", "1  no answer", "2  usage error",
                                 "3  exception reply", "4  damaged reply", "5  port not opened", "6  on, off, test", "--com <N>",
                                 "--echo <auto|on|off>", "--no-verify", "plus 1000 ms", "0x1E"})
            QVERIFY2(parsed.message.contains(QLatin1String(text)), text);
    }

    void requestsAreTheConsoles_data()
    {
        QTest::addColumn<relay::Frame>("frame");
        QTest::addColumn<QByteArray>("wire");
        // Station 01, function 06, register 0001, value 0055, then the CRC with its low byte
        // first. The value for on is 0x55, the 85 that the JSON status row below shows.
        QTest::newRow("channel 1 on") << channelWriteRequest(1, 1, true) << QByteArray("01 06 00 01 00 55 18 35");
        // The registers do not run on with the channels: channel 1 is at 0x01, but channel 3 is at
        // 0x1E and channel 4 at 0x1F.
        QTest::newRow("channel 3 off writes register 0x1E") << channelWriteRequest(1, 3, false) << QByteArray("01 06 00 1E 00 00 E9 CC");
        // Function 05 writes a coil, here coil 0, and FF 00 is how Modbus spells "on" for it.
        QTest::newRow("store") << storeRequest(1) << QByteArray("01 05 00 00 FF 00 8C 3A");
        QTest::newRow("read 1..4") << readRegistersRequest(1, 1, 4) << QByteArray("01 03 00 01 00 04 15 C9");
        QTest::newRow("read channel 4, register 0x1F") << channelReadRequest(7, 4) << QByteArray("07 03 00 1F 00 01 B5 AA");
        QTest::newRow("read address") << readAddressRequest() << QByteArray("FA 25 02 00 00 01 99 FE");
        // The request still goes to the old address, 1. The new one is the value written to
        // register 0x0B00.
        QTest::newRow("address 1 -> 2") << addressChangeRequest(1, 2) << QByteArray("01 06 0B 00 00 02 0A 2F");
    }
    void requestsAreTheConsoles()
    {
        QFETCH(relay::Frame, frame);
        QFETCH(QByteArray, wire);
        // The fetched column hides the helper of the same name, so the helper is called with its
        // global scope.
        QCOMPARE(::wire(frame), wire);
    }

    void timeoutFollowsTheBaudRate_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("replyBytes");
        QTest::addColumn<int>("timeoutMs");
        // (8 + 7) characters of 11 bits and a silence of 3.5 characters, 1.75 ms at least.
        QTest::newRow("one register at 9600") << 9600 << 7 << 22 + SlowModuleMarginMs;
        QTest::newRow("one register at 1200") << 1200 << 7 << 170 + SlowModuleMarginMs;
        // The reply is 250 bytes of data and 5 around them. With the request that is 263
        // characters, 301.35 ms, and with the silence 305.36, rounded up to 306.
        QTest::newRow("125 registers at 9600") << 9600 << 255 << 306 + SlowModuleMarginMs;
        // 16 characters take 1.53 ms. A silence of 3.5 characters would be 0.33 ms, so the floor
        // of 1.75 applies: 3.28, rounded up to 4.
        QTest::newRow("a write at 115200: the silence keeps its floor") << 115200 << 8 << 4 + SlowModuleMarginMs;
    }
    void timeoutFollowsTheBaudRate()
    {
        QFETCH(int, baud);
        QFETCH(int, replyBytes);
        QFETCH(int, timeoutMs);
        // The 8 is the length of the request, the same in every row.
        QCOMPARE(int(relay::replyWait(baud, 8, std::size_t(replyBytes), relay::Transport::SerialLine,
                               std::chrono::milliseconds(SlowModuleMarginMs)).count()), timeoutMs);
    }

    void jsonLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("status") << jsonLine({{"channel", 2}, {"state", "on"}, {"value", 85}}) << "{\"channel\": 2, \"state\": \"on\", \"value\": 85}";
        // Quotes and the line break are escaped, so an error text with a break in it still makes
        // one line of output.
        QTest::newRow("error with quotes") << jsonLine({{"error", "no \"answer\"\n"}, {"exit", 1}}) << "{\"error\": \"no \\\"answer\\\"\\n\", \"exit\": 1}";
        QTest::newRow("a boolean") << jsonLine({{"stored", true}}) << "{\"stored\": true}";
        QTest::newRow("nothing") << jsonLine({}) << "{}";
    }
    void jsonLines()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(line, expected);
    }
};

// A main without a GUI application, so the test runs where there is no display.
QTEST_GUILESS_MAIN(TestCtlOptions)
#include "tst_ctl_options.moc"
