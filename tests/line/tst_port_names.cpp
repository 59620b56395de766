/*
 * Checks how COM port numbers become device names through comm.ports: parsing and its warnings,
 * the places searched, the bounded read, and changing a single line. TestPortNames writes small
 * files into temporary folders, hands the folder or a ConfigLocations to the functions under test,
 * and compares the device, the warnings or the bytes left on disk. TestConfigLocations checks
 * which paths those locations name and what happens when the user's file cannot be read. Both
 * classes run from one main in one process, so they share its environment: the tests that change
 * XDG_CONFIG_HOME or HOME put them back before they compare.
 */
#include "fakes/unprivileged.h"
#include "line/port_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace relay;

namespace {

// A failed check here returns from this helper alone: the failure is recorded, but the calling
// test goes on. The file is closed when the helper returns, so the bytes are on disk before the
// code under test opens it by path.
void putFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Keeps the order and any repeats, so comparing with an exact list also catches a line that is
// warned about twice or out of turn.
QList<int> warnedLines(const CommPortsTable &table)
{
    QList<int> lines;
    for (const CommPortsWarning &warning : table.warnings)
        lines.append(warning.line);
    return lines;
}

// Something in place of a file: kind is "fifo", "folder", "null" (a link to /dev/null),
// "zero" (a link to /dev/zero) or "dangling" (a link to nothing).
bool makeNonFile(const QString &kind, const QString &path)
{
    // Opening a fifo for reading waits until someone opens it for writing, so a reader that does
    // not look at the file type first would hang here.
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path);
    // The link is made whether or not its target exists. Nothing creates the ".nowhere" name, so
    // that link stays dangling.
    const QString target = kind == QLatin1String("null") ? QStringLiteral("/dev/null")
                         : kind == QLatin1String("zero") ? QStringLiteral("/dev/zero")
                                                         : path + QStringLiteral(".nowhere");
    return QFile::link(target, path);
}

} // namespace

// Each function ending in _data fills the rows for the test of the same name, which then runs once
// for each row. Tests make their own temporary folders, so no comm.ports is left over from one row
// to the next.
class TestPortNames : public QObject
{
    Q_OBJECT

private slots:
    // The machine's own adapters would take the free ports: read an empty device tree.
    void initTestCase()
    {
        QVERIFY(m_noDevices.isValid());
        // The variable belongs to the process and is not unset afterwards, so it still holds for
        // TestConfigLocations when that class runs after this one.
        qputenv("RELAY_DEVICE_ROOT", m_noDevices.path().toUtf8());
    }

    // A row that expects /dev/ttyS<port-1> although its file has a line for that port shows that
    // the line was not used; a row that expects the line's own text shows that it was.
    void devicePath_data()
    {
        QTest::addColumn<QByteArray>("commPorts");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("device");

        const QByteArray usb0("COM1=/dev/ttyUSB0\n");
        QTest::newRow("mapped port") << usb0 << 1 << "/dev/ttyUSB0";
        QTest::newRow("unmapped port takes ttyS<n-1>") << usb0 << 2 << "/dev/ttyS1";
        QTest::newRow("COM16 unmapped") << usb0 << 16 << "/dev/ttyS15";
        QTest::newRow("by-id name")
            << QByteArray("COM3=/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0\n") << 3
            << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0";
        // This row and the next guard against comparing only the start of a name: "COM1" is the
        // beginning of "COM10", but neither may answer for the other.
        QTest::newRow("COM1 is not COM10") << QByteArray("COM10=/dev/ttyUSB9\n") << 1 << "/dev/ttyS0";
        QTest::newRow("COM10 is not COM1") << usb0 << 10 << "/dev/ttyS9";
        // The commented-out line comes first on purpose. As the first line for a port counts,
        // reading it by mistake would give ttyUSB7 instead of ttyUSB1.
        QTest::newRow("comments, blank lines and CR LF")
            << QByteArray("# adapters on the bench\r\n\r\n#COM2=/dev/ttyUSB7\r\nCOM2=/dev/ttyUSB1\r\n") << 2
            << "/dev/ttyUSB1";
        QTest::newRow("spaces around a line") << QByteArray("  COM2=/dev/ttyUSB1  \n") << 2 << "/dev/ttyUSB1";
        QTest::newRow("first line for a port counts")
            << QByteArray("COM2=/dev/ttyUSB1\nCOM2=/dev/ttyUSB2\n") << 2 << "/dev/ttyUSB1";
        // The second line names COM2 but has no "=", so it must not take the port as its first
        // line; the third one does.
        QTest::newRow("a bad line does not stop the reading")
            << QByteArray("garbage\nCOM2 /dev/ttyUSB7\nCOM2=/dev/ttyUSB1\n") << 2 << "/dev/ttyUSB1";
        QTest::newRow("spaces around =") << QByteArray("COM3 = /dev/ttyUSB0\n") << 3 << "/dev/ttyUSB0";
        QTest::newRow("tabs around =") << QByteArray("COM3\t=\t/dev/ttyUSB0\n") << 3 << "/dev/ttyUSB0";
        QTest::newRow("trailing comment")
            << QByteArray("COM3=/dev/ttyUSB0   # the bench adapter\r\n") << 3 << "/dev/ttyUSB0";
        // A # starts a comment after a blank, as in the row above, but belongs to the path when it
        // follows other text directly.
        QTest::newRow("# inside a path is kept") << QByteArray("COM3=/dev/tty#1\n") << 3 << "/dev/tty#1";
        // The last line ends in a lone CR. It must be dropped as a line end, not kept as the last
        // character of the device name.
        QTest::newRow("CR LF without a last line end") << QByteArray("COM1=/dev/ttyS5\r\nCOM3=/dev/ttyUSB0\r") << 3
                                                        << "/dev/ttyUSB0";
        // Lines stop at COM16, but the default rule still answers for a higher number: 17 gives
        // ttyS16.
        QTest::newRow("beyond COM16 ignored") << QByteArray("COM17=/dev/ttyUSB0\n") << 17 << "/dev/ttyS16";
        QTest::newRow("relative path ignored") << QByteArray("COM1=ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("dot path ignored") << QByteArray("COM1=./ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("home path ignored") << QByteArray("COM1=~/ttyUSB0\n") << 1 << "/dev/ttyS0";
        // The path must begin with a slash as written. "$HOME/tty" does not, and since nothing is
        // expanded the line is ignored.
        QTest::newRow("variable not expanded") << QByteArray("COM1=$HOME/tty\n") << 1 << "/dev/ttyS0";
        // This text does begin with a slash, so it is accepted and handed back unchanged, the
        // characters that mean something to a shell included.
        QTest::newRow("shell text taken literally")
            << QByteArray("COM1=/dev/ttyUSB0;$(reboot)\n") << 1 << "/dev/ttyUSB0;$(reboot)";
        QTest::newRow("lower case name") << QByteArray("com1=/dev/ttyUSB0\n") << 1 << "/dev/ttyUSB0";
        QTest::newRow("mixed case name") << QByteArray("Com1=/dev/ttyUSB0\n") << 1 << "/dev/ttyUSB0";
        QTest::newRow("leading zero ignored") << QByteArray("COM01=/dev/ttyUSB0\n") << 1 << "/dev/ttyS0";
        QTest::newRow("empty path ignored") << QByteArray("COM1=\n") << 1 << "/dev/ttyS0";
        QTest::newRow("empty file") << QByteArray() << 4 << "/dev/ttyS3";
        QTest::newRow("transparent gateway") << QByteArray("COM3=tcp://192.168.1.7:4196\n") << 3 << "tcp://192.168.1.7:4196";
        QTest::newRow("converting gateway, comment after")
            << QByteArray("COM4 = modbus-tcp://[fd00::7]  # cabinet 2\n") << 4 << "modbus-tcp://[fd00::7]";
        QTest::newRow("gateway without its port ignored") << QByteArray("COM3=tcp://gw\n") << 3 << "/dev/ttyS2";
        QTest::newRow("other scheme ignored") << QByteArray("COM3=udp://gw:1\n") << 3 << "/dev/ttyS2";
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
        // Closing writes out what is still buffered; devicePathForPort opens the file anew by its
        // path and would otherwise miss it.
        file.close();
        QCOMPARE(devicePathForPort(port, folder.path()), device);
    }

    void noFileGivesDefaults()
    {
        QTemporaryDir folder;
        QCOMPARE(devicePathForPort(1, folder.path()), QStringLiteral("/dev/ttyS0"));
        // Port 0 has no default device, so the answer is an empty name and not one counted down to
        // -1.
        QCOMPARE(devicePathForPort(0, folder.path()), QString());
    }

    void editTakesEffectAtNextCall()
    {
        QTemporaryDir folder;
        QFile file(commPortsPath(folder.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("COM1=/dev/ttyUSB0\n");
        file.close();
        QCOMPARE(devicePathForPort(1, folder.path()), QStringLiteral("/dev/ttyUSB0"));

        // Same path, same process, new text: an answer remembered from the first call would still
        // be ttyUSB0 and fail the comparison below.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("COM1=/dev/ttyACM0\n");
        file.close();
        QCOMPARE(devicePathForPort(1, folder.path()), QStringLiteral("/dev/ttyACM0"));
    }

    void warnings_data()
    {
        QTest::addColumn<QByteArray>("commPorts");
        QTest::addColumn<QList<int>>("lines");

        QTest::newRow("every usable form") << QByteArray("# bench\r\n\r\nCOM1=/dev/ttyUSB0\r\n com2 = /dev/ttyUSB1 # left\n")
                                           << QList<int>{};
        QTest::newRow("each unusable line once, by number")
            << QByteArray("COM1=/dev/ttyUSB0\ngarbage\nCOM1=/dev/ttyUSB1\nCOM2=ttyUSB2\nCOM0=/dev/ttyS0\n"
                          "COM01=/dev/ttyS0\nCOM17=/dev/ttyS0\nCOM3=\nCOM4/dev/ttyS3\nCOM99999999999=/dev/ttyS0\n")
            << QList<int>{2, 3, 4, 5, 6, 7, 8, 9, 10};
        QTest::newRow("line numbers count CR LF lines once")
            << QByteArray("\r\n\r\nbad\r\n") << QList<int>{3};
        // The length is passed because the constructor would otherwise stop at the first NUL,
        // after "COM1=/dev/tty". The 35 bytes are 17 for the first line, 2 for the second and 16
        // for the third; change the text and the number must follow.
        QTest::newRow("NUL bytes") << QByteArray("COM1=/dev/tty\0S0\n\0\nCOM2=/dev/ttyS1\n", 35) << QList<int>{1, 2};
        QTest::newRow("control character in a path") << QByteArray("COM1=/dev/tty\x1bS0\n") << QList<int>{1};
        QTest::newRow("network names, good and bad")
            << QByteArray("COM1=tcp://gw:4196\nCOM2=tcp://gw\nCOM3=modbus-tcp://gw:99999\nCOM4=modbus-tcp://\n")
            << QList<int>{2, 3, 4};
    }
    void warnings()
    {
        QFETCH(QByteArray, commPorts);
        QFETCH(QList<int>, lines);
        // parseCommPorts works on bytes alone, so these rows need no file.
        QCOMPARE(warnedLines(parseCommPorts(commPorts)), lines);
    }

    void warningsNameTheFileAndLine()
    {
        QTemporaryDir folder;
        putFile(commPortsPath(folder.path()), "COM1=/dev/ttyUSB0\nCOM2 : /dev/ttyUSB1\n");
        const CommPortsFile file = readCommPorts(ConfigLocations::portableIn(folder.path()));
        QCOMPARE(file.path, commPortsPath(folder.path()));
        const QStringList lines = warningLines(file);
        QCOMPARE(lines.size(), 1);
        // The form is path, colon, line number, colon, so the bad second line gives ":2: " after
        // the path. The line's own text follows, which lets a user find it.
        QVERIFY2(lines[0].startsWith(commPortsPath(folder.path()) + QStringLiteral(":2: ")), qPrintable(lines[0]));
        QVERIFY2(lines[0].contains(QStringLiteral("COM2 : /dev/ttyUSB1")), qPrintable(lines[0]));
    }

    // A sparse 100 MB file: only its start is read, and the line cut by the bound is named.
    void hugeFileReadOnlyToTheBound()
    {
        QTemporaryDir folder;
        QFile file(commPortsPath(folder.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("COM1=/dev/ttyUSB0\n");
        QByteArray comments;
        // Stops once the comments alone reach the bound. With the COM1 line before them the text
        // is longer than the bound, so the cut falls within it.
        while (comments.size() < CommPortsReadBound)
            comments += "# a comment line that fills the file up to the bound\n";
        file.write(comments);
        // Growing the file leaves a hole that reads as zeros and takes up hardly any disk space.
        QVERIFY(file.resize(100 * 1000 * 1000));
        // The COM2 line is 18 bytes long and starts 20 bytes before the end, far behind the bound.
        // If COM2 turns up in the table, the reader went too far.
        QVERIFY(file.seek(file.size() - 20));
        file.write("COM2=/dev/ttyUSB1\n");
        file.close();

        const CommPortsFile read = readCommPorts(ConfigLocations::portableIn(folder.path()));
        QCOMPARE(read.table.devices.value(1), QStringLiteral("/dev/ttyUSB0"));
        QVERIFY(!read.table.devices.contains(2));
        const int linesWithinBound = int(QByteArray("COM1=/dev/ttyUSB0\n" + comments).left(CommPortsReadBound).count('\n'));
        QCOMPARE(warnedLines(read.table), QList<int>{linesWithinBound + 1});
    }

    void exactlyTheBoundIsWhole()
    {
        QTemporaryDir folder;
        QByteArray text("COM1=/dev/ttyUSB0\n");
        // Fills up with one long comment line: 18 bytes for COM1, then # signs, then 1 byte for
        // the last line end, which makes the bound exactly. A reader that takes "as many bytes as
        // the bound" to mean "more follows" would warn here.
        text += QByteArray(CommPortsReadBound - text.size() - 1, '#') + '\n';
        QCOMPARE(text.size(), CommPortsReadBound);
        putFile(commPortsPath(folder.path()), text);
        const CommPortsFile read = readCommPorts(ConfigLocations::portableIn(folder.path()));
        QCOMPARE(read.table.devices.value(1), QStringLiteral("/dev/ttyUSB0"));
        QVERIFY(read.table.warnings.isEmpty());
    }

    // Anything but a regular file counts as missing, at once: the next place is looked at.
    void nonFileCountsAsMissing_data()
    {
        QTest::addColumn<QString>("kind");
        // /dev/null would read as an empty file, which maps nothing and would hide the system's
        // file; /dev/zero would never come to an end.
        for (const char *kind : {"fifo", "folder", "null", "zero", "dangling"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void nonFileCountsAsMissing()
    {
        QFETCH(QString, kind);
        QTemporaryDir user;
        QTemporaryDir system;
        QVERIFY(makeNonFile(kind, QDir(user.path()).filePath(QStringLiteral("comm.ports"))));
        const QString systemFile = QDir(system.path()).filePath(QStringLiteral("comm.ports"));
        const ConfigLocations locations = ConfigLocations::installed(user.path(), systemFile);

        // The system file does not exist yet, so the default is expected. Once it is written, the
        // same locations must lead to it, which shows that the search went on past the user's
        // place.
        QCOMPARE(devicePathForPort(1, locations), QStringLiteral("/dev/ttyS0"));
        putFile(systemFile, "COM1=/dev/ttyACM0\n");
        QCOMPARE(devicePathForPort(1, locations), QStringLiteral("/dev/ttyACM0"));
    }

    void searchOrder_data()
    {
        QTest::addColumn<bool>("userFile");
        QTest::addColumn<bool>("systemFile");
        QTest::addColumn<QString>("device");

        QTest::newRow("user file first") << true << true << "/dev/ttyUSB0";
        QTest::newRow("system file when the user has none") << false << true << "/dev/ttyACM0";
        QTest::newRow("neither") << false << false << "/dev/ttyS2";
    }
    void searchOrder()
    {
        QFETCH(bool, userFile);
        QFETCH(bool, systemFile);
        QFETCH(QString, device);

        QTemporaryDir user;
        QTemporaryDir system;
        const QString systemPath = QDir(system.path()).filePath(QStringLiteral("comm.ports"));
        if (userFile)
            putFile(QDir(user.path()).filePath(QStringLiteral("comm.ports")), "COM3=/dev/ttyUSB0\n");
        if (systemFile)
            putFile(systemPath, "COM3=/dev/ttyACM0\n");
        const ConfigLocations locations = ConfigLocations::installed(user.path(), systemPath);
        QCOMPARE(devicePathForPort(3, locations), device);
        // The list starts at COM1, so COM3 is at index 2. Both ways of asking must agree.
        QCOMPARE(portDevices(locations).value(2), device);
        QCOMPARE(portDevices(locations).size(), HighestPortNumber);
    }

    // A user's file that names other ports still hides the system's: files are not merged.
    void userFileIsWhole()
    {
        QTemporaryDir user;
        QTemporaryDir system;
        const QString systemPath = QDir(system.path()).filePath(QStringLiteral("comm.ports"));
        putFile(QDir(user.path()).filePath(QStringLiteral("comm.ports")), "# nothing mapped\n");
        putFile(systemPath, "COM3=/dev/ttyACM0\n");
        QCOMPARE(devicePathForPort(3, ConfigLocations::installed(user.path(), systemPath)), QStringLiteral("/dev/ttyS2"));
    }

    // Naming a port's device again: the line that counts is replaced in its place, and every
    // other line, comment and line end stays as it was.
    void settingAPortKeepsTheOtherLines_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // The null array means that no file is written beforehand, so setPortDevice has to make
        // it.
        QTest::newRow("no file: one line") << QByteArray() << QByteArray("COM2=tcp://10.0.0.9:4196\n");
        QTest::newRow("another port: appended")
            << QByteArray("# bench\nCOM1=/dev/ttyUSB0\n")
            << QByteArray("# bench\nCOM1=/dev/ttyUSB0\nCOM2=tcp://10.0.0.9:4196\n");
        QTest::newRow("no line end at the end: one added first")
            << QByteArray("COM1=/dev/ttyUSB0") << QByteArray("COM1=/dev/ttyUSB0\nCOM2=tcp://10.0.0.9:4196\n");
        // The whole line is replaced, so its leading blank, lower case name and comment go; its CR
        // LF stays, as the rest of the file uses it.
        QTest::newRow("the port's line replaced in its place, CR LF kept")
            << QByteArray("COM1=/dev/ttyUSB0\r\n com2 = /dev/ttyUSB1 # old\r\nCOM3=/dev/ttyUSB2\r\n")
            << QByteArray("COM1=/dev/ttyUSB0\r\nCOM2=tcp://10.0.0.9:4196\r\nCOM3=/dev/ttyUSB2\r\n");
        // Changing the second line instead would have no effect, because the first line for a port
        // counts.
        QTest::newRow("only the line that counts; an ignored later one stays")
            << QByteArray("COM2=/dev/ttyUSB1\nCOM2=/dev/ttyUSB9\n")
            << QByteArray("COM2=tcp://10.0.0.9:4196\nCOM2=/dev/ttyUSB9\n");
    }
    void settingAPortKeepsTheOtherLines()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir folder;
        const ConfigLocations locations = ConfigLocations::portableIn(folder.path());
        const QString path = locations.commPortsPaths.constFirst();
        // Tests for null, not for empty: an empty array would create a file of no bytes, which is
        // another case than no file.
        if (!before.isNull())
            putFile(path, before);
        QString error;
        QVERIFY2(setPortDevice(locations, 2, QStringLiteral("tcp://10.0.0.9:4196"), &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Opened without text mode, so the comparison is byte for byte and sees a changed line
        // end.
        QCOMPARE(file.readAll(), after);
        // Reads the result back through the parser: COM2 is at index 1.
        QCOMPARE(portDevices(locations).value(1), QStringLiteral("tcp://10.0.0.9:4196"));
    }

    // A file that is not read whole is never written again: the lines not read would be lost.
    void fileNotReadWholeIsNotRewritten_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("longer than is read") << "long";
        QTest::newRow("cannot be read") << "unreadable";
    }
    void fileNotReadWholeIsNotRewritten()
    {
        QFETCH(QString, kind);
        if (kind == QLatin1String("unreadable"))
            RUN_AS_ORDINARY_USER(); // root reads any file
        QTemporaryDir folder;
        const ConfigLocations locations = ConfigLocations::portableIn(folder.path());
        const QString path = locations.commPortsPaths.constFirst();
        QByteArray text = "COM1=/dev/ttyUSB0\n";
        // The # signs alone fill the bound, so the COM9 line lies behind it. A rewrite from what
        // was read would lose that line.
        if (kind == QLatin1String("long"))
            text += QByteArray(CommPortsReadBound, '#') + "\nCOM9=/dev/ttyUSB9\n";
        putFile(path, text);
        // The owner may still write, so it is the failed read that has to stop the change, not a
        // refused write.
        if (kind == QLatin1String("unreadable"))
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        // The list needs one common type, so both functions must keep the same signature. Default
        // arguments do not apply through a pointer, which is why all four are passed.
        for (auto write : {&setPortDevice, &recordPortDevice}) {
            QString error;
            QVERIFY(!write(locations, 2, QStringLiteral("/dev/ttyUSB1"), &error));
            QVERIFY2(error.contains(path), qPrintable(error));
        }
        // Gives back the read permission taken above; without it the test could not compare the
        // bytes.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), text);
    }

private:
    // Must outlive the tests, because RELAY_DEVICE_ROOT holds its path and the folder is removed
    // together with this object.
    QTemporaryDir m_noDevices;
};

// Checks the paths a ConfigLocations holds for an installed and for a portable program, how the
// user's folder follows from the environment, and two kinds of comm.ports that cannot be used as a
// file.
class TestConfigLocations : public QObject
{
    Q_OBJECT

private slots:
    void installedOrPortable_data()
    {
        QTest::addColumn<QString>("programFolder");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("installed");

        QTest::newRow("build folder") << "/home/ana/relay/build/bin" << "/usr" << true << false;
        // Either of two things makes a folder count as installed: lying under the prefix, even if
        // writable, or not being writable, as in /opt/relay/bin below.
        QTest::newRow("under the prefix, writable as root") << "/usr/bin" << "/usr" << true << true;
        QTest::newRow("prefix with a slash") << "/usr/local/bin" << "/usr/local/" << true << true;
        QTest::newRow("not writable") << "/opt/relay/bin" << "/usr" << false << true;
        // "/usrlocal" begins with the text "/usr" but is not inside that folder, so the match has
        // to end at a slash.
        QTest::newRow("same start, other folder") << "/usrlocal/bin" << "/usr" << true << false;
        // The path has to be resolved before it is compared: it really means /home/ana/bin, which
        // is outside /usr.
        QTest::newRow("dot-dot out of the prefix") << "/usr/../home/ana/bin" << "/usr" << true << false;
    }
    void installedOrPortable()
    {
        QFETCH(QString, programFolder);
        QFETCH(QString, prefix);
        QFETCH(bool, writable);
        QFETCH(bool, installed);
        QCOMPARE(ConfigLocations::isInstalledFolder(programFolder, prefix, writable), installed);
    }

    void installedUsesTheUserFolderThenTheSystemFile()
    {
        const ConfigLocations locations = ConfigLocations::installed(QStringLiteral("/home/ana/.config/relay-console"),
                                                                     QStringLiteral("/etc/relay-console/comm.ports"));
        QVERIFY(!locations.portable);
        QCOMPARE(locations.commSetPath(), QStringLiteral("/home/ana/.config/relay-console/comm.set"));
        // The order is the order of search: the user's file comes before the system's.
        QCOMPARE(locations.commPortsPaths, (QStringList{"/home/ana/.config/relay-console/comm.ports",
                                                        "/etc/relay-console/comm.ports"}));
    }

    void portableKeepsBothBesideTheProgram()
    {
        const ConfigLocations locations = ConfigLocations::portableIn(QStringLiteral("/home/ana/relay/build/bin"));
        QVERIFY(locations.portable);
        QCOMPARE(locations.commSetPath(), QStringLiteral("/home/ana/relay/build/bin/comm.set"));
        // Just one place, so a portable program does not fall back to the system's file.
        QCOMPARE(locations.commPortsPaths, QStringList{"/home/ana/relay/build/bin/comm.ports"});
    }

    void userFolderFollowsXdgConfigHome()
    {
        QTemporaryDir home;
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
        const QString folder = userConfigFolder();
        // Restored before the comparison, since a failing QCOMPARE leaves the function at once. If
        // the variable was not set it comes back empty, which counts the same, as a row of the
        // next test shows.
        qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(folder, QDir(home.path()).filePath(QStringLiteral("relay-console")));
    }

    // The XDG rules: a relative XDG_CONFIG_HOME is ignored; without HOME there is no folder,
    // not one at the root or below the current folder.
    void userFolderByTheXdgRules_data()
    {
        // A marker is needed because an empty string already stands for a variable that is set to
        // nothing.
        QTest::addColumn<QString>("configHome"); // "-": not set
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("folder");
        QTest::newRow("absolute XDG_CONFIG_HOME") << "/srv/cfg" << "/home/ana" << "/srv/cfg/relay-console";
        QTest::newRow("relative XDG_CONFIG_HOME is ignored") << "cfg" << "/home/ana" << "/home/ana/.config/relay-console";
        QTest::newRow("empty XDG_CONFIG_HOME") << "" << "/home/ana" << "/home/ana/.config/relay-console";
        QTest::newRow("no XDG_CONFIG_HOME") << "-" << "/home/ana/" << "/home/ana/.config/relay-console";
        QTest::newRow("no HOME") << "-" << "-" << "";
        QTest::newRow("HOME empty") << "-" << "" << "";
        // Neither variable is usable: a relative HOME is refused just as a relative
        // XDG_CONFIG_HOME is.
        QTest::newRow("HOME relative") << "cfg" << "ana" << "";
        QTest::newRow("no HOME, absolute XDG_CONFIG_HOME") << "/srv/cfg" << "-" << "/srv/cfg/relay-console";
    }
    void userFolderByTheXdgRules()
    {
        QFETCH(QString, configHome);
        QFETCH(QString, home);
        QFETCH(QString, folder);
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray savedHome = qgetenv("HOME");
        const auto set = [](const char *name, const QString &value) {
            if (value == QLatin1String("-"))
                qunsetenv(name);
            else
                qputenv(name, QFile::encodeName(value));
        };
        set("XDG_CONFIG_HOME", configHome);
        set("HOME", home);
        const QString found = userConfigFolder();
        const ConfigLocations locations = ConfigLocations::installed(found, QStringLiteral("/etc/relay-console/comm.ports"));
        qputenv("XDG_CONFIG_HOME", savedConfig);
        qputenv("HOME", savedHome);
        QCOMPARE(found, folder);
        // Without a user folder there must be no path for comm.set either, rather than "/comm.set"
        // or a name relative to the current folder.
        QCOMPARE(locations.commSetPath().isEmpty(), folder.isEmpty());
        // The system's file stays in the search even when there is no user folder.
        QCOMPARE(locations.commPortsPaths.last(), QStringLiteral("/etc/relay-console/comm.ports"));
    }

    // A user's comm.ports that is there but cannot be read (here a link that leads round in a
    // circle; for a user, one without read permission) is said, and the system's file does not
    // silently take its place: it would open other devices than the user mapped.
    void unreadableUserFileIsNoCueForTheSystemFile()
    {
        QTemporaryDir folder;
        const QString user = folder.filePath(QStringLiteral("user"));
        QVERIFY(QDir().mkpath(user));
        const QString userFile = QDir(user).filePath(QStringLiteral("comm.ports"));
        // A link to itself fails to open for root too, so this needs no change of user as a file
        // without read permission would. Unlike a dangling link, it does not count as missing.
        QVERIFY(QFile::link(userFile, userFile));
        const QString systemFile = folder.filePath(QStringLiteral("system.ports"));
        QFile system(systemFile);
        QVERIFY(system.open(QIODevice::WriteOnly));
        system.write("COM1=/dev/ttyUSB7\n");
        system.close();

        const ConfigLocations locations = ConfigLocations::installed(user, systemFile);
        const CommPortsFile file = readCommPorts(locations);
        // The path is set although nothing was read, so that the warning can name the file.
        QCOMPARE(file.path, userFile);
        QVERIFY(file.table.devices.isEmpty());
        const QStringList warnings = warningLines(file);
        QCOMPARE(warnings.size(), 1);
        // The problem concerns the whole file, so no line number stands between the path and the
        // text.
        QVERIFY2(warnings.first().startsWith(userFile + QStringLiteral(": cannot be read")), qPrintable(warnings.first()));
        // COM1 falls back to its default; ttyUSB7 here would mean that the system's file had been
        // used.
        QCOMPARE(portDevices(locations).value(0), QStringLiteral("/dev/ttyS0"));
    }

    // A comm.ports that is a link to a device (a USB adapter whose lines opening would toggle)
    // is looked at, never opened.
    void commPortsThatIsNoFileIsNeverOpened()
    {
        QTemporaryDir folder;
        const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("device")));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QVERIFY(QFile::link(QFile::decodeName(fifo), folder.filePath(QStringLiteral("comm.ports"))));
        // Without IN_NONBLOCK the read below would wait for ever in the good case, where no event
        // comes.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        // The watch has to be in place before readCommPorts runs. It is on the fifo itself, so
        // opening it through the link is noticed as well.
        QVERIFY(::inotify_add_watch(watch, fifo.constData(), IN_OPEN) >= 0);
        const CommPortsFile file = readCommPorts(ConfigLocations::portableIn(folder.path()));
        char events[4096];
        // The result is kept and the descriptor closed before the checks, because a failing check
        // returns at once.
        const ssize_t got = ::read(watch, events, sizeof events);
        ::close(watch);
        QVERIFY(file.path.isEmpty());
        QCOMPARE(got, ssize_t(-1)); // no event: nothing opened it
    }
};

namespace {

// An argument may carry a row name after a colon: "devicePath:mapped port" is looked up as the
// slot "devicePath()". An option such as -v2 matches no slot and gives false.
bool hasTestFunction(const QObject &tests, const QString &argument)
{
    const QString function = argument.section(QLatin1Char(':'), 0, 0);
    return tests.metaObject()->indexOfSlot((function + QStringLiteral("()")).toLatin1().constData()) >= 0;
}

// Whether tests runs: not when the arguments name test functions (the run as nobody names one)
// that only another of the objects has.
bool runsHere(const QObject &tests, const QList<const QObject *> &all)
{
    // Becomes true once an argument names a test function in one of the objects. For
    // "searchOrder", TestPortNames returns true in the loop, while TestConfigLocations ends with
    // namesAny set and is left out. With no names at all, both run.
    bool namesAny = false;
    for (const QString &argument : QCoreApplication::arguments().mid(1)) {
        if (hasTestFunction(tests, argument))
            return true;
        for (const QObject *other : all)
            namesAny = namesAny || hasTestFunction(*other, argument);
    }
    return !namesAny;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to exist before runsHere, which reads the arguments through QCoreApplication.
    QCoreApplication app(argc, argv);
    TestPortNames portNames;
    TestConfigLocations configLocations;
    const QList<const QObject *> all = {&portNames, &configLocations};
    int failed = 0;
    // The casts give the list a single element type. The filter is needed because both runs get
    // the same arguments, and qExec fails on a function name its object does not have.
    for (QObject *tests : {static_cast<QObject *>(&portNames), static_cast<QObject *>(&configLocations)})
        if (runsHere(*tests, all))
            failed |= QTest::qExec(tests, argc, argv);
    // Results are joined with |=, so a failure in the first class is not lost when the second one
    // passes.
    return failed;
}

#include "tst_port_names.moc"
