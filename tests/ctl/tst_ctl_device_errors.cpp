// relay-ctl's session on a device that fails as real serial hardware does, at each step of a
// command: every failure ends the command with the device-gone code and says what was lost.
#include "ctl/ctl_options.h"
#include "ctl/ctl_session.h"
#include "fakes/fake_serial_device.h"

#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace relay::ctl;

// QTest::addColumn and QFETCH handle the error through the meta-type system, under this type's
// name.
Q_DECLARE_METATYPE(QSerialPort::SerialPortError)

namespace {

// What the program writes to standard error while it lives.
class CapturedErrors
{
public:
    // The temporary file takes the place of descriptor 2 itself, so text written through stdio and
    // text written straight to the descriptor are both caught.
    CapturedErrors()
    {
        m_file.open();
        // Text still buffered belongs to the old standard error and must leave before the
        // descriptor is swapped.
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~CapturedErrors() { restore(); }
    // Ends the capture: what is written after this call goes to the real standard error again.
    QString text()
    {
        restore();
        // The duplicated descriptor shares its offset with the file, which therefore stands at the
        // end of the captured text.
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll());
    }

private:
    // Runs once. The second call, from the destructor after text(), finds m_saved at -1 and does
    // nothing.
    void restore()
    {
        if (m_saved < 0)
            return;
        // Flushed while descriptor 2 still leads to the file, or the last words would miss the
        // capture.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

class TestCtlDeviceErrors : public QObject
{
    Q_OBJECT

private slots:
    void failureEndsWithTheDeviceGone_data()
    {
        QTest::addColumn<QSerialPort::SerialPortError>("error");
        // Counted from 1: the request at which the fake reports the error.
        QTest::addColumn<int>("atRequest");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("said");
        QTest::newRow("adapter pulled before the first reply") << QSerialPort::ResourceError << 1 << "status"
                                                               << "the device went away at address 1: fake ResourceError";
        QTest::newRow("adapter pulled before the second read") << QSerialPort::ResourceError << 2 << "status"
                                                              << "the device went away at address 1: fake ResourceError";
        QTest::newRow("a read fails") << QSerialPort::ReadError << 1 << "read 1 2" << "the device went away at address 1: fake ReadError";
        QTest::newRow("the first write fails") << QSerialPort::WriteError << 1 << "on 1" << "the device went away at address 1: fake WriteError";
        QTest::newRow("the write that switches off fails: the channel may still be on")
            << QSerialPort::WriteError << 3 << "test 1" << "channel 1 may still be on";
        // The fake module answers at every address.
        QTest::newRow("permission taken away during a scan") << QSerialPort::PermissionError << 2 << "scan 1-5"
                                                             << "the device went away at address 2: fake PermissionError; 1 found before";
    }
    void failureEndsWithTheDeviceGone()
    {
        QFETCH(QSerialPort::SerialPortError, error);
        QFETCH(int, atRequest);
        QFETCH(QString, command);
        QFETCH(QString, said);
        QStringList arguments{QStringLiteral("relay-ctl"), QStringLiteral("--port"), QStringLiteral("/dev/fake-line"), QStringLiteral("--timeout"),
                              QStringLiteral("200")};
        arguments += command.split(QLatin1Char(' '));
        const ParsedCtlOptions parsed = parseCtlOptions(arguments);
        QVERIFY2(parsed.options, qPrintable(parsed.message));

        auto device = std::make_unique<FakeSerialDevice>(error, atRequest);
        // The session takes the device over below. This pointer turns null if the device is
        // deleted, which the check near the end would notice.
        QPointer<FakeSerialDevice> fake = device.get();
        CapturedErrors errors;
        CtlSession session(*parsed.options);
        QSignalSpy finished(&session, &CtlSession::finished);
        session.startOn(std::move(device));
        // wait() sees only signals that come after it starts. A failure reported inside startOn
        // has already been recorded by the spy, so its list is looked at too.
        const bool ended = finished.wait(5000) || !finished.isEmpty();
        // Taken before the first check, so that every later failure can show it.
        const QString text = errors.text();
        QVERIFY2(ended, qPrintable(text));
        QCOMPARE(finished.size(), 1);
        QVERIFY2(finished.front().front().toInt() == 5, qPrintable(text));
        QVERIFY2(text.contains(said), qPrintable(text));
        QVERIFY(fake);
        QCOMPARE(fake->requests(), atRequest); // nothing more was sent on a line that is gone
        QVERIFY(!fake->isOpen());
    }
};

QTEST_GUILESS_MAIN(TestCtlDeviceErrors)
#include "tst_ctl_device_errors.moc"
