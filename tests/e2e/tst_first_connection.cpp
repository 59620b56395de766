// A first connection as a new user makes it: an adapter found by name in a fresh home, chosen,
// asked, saved and found again at the next start; and a device that goes away and comes back.
#include "line/open_failure.h"
#include "fakes/fake_device_tree.h"
#include "e2e/installed_console.h"
#include "sim/sim_fixture.h"
#include "ui/device_return.h"
#include "ui/port_list.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <optional>

using namespace simtest;

namespace {

const QString kFtdi = QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
const QString kSaved = QString::fromUtf8("串口设置保存成功");

// The console with the checks of a first start.
class FirstStartConsole : public InstalledConsole
{
public:
    using InstalledConsole::InstalledConsole;

    // The entry of the port list whose text names what.
    int entryNaming(const QString &what) const
    {
        const QStringList texts = entryTexts();
        for (int i = 0; i < texts.size(); ++i) {
            if (texts[i].contains(what))
                return i;
        }
        return -1;
    }

    bool waitForReply() const
    {
        return waitFor([this] { return dump().size() > 20 && frontLamp() == QLatin1String("imgConnected"); });
    }
};


} // namespace

class TestFirstConnection : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_home.emplace();
        m_tree.emplace();
        QVERIFY(m_home->isValid() && m_tree->isValid());
        m_savedHome = qgetenv("HOME");
        qputenv("HOME", m_home->path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home->filePath(".config").toUtf8());
        qputenv("RELAY_DEVICE_ROOT", m_tree->root().toUtf8());
    }
    void cleanup()
    {
        qputenv("HOME", m_savedHome);
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("RELAY_DEVICE_ROOT");
    }

    // Start, choose the adapter, 单次, 保存设置: four actions, no file edited. The next start
    // opens the same adapter on the same port, even with another adapter plugged in before it.
    void fourActionsFromAFreshHome()
    {
        QTemporaryDir work;
        SimProcess sim;
        const QString link = uniqueLinkIn(work.path());
        QVERIFY(sim.start(link));
        m_tree->addUart("ttyS0", "4", {}); // a real UART keeps COM1
        m_tree->addAdapter("ttyUSB0", link, kFtdi);
        const relay::ConfigLocations locations =
            relay::ConfigLocations::installed(relay::userConfigFolder(), m_home->filePath("etc/comm.ports"));
        QVERIFY(!QFileInfo::exists(locations.settingsFolder));

        FirstStartConsole console(locations);                     // 1: started
        const int entry = console.entryNaming(QStringLiteral("ttyUSB0 FTDI FT232R USB UART"));
        QCOMPARE(entry, 1);
        console.choose("Combo1", entry);                         // 2: the adapter chosen
        QTRY_VERIFY(console.port->PortOpen());
        QCOMPARE(accessibleFooter(console), QString::fromUtf8("COM2 已打开，9600 波特：ttyUSB0 FTDI FT232R USB UART"));
        QVERIFY(console.get("Label4")->toolTip().startsWith(QString::fromUtf8("COM2 已打开，9600 波特：%1\n").arg(m_tree->byIdPath(kFtdi))));
        console.click("comDoOnce");                              // 3: the reply
        QVERIFY2(console.waitForReply(), qPrintable(console.dump()));
        console.click("cmdCom");                                 // 4: kept
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, kSaved);
        QCOMPARE(fileText(locations.settingsFolder + "/comm.set"), QByteArray("2,9600\r\n"));
        QCOMPARE(fileText(locations.settingsFolder + "/comm.ports"), "COM2=" + m_tree->byIdPath(kFtdi).toUtf8() + "\n");
        console.window.reset();

        m_tree->addAdapter("ttyUSB1", {}, QStringLiteral("usb-ACME_first_in_order-port0"));
        FirstStartConsole next(locations);
        QTRY_VERIFY(next.port->PortOpen());
        QCOMPARE(next.window->state().CommNum, 2);
        next.click("comDoOnce");
        QVERIFY2(next.waitForReply(), qPrintable(next.dump()));
        QVERIFY(next.messages->shown.isEmpty());
    }

    // relay-sim killed and started again on the same link while polling: one box, and the
    // console opens the device again by itself and polls on.
    void deviceComesBackWhilePolling_data()
    {
        QTest::addColumn<bool>("byId"); // the adapter by its by-id name, else comm.ports names the link
        QTest::newRow("comm.ports names the link") << false;
        QTest::newRow("an adapter by its by-id name") << true;
    }
    void deviceComesBackWhilePolling()
    {
        QFETCH(bool, byId);
        QTemporaryDir work;
        const QString link = uniqueLinkIn(work.path());
        auto sim = std::make_unique<SimProcess>();
        QVERIFY(sim->start(link));
        const relay::ConfigLocations locations = relay::ConfigLocations::portableIn(work.path());
        QFile commSet(work.filePath("comm.set"));
        QVERIFY(commSet.open(QIODevice::WriteOnly));
        commSet.write("1,9600\r\n");
        commSet.close();
        if (byId) {
            m_tree->addAdapter("ttyUSB0", link, kFtdi);
        } else {
            QFile commPorts(work.filePath("comm.ports"));
            QVERIFY(commPorts.open(QIODevice::WriteOnly));
            commPorts.write("COM1=" + link.toUtf8() + "\n");
        }

        FirstStartConsole console(locations);
        QVERIFY(console.port->PortOpen());
        console.type("txtTimerSet", "100");
        console.click("cmdOneM");
        QVERIFY(console.waitForReply());

        ::kill(pid_t(sim->pid()), SIGKILL);
        sim->waitForExit();
        if (byId)
            m_tree->unplug("ttyUSB0", kFtdi);
        QVERIFY(waitFor([&] { return console.frontLamp() == QLatin1String("imgNotConnected"); }));
        QTest::qWait(400); // ticks meanwhile
        QCOMPARE(console.messages->shown.size(), 1);
        QVERIFY2(console.messages->shown[0].detail.section('\n', 0, 0).contains(QString::fromUtf8("已断开")),
                 qPrintable(console.messages->shown[0].detail));
        QVERIFY2(accessibleFooter(console).startsWith(QString::fromUtf8("COM1 已断开：")), qPrintable(accessibleFooter(console)));
        QVERIFY(!console.port->PortOpen());

        sim = std::make_unique<SimProcess>();
        QVERIFY(sim->start(link));
        if (byId)
            m_tree->addAdapter("ttyUSB0", link, kFtdi);
        QElapsedTimer back;
        back.start();
        console.window->findChild<relay::ReceiveDump *>()->setText(QString());
        QVERIFY2(waitFor([&] { return console.port->PortOpen(); }, 2000), qPrintable(relay::openFailureTextEnglish(console.port->lastOpenFailure())));
        QVERIFY2(back.elapsed() < 2000, qPrintable(QString::number(back.elapsed())));
        QVERIFY(console.window->pollingRunning());
        QVERIFY(console.waitForReply());
        QCOMPARE(console.messages->shown.size(), 1);
        // The box, still open, no longer says the device went away.
        QVERIFY(console.messages->noticeOpen);
        QCOMPARE(console.messages->currentNotice.text, QString::fromUtf8("设备已恢复连接"));
        QVERIFY2(console.messages->currentNotice.detail.startsWith(QString::fromUtf8("COM1 已重新打开：")),
                 qPrintable(console.messages->currentNotice.detail));
    }

    // A first start, no comm.set yet: the first port that is there opens as if chosen, and
    // nothing is written; with nothing there the window says where to choose a port.
    void firstStartOpensWhatIsThere_data()
    {
        QTest::addColumn<QString>("setUp");  // what the machine and the folder hold
        QTest::addColumn<int>("opened");     // the port opened at start; 0: none
        QTest::newRow("a comm.ports entry") << "comm.ports COM3" << 3;
        QTest::newRow("an entry whose device is missing gives way to the next") << "comm.ports COM2 missing, COM5" << 5;
        QTest::newRow("one adapter") << "adapter" << 1;
        QTest::newRow("a UART only: no adapter, nothing opened") << "uart" << 0;
        QTest::newRow("nothing there") << "" << 0;
        QTest::newRow("comm.set names COM6: kept, though an adapter is there") << "comm.set 6, adapter" << 6;
    }
    void firstStartOpensWhatIsThere()
    {
        QFETCH(QString, setUp);
        QFETCH(int, opened);
        QTemporaryDir work;
        SimProcess sim;
        const QString link = uniqueLinkIn(work.path());
        QVERIFY(sim.start(link));
        const relay::ConfigLocations locations =
            relay::ConfigLocations::installed(relay::userConfigFolder(), m_home->filePath("etc/comm.ports"));
        QVERIFY(QDir().mkpath(locations.settingsFolder));
        const QString commPorts = locations.settingsFolder + "/comm.ports";
        if (setUp.startsWith("comm.ports COM3"))
            putFile(commPorts, "COM3=" + link.toUtf8() + "\n");
        if (setUp.startsWith("comm.ports COM2 missing"))
            putFile(commPorts, "COM2=" + work.filePath("gone").toUtf8() + "\nCOM5=" + link.toUtf8() + "\n");
        if (setUp.contains("adapter"))
            m_tree->addAdapter("ttyUSB0", link, kFtdi);
        if (setUp == "uart")
            m_tree->addUart("ttyS0", "4", link);
        if (setUp.startsWith("comm.set"))
            putFile(locations.settingsFolder + "/comm.set", "6,9600\r\n");
        const QByteArray portsBefore = fileText(commPorts);

        FirstStartConsole console(locations);
        auto *combo = console.get<relay::ListCombo>("Combo1");
        QCOMPARE(combo->selectedIndex(), opened - 1);
        QCOMPARE(console.window->state().CommNum, opened);
        QVERIFY(console.messages->shown.isEmpty());
        if (opened == 6) {
            QVERIFY(!console.port->PortOpen()); // /dev/ttyS5 is not there; the adapter is not taken instead
        } else if (opened) {
            QVERIFY(console.port->PortOpen());
            console.click("comDoOnce");
            QVERIFY2(console.waitForReply(), qPrintable(console.dump()));
            QVERIFY(console.messages->shown.isEmpty());
        } else {
            const QString noPort = QString::fromUtf8("未选择串口：请在左上方“串口设置”的“串口号”列表中选择一个串口");
            QVERIFY(!console.port->PortOpen());
            QCOMPARE(accessibleFooter(console), noPort);
            console.click("cmdOpen(0)");
            QCOMPARE(accessibleFooter(console), QString::fromUtf8("请求未发出：") + noPort);
            QVERIFY(console.messages->shown.isEmpty());
            console.click("comDoOnce");
            QCOMPARE(console.messages->shown.size(), 1);
            QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("打开串口出错，请确定串口是否已被占用"));
            QCOMPARE(console.messages->shown[0].detail, noPort);
        }
        // Nothing is written until 保存设置.
        QCOMPARE(QFileInfo::exists(locations.settingsFolder + "/comm.set"), setUp.startsWith("comm.set"));
        QCOMPARE(fileText(commPorts), portsBefore);
    }

    // A gateway that takes each connection and closes it at once: one box, however many
    // losses, and the console goes on connecting while it is open.
    void gatewayThatClosesAtOnceGivesOneBox()
    {
        QTcpServer gateway;
        QVERIFY(gateway.listen(QHostAddress::LocalHost, 0));
        int connections = 0;
        connect(&gateway, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = gateway.nextPendingConnection()) {
                ++connections;
                socket->disconnectFromHost();
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        QTemporaryDir work;
        const relay::ConfigLocations locations = relay::ConfigLocations::portableIn(work.path());
        putFile(work.filePath("comm.set"), "1,9600\r\n");
        putFile(work.filePath("comm.ports"), QStringLiteral("COM1=tcp://127.0.0.1:%1\n").arg(gateway.serverPort()).toUtf8());
        auto *port = new relay::QSerialComm(locations);
        relay::frmMain window(port, nullptr, locations); // the real boxes
        window.show();
        auto openBoxes = [] {
            int open = 0;
            for (QWidget *widget : QApplication::topLevelWidgets())
                open += qobject_cast<QMessageBox *>(widget) && widget->isVisible();
            return open;
        };
        int mostBoxes = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] { mostBoxes = std::max(mostBoxes, openBoxes()); });
        watch.start(20);
        QVERIFY2(waitFor([&] { return connections >= 3; }, 4 * relay::DeviceReturnWatch::NetworkRetryMs),
                 qPrintable(QString::number(connections)));
        QCOMPARE(mostBoxes, 1);
        QCOMPARE(openBoxes(), 1);
    }

private:
    static void putFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QString accessibleFooter(const WindowDriver &console)
    {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(console.get("Label4"));
        return face ? face->text(QAccessible::Name) : QString();
    }

    std::optional<QTemporaryDir> m_home;
    QByteArray m_savedHome;
    std::optional<FakeDeviceTree> m_tree;
};

QTEST_MAIN(TestFirstConnection)
#include "tst_first_connection.moc"
