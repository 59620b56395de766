// The console with its real port component on real pseudo-terminals, against relay-sim,
// against an independent Modbus device (pymodbus), and against a scripted far end.
#include "e2e/real_console.h"
#include "sim/sim_fixture.h"

using namespace simtest;

namespace {

const QColor kRed(0xFF, 0x00, 0x00);
const QColor kGreen(0x00, 0xC0, 0x00);

QString dumpOf(const char *hexText) { return ' ' + QString::fromLatin1(hexText); }

// A socat pseudo-terminal pair: one end for the console, one for whatever plays the device.
class PtyPair
{
public:
    bool start(const QString &folder)
    {
        consoleEnd = uniqueLinkIn(folder);
        deviceEnd = folder + QStringLiteral("/device-end");
        return m_socat.start(consoleEnd, deviceEnd);
    }
    void stop() { m_socat.stop(); }
    QString consoleEnd, deviceEnd;

private:
    SocatPair m_socat;
};

} // namespace

class TestConsoleEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(programInstalled(QStringLiteral("socat")), "socat is missing: scripts/test installs it");
    }

    // Every action of the window against the simulated module, in the order an operator might.
    void everyActionAgainstRelaySim()
    {
        QTemporaryDir work;
        SimProcess sim;
        const QString link = uniqueLinkIn(work.path());
        QVERIFY(sim.start(link));
        RealConsole console(link);
        QVERIFY2(console.port->PortOpen(), "start-up opens the port named in comm.set");
        QVERIFY(console.window->state().CommOK);

        struct Press {
            const char *button;
            const char *request;
            const char *reply;
            int lamp;
            QColor colour;
        };
        const Press presses[] = {
            {"cmdOpen(0)", "01 06 00 01 00 55 18 35", "01 06 01 00 55 00 B7 66", 0, kRed},
            {"cmdOpen(2)", "01 06 00 02 00 55 E8 35", "01 06 02 00 55 00 B7 22", 1, kRed},
            {"cmdOpen(4)", "01 06 00 1E 00 55 29 F3", nullptr, 2, kRed},
            {"cmdOpen(6)", "01 06 00 1F 00 55 78 33", nullptr, 3, kRed},
            {"cmdOpen(1)", "01 06 00 01 00 00 D8 0A", nullptr, 0, kGreen},
            {"cmdOpen(3)", "01 06 00 02 00 00 28 0A", "01 06 02 00 00 00 88 72", 1, kGreen},
            {"cmdOpen(5)", "01 06 00 1E 00 00 E9 CC", nullptr, 2, kGreen},
            {"cmdOpen(7)", "01 06 00 1F 00 00 B8 0C", nullptr, 3, kGreen},
        };
        int requests = 0;
        for (const Press &press : presses) {
            console.click(press.button);
            ++requests;
            QVERIFY(sim.waitForLines("rx", requests));
            QVERIFY2(sim.lines().filter("rx ").last().endsWith(press.request), press.button);
            // One receive event per reply.
            QVERIFY2(waitFor([&] { return console.text("lblErrCounter") == QString::number(requests); }), press.button);
            QCOMPARE(console.relayColour(press.lamp), press.colour);
            if (press.reply)
                QCOMPARE(console.dump(), dumpOf(press.reply));
            QCOMPARE(console.text("txtCommand"), QString::fromLatin1(press.request) + ' ');
        }

        // The store echo is 8 bytes, short of the 9 the console waits for: no receive event.
        console.click("cmdSaveState(2)");
        ++requests;
        QVERIFY(sim.waitForLines("tx", requests));
        QVERIFY(sim.lines().filter("rx ").last().endsWith("01 05 00 00 FF 00 8C 3A"));

        console.click("comDoOnce");
        ++requests;
        QVERIFY(console.waitForDump(dumpOf("01 03 08 00 00 00 00 00 00 00 00 95 D7")));

        console.type("txtTimerSet", "100");
        console.click("cmdOneM");
        QVERIFY(sim.waitForLines("rx", requests + 3));
        console.click("cmdStopOnce");
        QVERIFY(waitFor([&] { return sim.countLines("tx") == sim.countLines("rx"); }));
        const int polls = sim.countLines("rx") - requests;
        QCOMPARE(console.text("lblCounter"), QString::number(polls + 1));
        QVERIFY(waitFor([&] { return console.text("lblErrCounter") == QString::number(polls + 1); }));
        requests += polls;

        console.type("txtStationID", "9");
        console.click("cmdReadAdd");
        ++requests;
        QVERIFY(console.waitForDump(dumpOf("01 25 02 00 01 72 CC")));
        QCOMPARE(console.text("txtSetID(0)"), QString("1"));
        QCOMPARE(console.text("txtStationID"), QString("1"));

        console.type("txtSetID(1)", "7");
        console.click("cmdChangeID");
        ++requests;
        QVERIFY(waitFor([&] { return console.text("txtSetID(0)") == QLatin1String("7"); }));
        QCOMPARE(console.text("txtStationID"), QString("7"));

        console.click("cmdReadAdd");
        ++requests;
        QVERIFY(sim.waitForLines("tx", requests - 0));
        QVERIFY(waitFor([&] { return console.dump().startsWith(QLatin1String(" 07 25 02 00 07")); }));

        console.click("cmdOpen(0)");
        QVERIFY(sim.waitForLines("rx", requests + 1));
        QVERIFY(sim.lines().filter("rx ").last().endsWith("07 06 00 01 00 55 18 53"));
        QVERIFY(waitFor([&] { return console.relayColour(0) == kRed; }));
        QVERIFY(console.messages->shown.isEmpty());
    }

    // An independent Modbus device: the standard 13-byte reply is shown whole, and a set
    // button's write is carried out (read back). Its replies come no sooner than after the
    // request's own time on a 9600-baud wire and a silence, as on a real line: on the pty a
    // copy of the write that came back within two characters could only be the line's echo.
    void againstPymodbusDevice()
    {
        QTemporaryDir work;
        PtyPair pair;
        QVERIFY(pair.start(work.path()));
        ChildProcess device;
        device.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(PYMODBUS_DEVICE_SCRIPT), pair.deviceEnd, QStringLiteral("--register"),
                      QStringLiteral("1=85"), QStringLiteral("--turnaround-ms"), QStringLiteral("15")});
        QVERIFY2(device.waitForLines(QStringLiteral("ready")), qPrintable(device.errors()));
        RealConsole console(pair.consoleEnd);
        QVERIFY(console.port->PortOpen());

        console.click("comDoOnce");
        QVERIFY2(console.waitForDump(dumpOf("01 03 08 00 55 00 00 00 00 00 00 90 D2")), qPrintable(console.dump()));

        console.click("cmdOpen(2)"); // register 2 := 0x0055; the standard echo names no lamp
        QVERIFY(console.waitForDump(dumpOf("01 06 00 02 00 55 E8 35")));

        console.type("txtStartID", "2");
        console.type("txtDataLength", "1");
        console.click("comDoOnce");
        QVERIFY(console.waitForDump(dumpOf("01 03 02 00 55 78 7B")));
        QCOMPARE(console.relayColour(1), kRed); // byte count 2 names lamp 1
        QCOMPARE(device.stop(), 0);
    }

    // A scripted far end that answers in two pieces a millisecond apart: one receive event
    // takes each reply whole, and the address it gives is the station of what follows.
    void splitRepliesAreTakenWhole()
    {
        QTemporaryDir work;
        PtyPair pair;
        QVERIFY(pair.start(work.path()));
        LineClient far;
        QVERIFY(far.open(pair.deviceEnd));
        RealConsole console(pair.consoleEnd);
        QVERIFY(console.port->PortOpen());

        struct Exchange {
            const char *button;
            const char *request; // as the far end reads it
            const char *firstPiece, *secondPiece;
            const char *dump;
        };
        // The address reply makes 7 the station of the two requests after it.
        const Exchange exchanges[] = {
            {"cmdReadAdd", "FA 25 02 00 00 01 99 FE", "0725", "020007FFFF", "07 25 02 00 07 FF FF"},
            {"cmdOpen(2)", "07 06 00 02 00 55 E8 53", "070602", "005500FFFF", "07 06 02 00 55 00 FF FF"},
            {"comDoOnce", "07 03 00 01 00 04 15 AF", "07030800550000", "00000055FFFF",
             "07 03 08 00 55 00 00 00 00 00 55 FF FF"},
        };
        int events = 0;
        for (const Exchange &exchange : exchanges) {
            far.clear();
            console.click(exchange.button);
            QVERIFY(far.waitForBytes(8));
            QCOMPARE(hex(far.received()), QByteArray(exchange.request));
            far.send(exchange.firstPiece);
            QTest::qWait(1);
            far.send(exchange.secondPiece);
            QVERIFY2(console.waitForDump(dumpOf(exchange.dump)), exchange.button);
            QCOMPARE(console.text("lblErrCounter"), QString::number(++events));
        }
        QCOMPARE(console.text("txtStationID"), QString("7"));
        QCOMPARE(console.relayColour(1), kRed);
    }

    // The other end going away closes the port and one box says so; the next read reports the
    // closed port.
    void lostDeviceIsReported()
    {
        QTemporaryDir work;
        PtyPair pair;
        QVERIFY(pair.start(work.path()));
        RealConsole console(pair.consoleEnd);
        QVERIFY(console.port->PortOpen());
        pair.stop();
        QVERIFY(waitFor([&] { return !console.port->PortOpen(); }));
        QVERIFY(waitFor([&] { return console.text("lblErrCounter") == QLatin1String("1"); }));
        QTest::qWait(100);
        QCOMPARE(console.text("lblErrCounter"), QString("1")); // one event, no spin
        QCOMPARE(console.messages->shown.size(), 1);
        QVERIFY2(console.messages->shown[0].detail.contains(QString::fromUtf8("已断开")), qPrintable(console.messages->shown[0].detail));
        console.click("comDoOnce");
        QCOMPARE(console.messages->shown.size(), 2);
        QVERIFY(!console.window->state().CommOK);
    }
};

QTEST_MAIN(TestConsoleEndToEnd)
#include "tst_console_e2e.moc"
