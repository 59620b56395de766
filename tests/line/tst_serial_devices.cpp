/*
 * Checks how serial devices are found and how they are shared out among the COM ports. Discovery
 * runs on a fake device tree, so the result does not depend on the machine; the sharing out gets
 * hand-made SerialDevice lists together with comm.ports text. The expected order of claims on a
 * port is a comm.ports line, then a UART at its default port, then the next unnamed adapter, then
 * the default device name. The last tests record a choice in comm.ports and check that lines
 * already there are kept.
 */
#include "line/port_names.h"
#include "line/serial_devices.h"

#include "fakes/fake_device_tree.h"

#include <QTemporaryDir>
#include <QTest>

using namespace relay;

namespace {

// A file that cannot be opened gives an empty array, which differs from the texts expected below,
// so a missing file shows up as a failed comparison.
QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets just the two names and leaves the other fields at their defaults. Without a by-id name, the
// device path is the name the port gets.
SerialDevice adapter(const QString &device, const QString &byId = {})
{
    SerialDevice found;
    found.device = device;
    found.byIdName = byId;
    return found;
}

SerialDevice uart(const QString &device)
{
    SerialDevice found;
    found.device = device;
    found.isUart = true;
    return found;
}

// "source:device" of COM1 to COM4.
QStringList firstPorts(const QList<PortEntry> &entries)
{
    // Indexed by the number of the entry's source, so the order here must match the enum, and a
    // new source needs its name added. The list must hold at least four entries; portEntries
    // checks its size first.
    static const char *const sources[] = {"line", "uart", "adapter", "default"};
    QStringList shown;
    for (int i = 0; i < 4; ++i)
        shown << QStringLiteral("%1:%2").arg(QLatin1String(sources[int(entries[i].source)]), entries[i].device);
    return shown;
}

} // namespace

// Lets the list travel through a test column, which stores values as QVariant. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(QList<SerialDevice>)

class TestSerialDevices : public QObject
{
    Q_OBJECT

private slots:
    // Adapters with their by-id names and USB details, UARTs with a chip behind them, and
    // nothing else: not the empty UART slots, not the terminals without a device.
    void discoversAdaptersAndUarts()
    {
        FakeDeviceTree tree;
        QVERIFY(tree.isValid());
        tree.addAdapter("ttyUSB0", {}, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        tree.addAdapter("ttyACM0", {}, {}, "2341", "Arduino (www.arduino.cc)", "Uno");
        tree.addUart("ttyS0", "4", {});
        // Differs from ttyS0 in its type: "0" is the slot with no chip behind it, which must be
        // missing from the result.
        tree.addUart("ttyS1", "0", {});
        tree.addVirtual("tty1");

        const QList<SerialDevice> devices = serialDevicesUnder(tree.root());
        QCOMPARE(devices.size(), 3);
        // UARTs come ahead of the adapters: sorting by name alone would put ttyACM0 before ttyS0.
        QCOMPARE(devices[0].device, tree.devicePath("ttyS0"));
        QVERIFY(devices[0].isUart);

        const SerialDevice &ftdi = devices[1]; // sorted by lasting name: the by-id folder first
        QCOMPARE(ftdi.device, tree.devicePath("ttyUSB0"));
        QCOMPARE(ftdi.byIdName, tree.byIdPath("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
        QCOMPARE(ftdi.lastingName(), ftdi.byIdName);
        QCOMPARE(ftdi.manufacturer, QStringLiteral("FTDI"));
        QCOMPARE(ftdi.product, QStringLiteral("FT232R USB UART"));
        QCOMPARE(ftdi.vendorId, QStringLiteral("0403"));
        QVERIFY(!ftdi.isUart);

        const SerialDevice &acm = devices[2];
        QCOMPARE(acm.device, tree.devicePath("ttyACM0"));
        QVERIFY(acm.byIdName.isEmpty());
        // With no by-id name the node itself has to serve as the lasting name.
        QCOMPARE(acm.lastingName(), acm.device);
        QCOMPARE(acm.manufacturer, QStringLiteral("Arduino (www.arduino.cc)"));
    }

    void environmentMovesTheRoot()
    {
        FakeDeviceTree tree;
        tree.addAdapter("ttyUSB3", {}, "usb-Prolific_port0");
        qputenv(DeviceRootVariable, tree.root().toUtf8());
        const QList<SerialDevice> devices = systemSerialDevices();
        // Unset before the checks, so that a failing one cannot leave the fake root behind for
        // later tests.
        qunsetenv(DeviceRootVariable);
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].byIdName, tree.byIdPath("usb-Prolific_port0"));
    }

    void emptyOrMissingRootFindsNothing()
    {
        QTemporaryDir empty;
        QVERIFY(serialDevicesUnder(empty.path()).isEmpty());
        // A root that does not exist gives an empty list, the same as an empty one.
        QVERIFY(serialDevicesUnder(empty.filePath("nowhere")).isEmpty());
    }

    void portEntries_data()
    {
        QTest::addColumn<QByteArray>("commPorts");
        QTest::addColumn<QList<SerialDevice>>("devices");
        QTest::addColumn<QStringList>("expected");

        const SerialDevice ftdi = adapter("/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI-port0");
        const SerialDevice prolific = adapter("/dev/ttyUSB1", "/dev/serial/by-id/usb-Prolific-port0");
        const SerialDevice acm = adapter("/dev/ttyACM0");

        QTest::newRow("nothing found: the default devices")
            << QByteArray() << QList<SerialDevice>{}
            << QStringList{"default:/dev/ttyS0", "default:/dev/ttyS1", "default:/dev/ttyS2", "default:/dev/ttyS3"};
        QTest::newRow("an adapter takes COM1 by its by-id name")
            << QByteArray() << QList<SerialDevice>{ftdi}
            << QStringList{"adapter:/dev/serial/by-id/usb-FTDI-port0", "default:/dev/ttyS1", "default:/dev/ttyS2",
                           "default:/dev/ttyS3"};
        QTest::newRow("a UART keeps its port; adapters in order after it")
            << QByteArray() << QList<SerialDevice>{uart("/dev/ttyS0"), ftdi, acm}
            << QStringList{"uart:/dev/ttyS0", "adapter:/dev/serial/by-id/usb-FTDI-port0", "adapter:/dev/ttyACM0",
                           "default:/dev/ttyS3"};
        // ttyS2 is the default of COM3, so the UART shows up there. No UART was found for COM1,
        // which leaves that port to the adapter.
        QTest::newRow("a UART away from its default port holds none")
            << QByteArray() << QList<SerialDevice>{uart("/dev/ttyS2"), acm}
            << QStringList{"adapter:/dev/ttyACM0", "default:/dev/ttyS1", "uart:/dev/ttyS2", "default:/dev/ttyS3"};
        // The line takes COM1 away from ttyS0, and that UART is not moved to another port; the
        // adapter takes COM2.
        QTest::newRow("a comm.ports line wins over the UART")
            << QByteArray("COM1=/dev/ttyAMA0\n") << QList<SerialDevice>{uart("/dev/ttyS0"), ftdi}
            << QStringList{"line:/dev/ttyAMA0", "adapter:/dev/serial/by-id/usb-FTDI-port0", "default:/dev/ttyS2",
                           "default:/dev/ttyS3"};
        // The first adapter in the list is already named for COM3, so COM1 goes to the second.
        QTest::newRow("an adapter a line names stays on that port only")
            << QByteArray("COM3=/dev/serial/by-id/usb-FTDI-port0\n") << QList<SerialDevice>{ftdi, prolific}
            << QStringList{"adapter:/dev/serial/by-id/usb-Prolific-port0", "default:/dev/ttyS1",
                           "line:/dev/serial/by-id/usb-FTDI-port0", "default:/dev/ttyS3"};
        // The line gives the node while the adapter also has a by-id name. Both have to be
        // compared, or the same adapter would appear on COM1 as well.
        QTest::newRow("an adapter named by its node is named too")
            << QByteArray("COM2=/dev/ttyUSB0\n") << QList<SerialDevice>{ftdi}
            << QStringList{"default:/dev/ttyS0", "line:/dev/ttyUSB0", "default:/dev/ttyS2", "default:/dev/ttyS3"};
        QTest::newRow("a line for an unplugged adapter keeps its port free")
            << QByteArray("COM1=/dev/serial/by-id/usb-FTDI-port0\n") << QList<SerialDevice>{prolific}
            << QStringList{"line:/dev/serial/by-id/usb-FTDI-port0", "adapter:/dev/serial/by-id/usb-Prolific-port0",
                           "default:/dev/ttyS2", "default:/dev/ttyS3"};
    }
    void portEntries()
    {
        QFETCH(QByteArray, commPorts);
        QFETCH(QList<SerialDevice>, devices);
        QFETCH(QStringList, expected);
        // The namespace is spelled out because this slot has the same name and would hide the
        // function.
        const QList<PortEntry> entries = relay::portEntries(parseCommPorts(commPorts), devices);
        QCOMPARE(entries.size(), HighestPortNumber);
        QCOMPARE(firstPorts(entries), expected);
    }

    void moreAdaptersThanPortsLeaveTheRestOut()
    {
        QList<SerialDevice> devices;
        for (int i = 0; i < HighestPortNumber + 3; ++i)
            devices << adapter(QStringLiteral("/dev/ttyUSB%1").arg(i, 2, 10, QLatin1Char('0')));
        const QList<PortEntry> entries = relay::portEntries(parseCommPorts("COM2=/dev/ttyAMA0\n"), devices);
        QCOMPARE(entries[0].device, QStringLiteral("/dev/ttyUSB00"));
        QCOMPARE(entries[1].device, QStringLiteral("/dev/ttyAMA0"));
        // COM2 is taken by the line, so from COM3 on each adapter sits one port later: COM3 gets
        // 01 and COM16 gets 14. The remaining adapters get no port.
        QCOMPARE(entries[15].device, QStringLiteral("/dev/ttyUSB14"));
    }

    // The user's own file is made, with the system's lines, and the choice after them.
    void recordingAChoiceKeepsTheOtherLines()
    {
        QTemporaryDir dir;
        // None of these folders exists yet, so recording has to make the whole path.
        const QString user = dir.filePath("home/.config/relay-console");
        const QString system = dir.filePath("etc-comm.ports");
        QFile file(system);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // No line end at the end: one must be added before the new line, or COM3 would become part
        // of the comment.
        file.write("COM2=/dev/ttyAMA0 # the board's own");
        file.close();
        const ConfigLocations locations = ConfigLocations::installed(user, system);

        QVERIFY(recordPortDevice(locations, 3, "/dev/serial/by-id/usb-FTDI-port0"));
        const QByteArray expected = "COM2=/dev/ttyAMA0 # the board's own\nCOM3=/dev/serial/by-id/usb-FTDI-port0\n";
        QCOMPARE(fileText(user + "/comm.ports"), expected);
        QCOMPARE(fileText(system), QByteArray("COM2=/dev/ttyAMA0 # the board's own"));

        QVERIFY(recordPortDevice(locations, 3, "/dev/ttyUSB9")); // a line names COM3: it stays
        // COM2 is named by the line copied from the system's file, so it stays too. The call
        // succeeds without changing anything, unlike setPortDevice, which replaces the line.
        QVERIFY(recordPortDevice(locations, 2, "/dev/ttyUSB9"));
        QCOMPARE(fileText(user + "/comm.ports"), expected);
        QCOMPARE(devicePathForPort(3, locations), QStringLiteral("/dev/serial/by-id/usb-FTDI-port0"));
    }

    void recordingWhereNoFolderCanBeMadeFails()
    {
        QTemporaryDir dir;
        // A regular file stands where a folder would be needed. That stops root as well, which
        // missing permissions would not.
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString error;
        QVERIFY(!recordPortDevice(ConfigLocations::portableIn(dir.filePath("blocker/sub")), 1, "/dev/ttyUSB0", &error));
    }
};

QTEST_GUILESS_MAIN(TestSerialDevices)
#include "tst_serial_devices.moc"
