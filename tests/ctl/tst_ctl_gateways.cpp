// relay-ctl through converting gateways: relay-sim's own, relay-busd in front of a simulated bus,
// and a gateway written here (bad_gateway.py) that answers for an absent unit later than the
// scan's wait on a line of its own.
#include "busd_fixture.h"
#include "ctl_run.h"
#include "sim_fixture.h"

#include <QTest>

#include <memory>

using namespace simtest;

namespace {

// A far end that speaks Modbus TCP, as a row names it:
//   "gateway MODE [DELAY]"  bad_gateway.py
//   "sim ADDRESSES"         relay-sim --tcp 0 --modbus-tcp
//   "busd ADDRESSES"        relay-busd serving relay-sim's bus of those modules
//   "busd-grouped STATION"  relay-busd serving one module whose channels 1 and 2 are a group
class FarEnd
{
public:
    // modbus-tcp://127.0.0.1:PORT, or empty with the reason in why().
    QString start(const QString &farEnd)
    {
        const QStringList parts = words(farEnd);
        const QString kind = parts.value(0);
        if (kind == QLatin1String("gateway"))
            return startGateway(parts.mid(1));
        if (kind == QLatin1String("sim"))
            return startSim(parts.value(1));
        if (kind == QLatin1String("busd"))
            return startBusd(parts.value(1));
        if (kind == QLatin1String("busd-grouped"))
            return startBusd(parts.value(1), "poll-ms = 100\n[interlock]\ngroups = " + parts.value(1).toLatin1() + ":1+"
                                                 + parts.value(1).toLatin1() + ":2\ndead-time-ms = 0\n");
        m_why = QStringLiteral("unknown far end ") + farEnd;
        return QString();
    }
    QString why() const { return m_why; }

private:
    QString startGateway(const QStringList &arguments)
    {
        m_gateway.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(BAD_GATEWAY_SCRIPT)} + arguments);
        return url(announcedPort(m_gateway, QStringLiteral("ready")), m_gateway);
    }
    QString startSim(const QString &addresses)
    {
        if (!m_sim.startWith({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--modbus-tcp"),
                              QStringLiteral("--address"), addresses}))
            return QString();
        return url(announcedPort(m_sim, QStringLiteral("serving")), m_sim);
    }
    QString startBusd(const QString &addresses, const QByteArray &more = "poll-ms = 5000\n")
    {
        m_bus = std::make_unique<SimBus>();
        if (!m_bus->start({QStringLiteral("--address"), addresses})) {
            m_why = QStringLiteral("relay-sim did not start");
            return QString();
        }
        // The first module its only station, polled seldom: the line is the scan's.
        const QByteArray station = addresses.section(QLatin1Char(','), 0, 0).toLatin1();
        if (!m_busd.start(m_bus->config("stations = " + station + "\n" + more))) {
            m_why = m_busd.errors();
            return QString();
        }
        return m_busd.address();
    }
    QString url(quint16 port, ChildProcess &child)
    {
        if (port == 0) {
            m_why = child.errors();
            return QString();
        }
        return QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(port);
    }

    ChildProcess m_gateway;
    SimProcess m_sim;
    std::unique_ptr<SimBus> m_bus;
    BusdProcess m_busd;
    QString m_why;
};

} // namespace

class TestCtlGateways : public QObject
{
    Q_OBJECT

private slots:
    // Modules at 1 and 2 only (5 and 6 behind relay-busd). The gateway's exception for each other address comes after its
    // own wait for the bus: neither in time nor late is it a module.
    void scanCountsOnlyModules_data()
    {
        QTest::addColumn<QString>("farEnd");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines"); // standard output, whole
        QTest::addColumn<QString>("error");     // on standard error; empty: nothing there
        const QStringList oneAndTwo{"address 1", "address 2"};
        QTest::newRow("a gateway whose 0B comes late") << "gateway late-0b 60" << "scan 1-12" << 0
            << oneAndTwo + QStringList{"found 2 in 1-12: 1, 2"} << "";
        QTest::newRow("the same, as JSON") << "gateway late-0b 60" << "--json scan 1-8" << 0
            << QStringList{"{\"address\": 1}", "{\"address\": 2}"} << "";
        QTest::newRow("relay-sim's converting gateway") << "sim 1,2" << "scan 1-6" << 0
            << oneAndTwo + QStringList{"found 2 in 1-6: 1, 2"} << "";
        // The service's 0B for the first addresses comes while later ones are asked.
        QTest::newRow("relay-busd") << "busd 5,6" << "scan 1-6" << 0
            << QStringList{"address 5", "address 6", "found 2 in 1-6: 5, 6"} << "";
        QTest::newRow("a gateway with no way to the bus") << "gateway gateway-0a" << "scan 1-3" << 3 << QStringList{}
            << "no module found in 1-3: the gateway had no way to the bus for 3 of the addresses (exception 0A";
    }
    void scanCountsOnlyModules()
    {
        QFETCH(QString, farEnd);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        QFETCH(QString, error);
        FarEnd end;
        const QString port = end.start(farEnd);
        QVERIFY2(!port.isEmpty(), qPrintable(end.why()));
        const CtlRun run = runCtl(QStringList{QStringLiteral("--port"), port} + words(command));
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        QCOMPARE(run.lines, lines);
        if (error.isEmpty())
            QVERIFY2(run.errors.isEmpty(), qPrintable(described(run)));
        else
            QVERIFY2(run.errors.contains(error), qPrintable(described(run)));
    }

    // Through a gateway nobody at the new address answers with the gateway's 0B: the address is
    // free. A module there, or no way to the bus, stops the change.
    void setAddressThroughAGateway_data()
    {
        QTest::addColumn<QString>("farEnd");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said"); // on standard output or standard error
        QTest::newRow("relay-sim: to a free address") << "sim 1,3" << "--address 1 set-address 5" << 0 << "address 1 -> 5, confirmed";
        QTest::newRow("relay-sim: onto a module") << "sim 1,3" << "--address 1 set-address 3" << 7 << "address 3 is taken";
        QTest::newRow("relay-busd: to a free address") << "busd 1" << "--address 1 set-address 7" << 0 << "address 1 -> 7, confirmed";
        QTest::newRow("relay-busd: onto a module") << "busd 1,2" << "--address 1 set-address 2" << 7 << "address 2 is taken";
        QTest::newRow("no way to the bus: nothing changed") << "gateway gateway-0a" << "--address 1 set-address 5" << 3
            << "cannot tell whether address 5 is free: no answer to station 5: the gateway answered 0A gateway path unavailable; nothing was changed";
        QTest::newRow("the module does not appear at the new address") << "gateway late-0b 10" << "--address 1 set-address 5" << 1
            << "the change to address 5 was acknowledged, but: no answer to station 5: the gateway answered 0B gateway target device failed to respond";
    }
    void setAddressThroughAGateway()
    {
        QFETCH(QString, farEnd);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        FarEnd end;
        const QString port = end.start(farEnd);
        QVERIFY2(!port.isEmpty(), qPrintable(end.why()));
        const CtlRun run = runCtl(QStringList{QStringLiteral("--port"), port} + words(command));
        QVERIFY2(run.exitCode == exitCode, qPrintable(described(run)));
        QVERIFY2(run.lines.contains(said) || run.errors.contains(said), qPrintable(described(run)));
    }

    // relay-busd refuses with 01 a write it must not pass; its name, illegal function, does not
    // say why, so relay-ctl says where the reason is.
    void aWriteRefusedByRelayBusdSaysWhereTheReasonIs_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("on of a channel whose group mate is on") << "--no-verify on 2";
        QTest::newRow("set-address of a station a group names") << "set-address 7";
    }
    void aWriteRefusedByRelayBusdSaysWhereTheReasonIs()
    {
        QFETCH(QString, command);
        FarEnd end;
        const QString port = end.start(QStringLiteral("busd-grouped 1"));
        QVERIFY2(!port.isEmpty(), qPrintable(end.why()));
        const QStringList station{QStringLiteral("--port"), port, QStringLiteral("--address"), QStringLiteral("1")};
        CtlRun run;
        QVERIFY(simtest::waitFor([&] {
            run = runCtl(station + words(QStringLiteral("on 1")));
            return run.exitCode == 0; // once a poll has seen channel 2 off
        }));
        run = runCtl(station + words(command));
        QVERIFY2(run.exitCode == 3, qPrintable(described(run)));
        QVERIFY2(run.errors.contains(QStringLiteral("exception reply to station 1: 01 illegal function")), qPrintable(described(run)));
        QVERIFY2(run.errors.contains(QStringLiteral("its log says why (journalctl -u relay-busd@NAME, category relay.interlock)")),
                 qPrintable(described(run)));
    }
};

QTEST_GUILESS_MAIN(TestCtlGateways)
#include "tst_ctl_gateways.moc"
