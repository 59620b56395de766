// A first connection as a new user makes it: an adapter found by name in a fresh home, chosen,
// asked, saved and found again at the next start; and a device that goes away and comes back.
#include "serial/open_failure.h"
#include "fakes/fake_device_tree.h"
#include "fakes/recording_messages.h"
#include "fakes/window_driver.h"
#include "config/config_locations.h"
#include "serial/qserial_comm.h"
#include "sim/sim_fixture.h"
#include "ui/port_list.h"

#include <QAccessible>
#include <QElapsedTimer>

#include <csignal>
#include <optional>

using namespace simtest;

namespace {

const QString kFtdi = QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
const QString kSaved = QString::fromUtf8("串口设置保存成功");

// The console as an installed copy starts it: its files in the user's folder.
class InstalledConsole : public WindowDriver
{
public:
    explicit InstalledConsole(const relay::ConfigLocations &locations)
    {
        auto recorder = std::make_unique<RecordingMessages>();
        messages = recorder.get();
        port = new relay::QSerialComm(locations);
        window = std::make_unique<relay::frmMain>(port, std::move(recorder), locations);
        window->show();
    }

    // The entry of the port list whose text names what.
    int entryNaming(const QString &what) const
    {
        auto *combo = get<relay::ListCombo>(QStringLiteral("Combo1"));
        combo->showPopup(); // the list is read again as it opens
        combo->hidePopup();
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemData(i, Qt::AccessibleTextRole).toString().contains(what))
                return i;
        }
        return -1;
    }

    bool waitForReply() const
    {
        return waitFor([this] { return dump().size() > 20 && frontLamp() == QLatin1String("imgConnected"); });
    }

    relay::QSerialComm *port = nullptr;
    RecordingMessages *messages = nullptr;
};

QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

        InstalledConsole console(locations);                     // 1: started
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
        InstalledConsole next(locations);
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

        InstalledConsole console(locations);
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
    }

private:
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
