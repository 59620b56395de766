// Where the window keeps comm.set, and the devices its port list names.
#include "fakes/fake_comm.h"
#include "fakes/fake_device_tree.h"
#include "fakes/recording_messages.h"
#include "fakes/window_driver.h"

#include "config/config_locations.h"
#include "ui/port_list.h"

#include <optional>

using namespace relay;

namespace {

// A console installed in a folder of the system, whose files live in a user's folder that
// does not exist yet, with a system-wide comm.ports beside it.
class InstalledConsole : public WindowDriver
{
public:
    InstalledConsole()
        : userFolder(dir.filePath(QStringLiteral("home/.config/relay-console"))),
          systemCommPorts(dir.filePath(QStringLiteral("etc/comm.ports")))
    {
        QDir(dir.path()).mkdir(QStringLiteral("etc"));
    }

    void start()
    {
        port = new FakeComm;
        auto recorder = std::make_unique<RecordingMessages>();
        messages = recorder.get();
        window = std::make_unique<frmMain>(port, std::move(recorder),
                                           ConfigLocations::installed(userFolder, systemCommPorts));
        show();
    }

    QString tooltipOf(int entry) const
    {
        return get<ListCombo>(QStringLiteral("Combo1"))->itemData(entry, Qt::ToolTipRole).toString();
    }

    QString userFolder;
    QString systemCommPorts;
    FakeComm *port = nullptr;
    RecordingMessages *messages = nullptr;
};

void putFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestWindowFiles : public QObject
{
    Q_OBJECT

private slots:
    // The machine's own adapters would take the free ports: a device tree of the test's.
    void init()
    {
        m_tree.emplace();
        QVERIFY(m_tree->isValid());
        qputenv("RELAY_DEVICE_ROOT", m_tree->root().toUtf8());
    }

    void installedCopySavesInTheUserFolder()
    {
        InstalledConsole console;
        console.start();
        QVERIFY(!QFileInfo::exists(console.userFolder));
        console.choose("Combo1", 2);
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("串口设置保存成功"));
        QFile saved(QDir(console.userFolder).filePath(QStringLiteral("comm.set")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("3,9600\r\n"));
        QCOMPARE(QDir(console.userFolder).entryList(QDir::Files | QDir::Hidden), QStringList{"comm.set"});
    }

    void installedCopyStartsFromTheUserFolder()
    {
        InstalledConsole console;
        putFile(QDir(console.userFolder).filePath(QStringLiteral("comm.set")), "7,19200\r\n");
        console.start();
        QVERIFY(console.port->PortOpen());
        QCOMPARE(int(console.port->CommPort()), 7);
        QCOMPARE(console.port->Settings(), QStringLiteral("19200,N,8,1"));
    }

    void unwritableUserFolderIsReported()
    {
        InstalledConsole console;
        putFile(QFileInfo(console.userFolder).absolutePath(), "a file where the folder should be");
        console.start();
        console.choose("Combo1", 0);
        console.click("cmdCom");
        QCOMPARE(console.messages->shown.size(), 1);
        QCOMPARE(console.messages->shown[0].text, QString::fromUtf8("串口设置保存失败"));
    }

    void portListNamesEachDevice()
    {
        InstalledConsole console;
        putFile(console.systemCommPorts, "COM3 = /dev/serial/by-id/usb-FTDI_A50285BI-if00-port0\n");
        console.start();
        QCOMPARE(console.tooltipOf(0), QStringLiteral("COM1 → /dev/ttyS0"));
        QCOMPARE(console.tooltipOf(2), QStringLiteral("COM3 → /dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"));
        QCOMPARE(console.tooltipOf(15), QStringLiteral("COM16 → /dev/ttyS15"));

        // The user's own file takes over; the list shows it the next time it opens.
        putFile(QDir(console.userFolder).filePath(QStringLiteral("comm.ports")), "com3=/dev/ttyUSB0\n");
        QCOMPARE(console.tooltipOf(2), QStringLiteral("COM3 → /dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"));
        console.get<ListCombo>(QStringLiteral("Combo1"))->showPopup();
        QCOMPARE(console.tooltipOf(2), QStringLiteral("COM3 → /dev/ttyUSB0"));
    }

    // The open list shows each entry's device without hovering: an adapter by its node, maker
    // and product; a device that is not there marked so. The chosen entry still reads "COMn".
    void portListShowsTheDevicesInTheList()
    {
        m_tree->addUart(QStringLiteral("ttyS0"), "4", {});
        m_tree->addAdapter(QStringLiteral("ttyUSB0"), {}, QStringLiteral("usb-FTDI_FT232R_USB_UART_A1-if00-port0"));
        InstalledConsole console;
        putFile(console.systemCommPorts, "COM3=/nowhere/ttyX\n");
        console.start();
        auto *combo = console.get<ListCombo>(QStringLiteral("Combo1"));
        auto *list = qobject_cast<PortList *>(combo->itemDelegate());
        QVERIFY(list);
        QCOMPARE(list->entryText(0), QStringLiteral("COM1  %1").arg(m_tree->devicePath(QStringLiteral("ttyS0"))));
        QCOMPARE(list->entryText(1), QStringLiteral("COM2  ttyUSB0 FTDI FT232R USB UART"));
        QCOMPARE(list->entryText(2), QString::fromUtf8("COM3  /nowhere/ttyX（未找到）"));
        QCOMPARE(console.tooltipOf(1), QStringLiteral("COM2 → %1").arg(m_tree->byIdPath(QStringLiteral("usb-FTDI_FT232R_USB_UART_A1-if00-port0"))));

        // Plugged in while the window is open: the list shows it as it opens.
        m_tree->addAdapter(QStringLiteral("ttyACM0"), {}, {}, "2341", "Arduino", "Uno");
        combo->showPopup();
        QCOMPARE(list->entryText(3), QStringLiteral("COM4  ttyACM0 Arduino Uno"));
        QVERIFY(combo->view()->width() >= combo->view()->fontMetrics().horizontalAdvance(list->entryText(1)));
        combo->hidePopup();
        console.choose("Combo1", 1);
        QCOMPARE(combo->currentText(), QStringLiteral("COM2"));
    }

private:
    std::optional<FakeDeviceTree> m_tree;
};

QTEST_MAIN(TestWindowFiles)
#include "tst_window_files.moc"
