/*
 * Runs the MQTT side of the service as a child process against a broker and checks both what it
 * writes to its fake bus and what it publishes. Each test gets a new Service, which starts the
 * broker, then the runner with the broker's port, then a subscriber, and waits until availability
 * reads online. The tests publish set commands, take the runner's stdout lines as the record of
 * bus writes, and compare that record with the payloads the subscriber saw.
 */
#include "mosquitto_broker.h"

#include <QtTest>

#include <csignal>

namespace {

constexpr int Timeout = 10000;
constexpr int ReplyMs = 20; // the runner's fake bus
constexpr int DeadTimeMs = 200;

// Indexes and times of the runner's "write S:C on|off at MS" lines for one write.
struct Written {
    qsizetype index = -1;
    qint64 atMs = -1;
};
// The scan goes on to the end, so a later match replaces an earlier one, and index and atMs stay
// -1 when there is none. For "2:3 on", the line "write 2:3 on at 340" gives atMs 340.
Written lastWrite(const QStringList &lines, const QString &what)
{
    Written found;
    const QString head = "write " + what + " at ";
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(head))
            found = {i, lines[i].mid(head.size()).toLongLong()};
    }
    return found;
}

// The runner as the service: its configuration written with the broker's port.
struct Runner {
    QTemporaryDir dir;
    QProcess process;
    QStringList lines;

    ~Runner()
    {
        // The process must end here, while lines still exists: lines is declared after process and
        // so destroyed before it, and the read handler appends to it.
        process.kill();
        process.waitForFinished(5000);
    }

    bool start(quint16 port)
    {
        const QString path = dir.filePath("bus1.conf");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("[mqtt]\nbroker = 127.0.0.1:%1\nkeepalive = 5\n[interlock]\ngroups = 1:1+1:2\n"
                                  "dead-time-ms = %2\n").arg(port).arg(DeadTimeMs).toUtf8());
        file.close();
        // Connected before the start so that no early output is missed. canReadLine() leaves an
        // unfinished line in the buffer until its end arrives.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine())
                lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(MQTT_SIDE_RUNNER, {path, "1", "2"});
        return process.waitForStarted(5000) && QTest::qWaitFor([&] { return lines.contains("started"); }, Timeout);
    }
};

// A broker, the runner on it and an automation system that has seen the service come online.
struct Service {
    // The order matters: members are destroyed in reverse, so the subscriber and the runner go
    // before the broker they are connected to.
    MosquittoBroker broker;
    Runner runner;
    std::unique_ptr<Subscriber> subscriber;

    bool start()
    {
        if (!broker.start() || !runner.start(broker.port()))
            return false;
        subscriber = std::make_unique<Subscriber>(broker.port());
        return subscriber->waitReady() && QTest::qWaitFor([&] {
                   return subscriber->lastPayload("relay/bus1/availability") == "online";
               }, Timeout);
    }
};

} // namespace

class TestMqttSideProcess : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_service = std::make_unique<Service>();
        QVERIFY(m_service->start());
    }
    void cleanup() { m_service.reset(); }

    void sigtermMidPulseSwitchesOffBeforeExit();
    void killedServiceLeavesItsLastWill();
    void interlockOverTheBroker();

private:
    MosquittoBroker &broker() { return m_service->broker; }
    Runner &runner() { return m_service->runner; }
    Subscriber &subscriber() { return *m_service->subscriber; }

    std::unique_ptr<Service> m_service;
};

void TestMqttSideProcess::sigtermMidPulseSwitchesOffBeforeExit()
{
    // The pulse of 60 s outlasts the three waits of at most 10 s up to the exit, so an off seen by
    // then comes from the shutdown and not from the pulse running out.
    QVERIFY(Subscriber::publish(broker().port(), "relay/bus1/2/3/set", "PULSE 60000", false));
    QTRY_VERIFY_WITH_TIMEOUT(lastWrite(runner().lines, "2:3 on").index >= 0, Timeout);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber().lastPayload("relay/bus1/2/3/state"), QByteArray("ON"), Timeout);
    ::kill(pid_t(runner().process.processId()), SIGTERM);
    QVERIFY(runner().process.waitForFinished(Timeout));
    QCOMPARE(runner().process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner().process.exitCode(), 0);
    // Output that the read handler has not taken by the exit is still in the process's buffer, and
    // the off and "stopped" lines may be among it.
    runner().lines << QString::fromUtf8(runner().process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const qsizetype off = lastWrite(runner().lines, "2:3 off").index;
    QVERIFY2(off >= 0, qPrintable(runner().lines.join(" | ")));
    // A missing "stopped" gives -1, which fails this check as well.
    QVERIFY(off < runner().lines.indexOf("stopped"));

    // The broker keeps the service offline and the channel off as the module confirmed it.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber().lastPayload("relay/bus1/2/3/state"), QByteArray("OFF"), Timeout);
    // This client joins after the service has exited, so what it receives is what the broker
    // retained.
    Subscriber after(broker().port());
    QVERIFY(after.waitReady());
    QCOMPARE(after.lastPayload("relay/bus1/availability"), QByteArray("offline"));
    QVERIFY(after.last("relay/bus1/availability")->retained);
    QCOMPARE(after.lastPayload("relay/bus1/2/3/state"), QByteArray("OFF"));
}

void TestMqttSideProcess::killedServiceLeavesItsLastWill()
{
    // kill() ends the process with SIGKILL, which leaves it no chance to publish: the "offline"
    // has to come from the broker.
    runner().process.kill();
    QVERIFY(runner().process.waitForFinished(Timeout));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber().lastPayload("relay/bus1/availability"), QByteArray("offline"), Timeout);
    Subscriber after(broker().port());
    QVERIFY(after.waitReady());
    QVERIFY(after.last("relay/bus1/availability")->retained);
}

// Channels 1:1 and 1:2 share a group with 200 ms dead time: the one switched on last is the
// only one on, and it went on no sooner than the dead time after the other's off was confirmed.
void TestMqttSideProcess::interlockOverTheBroker()
{
    QVERIFY(Subscriber::publish(broker().port(), "relay/bus1/1/1/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber().lastPayload("relay/bus1/1/1/state"), QByteArray("ON"), Timeout);
    QVERIFY(Subscriber::publish(broker().port(), "relay/bus1/1/2/set", "ON", false));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber().lastPayload("relay/bus1/1/2/state"), QByteArray("ON"), Timeout);
    // Compared without waiting: the off of 1:1 must have been published before the on of 1:2 was
    // seen.
    QCOMPARE(subscriber().lastPayload("relay/bus1/1/1/state"), QByteArray("OFF"));
    const Written off = lastWrite(runner().lines, "1:1 off");
    const Written on = lastWrite(runner().lines, "1:2 on");
    QVERIFY2(off.index >= 0 && off.index < on.index, qPrintable(runner().lines.join(" | ")));
    // The off is confirmed ReplyMs after it was written, and the dead time runs from there: an off
    // at 1000 allows the on from 1220.
    QVERIFY2(on.atMs >= off.atMs + ReplyMs + DeadTimeMs, qPrintable(runner().lines.join(" | ")));
    QCOMPARE(lastWrite(runner().lines, "1:1 on").index < off.index, true);
}

QTEST_GUILESS_MAIN(TestMqttSideProcess)
#include "tst_mqtt_side_process.moc"
