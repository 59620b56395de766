// Where the window keeps comm.set, and the devices its port list names.
#include "fakes/fake_comm.h"
#include "fakes/recording_messages.h"
#include "fakes/window_driver.h"

#include "serial/config_locations.h"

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
};

QTEST_MAIN(TestWindowFiles)
#include "tst_window_files.moc"
