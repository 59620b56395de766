// A gateway named from the window: the entry after COM16 opens a dialog that tries the gateway
// at once and keeps it in the user's comm.ports, against relay-sim on 127.0.0.1.
#include "e2e/installed_console.h"
#include "sim/sim_fixture.h"
#include "ui/network_device_dialog.h"

#include <QComboBox>
#include <QSpinBox>
#include <QTcpServer>

#include <optional>

using namespace simtest;

namespace {

class GatewayConsole : public InstalledConsole
{
public:
    using InstalledConsole::InstalledConsole;

    relay::NetworkDeviceDialog *openDialog()
    {
        choose(QStringLiteral("Combo1"), relay::HighestPortNumber);
        return window->findChild<relay::NetworkDeviceDialog *>();
    }

    QString entryText(int port) const { return entryTexts().value(port - 1); }
};

void fill(relay::NetworkDeviceDialog *dialog, const QString &host, int tcpPort, int kind)
{
    dialog->findChild<QLineEdit *>(QStringLiteral("host"))->setText(host);
    dialog->findChild<QSpinBox *>(QStringLiteral("tcpPort"))->setValue(tcpPort);
    dialog->findChild<QComboBox *>(QStringLiteral("kind"))->setCurrentIndex(kind);
}

void pressConnect(relay::NetworkDeviceDialog *dialog)
{
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("connect")), Qt::LeftButton);
}


quint16 servedPort(SimProcess &sim)
{
    for (const QString &line : sim.lines()) {
        if (line.startsWith(QLatin1String("serving ")))
            return quint16(line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), -1).toUInt());
    }
    return 0;
}

} // namespace

class TestNetworkDevice : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_home.emplace();
        m_noDevices.emplace();
        m_savedHome = qgetenv("HOME");
        qputenv("HOME", m_home->path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home->filePath(".config").toUtf8());
        qputenv("RELAY_DEVICE_ROOT", m_noDevices->path().toUtf8());
        QVERIFY(QDir().mkpath(m_home->filePath("etc")));
        // The system's file names COM1: the next free port is COM2, and the user's new file
        // keeps COM1's line.
        QFile system(systemCommPorts());
        QVERIFY(system.open(QIODevice::WriteOnly));
        system.write("# the machine's own\nCOM1=" + absentDevice().toUtf8() + "\n");
    }
    void cleanup()
    {
        qputenv("HOME", m_savedHome);
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("RELAY_DEVICE_ROOT");
    }

    // Both kinds of gateway: tried, kept as a line of the user's comm.ports with the kind that
    // answered, whichever was chosen, opened as COM2 and answering; the entry reads "(network)".
    void gatewayIsTriedKeptAndOpened_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("RTU over TCP") << 0 << "tcp";
        QTest::newRow("Modbus TCP") << 1 << "modbus-tcp";
        QTest::newRow("RTU over TCP chosen for a Modbus TCP gateway") << 0 << "modbus-tcp";
        QTest::newRow("Modbus TCP chosen for a transparent gateway") << 1 << "tcp";
    }
    void gatewayIsTriedKeptAndOpened()
    {
        QFETCH(int, kind);
        QFETCH(QString, scheme);
        SimProcess sim;
        QStringList options{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")};
        if (scheme == QLatin1String("modbus-tcp"))
            options << QStringLiteral("--modbus-tcp");
        QVERIFY(sim.startWith(options));
        const quint16 tcpPort = servedPort(sim);
        QVERIFY2(tcpPort != 0, qPrintable(sim.errors()));

        GatewayConsole console(locations());
        relay::NetworkDeviceDialog *dialog = console.openDialog();
        QVERIFY(dialog);
        QCOMPARE(console.get<relay::ListCombo>("Combo1")->currentText(), QStringLiteral("COM4")); // not a port
        QCOMPARE(dialog->chosenPort(), 2);
        fill(dialog, QStringLiteral("127.0.0.1"), tcpPort, kind);
        pressConnect(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(!console.window->findChild<relay::NetworkDeviceDialog *>(), 10000);

        const QString device = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(tcpPort);
        QCOMPARE(fileText(userCommPorts()), "# the machine's own\nCOM1=" + absentDevice().toUtf8() + "\nCOM2=" + device.toUtf8() + "\n");
        QTRY_COMPARE(console.window->state().CommNum, 2);
        QTRY_VERIFY(console.port->PortOpen());
        QCOMPARE(console.get<relay::ListCombo>("Combo1")->selectedIndex(), 1);
        const QString entry = console.entryText(2);
        QVERIFY2(entry.contains(QString::fromUtf8("（网络）")) && !entry.contains(QString::fromUtf8("未找到")), qPrintable(entry));
        console.click("comDoOnce");
        QVERIFY2(waitFor([&] { return console.dump().size() > 20; }, 5000), qPrintable(console.dump()));
        QVERIFY(console.messages->shown.isEmpty());
        QVERIFY(!QFileInfo::exists(locations().settingsFolder + "/comm.set"));
    }

    // A gateway that cannot be reached: the cause in the dialog, which stays open; nothing is
    // written and the port as it was.
    void unreachableGatewayGivesTheCause_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("cause");
        QTest::newRow("refused port") << "127.0.0.1" << QString::fromUtf8("拒绝连接");
        QTest::newRow("host that does not resolve") << "relay-gateway.invalid" << QString::fromUtf8("找不到主机");
        QTest::newRow("not a host name") << "gate way;rm" << QString::fromUtf8("请填写网关的主机名或 IP 地址");
    }
    void unreachableGatewayGivesTheCause()
    {
        QFETCH(QString, host);
        QFETCH(QString, cause);
        QTcpServer taken; // a port nothing listens on once let go
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        const quint16 tcpPort = taken.serverPort();
        taken.close();

        GatewayConsole console(locations());
        relay::NetworkDeviceDialog *dialog = console.openDialog();
        QVERIFY(dialog);
        fill(dialog, host, tcpPort, 0);
        pressConnect(dialog);
        QTRY_VERIFY2_WITH_TIMEOUT(dialog->status().contains(cause), qPrintable(dialog->status()), 10000);
        QVERIFY(dialog->isVisible());
        QVERIFY(!QFileInfo::exists(userCommPorts()));
        QCOMPARE(console.window->state().CommNum, 0);
        QVERIFY(!console.port->PortOpen());
        dialog->reject();
    }

    // Choosing the entry and cancelling leaves the open port open and the box showing it.
    void cancelledDialogLeavesThePort()
    {
        QTemporaryDir work;
        SimProcess sim;
        const QString link = uniqueLinkIn(work.path());
        QVERIFY(sim.start(link));
        QVERIFY(QDir().mkpath(locations().settingsFolder));
        QFile ports(userCommPorts());
        QVERIFY(ports.open(QIODevice::WriteOnly));
        ports.write("COM3=" + link.toUtf8() + "\n");
        ports.close();

        GatewayConsole console(locations());
        QVERIFY(console.port->PortOpen());
        relay::NetworkDeviceDialog *dialog = console.openDialog();
        QVERIFY(dialog);
        auto *combo = console.get<relay::ListCombo>("Combo1");
        QCOMPARE(combo->selectedIndex(), 2);
        QCOMPARE(combo->currentText(), QStringLiteral("COM3"));
        QCOMPARE(dialog->chosenPort(), 1); // the system's file is not read while the user has one
        dialog->reject();
        QVERIFY(console.port->PortOpen());
        QCOMPARE(console.window->state().CommNum, 3);
    }

private:
    // Not there: a first start opens nothing.
    QString absentDevice() const { return m_home->filePath("absent/ttyUSB0"); }
    QString systemCommPorts() const { return m_home->filePath("etc/comm.ports"); }
    relay::ConfigLocations locations() const
    {
        return relay::ConfigLocations::installed(relay::userConfigFolder(), systemCommPorts());
    }
    QString userCommPorts() const { return locations().settingsFolder + "/comm.ports"; }

    std::optional<QTemporaryDir> m_home;
    std::optional<QTemporaryDir> m_noDevices;
    QByteArray m_savedHome;
};

QTEST_MAIN(TestNetworkDevice)
#include "tst_network_device.moc"
