// The console program as a user starts it: options without a display, and a clean end on a signal.
#include "port/pty_pair.h"
#include "relay_version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "fakes/fake_device_tree.h"
#include <QDirIterator>
#include <QScopeGuard>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace {

constexpr int WaitMs = 20000;

// A portable copy of the console in a folder of its own, so that its comm.set and comm.ports
// are the test's.
class PortableCopy
{
public:
    bool make()
    {
        program = dir.filePath(QStringLiteral("relay-console"));
        return QFile::copy(QStringLiteral(RELAY_CONSOLE_PROGRAM), program);
    }
    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir dir;
    QString program;
};

// Starts another program that opens device as a serial program does; "opened" or "refused".
QByteArray otherProgramOpens(const QString &device, QProcess &holder)
{
    holder.start(QStringLiteral(SERIAL_PEER), {QStringLiteral("hold"), device});
    if (!QTest::qWaitFor([&] { return holder.canReadLine() || holder.state() == QProcess::NotRunning; }, WaitMs))
        return "no answer";
    return holder.readLine().trimmed();
}

void stop(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(WaitMs);
    }
}

// Whether the process has the file open, by its descriptors in /proc.
bool holdsFile(qint64 pid, const QString &path)
{
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList entries = descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(entries.begin(), entries.end(), [&](const QString &entry) {
        return QFileInfo(descriptors.filePath(entry)).symLinkTarget() == path;
    });
}

QString lockFileOf(const QString &device)
{
    // The name other serial programs use too: LCK.. and the device's name under /dev.
    return QStringLiteral("/var/lock/LCK..") + device.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
}

gid_t groupId(const char *name)
{
    const struct group *found = ::getgrnam(name);
    return found ? found->gr_gid : 0;
}

// Lets another user walk a folder the test made: every folder readable and searchable.
bool openToAll(const QString &folder)
{
    const auto all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                     | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    bool done = QFile::setPermissions(folder, all);
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        done = QFile::setPermissions(it.next(), all) && done;
    return done;
}

} // namespace

class TestConsoleProcess : public QObject
{
    Q_OBJECT

private slots:
    // No display at all: the options still answer, and none opens the window or the port.
    void optionsNeedNoDisplay_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stdoutStart");

        QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("Usage: ");
        QTest::newRow("--version") << QStringList{"--version"} << 0 << QByteArray("relay-console " RELAY_VERSION "\n");
        QTest::newRow("--ports") << QStringList{"--ports"} << 0 << QByteArray("Ports (from ");
        QTest::newRow("--config-dir") << QStringList{"--config-dir"} << 0 << QByteArray();
        QTest::newRow("unknown option") << QStringList{"--nonsense"} << 2 << QByteArray();
    }
    void optionsNeedNoDisplay()
    {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stdoutStart);

        PortableCopy copy;
        QVERIFY(copy.make());
        copy.writeFile(QStringLiteral("comm.set"), "1,9600\r\n");
        copy.writeFile(QStringLiteral("comm.ports"), "COM1=/dev/null\nCOM2 /dev/ttyS1\n");
        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        console.setProcessEnvironment(environment);
        console.start(copy.program, options);
        QVERIFY(console.waitForFinished(WaitMs));
        const QByteArray output = console.readAllStandardOutput();
        const QByteArray errors = console.readAllStandardError();
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        QCOMPARE(console.exitCode(), exitCode);
        QVERIFY2(output.startsWith(stdoutStart), output.constData());
        if (options == QStringList{"--config-dir"})
            QCOMPARE(output, QFile::encodeName(copy.dir.path()) + '\n');
        if (exitCode == 2) {
            QVERIFY(output.isEmpty());
            QCOMPARE(errors.count('\n'), 1);
        }
        if (options == QStringList{"--ports"}) {
            QVERIFY2(errors == QFile::encodeName(copy.dir.filePath(QStringLiteral("comm.ports")))
                                   + ":2: ignored \"COM2 /dev/ttyS1\": expected COMn=/absolute/path\n",
                     errors.constData());
            QVERIFY2(output.contains("\n  COM1  /dev/null "), output.constData());
        }
    }

    // --ports run by a user who may not open the devices: each says so, with the remedy that
    // works for its group. Where the suite runs as root the listing runs as nobody.
    void portsMarksDevicesTheUserCannotOpen()
    {
        const bool asRoot = ::geteuid() == 0;
        FakeDeviceTree tree;
        tree.addAdapter(QStringLiteral("ttyUSB0"), {}, QStringLiteral("usb-FTDI_FT232R_USB_UART_A1-if00-port0"));
        tree.addAdapter(QStringLiteral("ttyUSB1"), {}, QStringLiteral("usb-Prolific_port0"), "067b");
        tree.addAdapter(QStringLiteral("ttyUSB2"), {}, QStringLiteral("usb-Silicon_Labs_CP2102-port0"), "10c4");
        const QString nodes = QDir(tree.root()).filePath(QStringLiteral("nodes/"));
        // ttyUSB0: group root; ttyUSB1: a group the user may join; ttyUSB2: open to all.
        QVERIFY(QFile::setPermissions(nodes + "ttyUSB0", QFileDevice::ReadOwner));
        QVERIFY(QFile::setPermissions(nodes + "ttyUSB1", QFileDevice::ReadOwner));
        QVERIFY(QFile::setPermissions(nodes + "ttyUSB2", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther));
        const bool dialout = asRoot && ::chown(QFile::encodeName(nodes + "ttyUSB1").constData(), 0, groupId("dialout")) == 0;
        PortableCopy copy;
        QVERIFY(copy.make());
        if (asRoot)
            QVERIFY(openToAll(tree.root()) && openToAll(copy.dir.path()));

        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RELAY_DEVICE_ROOT"), tree.root());
        console.setProcessEnvironment(environment);
        if (asRoot)
            console.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                                      QStringLiteral("--clear-groups"), copy.program, QStringLiteral("--ports")});
        else
            console.start(copy.program, {QStringLiteral("--ports")});
        QVERIFY(console.waitForFinished(WaitMs));
        const QString output = QString::fromUtf8(console.readAllStandardOutput());
        QCOMPARE(console.exitCode(), 0);
        const QStringList lines = output.split(QLatin1Char('\n'));
        auto lineOf = [&](const QString &start, const QString &part) {
            for (const QString &line : lines) {
                if (line.startsWith(start) && line.contains(part))
                    return line;
            }
            return QString();
        };
        const QString rootOwned = lineOf(QStringLiteral("  COM1  "), QStringLiteral("usb-FTDI"));
        QVERIFY2(rootOwned.contains(QLatin1String("no access")), qPrintable(output));
        if (asRoot) {
            QVERIFY2(rootOwned.contains(QLatin1String("group root")) && rootOwned.contains(QLatin1String("udev rule"))
                         && !rootOwned.contains(QLatin1String("usermod")),
                     qPrintable(rootOwned));
            const QString remedy = lineOf(QStringLiteral("    access:  "), QStringLiteral("group root"));
            QVERIFY2(remedy.contains(QLatin1String("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", GROUP=\"dialout\""))
                         && !remedy.contains(QLatin1String("usermod")), qPrintable(output));
        }
        const QString joinable = lineOf(QStringLiteral("  COM2  "), QStringLiteral("usb-Prolific"));
        QVERIFY2(joinable.contains(QLatin1String("no access")), qPrintable(output));
        if (dialout) {
            QVERIFY2(joinable.contains(QLatin1String("join group dialout")), qPrintable(joinable));
            QVERIFY2(output.contains(QLatin1String("sudo usermod -aG dialout $USER")), qPrintable(output));
        }
        const QString open = lineOf(QStringLiteral("  COM3  "), QStringLiteral("usb-Silicon_Labs"));
        QVERIFY2(open.contains(QLatin1String(" present")) && !open.contains(QLatin1String("no access")), qPrintable(output));
        QVERIFY2(output.contains(QLatin1String("    access:  present, no access: ")), qPrintable(output));
    }

    // Output nobody got is no success: --version, --help and --ports into a full device, and
    // relay-ctl's, end with a failure and say so.
    void failedOutputIsAFailure_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("--version") << "console" << QStringList{"--version"};
        QTest::newRow("--help") << "console" << QStringList{"--help"};
        QTest::newRow("--ports") << "console" << QStringList{"--ports"};
        QTest::newRow("relay-ctl --version") << "relay-ctl" << QStringList{"--version"};
    }
    void failedOutputIsAFailure()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, options);
        PortableCopy copy;
        QVERIFY(copy.make());
        QProcess process;
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
        process.start(program == QLatin1String("console") ? copy.program : QStringLiteral(RELAY_CTL_PROGRAM), options);
        QVERIFY(process.waitForFinished(WaitMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY(process.exitCode() != 0);
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(errors.contains("cannot write") && errors.contains("No space left on device"), errors.constData());
    }

    // Without a display the window cannot open: one line saying so and exit 1, rather than the
    // window system's abort.
    void noDisplayIsOneLine_data()
    {
        QTest::addColumn<QString>("platform"); // empty: none chosen
        QTest::newRow("none chosen") << "";
        QTest::newRow("xcb") << "xcb";
    }
    void noDisplayIsOneLine()
    {
        QFETCH(QString, platform);
        PortableCopy copy;
        QVERIFY(copy.make());
        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
            environment.remove(QString::fromLatin1(name));
        if (!platform.isEmpty())
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        console.setProcessEnvironment(environment);
        console.start(copy.program, QStringList{});
        QVERIFY(console.waitForFinished(WaitMs));
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        QCOMPARE(console.exitCode(), 1);
        const QByteArray errors = console.readAllStandardError();
        QCOMPARE(errors.count('\n'), 1);
        QVERIFY2(errors.startsWith("relay-console: no display"), errors.constData());
    }

    // Started with its standard streams closed, the console has them on /dev/null: nothing it
    // opens later (the display's connection, its port) takes their numbers.
    void closedStandardStreamsAreNull()
    {
        if (!PtyPair::socatAvailable())
            QSKIP("socat is not installed (scripts/test installs it)");
        PortableCopy copy;
        QVERIFY(copy.make());
        PtyPair pty(copy.dir.path());
        QVERIFY(pty.start());
        const QString device = QFileInfo(pty.componentEnd()).canonicalFilePath();
        copy.writeFile(QStringLiteral("comm.set"), "1,9600\r\n");
        copy.writeFile(QStringLiteral("comm.ports"), "COM1=" + QFile::encodeName(device) + '\n');
        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        console.setProcessEnvironment(environment);
        console.setChildProcessModifier([] {
            for (int fd = 0; fd <= 2; ++fd)
                ::close(fd);
        });
        console.start(copy.program, QStringList{});
        QVERIFY(console.waitForStarted(WaitMs));
        const QString fdFolder = QStringLiteral("/proc/%1/fd/").arg(console.processId());
        // Once the port is open, every descriptor the console will hold is there.
        bool portOpen = false;
        for (int attempt = 0; attempt < 200 && !portOpen; ++attempt) {
            for (const QFileInfo &fd : QDir(fdFolder).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
                portOpen = portOpen || fd.symLinkTarget() == device;
            if (!portOpen)
                QTest::qWait(50);
        }
        QVERIFY2(portOpen, "the console did not open its port");
        for (int fd = 0; fd <= 2; ++fd)
            QCOMPARE(QFileInfo(fdFolder + QString::number(fd)).symLinkTarget(), QStringLiteral("/dev/null"));
        ::kill(pid_t(console.processId()), SIGTERM);
        QVERIFY(console.waitForFinished(WaitMs));
        QCOMPARE(console.exitCode(), 0);
    }

    // The traffic log on standard error into "head -1": once the reader has gone the console
    // lives on (no SIGPIPE), and a stop still ends it cleanly with its lock removed. Into a pipe
    // nobody reads, the console is not held up: a stop ends it at once, and every line that got
    // through is whole.
    void logIntoAPipeCannotHurtTheConsole_data()
    {
        QTest::addColumn<bool>("readerGoes");
        QTest::newRow("head -1") << true;
        QTest::newRow("a reader that reads nothing") << false;
    }
    void logIntoAPipeCannotHurtTheConsole()
    {
        QFETCH(bool, readerGoes);
        if (!PtyPair::socatAvailable())
            QSKIP("socat is not installed (scripts/test installs it)");
        PortableCopy copy;
        QVERIFY(copy.make());
        PtyPair pty(copy.dir.path());
        QVERIFY(pty.start());
        const QString device = QFileInfo(pty.componentEnd()).canonicalFilePath();
        copy.writeFile(QStringLiteral("comm.set"), "1,9600\r\n");
        copy.writeFile(QStringLiteral("comm.ports"), "COM1=" + QFile::encodeName(device) + '\n');
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0); // the console gets the write end as descriptor 2 only
        const auto closeEnds = qScopeGuard([&] { ::close(ends[0]); if (ends[1] >= 0) ::close(ends[1]); });
        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        console.setProcessEnvironment(environment);
        const int writeEnd = ends[1];
        // As a shell starts it: SIGPIPE as the default, whatever this test process does with it.
        console.setChildProcessModifier([writeEnd] {
            ::dup2(writeEnd, 2);
            ::signal(SIGPIPE, SIG_DFL);
        });
        console.start(copy.program, QStringList{QStringLiteral("--log"), QStringLiteral("-")});
        QVERIFY(console.waitForStarted(WaitMs));
        ::close(ends[1]);
        ends[1] = -1;

        // Non-blocking: a console that stopped reading must not hold up the test.
        const int peer = ::open(QFile::encodeName(pty.peerEnd()).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        QVERIFY(peer >= 0);
        const auto closePeer = qScopeGuard([peer] { ::close(peer); });
        const QByteArray block(2000, '\x33');
        const auto feed = [&](int blocks) {
            for (int i = 0; i < blocks; ++i) {
                [[maybe_unused]] const ssize_t written = ::write(peer, block.constData(), size_t(block.size()));
                QTest::qWait(20); // the console takes each as a block of its own
            }
        };
        // The first line of the record, as head -1 takes it (after the window system's notes).
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        QByteArray first;
        QByteArray line;
        for (int attempt = 0; attempt < 100 && first.isEmpty(); ++attempt) {
            feed(1);
            char byte;
            while (first.isEmpty() && ::read(ends[0], &byte, 1) == 1) {
                if (byte != '\n')
                    line += byte;
                else if (line.contains(" rx "))
                    first = line;
                else
                    line.clear();
            }
        }
        QVERIFY2(first.contains(" rx 33 33"), first.left(80).constData());
        if (readerGoes) {
            ::close(ends[0]);
            ends[0] = ::open("/dev/null", O_RDONLY);
        }
        feed(60); // 60 lines of 6 kB: more than a pipe holds
        QCOMPARE(console.state(), QProcess::Running);
        const QString lock = lockFileOf(device);
        ::kill(pid_t(console.processId()), SIGTERM);
        QVERIFY(console.waitForFinished(WaitMs));
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        QCOMPARE(console.exitCode(), 0);
        QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock));
        if (readerGoes)
            return;
        QByteArray rest;
        char buffer[65536];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            rest.append(buffer, n);
        for (const QByteArray &line : rest.split('\n')) {
            if (!line.startsWith("20") || line.count(' ') < 3)
                continue; // the console's own notes, and the end of the line head -1 took
            QVERIFY2(line.contains(" rx ") && line.endsWith("(CRC bad)"), line.left(80).constData());
        }
        QVERIFY2(rest.contains("lines of the traffic log standard error are being lost"), rest.right(300).constData());
    }

    // A file of junk names its first lines and counts the rest, rather than flooding the terminal.
    void manyUnusableLinesAreCounted()
    {
        PortableCopy copy;
        QVERIFY(copy.make());
        copy.writeFile(QStringLiteral("comm.ports"), QByteArray("junk\n").repeated(25) + "COM1=/dev/null\n");
        QProcess console;
        console.start(copy.program, {QStringLiteral("--ports")});
        QVERIFY(console.waitForFinished(WaitMs));
        const QList<QByteArray> errors = console.readAllStandardError().trimmed().split('\n');
        QCOMPARE(errors.size(), 11);
        QVERIFY2(errors[9].contains(":10: ignored \"junk\""), errors[9].constData());
        QVERIFY2(errors[10].endsWith("comm.ports: 15 more lines ignored"), errors[10].constData());
        QVERIFY(console.readAllStandardOutput().contains("\n  COM1  /dev/null "));
    }

    // The network side is a module beside the program, loaded at the first gateway: a copy without
    // it still starts, and a port that names a gateway says what is missing rather than crashing.
    void gatewayWithoutNetworkModuleIsReported()
    {
        PortableCopy copy;
        QVERIFY(copy.make());
        copy.writeFile(QStringLiteral("comm.ports"), "COM1=tcp://127.0.0.1:9\n");
        copy.writeFile(QStringLiteral("comm.set"), "1,9600\r\n");
        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        console.setProcessEnvironment(environment);
        console.start(copy.program, {QStringLiteral("--lang"), QStringLiteral("en")});
        QByteArray errors;
        const bool told = QTest::qWaitFor([&] {
            errors += console.readAllStandardError();
            return errors.contains("relay-console-network.so") || console.state() == QProcess::NotRunning;
        }, WaitMs);
        QVERIFY2(told && console.state() == QProcess::Running, errors.constData());
        QVERIFY2(errors.contains("COM1") && errors.contains("tcp://127.0.0.1:9"), errors.constData());
        console.terminate();
        QVERIFY(console.waitForFinished(WaitMs));
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        stop(console);
    }

    // SIGTERM, SIGINT and SIGHUP close the window as its close button does: the port is released
    // with its lock, so that another program opens it at once.
    void signalClosesThePort_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signalClosesThePort()
    {
        QFETCH(int, signalNumber);
        if (!PtyPair::socatAvailable())
            QSKIP("socat is not installed (scripts/test installs it)");
        PortableCopy copy;
        QVERIFY(copy.make());
        PtyPair pty(copy.dir.path());
        QVERIFY(pty.start());
        const QString device = QFileInfo(pty.componentEnd()).canonicalFilePath();
        copy.writeFile(QStringLiteral("comm.set"), "1,9600\r\n");
        copy.writeFile(QStringLiteral("comm.ports"), "COM1=" + QFile::encodeName(device) + '\n');

        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        console.setProcessEnvironment(environment);
        console.start(copy.program, QStringList{});
        QVERIFY(console.waitForStarted(WaitMs));

        // Watched in /proc rather than tried by another program, which could take the port
        // from the console's one opening at start-up. Once the console holds it, another
        // program is refused.
        QVERIFY2(QTest::qWaitFor([&] { return holdsFile(console.processId(), device); }, WaitMs),
                 "the console did not open its port");
        {
            QProcess other;
            QCOMPARE(otherProgramOpens(device, other), QByteArray("refused"));
            stop(other);
        }
        const bool locked = QFileInfo::exists(lockFileOf(device));

        ::kill(pid_t(console.processId()), signalNumber);
        QVERIFY(console.waitForFinished(WaitMs));
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        QCOMPARE(console.exitCode(), 0);
        if (locked)
            QVERIFY2(!QFileInfo::exists(lockFileOf(device)), qPrintable(lockFileOf(device)));

        QProcess other;
        QCOMPARE(otherProgramOpens(device, other), QByteArray("opened"));
        stop(other);
    }
};

QTEST_GUILESS_MAIN(TestConsoleProcess)
#include "tst_console_process.moc"
