// The console on its real port component through relay-busd on relay-sim's bus: an idle
// connection the service lets go, and the service's own refusal.
#include "busd/busd_fixture.h"
#include "e2e/real_console.h"
#include "ui/network_device_dialog.h"
#include <QRegularExpression>

#include <QAccessible>
#include <QPushButton>
#include <QTest>

using namespace simtest;

namespace {

QString footer(const RealConsole &console)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(console.get(QStringLiteral("Label4")));
    return face ? face->text(QAccessible::Name) : QString();
}

} // namespace

class TestConsoleBusd : public QObject
{
    Q_OBJECT

private slots:
    // The service closes a client that sent nothing for idle-timeout-s: the console says
    // nothing of it, and the next request goes through on a new connection.
    void anIdleConsoleIsLetGoQuietly()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 0\nidle-timeout-s = 1\n")), qPrintable(busd.errors()));
        RealConsole console(busd.address());
        QVERIFY(waitFor([&] { return console.port->Output(QByteArray()); })); // connected
        console.click("comDoOnce");
        QVERIFY2(waitFor([&] { return console.dump().size() > 20; }), qPrintable(console.dump()));
        for (int round = 0; round < 2; ++round) {
            QVERIFY2(waitFor([&] { return busd.errors().count(QRegularExpression(QStringLiteral("closed: idle for \\d+ s"))) > round; }, 5000),
                     qPrintable(busd.errors()));
            QTest::qWait(200);
            QVERIFY(console.port->PortOpen());
            console.click("comDoOnce");
            QVERIFY(console.dump().isEmpty()); // each request clears the dump
            QVERIFY2(waitFor([&] { return console.dump().size() > 20; }), qPrintable(footer(console)));
        }
        QVERIFY(console.messages->shown.isEmpty());
        QCOMPARE(console.frontLamp(), QStringLiteral("imgConnected"));
    }

    // relay-busd holds the adapter: the footer names the service's address, the console offers
    // to go through it, and yes, Connect in the dialog filled in from the note, reaches the module.
    void aLineTheServiceHoldsIsReachedThroughIt()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 0\n")), qPrintable(busd.errors()));
        RealConsole console(bus.link);
        QVERIFY(!console.port->PortOpen());
        const QString says = QString::fromUtf8("COM1 由 relay-busd（进程 %1）占用：请改用 %2").arg(busd.pid()).arg(busd.address());
        QCOMPARE(footer(console), says);
        QTRY_COMPARE(console.messages->offers.size(), 1);
        console.messages->acceptOffer();
        auto *dialog = console.window->findChild<relay::NetworkDeviceDialog *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->deviceName(), busd.address());
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("connect")), Qt::LeftButton);
        QVERIFY(waitFor([&] { return !console.window->findChild<relay::NetworkDeviceDialog *>(); }, 10000));
        QVERIFY(waitFor([&] { return console.port->PortOpen() && console.port->Output(QByteArray()); }));
        QVERIFY(console.readFile("comm.ports").contains("COM1=" + busd.address().toUtf8()));
        console.click("comDoOnce");
        QVERIFY2(waitFor([&] { return console.dump().size() > 20; }), qPrintable(footer(console)));
        QVERIFY(console.messages->shown.isEmpty());
    }

    // The interlock refuses the second channel of a group with exception 01: the console shows
    // the refusal in the dump and names it in the footer, as a module's exception reply.
    void theServicesRefusalIsShown()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        BusdProcess busd;
        QVERIFY2(busd.start(bus.config("stations = 1\npoll-ms = 200\n[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 0\noff-at-start = yes\n")),
                 qPrintable(busd.errors()));
        RealConsole console(busd.address());
        QVERIFY(waitFor([&] { return console.port->Output(QByteArray()); })); // connected
        QVERIFY(busd.waitForLog(QStringLiteral("station 1 is online"))); // its channels are known to be off
        console.click("cmdOpen(0)"); // channel 1 on
        QVERIFY2(console.waitForDump(QStringLiteral(" 01 06 01 00 55 00 B7 66")), qPrintable(console.dump() + busd.errors()));
        console.click("cmdOpen(2)"); // channel 2 on: refused
        QVERIFY2(console.waitForDump(QStringLiteral(" 01 86 01 83 A0")), qPrintable(console.dump() + " / " + footer(console)));
        QVERIFY2(footer(console).startsWith(QString::fromUtf8("异常应答：01 非法功能（站 1，功能 06）")), qPrintable(footer(console)));
        QCOMPARE(console.frontLamp(), QStringLiteral("imgConnected"));
        QVERIFY(console.messages->shown.isEmpty());
    }
};

QTEST_MAIN(TestConsoleBusd)
#include "tst_console_busd.moc"
