/*
 * Checks what a command line leads to: the window opens, or the program answers on standard
 * output, or it ends with an error text and an exit code. Most cases go through run(), which hands
 * options and made-up config locations to handleCommandLine, and then read the fields of the
 * CommandLineOutcome it returns. The display check and the port listing are called directly, with
 * an environment, a list of devices and a comm.ports that the test makes up. No console process is
 * started, so each result is a plain value to compare.
 */
#include "app/command_line.h"
#include "line/port_listing.h"
#include "relay_version.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace relay;

namespace {

// The list begins with the program's name, as argv does, so the options under test start at index
// 1.
CommandLineOutcome run(const QStringList &options, const ConfigLocations &locations)
{
    return handleCommandLine(QStringList{QStringLiteral("relay-console")} + options, locations);
}

// Replaces whatever the file held; empty bytes still create the file. The QFile closes on return,
// so the bytes are written out before the caller has the folder read. A failing QVERIFY here marks
// the test failed but leaves only this helper, and the calling test runs on.
void putFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row; the column names and types must match its QFETCH
// lines.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void windowOpensWithoutOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("none") << QStringList{};
        QTest::newRow("traffic log") << QStringList{"--log", "/tmp/traffic.log"};
        // These single-dash options are Qt's own. They have to pass as known, and their values
        // with them: "offscreen" read as a stray argument would be a usage error, as COM3 is in
        // usageErrors.
        QTest::newRow("window-system options") << QStringList{"-platform", "offscreen", "-style", "fusion", "-reverse"};
        QTest::newRow("a style after =") << QStringList{"-style=fusion"};
        QTest::newRow("X11 geometry, title and name") << QStringList{"-geometry", "640x480+10+10", "-title", "Bench 3", "-name", "relay"};
        QTest::newRow("a capped traffic log") << QStringList{"--log", "/tmp/traffic.log", "--log-max", "512k"};
    }
    void windowOpensWithoutOptions()
    {
        QFETCH(QStringList, options);
        const CommandLineOutcome outcome = run(options, ConfigLocations::portableIn(QStringLiteral("/tmp")));
        QVERIFY(outcome.openWindow);
        QVERIFY(outcome.standardOutput.isEmpty());
        QVERIFY(outcome.standardError.isEmpty());
    }

    void languageChosenOnTheCommandLine_data()
    {
        // The language travels as an int so that -1 can stand for "none" beside the enum's values,
        // which therefore must not be negative.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("language"); // -1: none chosen, the locale decides
        QTest::newRow("none") << QStringList{} << -1;
        QTest::newRow("--lang zh") << QStringList{"--lang", "zh"} << int(Language::Chinese);
        QTest::newRow("--lang en") << QStringList{"--lang", "en"} << int(Language::English);
        QTest::newRow("--lang=en with a log") << QStringList{"--lang=en", "--log", "-"} << int(Language::English);
    }
    void languageChosenOnTheCommandLine()
    {
        QFETCH(QStringList, options);
        QFETCH(int, language);
        const CommandLineOutcome outcome = run(options, ConfigLocations::portableIn(QStringLiteral("/tmp")));
        QVERIFY(outcome.openWindow);
        // Compared both ways: a language filled in where none was chosen fails as well. It also
        // guards the dereference below, since a failed QCOMPARE leaves the test.
        QCOMPARE(outcome.language.has_value(), language >= 0);
        if (language >= 0)
            QCOMPARE(int(*outcome.language), language);
    }

    // An empty settings folder is how a missing HOME reaches the locations. The option itself is
    // valid, so the exit code is 1 and not the 2 of a usage error, and standard output stays empty
    // so that a script reading the folder's name gets no text in its place.
    void noHomeMeansNoSettingsFolder()
    {
        const CommandLineOutcome outcome =
            run({QStringLiteral("--config-dir")}, ConfigLocations::installed(QString(), QStringLiteral("/etc/relay-console/comm.ports")));
        QVERIFY(!outcome.openWindow);
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY(outcome.standardOutput.isEmpty());
        QVERIFY2(outcome.standardError.contains(QLatin1String("HOME is not set")), qPrintable(outcome.standardError));
    }

    void displayIsLookedForFirst_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment"); // NAME=value
        QTest::addColumn<bool>("missing");
        QTest::newRow("nothing set") << QStringList{} << QStringList{} << true;
        QTest::newRow("X11 display") << QStringList{} << QStringList{"DISPLAY=:0"} << false;
        QTest::newRow("Wayland display") << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-1"} << false;
        // A platform named outright has to find its own display: the Wayland one does not help
        // xcb, nor DISPLAY wayland in the next row.
        QTest::newRow("xcb without DISPLAY") << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=w"} << true;
        QTest::newRow("wayland without a compositor") << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland", "DISPLAY=:0"} << true;
        // The platforms are a list split at semicolons, and one that can open is enough: wayland
        // has no compositor here, but xcb finds DISPLAY.
        QTest::newRow("wayland, else xcb") << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:0"} << false;
        QTest::newRow("offscreen needs none") << QStringList{} << QStringList{"QT_QPA_PLATFORM=offscreen"} << false;
        QTest::newRow("-platform overrides") << QStringList{"-platform", "offscreen"} << QStringList{"QT_QPA_PLATFORM=xcb"} << false;
        QTest::newRow("-display gives one") << QStringList{"-display", ":3"} << QStringList{"QT_QPA_PLATFORM=xcb"} << false;
    }
    void displayIsLookedForFirst()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(bool, missing);
        // Starts empty rather than as a copy of the system's environment, so a display on the
        // machine running the tests cannot change a row.
        QProcessEnvironment given;
        // Splits at the first '=' only: "DISPLAY=:0" gives DISPLAY and ":0", and a value may hold
        // further '=' signs.
        for (const QString &pair : environment)
            given.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        const QString text = relay::missingDisplay(QStringList{QStringLiteral("relay-console")} + arguments, given);
        // An empty text means that a display was found.
        QCOMPARE(!text.isEmpty(), missing);
        if (missing)
            QVERIFY2(text.startsWith(QLatin1String("no display")) && !text.contains(QLatin1Char('\n')), qPrintable(text));
    }

    void answersWithoutTheWindow_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("outputStart");

        // RELAY_VERSION is joined to its neighbours by the preprocessor's literal pasting, so it
        // must be a string literal. The "\n" in the expected start pins the whole first line.
        QTest::newRow("--version") << QStringList{"--version"} << QStringLiteral("relay-console " RELAY_VERSION "\n");
        QTest::newRow("-v") << QStringList{"-v"} << QStringLiteral("relay-console " RELAY_VERSION "\n");
        QTest::newRow("--help") << QStringList{"--help"} << QStringLiteral("Usage: ");
        QTest::newRow("--config-dir") << QStringList{"--config-dir"} << QStringLiteral("/home/ana/.config/relay-console\n");
        QTest::newRow("--ports") << QStringList{"--ports"} << QStringLiteral("Ports (no comm.ports; looked for ");
    }
    void answersWithoutTheWindow()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, outputStart);
        // --config-dir prints the first path as given. The second names no existing file, which
        // leads --ports to its "no comm.ports" heading, still with exit code 0.
        const ConfigLocations locations = ConfigLocations::installed(QStringLiteral("/home/ana/.config/relay-console"),
                                                                     QStringLiteral("/nonexistent/comm.ports"));
        const CommandLineOutcome outcome = run(options, locations);
        QVERIFY(!outcome.openWindow);
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(outcome.standardOutput.startsWith(outputStart), qPrintable(outcome.standardOutput));
        QVERIFY(outcome.standardError.isEmpty());
    }

    void helpNamesEveryOption()
    {
        const QString help = run({"--help"}, ConfigLocations::portableIn(QStringLiteral("/tmp"))).standardOutput;
        // The option is also the failure message, so a failed run names the one the help lacks.
        for (const char *option : {"--help", "--version", "--ports", "--config-dir", "--log", "--lang"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("unknown option") << QStringList{"--frobnicate"};
        QTest::newRow("unknown short option") << QStringList{"-x"};
        QTest::newRow("a stray argument") << QStringList{"COM3"};
        QTest::newRow("a value for a switch") << QStringList{"--ports=all"};
        QTest::newRow("a language the console has not") << QStringList{"--lang", "de"};
        // Only the short codes are taken: zh passes in languageChosenOnTheCommandLine, while zh_CN
        // is refused.
        QTest::newRow("a locale name for --lang") << QStringList{"--lang", "zh_CN"};
        QTest::newRow("--lang without its value") << QStringList{"--lang"};
        QTest::newRow("a log cap that is no size") << QStringList{"--log", "/tmp/t.log", "--log-max", "ten"};
        QTest::newRow("a negative log cap") << QStringList{"--log-max", "-5"};
    }
    void usageErrors()
    {
        QFETCH(QStringList, options);
        const CommandLineOutcome outcome = run(options, ConfigLocations::portableIn(QStringLiteral("/tmp")));
        QVERIFY(!outcome.openWindow);
        QCOMPARE(outcome.exitCode, 2);
        QVERIFY(outcome.standardOutput.isEmpty());
        // One line break, and that one at the end, means exactly one complete line.
        QCOMPARE(outcome.standardError.count(QLatin1Char('\n')), 1);
        QVERIFY(outcome.standardError.endsWith(QLatin1Char('\n')));
        QVERIFY2(outcome.standardError.startsWith(QStringLiteral("relay-console: ")), qPrintable(outcome.standardError));
    }

    // Every port with its device and whether it is there, then the system's devices, each with
    // a line for comm.ports on the port it has.
    void portListing()
    {
        QTemporaryDir folder;
        // An ordinary empty file plays the adapter; that is enough for its row to end in
        // "present".
        const QString present = folder.filePath(QStringLiteral("ttyFAKE0"));
        putFile(present, "");
        // COM2 is written before COM1 on purpose: the listing goes by port number, not by the
        // order in the file.
        putFile(QDir(folder.path()).filePath(QStringLiteral("comm.ports")),
                QStringLiteral("COM2=%1\nCOM1=/dev/nowhere-at-all\n").arg(present).toUtf8());
        const QList<SerialDevice> system{
            {present, QString(), QStringLiteral("FTDI"), QStringLiteral("FT232R USB UART")},
            {QStringLiteral("/dev/ttyUSB7"), QStringLiteral("/dev/serial/by-id/usb-Prolific-port0"), QString(), QString()},
            {QStringLiteral("/dev/ttyACM0"), QString(), QString(), QString()},
        };
        const QStringList lines = relay::portListing(ConfigLocations::portableIn(folder.path()), system).split('\n');

        QCOMPARE(lines.value(0), QStringLiteral("Ports (from %1/comm.ports):").arg(folder.path()));
        QVERIFY2(lines.value(1).contains(QLatin1String("COM1")) && lines.value(1).contains(QLatin1String("/dev/nowhere-at-all"))
                     && lines.value(1).endsWith(QLatin1String("missing")), qPrintable(lines.value(1)));
        QVERIFY2(lines.value(2).contains(present) && lines.value(2).endsWith(QLatin1String("present")), qPrintable(lines.value(2)));
        // The adapters no line names take the free ports, by their by-id names; the next keeps its default.
        QVERIFY2(lines.value(3).contains(QLatin1String("COM3")) && lines.value(3).contains(QLatin1String("/dev/serial/by-id/usb-Prolific-port0"))
                     && lines.value(3).contains(QLatin1String("adapter")), qPrintable(lines.value(3)));
        QVERIFY2(lines.value(4).contains(QLatin1String("COM4")) && lines.value(4).contains(QLatin1String("/dev/ttyACM0")), qPrintable(lines.value(4)));
        // COM3 and COM4 went to the two adapters, so COM5 is the first to show a default,
        // /dev/ttyS4: the device number is one below the port's.
        QVERIFY2(lines.value(5).contains(QLatin1String("COM5")) && lines.value(5).contains(QLatin1String("/dev/ttyS4")), qPrintable(lines.value(5)));
        QVERIFY(lines.value(16).contains(QLatin1String("COM16")));

        // From here on lines are found by content, not by position. contains() on a string list
        // compares whole lines, so the indent and spacing must match too.
        const QStringList devices = lines.mid(lines.indexOf(QStringLiteral("Serial devices on this system:")));
        QVERIFY(devices.contains(QStringLiteral("    maker:   FTDI")));
        QVERIFY(devices.contains(QStringLiteral("    product: FT232R USB UART")));
        QVERIFY(devices.contains(QStringLiteral("    comm.ports line: COM2=%1").arg(present))); // on its port already
        QVERIFY(devices.contains(QStringLiteral("    by-id:   /dev/serial/by-id/usb-Prolific-port0")));
        // The suggested line uses the by-id name although the device was given as /dev/ttyUSB7;
        // ttyACM0 has no such name and keeps its plain path.
        QVERIFY(devices.contains(QStringLiteral("    comm.ports line: COM3=/dev/serial/by-id/usb-Prolific-port0")));
        QVERIFY(devices.contains(QStringLiteral("    comm.ports line: COM4=/dev/ttyACM0")));
    }

    // A gateway is listed as what it is, never as a missing device, and takes no port from a
    // serial device.
    void networkPortsAreListed()
    {
        QTemporaryDir folder;
        // One gateway with a port number, and one IPv6 address in brackets without any; both are
        // shown as written.
        putFile(QDir(folder.path()).filePath(QStringLiteral("comm.ports")),
                QByteArray("COM1=tcp://127.0.0.1:4196\nCOM2=modbus-tcp://[::1]\n"));
        const QList<SerialDevice> system{{QStringLiteral("/dev/ttyUSB7"), QString(), QString(), QString()}};
        const QStringList lines = relay::portListing(ConfigLocations::portableIn(folder.path()), system).split('\n');
        QVERIFY2(lines.value(1).contains(QLatin1String("tcp://127.0.0.1:4196")) && lines.value(1).endsWith(QLatin1String("network")),
                 qPrintable(lines.value(1)));
        QVERIFY2(lines.value(2).contains(QLatin1String("modbus-tcp://[::1]")) && lines.value(2).endsWith(QLatin1String("network")),
                 qPrintable(lines.value(2)));
        // The gateways hold COM1 and COM2, so the adapter is offered the first free port, COM3.
        QVERIFY(lines.contains(QStringLiteral("    comm.ports line: COM3=/dev/ttyUSB7")));
    }
};

// Runs the tests under a QCoreApplication, which needs no display. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
