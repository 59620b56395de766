// relay-busd's configuration file: what it takes, and the words for what it does not.
#include "busd/config/busd_config.h"
#include "busd/config/busd_options.h"
#include "busd/config/reload_plan.h"
#include "busd/config/service_config.h"

#include <QTemporaryDir>
#include <QTest>

using namespace relay::busd;

// Checks the path from text to settings in stages: parseBusdConfig reads the top-level keys and
// keeps sections as raw entries, parseServiceConfig also interprets the sections, and the reload
// functions compare two results of it. A slot whose name ends in _data supplies the rows for the
// slot it is named after.
class TestBusdConfig : public QObject
{
    Q_OBJECT
private slots:
    // The text is passed in, so the path serves for names: "bench" comes from bench.conf.
    void aFullConfigurationIsRead()
    {
        const QByteArray text = "# the bench bus\n"
                                "device = /dev/serial/by-id/usb-FTDI_1-if00   # the adapter\n"
                                "baud = 19200\n"
                                "listen = [::1]:1503\n"
                                "stations = 1, 2, 7\n"
                                "poll-ms = 250\n"
                                "max-clients = 4\n"
                                "broadcast = no\n"
                                "echo = on\n"
                                "timeout-ms = 800\n"
                                "idle-timeout-s = 0\n"
                                "\n"
                                "[mqtt]\n"
                                "broker = 127.0.0.1:1883\n"
                                "password-file = /etc/relay-busd/bench.secret\n"
                                "[interlock]\n"
                                "groups = 1:1+1:2\n";
        const ConfigResult result = parseBusdConfig(QStringLiteral("/etc/relay-busd/bench.conf"), text);
        // Has to come before the dereference below: on failure it prints the parser's error and
        // leaves the test.
        QVERIFY2(result.config, qPrintable(result.error));
        const BusdConfig &config = *result.config;
        QCOMPARE(config.name, QStringLiteral("bench"));
        // The comment after the value is cut off together with the blanks before it.
        QCOMPARE(config.device, QStringLiteral("/dev/serial/by-id/usb-FTDI_1-if00"));
        QCOMPARE(config.baud, 19200);
        // The brackets only keep the address's colons apart from the port's; the stored host is
        // without them.
        QCOMPARE(config.listenHost, QStringLiteral("::1"));
        QCOMPARE(config.listenPort, quint16(1503));
        QCOMPARE(config.stations, (QList<int>{1, 2, 7}));
        QCOMPARE(config.pollMs, 250);
        QCOMPARE(config.maxClients, 4);
        QCOMPARE(config.broadcast, false);
        QCOMPARE(config.echo, LineEcho::On);
        QCOMPARE(config.timeoutMs, 800);
        QCOMPARE(config.idleTimeoutS, 0);
        // The keys come back sorted, not in file order: [mqtt] stands first in the text.
        QCOMPARE(config.sections.keys(), (QStringList{QStringLiteral("interlock"), QStringLiteral("mqtt")}));
        const ConfigSection mqtt = config.sections.value(QStringLiteral("mqtt"));
        QCOMPARE(mqtt.size(), 2);
        QCOMPARE(mqtt.at(1).key, QStringLiteral("password-file"));
        QCOMPARE(mqtt.at(1).value, QStringLiteral("/etc/relay-busd/bench.secret"));
        QCOMPARE(mqtt.at(1).line, 15);
    }

    void defaultsAndScan()
    {
        const ConfigResult result = parseBusdConfig(QStringLiteral("a.conf"), "device = modbus-tcp://10.0.0.5\nstations = scan 1-32\n");
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->listenHost, QStringLiteral("127.0.0.1"));
        QCOMPARE(result.config->listenPort, quint16(1502));
        QCOMPARE(result.config->maxClients, 32);
        QCOMPARE(result.config->broadcast, false); // a unit-0 write reaches every module: only when asked for
        // A scan fills the first and last address and leaves the station list empty, so code that
        // uses the configuration has to look at both forms.
        QCOMPARE(result.config->scanFirst, 1);
        QCOMPARE(result.config->scanLast, 32);
        QVERIFY(result.config->stations.isEmpty());
    }

    // A message reads file, line, key, problem. Where a key is missing there is no line to point
    // to, so the number is left out. The texts are compared whole, so a change of wording or of a
    // limit in the parser has to be made here as well.
    void errors_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        const QByteArray device = "device = /dev/ttyUSB0\n";
        QTest::newRow("unknown key") << device + "bauds = 9600\n" << "f.conf:2: bauds: unknown key";
        QTest::newRow("key given twice") << device + "baud = 9600\nbaud = 19200\n" << "f.conf:3: baud: given twice (first on line 2)";
        QTest::newRow("baud not a number") << device + "baud = fast\n"
                                           << "f.conf:2: baud: \"fast\" is not a baud rate from 50 to 4000000";
        QTest::newRow("station out of range") << device + "stations = 1, 250\n"
            << "f.conf:2: stations: \"1, 250\" is not station addresses 1 to 249 separated by commas, each once, or scan A-B";
        QTest::newRow("station twice") << device + "stations = 3,3\n"
            << "f.conf:2: stations: \"3,3\" is not station addresses 1 to 249 separated by commas, each once, or scan A-B";
        QTest::newRow("scan backwards") << device + "stations = scan 9-2\n"
            << "f.conf:2: stations: \"scan 9-2\" is not station addresses 1 to 249 separated by commas, each once, or scan A-B";
        QTest::newRow("listen without port") << device + "listen = 127.0.0.1\n"
            << "f.conf:2: listen: \"127.0.0.1\" is not an IP address and port, such as 127.0.0.1:1502 or [::1]:1502";
        QTest::newRow("listen on a name") << device + "listen = localhost:1502\n"
            << "f.conf:2: listen: \"localhost:1502\" is not an IP address and port, such as 127.0.0.1:1502 or [::1]:1502";
        QTest::newRow("listen port too large") << device + "listen = 127.0.0.1:70000\n"
            << "f.conf:2: listen: \"127.0.0.1:70000\" is not an IP address and port, such as 127.0.0.1:1502 or [::1]:1502";
        QTest::newRow("poll too fast") << device + "poll-ms = 10\n"
            << "f.conf:2: poll-ms: \"10\" is not 0 (no polling) or 50 to 3600000 milliseconds";
        QTest::newRow("max-clients zero") << device + "max-clients = 0\n" << "f.conf:2: max-clients: \"0\" is not 1 to 1024";
        QTest::newRow("broadcast maybe") << device + "broadcast = maybe\n" << "f.conf:2: broadcast: \"maybe\" is not yes or no";
        QTest::newRow("no equals sign") << device + "just words\n" << "f.conf:2: not a \"key = value\" line";
        QTest::newRow("unknown section") << device + "[modbus]\nport = 3\n"
                                         << "f.conf:2: [modbus]: unknown section (known: [mqtt], [interlock])";
        // A section runs on to the next header, so this device belongs to [mqtt] and the top level
        // has none. The missing device is reported rather than the unknown key in [mqtt].
        QTest::newRow("top-level key after a section is the section's")
            << QByteArray("[mqtt]\ndevice = /dev/ttyUSB0\n") << "f.conf: device: missing (the line to serve)";
        QTest::newRow("no device") << QByteArray("baud = 9600\n") << "f.conf: device: missing (the line to serve)";
        QTest::newRow("empty device") << QByteArray("device =\n")
            << "f.conf:1: device: \"\" is not a serial device, tcp://HOST:PORT or modbus-tcp://HOST[:PORT]";
        // The length is given because the constructor would otherwise stop at the NUL: 17 bytes
        // before it, the NUL, "USB0" and the line end make 23.
        QTest::newRow("a NUL in a value is shown, and what follows it") << QByteArray("device = /dev/tty\0USB0\n", 23)
            << "f.conf:1: device: \"/dev/tty\\x00USB0\" is not a serial device, tcp://HOST:PORT or modbus-tcp://HOST[:PORT]";
        // The bytes c2 9b are UTF-8 for the single control character U+009B, which is why the
        // message shows one \x9b. The literal is split because the 2 would otherwise be read as
        // part of the hex escape.
        QTest::newRow("a terminal's control sequence in a value is shown, not obeyed")
            << device + "baud = 96\xc2\x9b" "2J00\n" << "f.conf:2: baud: \"96\\x9b2J00\" is not a baud rate from 50 to 4000000";
        QTest::newRow("an [interlock] group of one") << device + "[interlock]\ngroups = 1:1\n"
            << "f.conf:3: groups: a group needs two channels or more, joined by +";
        QTest::newRow("an [interlock] dead time out of range") << device + "[interlock]\n\ndead-time-ms = 70000\n"
            << "f.conf:4: dead-time-ms: \"70000\" is not a number of milliseconds from 0 to 60000";
        QTest::newRow("an unknown key in [mqtt]") << device + "[mqtt]\nbroker = 127.0.0.1\nbrokers = 2\n"
            << "f.conf:4: brokers: unknown key in [mqtt]";
        QTest::newRow("[mqtt] without a broker") << device + "[mqtt]\nnode = hall\n"
            << "f.conf: broker: the [mqtt] section names no broker";
    }
    // The start, --check and a reload all read through parseServiceConfig's file reader.
    void errors()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const ServiceConfigResult result = parseServiceConfig(QStringLiteral("f.conf"), text);
        // A file with an error yields no configuration at all, not one with the faulty key left at
        // its default.
        QVERIFY(!result.config);
        QCOMPARE(result.error, error);
    }

    // Covers what parseServiceConfig makes of the sections, and what it fills in when they are
    // absent.
    void everySectionIsRead()
    {
        const ServiceConfigResult result = parseServiceConfig(
            QStringLiteral("/etc/relay-busd/hall.conf"),
            "device = /dev/ttyUSB0\nstations = 1, 2\n[mqtt]\nbroker = [::1]:1884\n[interlock]\ngroups = 1:1+1:2, 2:3+2:4\ndead-time-ms = 0\n");
        QVERIFY2(result.config, qPrintable(result.error));
        QVERIFY(result.config->mqtt);
        QCOMPARE(result.config->mqtt->host, QStringLiteral("::1"));
        // The section gives no node, so the name is taken from the file, hall.conf.
        QCOMPARE(result.config->mqtt->node, QStringLiteral("hall"));
        // A comma separates groups and a plus joins the channels within one: 1:1+1:2 and 2:3+2:4
        // are two groups of two.
        QCOMPARE(result.config->interlock.groups.size(), 2);
        // Zero is a value in its own right here and must not be mistaken for "not given", which
        // yields 500 as in the second file below.
        QCOMPARE(result.config->interlock.deadTimeMs, 0);
        const ServiceConfigResult plain = parseServiceConfig(QStringLiteral("a.conf"), "device = /dev/ttyUSB0\n");
        QVERIFY2(plain.config, qPrintable(plain.error));
        // Without the section the mqtt settings are absent, while the interlock settings exist
        // with their defaults.
        QVERIFY(!plain.config->mqtt);
        QCOMPARE(plain.config->interlock.deadTimeMs, 500);
    }

    // What a reload from the first file to the second changes, and what of it waits for the start.
    void reloadPlan_data()
    {
        QTest::addColumn<QByteArray>("inForce");
        QTest::addColumn<QByteArray>("fresh");
        QTest::addColumn<QStringList>("changed");
        QTest::addColumn<QStringList>("waiting");
        const QByteArray base = "device = /dev/ttyUSB0\nstations = 1, 2\n";
        QTest::newRow("the same file") << base << base << QStringList() << QStringList();
        // The comparison is between parsed values, so spacing, comments and the order of lines
        // make no difference.
        QTest::newRow("comments and order only") << base << QByteArray("stations = 1,2 # two\ndevice = /dev/ttyUSB0\n")
                                                 << QStringList() << QStringList();
        // The keys are listed in an order of their own: the file has poll-ms before baud, the
        // result has baud first.
        QTest::newRow("poll period, baud and broadcast at once")
            << base << base + "poll-ms = 250\nbaud = 19200\nbroadcast = yes\n"
            << QStringList{"baud", "poll-ms", "broadcast"} << QStringList();
        QTest::newRow("a station added at once") << base << QByteArray("device = /dev/ttyUSB0\nstations = 1, 2, 3\n")
                                                 << QStringList{"stations"} << QStringList();
        // base has no listen line, so the default, port 1502, is what 1600 is compared with.
        QTest::newRow("listen waits") << base << base + "listen = 127.0.0.1:1600\n" << QStringList{"listen"}
                                      << QStringList{"listen"};
        // A longer list of stations is taken over at once, as in the row above, but going from a
        // list to a scan needs a new start.
        QTest::newRow("a scan in place of a list waits") << base << QByteArray("device = /dev/ttyUSB0\nstations = scan 1-9\n")
                                                         << QStringList{"stations"} << QStringList{"stations"};
        QTest::newRow("a group added at once") << base << base + "[interlock]\ngroups = 1:1+1:2\n"
                                               << QStringList{"[interlock] groups"} << QStringList();
        QTest::newRow("off-at-start waits") << base << base + "[interlock]\noff-at-start = yes\n"
                                            << QStringList{"[interlock] off-at-start"} << QStringList{"[interlock] off-at-start"};
        // [mqtt] is reported as one entry for the whole section, whereas [interlock] is reported
        // key by key.
        QTest::newRow("[mqtt] added") << base << base + "[mqtt]\nbroker = 127.0.0.1\n" << QStringList{"[mqtt]"} << QStringList();
        QTest::newRow("[mqtt] changed") << base + "[mqtt]\nbroker = 127.0.0.1\n" << base + "[mqtt]\nbroker = 127.0.0.1:1884\n"
                                        << QStringList{"[mqtt]"} << QStringList();
    }
    void reloadPlan()
    {
        QFETCH(QByteArray, inForce);
        QFETCH(QByteArray, fresh);
        QFETCH(QStringList, changed);
        QFETCH(QStringList, waiting);
        const ServiceConfigResult before = parseServiceConfig(QStringLiteral("hall.conf"), inForce);
        const ServiceConfigResult after = parseServiceConfig(QStringLiteral("hall.conf"), fresh);
        QVERIFY2(before.config && after.config, qPrintable(before.error + after.error));
        QCOMPARE(changedKeys(*before.config, *after.config), changed);
        QCOMPARE(keysForNextStart(*before.config, *after.config), waiting);
        // The configuration a running service would hold after the reload, put together from the
        // old and the new one.
        const ServiceConfig applied = appliedAtOnce(*before.config, *after.config);
        // What waits at the top level keeps its old value in applied, so it no longer differs: for
        // the listen row the list is empty. A waiting [interlock] key carries its new value
        // already and is still reported, so off-at-start stays in the list. filter() keeps the
        // entries that contain the given text.
        QCOMPARE(keysForNextStart(*before.config, applied), QStringList(waiting).filter(QStringLiteral("[interlock]")));
        QCOMPARE(applied.bus.pollMs, after.config->bus.pollMs);
    }

    void unreadableFiles()
    {
        QTemporaryDir folder;
        const QString missing = folder.filePath(QStringLiteral("none.conf"));
        QVERIFY(readBusdConfig(missing).error.startsWith(missing + QStringLiteral(": cannot be read: ")));
        // A folder exists but cannot be read as a file, and it gets the same wording as a missing
        // one. The system's reason after the colon is left unchecked.
        QVERIFY(readBusdConfig(folder.path()).error.startsWith(folder.path() + QStringLiteral(": cannot be read: ")));
        QFile big(folder.filePath(QStringLiteral("big.conf")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // 71680 bytes that form one long comment: read as text it would only lack a device, so the
        // error tested is about the length.
        big.write(QByteArray(70 * 1024, '#'));
        // Writes out what QFile still buffers, so that the reader sees the full size.
        big.close();
        QVERIFY(readBusdConfig(big.fileName()).error.contains(QStringLiteral("longer than")));
    }

    // An empty path in a row means that the name is refused. A dot inside a name is allowed, a dot
    // at its start and a slash are not.
    void instanceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "bench" << "/etc/relay-busd/bench.conf";
        QTest::newRow("inner dot") << "hall.2" << "/etc/relay-busd/hall.2.conf";
        QTest::newRow("parent folder") << ".." << "";
        QTest::newRow("path") << "../../tmp/x" << "";
        QTest::newRow("hidden") << ".x" << "";
        QTest::newRow("empty") << "" << "";
        // Not the same case as the row below: in a regular expression, $ also matches just before
        // a final line end.
        QTest::newRow("a line end after the name") << "bench\n" << "";
        QTest::newRow("a line end inside the name") << "ben\nch" << "";
    }
    void instanceNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        // A refused name gives an empty optional, which value_or turns into a null QString; that
        // compares equal to the row's "".
        QCOMPARE(instanceConfigPath(QStringLiteral("/etc/relay-busd"), name).value_or(QString()), path);
    }

    // Exactly one of --config and an instance name has to be given. Exit code 0 goes with a path,
    // 2 with a command line that is refused.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("--config") << QStringList{"--config", "/tmp/a.conf"} << "/tmp/a.conf" << 0;
        QTest::newRow("instance") << QStringList{"bench"} << "/etc/relay-busd/bench.conf" << 0;
        QTest::newRow("both") << QStringList{"--config", "a", "bench"} << "" << 2;
        QTest::newRow("neither") << QStringList{} << "" << 2;
        QTest::newRow("unsafe instance") << QStringList{"../x"} << "" << 2;
        QTest::newRow("an instance with a line end after its name") << QStringList{"bench\n"} << "" << 2;
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << "" << 2;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, path);
        QFETCH(int, exitCode);
        // The expected paths lie under /etc/relay-busd, so a folder set in the environment of
        // whoever runs the tests must not take its place.
        qunsetenv("RELAY_BUSD_CONFIG_DIR");
        // The program's name comes first, as in the arguments a process receives; the rows leave
        // it out.
        const ParsedBusdOptions parsed = parseBusdOptions(QStringList{QStringLiteral("relay-busd")} + arguments);
        QCOMPARE(parsed.exitCode, exitCode);
        // A refused command line leaves options empty, so it must be tested before it is
        // dereferenced.
        QCOMPARE(parsed.options ? parsed.options->configPath : QString(), path);
        QVERIFY2(!parsed.message.contains(QLatin1Char('\n')), qPrintable(parsed.message)); // one line, whatever was typed
    }
};

// No test here needs a window, so a QCoreApplication is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(TestBusdConfig)
#include "tst_busd_config.moc"
