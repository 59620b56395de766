/*
 * Checks how a COM port number becomes a device path. A comm.ports file in the given folder may
 * map it with a line COMn=/path; a port without a usable line falls back to /dev/ttyS<n-1>. Tests
 * that need the file write it into a temporary folder of their own and close it before asking, so
 * that the bytes are on disk when the lookup reads them.
 */
#include "serial/port_names.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace relay;

class TestPortNames : public QObject
{
    Q_OBJECT

private slots:
    void devicePath_data()
    {
        QTest::addColumn<QByteArray>("commPorts");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("device");

        // Maps COM1 alone, so the rows that ask for 2, 10 or 16 with it get the default.
        const QByteArray usb0("COM1=/dev/ttyUSB0\n");
        QTest::newRow("mapped port") << usb0 << 1 << "/dev/ttyUSB0";
        QTest::newRow("unmapped port takes ttyS<n-1>") << usb0 << 2 << "/dev/ttyS1";
        QTest::newRow("COM16 unmapped") << usb0 << 16 << "/dev/ttyS15";
        QTest::newRow("by-id name")
            << QByteArray("COM3=/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0\n") << 3
            << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0";
        // The name has to match up to the equals sign: as a mere prefix, COM1 would also fit
        // COM10.
        QTest::newRow("COM1 is not COM10") << QByteArray("COM10=/dev/ttyUSB9\n") << 1 << "/dev/ttyS0";
        QTest::newRow("COM10 is not COM1") << usb0 << 10 << "/dev/ttyS9";
        // The commented-out line stands first and names another device, so it would win if the #
        // were not honoured.
        QTest::newRow("comments, blank lines and CR LF")
            << QByteArray("# adapters on the bench\r\n\r\n#COM2=/dev/ttyUSB7\r\nCOM2=/dev/ttyUSB1\r\n") << 2
            << "/dev/ttyUSB1";
        QTest::newRow("spaces around a line") << QByteArray("  COM2=/dev/ttyUSB1  \n") << 2 << "/dev/ttyUSB1";
        QTest::newRow("first line for a port counts")
            << QByteArray("COM2=/dev/ttyUSB1\nCOM2=/dev/ttyUSB2\n") << 2 << "/dev/ttyUSB1";
        // Spaces at the ends of a line are dropped, but those around the equals sign spoil it, so
        // ttyUSB7 is passed over.
        QTest::newRow("a bad line does not stop the reading")
            << QByteArray("garbage\nCOM2 = /dev/ttyUSB7\nCOM2=/dev/ttyUSB1\n") << 2 << "/dev/ttyUSB1";
        // A mapping must be an absolute path. Otherwise the line counts as absent and COM1 gets
        // ttyS0.
        QTest::newRow("relative path ignored") << QByteArray("COM1=ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("dot path ignored") << QByteArray("COM1=./ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("home path ignored") << QByteArray("COM1=~/ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("variable not expanded") << QByteArray("COM1=$HOME/tty\n") << 1 << "/dev/ttyS0";
        // Everything after the equals sign is the path, with no shell meaning given to the
        // semicolon or $().
        QTest::newRow("shell text taken literally")
            << QByteArray("COM1=/dev/ttyUSB0;$(reboot)\n") << 1 << "/dev/ttyUSB0;$(reboot)";
        QTest::newRow("lower case name ignored") << QByteArray("com1=/dev/ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("leading zero ignored") << QByteArray("COM01=/dev/ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("empty path ignored") << QByteArray("COM1=\n") << 1 << "/dev/ttyS0";
        QTest::newRow("empty file") << QByteArray() << 4 << "/dev/ttyS3";
    }
    void devicePath()
    {
        QFETCH(QByteArray, commPorts);
        QFETCH(int, port);
        QFETCH(QString, device);

        QTemporaryDir folder;
        QFile file(commPortsPath(folder.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(commPorts);
        file.close();
        QCOMPARE(devicePathForPort(port, folder.path()), device);
    }

    void noFileGivesDefaults()
    {
        QTemporaryDir folder;
        QCOMPARE(devicePathForPort(1, folder.path()), QStringLiteral("/dev/ttyS0"));
        // Port 0 has no default, as n-1 would be -1; the answer is an empty string.
        QCOMPARE(devicePathForPort(0, folder.path()), QString());
    }

    // The second lookup must read the file again, so a mapping remembered from the first call
    // would fail here.
    void editTakesEffectAtNextCall()
    {
        QTemporaryDir folder;
        QFile file(commPortsPath(folder.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("COM1=/dev/ttyUSB0\n");
        file.close();
        QCOMPARE(devicePathForPort(1, folder.path()), QStringLiteral("/dev/ttyUSB0"));

        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("COM1=/dev/ttyACM0\n");
        file.close();
        QCOMPARE(devicePathForPort(1, folder.path()), QStringLiteral("/dev/ttyACM0"));
    }
};

QTEST_GUILESS_MAIN(TestPortNames)
#include "tst_port_names.moc"
