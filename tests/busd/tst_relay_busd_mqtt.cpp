// relay-busd as a process with its broker side: relay-sim's bus of two modules behind it, a
// private mosquitto and a Modbus TCP client in front.
#include "busd_fixture.h"
#include "mosquitto_broker.h"
#include "modbus/modbus.h"
#include "modbus/rtu_frame.h"
#include "tcp_client.h"

#include <QProcess>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace simtest;
namespace mb = relay::modbus;

namespace {

// A channel write as relay-sim received it, and whether the module's reply to it went out.
struct LoggedWrite {
    // The slave address, taken from the first byte of the frame.
    int station = 0;
    // Counted from 1. A register that belongs to no channel is left out of the list, so 0 does not
    // occur in a logged entry.
    int channel = 0;
    bool on = false;
    // In seconds, as the simulator logged it: the dead time of 100 ms is checked as a difference
    // of 0.1.
    double time = 0;
    // Starts false and is set when the reply's "tx" line follows, so a write the module has not
    // answered yet stays visible as such.
    bool answered = false;
};

// The frame starts at the third space-separated field. A line such as "rx 1.25 01 06 00 02" loses
// its first two fields and gives the four bytes 01 06 00 02.
QByteArray lineBytes(const QString &line)
{
    return QByteArray::fromHex(line.section(QLatin1Char(' '), 2).remove(QLatin1Char(' ')).toLatin1());
}

// The reverse of registerOfChannel, found by trying each channel in turn. A register that is no
// channel's gives 0, which is free for this because channels count from 1.
int channelOf(quint16 reg)
{
    for (int channel = 1; channel <= int(mb::ChannelRegisters.size()); ++channel)
        if (relay::registerOfChannel(channel) == reg)
            return channel;
    return 0;
}

// The channel writes on the simulator's line, in the order it took them.
QList<LoggedWrite> channelWrites(const QStringList &lines)
{
    // Requests open an entry and replies complete it, so the lines have to be read in log order.
    // Reads, the polls among them, fall out by their function code.
    QList<LoggedWrite> writes;
    for (const QString &line : lines) {
        const QByteArray bytes = lineBytes(line);
        // The length check comes first because the bytes up to index 5 are read below. An
        // exception reply carries function code 86 instead of 06, so it does not count as an
        // answer.
        if (bytes.size() < 6 || quint8(bytes[1]) != mb::WriteSingleRegister)
            continue;
        // A whole request is 8 bytes: address, function, two of register, two of value and two of
        // CRC. A shorter one is not taken as a write.
        if (line.startsWith(QLatin1String("rx ")) && bytes.size() == 8) {
            // Modbus sends the high byte first: 01 02 on the line is register 0x0102.
            const int channel = channelOf(quint16((quint8(bytes[2]) << 8) | quint8(bytes[3])));
            const quint16 value = quint16((quint8(bytes[4]) << 8) | quint8(bytes[5]));
            if (channel != 0)
                writes.append({quint8(bytes[0]), channel, value == mb::RelayHigh, loggedTime(line), false});
        } else if (line.startsWith(QLatin1String("tx ")) && !writes.isEmpty() && writes.last().station == quint8(bytes[0])
                   && writes.last().channel == quint8(bytes[2])) {
            // A reply is matched against the newest write and no earlier one, since on this line
            // the answer to a request comes before the next request. A write that was followed by
            // another one stays unanswered.
            writes.last().answered = true;
        }
    }
    return writes;
}

// The state the simulator's writes left the channel in: off unless switched on.
bool switchedOn(const QList<LoggedWrite> &writes, int station, int channel)
{
    // Replays the log from a channel that is off, and the last write wins: on, off gives false.
    // Unanswered writes count too, so a test that needs the module's agreement has to look at
    // answered as well.
    bool on = false;
    for (const LoggedWrite &write : writes)
        if (write.station == station && write.channel == channel)
            on = write.on;
    return on;
}

// Searches from the end, so of several equal writes the latest is found. The index doubles as the
// order on the bus: a smaller one was received earlier. With no such write the result is -1, which
// must be ruled out before it is used as an index.
qsizetype lastWriteIndex(const QList<LoggedWrite> &writes, int station, int channel, bool on)
{
    for (qsizetype i = writes.size() - 1; i >= 0; --i)
        if (writes[i].station == station && writes[i].channel == channel && writes[i].on == on)
            return i;
    return -1;
}

// The text for failure messages, for example "1:1 off, 1:2 on (unanswered)".
QString describe(const QList<LoggedWrite> &writes)
{
    QStringList text;
    for (const LoggedWrite &write : writes)
        text << QStringLiteral("%1:%2 %3%4").arg(write.station).arg(write.channel).arg(write.on ? "on" : "off",
                                                                                    write.answered ? "" : " (unanswered)");
    return text.join(QStringLiteral(", "));
}

// The t1 in these topics is the node name Rig::start() writes into the configuration; the two have
// to change together. A test that uses another node spells its topics out.
QString stateTopic(int station, int channel) { return QStringLiteral("relay/t1/%1/%2/state").arg(station).arg(channel); }
QString setTopic(int station, int channel) { return QStringLiteral("relay/t1/%1/%2/set").arg(station).arg(channel); }
const QString ServiceAvailability = QStringLiteral("relay/t1/availability");

// The bus, the broker, a subscriber on everything and relay-busd between them.
struct Rig {
    // Members are destroyed in reverse order, so the service goes first, then the subscriber, and
    // the broker and the bus they use go last.
    SimBus bus;
    MosquittoBroker broker;
    // Made in start(), because the broker's port is needed to construct it.
    std::unique_ptr<Subscriber> subscriber;
    BusdProcess busd;

    // The text the service was started with, kept so that a test can add to it for a reload, go
    // back to it, or start the service again with the same settings.
    QByteArray config;

    // Brings the parts up in order of need, and gives false at the first one that fails. The text
    // in more lands after the [mqtt] keys, so it can open a section of its own.
    bool start(const QStringList &simOptions, const QByteArray &more = {})
    {
        if (!bus.start(simOptions) || !broker.start())
            return false;
        // The subscriber has to be listening before the service starts, or it could miss the first
        // messages, and some tests count or compare what came from the start.
        subscriber = std::make_unique<Subscriber>(broker.port());
        if (!subscriber->waitReady())
            return false;
        // The timeout of 2000 ms leaves room for a module that is made to answer 300 ms late.
        // Discovery is off, as these tests look at the service's own topics.
        config = bus.config("stations = 1, 2\npoll-ms = 200\ntimeout-ms = 2000\n[mqtt]\nbroker = 127.0.0.1:"
                            + QByteArray::number(broker.port()) + "\nnode = t1\ndiscovery = no\n" + more);
        return busd.start(config)
            && waitFor([&] { return subscriber->lastPayload(ServiceAvailability) == "online"; })
            // The first poll's states are out: a later ON is the module's answer to a command.
            && waitFor([&] { return subscriber->lastPayload(stateTopic(2, 4)) == "OFF"; });
    }
    // True means that the message was published, not that the module switched; callers wait for
    // the state afterwards. It is sent unretained, so the broker does not hand an old command to a
    // service that connects later.
    bool command(int station, int channel, const QByteArray &payload)
    {
        return Subscriber::publish(broker.port(), setTopic(station, channel), payload, false);
    }
    // Compares with the last payload received, so it returns at once if the channel already has
    // that state. It proves a change only where the state was a different one before.
    bool waitState(int station, int channel, const QByteArray &state)
    {
        return waitFor([&] { return subscriber->lastPayload(stateTopic(station, channel)) == state; });
    }
    // Parses the whole log again at each call, so the list includes the writes from earlier steps
    // of the test.
    QList<LoggedWrite> writes() { return channelWrites(bus.sim.lines()); }
    // What the broker keeps for a newcomer: a subscriber of its own sees it marked retained.
    bool retainedIs(const QString &topic, const QByteArray &payload)
    {
        Subscriber newcomer(broker.port());
        if (!newcomer.waitReady())
            return false;
        // A topic for which nothing has come gives false here before anything is read from the
        // message.
        const auto kept = newcomer.last(topic);
        return kept && kept->retained && kept->payload == payload;
    }
};

} // namespace

// The service is driven from outside, by MQTT messages, Modbus TCP requests, signals and its
// configuration file. It is judged by what it publishes and logs, and by the writes that reach the
// simulated modules.
class TestRelayBusdMqtt : public QObject
{
    Q_OBJECT
private slots:
    // A skip in initTestCase skips the whole class, including the --check tests that need no
    // broker.
    void initTestCase()
    {
        if (!programInstalled(QStringLiteral("mosquitto")) || !programInstalled(QStringLiteral("mosquitto_sub")))
            QSKIP("mosquitto and its clients are not installed (scripts/test installs them)");
    }

    // Station 1 answers late: a state said before the module's reply would come before the
    // reply's line in the simulator's log.
    void onSwitchesTheModuleBeforeTheStateSaysSo()
    {
        Rig rig;
        // The 300 ms of delay for station 1 is well below the 2000 ms timeout, so the reply is
        // late but still counts as one.
        QVERIFY2(rig.start({QStringLiteral("--address"), QStringLiteral("1,2"), QStringLiteral("--delay"), QStringLiteral("1:300")}),
                 qPrintable(rig.busd.errors() + rig.broker.log()));
        // The starting point: without an OFF here, the ON below could be an older state and not
        // the result of the command.
        QCOMPARE(rig.subscriber->lastPayload(stateTopic(1, 1)), QByteArray("OFF"));
        QVERIFY(rig.command(1, 1, "ON"));
        QVERIFY2(rig.waitState(1, 1, "ON"), qPrintable(rig.busd.errors()));
        const QList<LoggedWrite> writes = rig.writes();
        // This also guards the next check: a channel that ended up on has at least one on write,
        // so lastWriteIndex() cannot give -1 there.
        QVERIFY2(switchedOn(writes, 1, 1), qPrintable(describe(writes)));
        QVERIFY2(writes[lastWriteIndex(writes, 1, 1, true)].answered, qPrintable(describe(writes)));
        QVERIFY(rig.retainedIs(stateTopic(1, 1), "ON"));
        // Only the commanded channel moved.
        QCOMPARE(writes.size(), 1);
    }

    // 1:1 and 1:2 are never on together, whether the order comes by the broker or by Modbus TCP.
    void interlockHoldsForBothKindsOfMaster()
    {
        // The dead time is long enough to be measured in the simulator's log between the off of
        // one channel and the on of the other.
        Rig rig;
        QVERIFY2(rig.start({QStringLiteral("--address"), QStringLiteral("1,2")},
                           "[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 100\n"),
                 qPrintable(rig.busd.errors() + rig.broker.log()));
        QVERIFY(rig.command(1, 1, "ON"));
        QVERIFY2(rig.waitState(1, 1, "ON"), qPrintable(rig.busd.errors()));
        // An MQTT command for the second channel of a group is carried out by switching the first
        // one off, not refused.
        QVERIFY(rig.command(1, 2, "ON"));
        QVERIFY2(rig.waitState(1, 2, "ON"), qPrintable(rig.busd.errors()));
        QVERIFY(rig.waitState(1, 1, "OFF"));

        QList<LoggedWrite> writes = rig.writes();
        const qsizetype off = lastWriteIndex(writes, 1, 1, false);
        const qsizetype on = lastWriteIndex(writes, 1, 2, true);
        // The log should read 1:1 on, 1:1 off, 1:2 on, which makes off 1 and on 2. The off must
        // also have been answered: a request alone does not show that the relay has opened.
        QVERIFY2(off >= 0 && on > off && writes[off].answered, qPrintable(describe(writes)));
        // Both times are those of the requests, and 0.1 s is the dead-time-ms = 100 from above.
        QVERIFY2(writes[on].time - writes[off].time >= 0.1, qPrintable(describe(writes)));

        // From here 1:2 is on, so a Modbus TCP master asking for 1:1 runs into the group.
        TcpClient client;
        QVERIFY(client.connectTo(rig.busd.port()));
        // Register and value as four hex digits each, padded with zeros: a register 2 becomes
        // "0002". With the function code 06 in front this is a complete request without its
        // header.
        const QByteArray write = QByteArray::number(relay::registerOfChannel(1), 16).rightJustified(4, '0')
            + QByteArray::number(mb::RelayHigh, 16).rightJustified(4, '0');
        // The reply repeats transaction 0007, then protocol 0000, length 0003 and unit 01; 86 is
        // function 06 with the error bit set, and 01 is the exception code. A TCP master is
        // refused where the MQTT command switched the other channel off.
        QCOMPARE(client.ask(TcpClient::adu(7, 1, "06" + write)), QByteArray("00 07 00 00 00 03 01 86 01"));
        // The same write to the other station's channel 1 is outside the group and passes.
        QCOMPARE(client.ask(TcpClient::adu(8, 2, "06" + write)).left(23), QByteArray("00 08 00 00 00 06 02 06"));
        QVERIFY(waitFor([&] { return switchedOn(rig.writes(), 2, 1); }));
        writes = rig.writes();
        QVERIFY2(!switchedOn(writes, 1, 1) && switchedOn(writes, 1, 2), qPrintable(describe(writes)));
    }

    // A stop during a pulse ends the pulse on the module first, then says the service is gone.
    void stopEndsAPulseBeforeTheExit()
    {
        Rig rig;
        QVERIFY2(rig.start({QStringLiteral("--address"), QStringLiteral("1,2")}),
                 qPrintable(rig.busd.errors() + rig.broker.log()));
        // Five seconds, so that the pulse is still running when the stop comes.
        QVERIFY(rig.command(2, 3, "PULSE 5000"));
        QVERIFY2(rig.waitState(2, 3, "ON"), qPrintable(rig.busd.errors()));
        QCOMPARE(rig.busd.stop(SIGTERM), 0);

        // The module's reply to the off went out before the service's exit: its line is in the log.
        QList<LoggedWrite> writes;
        // The simulator's output may reach the test after the service has exited, hence the wait.
        // Its result is not checked, because the conditions below fail with the list of writes in
        // the message.
        waitFor([&] { writes = rig.writes(); return !switchedOn(writes, 2, 3); }, 2000);
        const qsizetype on = lastWriteIndex(writes, 2, 3, true);
        const qsizetype off = lastWriteIndex(writes, 2, 3, false);
        QVERIFY2(on >= 0 && off > on && writes[off].answered, qPrintable(describe(writes)));
        // Ended by the stop, not by the pulse's own time.
        QVERIFY2(writes[off].time - writes[on].time < 4.9, qPrintable(describe(writes)));
        QVERIFY(waitFor([&] { return rig.subscriber->lastPayload(ServiceAvailability) == "offline"; }));
        QVERIFY(rig.retainedIs(ServiceAvailability, "offline"));
        QVERIFY(rig.retainedIs(stateTopic(2, 3), "OFF"));
        // A clean DISCONNECT: the broker drops the last will, so "offline" comes once.
        QTest::qWait(500);
        // Counts through the whole history and not just the last payload: a last will sent on top
        // of the service's own message would make it two.
        int offlines = 0;
        for (const MqttMessage &m : rig.subscriber->messages())
            offlines += m.topic == ServiceAvailability && m.payload == "offline" ? 1 : 0;
        QVERIFY2(offlines == 1, qPrintable(rig.broker.log() + rig.busd.errors()));
        // The search covers the log of the whole broker, so the other clients that have come and
        // gone count here as well.
        QVERIFY2(!rig.broker.log().contains("closed its connection"), "the service left without a DISCONNECT");
    }

    // The adapter is not there at the start, and the broker still holds "online" and "up" from
    // a run when it was: both go, commands are refused, and everything comes back with the line.
    void availabilityFollowsTheLine()
    {
        // Put together by hand, because Rig starts the bus before the service and this test needs
        // it missing at first.
        SimBus bus;
        MosquittoBroker broker;
        QVERIFY(broker.start());
        // Both messages are retained, so they stand for what an earlier run left behind.
        QVERIFY(Subscriber::publish(broker.port(), "relay/t1/1/availability", "online", true));
        QVERIFY(Subscriber::publish(broker.port(), "relay/t1/line", "up", true));
        Subscriber subscriber(broker.port());
        QVERIFY(subscriber.waitReady());
        BusdProcess busd;
        // The configuration can be written before the bus is started. Discovery is not turned off
        // here, as its message is looked at below.
        QVERIFY(busd.start(bus.config("stations = 1\npoll-ms = 200\n[mqtt]\nbroker = 127.0.0.1:"
                                      + QByteArray::number(broker.port()) + "\nnode = t1\n")));
        // The service is online although the line is down: its own availability, the line's and
        // the module's are three separate topics.
        QVERIFY2(waitFor([&] { return subscriber.lastPayload(ServiceAvailability) == "online"; }), qPrintable(busd.errors()));
        QVERIFY(waitFor([&] { return subscriber.lastPayload("relay/t1/line") == "down"; }));
        QVERIFY(waitFor([&] { return subscriber.lastPayload("relay/t1/1/availability") == "offline"; }));
        // A new subscriber gets what the broker has stored, which shows that the old retained
        // values were replaced and not just followed by a passing message.
        Subscriber newcomer(broker.port());
        QVERIFY(newcomer.waitReady());
        QCOMPARE(newcomer.lastPayload("relay/t1/1/availability"), QByteArray("offline"));
        QVERIFY(newcomer.last("relay/t1/line")->retained);
        // The discovery message names the line's topic, and it is there even though the module has
        // not been reached yet.
        QVERIFY(newcomer.lastPayload("homeassistant/switch/t1_1_1/config").contains("relay/t1/line"));
        QVERIFY(Subscriber::publish(broker.port(), setTopic(1, 1), "ON", false));
        QVERIFY2(busd.waitForLog("command ON for channel 1:1 not carried out: the line is down"), qPrintable(busd.errors()));

        // The adapter appears while the service is running; it has to find the line without a
        // restart.
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        QVERIFY2(waitFor([&] { return subscriber.lastPayload("relay/t1/line") == "up"; }), qPrintable(busd.errors()));
        QVERIFY(waitFor([&] { return subscriber.lastPayload("relay/t1/1/availability") == "online"; }));
        // Sent a second time, since the first command was turned down while the line was down.
        QVERIFY(Subscriber::publish(broker.port(), setTopic(1, 1), "ON", false));
        QVERIFY2(waitFor([&] { return subscriber.lastPayload(stateTopic(1, 1)) == "ON"; }), qPrintable(busd.errors()));

        bus.sim.stop();
        QVERIFY(waitFor([&] { return subscriber.lastPayload("relay/t1/1/availability") == "offline"; }));
    }

    // The broker's password as the unit hands it over: LoadCredential=t1-mqtt:FILE puts the file
    // in $CREDENTIALS_DIRECTORY. Started without it, the service says what is missing.
    void passwordFromACredential()
    {
        SimBus bus;
        QVERIFY(bus.start({QStringLiteral("--address"), QStringLiteral("1")}));
        // Two accounts: the subscriber logs in with its own, so the service's login depends on the
        // password it reads from the credential.
        MosquittoBroker broker({{"busd", "horse battery"}, {"watcher", "w"}});
        QVERIFY(broker.start());
        Subscriber subscriber(broker.port(), "watcher", "w");
        QVERIFY(subscriber.waitReady());
        QTemporaryDir credentials;
        QFile secret(credentials.filePath("t1-mqtt"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        // The newline at the end is not part of the broker's password, so the login works only if
        // the service leaves it out.
        secret.write("horse battery\n");
        secret.close();
        QVERIFY(secret.setPermissions(QFile::ReadOwner));
        const QByteArray config = bus.config("stations = 1\n[mqtt]\nbroker = 127.0.0.1:" + QByteArray::number(broker.port())
                                             + "\nnode = t1\nuser = busd\npassword-credential = t1-mqtt\n");
        {
            BusdProcess busd;
            // CREDENTIALS_DIRECTORY has not been set by this test yet, so the start must fail.
            QVERIFY(!busd.start(config));
            QCOMPARE(busd.exitCode(), 2);
            // The key is the sixth line of the text given above; the 8 also counts the lines that
            // bus.config() puts in front.
            QVERIFY2(busd.errors().contains("busd.conf:8: password-credential: no credentials were handed over"),
                     qPrintable(busd.errors()));
        }
        // Set in the test's own environment, which the service inherits when it is started.
        qputenv("CREDENTIALS_DIRECTORY", credentials.path().toLocal8Bit());
        BusdProcess busd;
        const bool started = busd.start(config);
        // Taken back before the result is checked, because a failing check leaves the function at
        // once and would leave the variable to the tests that follow.
        qunsetenv("CREDENTIALS_DIRECTORY");
        QVERIFY2(started, qPrintable(busd.errors()));
        QVERIFY2(waitFor([&] { return subscriber.lastPayload(ServiceAvailability) == "online"; }), qPrintable(busd.errors()));
        // The password must not turn up in the service's messages.
        QVERIFY(!busd.errors().contains("horse"));
    }

    // --check as root of a unit's configuration reads the files as the unit's dynamic user will.
    void checkForTheUnitsUser_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        // SECRET stands for the path of the password file, which is not known until the test has
        // made its folder; it is replaced in both the configuration and the expected text.
        QTest::newRow("a private password file: the dynamic user cannot read it")
            << QByteArray("password-file = SECRET") << 2
            << "bench.conf:5: password-file: SECRET (owner root, group root, mode 0600) may not be read by the unit's "
               "dynamic user";
        // The credential does not exist at the time of the check, so its absence is no error; the
        // check names it and exits with 0.
        QTest::newRow("a credential: read at the unit's start") << QByteArray("password-credential = bench-mqtt") << 0
                                                                << "ok\nthe MQTT password is the credential bench-mqtt";
    }
    void checkForTheUnitsUser()
    {
        // The expected text names root as the file's owner and group, which holds only when the
        // test runs as root.
        if (::geteuid() != 0)
            QSKIP("what root's --check says of the unit's user");
        QFETCH(QByteArray, password);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QTemporaryDir folder;
        // Mode 0755, where a temporary folder is otherwise open to its owner alone. This leaves
        // the mode of the password file as the reason for a refusal.
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                 | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        const QString secret = folder.filePath("bench.secret");
        QFile secretFile(secret);
        QVERIFY(secretFile.open(QIODevice::WriteOnly));
        secretFile.write("pw\n");
        secretFile.close();
        // Mode 0600, as the expected message quotes it.
        QVERIFY(secretFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        QFile conf(folder.filePath("bench.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // The password key is on the fifth line, after device, [mqtt], broker and user: the 5 in
        // "bench.conf:5".
        conf.write("device = /dev/null\n[mqtt]\nbroker = 127.0.0.1\nuser = busd\n" + password.replace("SECRET", secret.toUtf8())
                   + "\n");
        conf.close();
        QProcess busd;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The program is given just the name "bench"; this folder holds the bench.conf that goes
        // with it.
        environment.insert("RELAY_BUSD_CONFIG_DIR", folder.path());
        // A directory inherited from whatever runs the tests must not influence the result.
        environment.remove("CREDENTIALS_DIRECTORY");
        busd.setProcessEnvironment(environment);
        busd.start(QStringLiteral(RELAY_BUSD_PROGRAM), {QStringLiteral("--check"), QStringLiteral("bench")});
        QVERIFY(busd.waitForFinished(WaitMs));
        QCOMPARE(busd.exitCode(), exitCode);
        // The refusal and the "ok" are looked for in both streams together, so the test does not
        // fix which one they use.
        const QString output = QString::fromLocal8Bit(busd.readAllStandardOutput() + busd.readAllStandardError());
        QVERIFY2(output.contains(QString(said).replace("SECRET", secret)), qPrintable(output));
    }

    // Groups added by a reload hold at once for both kinds of master; groups removed no longer do.
    void reloadedGroupsHoldAtOnce()
    {
        Rig rig;
        QVERIFY2(rig.start({QStringLiteral("--address"), QStringLiteral("1,2")}), qPrintable(rig.busd.errors()));
        // Switched on while there is no group yet: the reload has to take into account a channel
        // that is already on.
        QVERIFY(rig.command(1, 1, "ON"));
        QVERIFY2(rig.waitState(1, 1, "ON"), qPrintable(rig.busd.errors()));
        // The new file has to be in place before the signal, because the service reads it on
        // SIGHUP.
        QVERIFY(rig.busd.rewrite(rig.config + "[interlock]\ngroups = 1:1+1:2\n"));
        ::kill(pid_t(rig.busd.pid()), SIGHUP);
        // The signal returns before the reload is done. Without this wait the request below could
        // still meet the old rules.
        QVERIFY2(rig.busd.waitForLog(QStringLiteral("interlock: 1 groups")), qPrintable(rig.busd.errors()));

        TcpClient client;
        QVERIFY(client.connectTo(rig.busd.port()));
        const auto on = [](int channel) {
            return "06" + QByteArray::number(relay::registerOfChannel(channel), 16).rightJustified(4, '0')
                + QByteArray::number(mb::RelayHigh, 16).rightJustified(4, '0');
        };
        // Exception 01 again, this time for 1:2 because 1:1 is on.
        QCOMPARE(client.ask(TcpClient::adu(7, 1, on(2))), QByteArray("00 07 00 00 00 03 01 86 01"));
        QVERIFY(rig.command(1, 2, "ON")); // the MQTT on switches 1:1 off first
        QVERIFY2(rig.waitState(1, 2, "ON"), qPrintable(rig.busd.errors()));
        QVERIFY(rig.waitState(1, 1, "OFF"));

        // Back to the text from the start, which has no [interlock] section.
        QVERIFY(rig.busd.rewrite(rig.config));
        ::kill(pid_t(rig.busd.pid()), SIGHUP);
        QVERIFY2(rig.busd.waitForLog(QStringLiteral("interlock: 0 groups")), qPrintable(rig.busd.errors()));
        // 1:2 is still on, so this write passes only because the group is gone. The first 23
        // characters are 8 bytes with their spaces (8 * 3 - 1): the header, the unit and the
        // function 06 without the error bit.
        QCOMPARE(client.ask(TcpClient::adu(8, 1, on(1))).left(23), QByteArray("00 08 00 00 00 06 01 06"));
        QVERIFY(waitFor([&] { return switchedOn(rig.writes(), 1, 1) && switchedOn(rig.writes(), 1, 2); }));
    }

    // A service killed during a pulse leaves it in its record; the next start ends it and says so.
    void aPulseLeftByAKillIsEndedAtTheNextStart()
    {
        Rig rig;
        QVERIFY(rig.start({QStringLiteral("--address"), QStringLiteral("1,2")}));
        // Ten minutes, so the pulse cannot run out by itself during the test.
        QVERIFY(rig.command(2, 3, "PULSE 600000"));
        QVERIFY2(rig.waitState(2, 3, "ON"), qPrintable(rig.busd.errors()));
        const QString record = QDir(rig.busd.folder()).filePath(QStringLiteral("busd.pulses"));
        QVERIFY(QFile::exists(record));
        // SIGKILL cannot be handled, so the service has no chance to end the pulse as it does on
        // SIGTERM.
        rig.busd.stop(SIGKILL);
        // The relay is still on after the kill; otherwise the off seen later would prove nothing.
        QVERIFY(switchedOn(rig.writes(), 2, 3));

        // The same process object and configuration again, so that the new run finds the record of
        // the killed one.
        QVERIFY(rig.busd.start(rig.config));
        QVERIFY2(rig.busd.waitForLog(QStringLiteral("channel 2:3 was in a pulse when the service last ended without "
                                                    "ending it: switching it off")),
                 qPrintable(rig.busd.errors()));
        QVERIFY(waitFor([&] { return !switchedOn(rig.writes(), 2, 3); }));
        // The record has to go once the pulse is ended, or a later start would act on it again.
        QVERIFY(waitFor([&] { return !QFile::exists(record); }));
        QVERIFY(rig.waitState(2, 3, "OFF"));
    }

    void automationConfigurationErrors_data()
    {
        QTest::addColumn<QByteArray>("sections");
        QTest::addColumn<QString>("said");
        QTest::newRow("unknown key in [mqtt]") << QByteArray("[mqtt]\nbroker = 127.0.0.1:1883\nretain = yes\n")
                                               << "busd.conf:5: retain: unknown key in [mqtt]";
        QTest::newRow("unknown key in [interlock]") << QByteArray("[interlock]\ngroups = 1:1+1:2\nmode = strict\n")
                                                    << "busd.conf:5: mode: unknown key in [interlock]";
        // Only the place and the key are fixed here; the wording after them is left open.
        QTest::newRow("a group of one channel") << QByteArray("[interlock]\ngroups = 1:1\n") << "busd.conf:4: groups: ";
        QTest::newRow("a group naming a station not served") << QByteArray("[interlock]\ngroups = 1:1+9:1\n")
                                                             << "busd.conf:4: groups: 9:1 names station 9, which the "
                                                                "service does not serve (stations = 1)";
    }
    void automationConfigurationErrors()
    {
        QFETCH(QByteArray, sections);
        QFETCH(QString, said);
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("busd.conf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("device = /dev/null\nstations = 1\n" + sections);
        file.close();
        QProcess busd;
        qputenv("RELAY_BUSD_RUNTIME_DIR", folder.path().toLocal8Bit());
        busd.start(QStringLiteral(RELAY_BUSD_PROGRAM), {QStringLiteral("--config"), file.fileName(), QStringLiteral("--check")});
        QVERIFY(busd.waitForFinished(WaitMs));
        // Checked before the exit code, so that a crash is not mistaken for a refused
        // configuration.
        QCOMPARE(busd.exitStatus(), QProcess::NormalExit);
        QCOMPARE(busd.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(busd.readAllStandardError());
        // The message begins with the program's name and the path of the file, followed by the
        // line number and the reason.
        QVERIFY2(error.startsWith(QStringLiteral("relay-busd: ") + folder.path()) && error.contains(said), qPrintable(error));
        // Errors belong on the error stream; the standard output stays empty when the check fails.
        QVERIFY(busd.readAllStandardOutput().isEmpty());
    }

    // A reload that changes [mqtt] is in force at once: the old node says it is offline, the new
    // one is online and its commands switch the module.
    void aReloadChangingMqttConnectsAgainAtOnce()
    {
        Rig rig;
        QVERIFY2(rig.start({QStringLiteral("--address"), QStringLiteral("1,2")}),
                 qPrintable(rig.busd.errors() + rig.broker.log()));
        // The same settings as in Rig::start() except for the node, t2 instead of t1, so [mqtt] is
        // the one section that changes.
        QVERIFY(rig.busd.rewrite(rig.bus.config("stations = 1, 2\npoll-ms = 200\ntimeout-ms = 2000\n[mqtt]\nbroker = 127.0.0.1:"
                                                + QByteArray::number(rig.broker.port()) + "\nnode = t2\ndiscovery = no\n")));
        ::kill(pid_t(rig.busd.pid()), SIGHUP);
        QVERIFY2(rig.busd.waitForLog(QStringLiteral("in force at once: [mqtt]")), qPrintable(rig.busd.errors()));
        QVERIFY(waitFor([&] { return rig.subscriber->lastPayload(QStringLiteral("relay/t2/availability")) == "online"; }));
        // The old node's topic has to be left at "offline" in the broker, or newcomers would take
        // t1 for a running service.
        QVERIFY(rig.retainedIs(ServiceAvailability, "offline"));
        // Published directly, because Rig::command() writes to the topics of t1.
        QVERIFY(Subscriber::publish(rig.broker.port(), QStringLiteral("relay/t2/1/3/set"), "ON", false));
        QVERIFY2(waitFor([&] { return rig.subscriber->lastPayload(QStringLiteral("relay/t2/1/3/state")) == "ON"; }),
                 qPrintable(rig.busd.errors()));
        QVERIFY(switchedOn(rig.writes(), 1, 3));
        QCOMPARE(rig.busd.stop(), 0);
    }

    // Taking [mqtt] out of the file ends the service's broker side without ending the service,
    // which says goodbye on its topic first.
    void aReloadWithoutMqttLeavesTheBroker()
    {
        Rig rig;
        QVERIFY2(rig.start({QStringLiteral("--address"), QStringLiteral("1,2")}),
                 qPrintable(rig.busd.errors() + rig.broker.log()));
        QVERIFY(rig.busd.rewrite(rig.bus.config("stations = 1, 2\npoll-ms = 200\n")));
        ::kill(pid_t(rig.busd.pid()), SIGHUP);
        QVERIFY2(rig.busd.waitForLog(QStringLiteral("leaving the broker")), qPrintable(rig.busd.errors()));
        QVERIFY(waitFor([&] { return rig.subscriber->lastPayload(ServiceAvailability) == "offline"; }));
        QVERIFY(rig.retainedIs(ServiceAvailability, "offline"));
        // The service was still running without its broker, and a stop ends it with 0 as usual.
        QCOMPARE(rig.busd.stop(), 0);
    }
};

// Gives the tests a QCoreApplication without a GUI, so they run without a display.
QTEST_GUILESS_MAIN(TestRelayBusdMqtt)
#include "tst_relay_busd_mqtt.moc"
