/*
 * Checks how parseInterlockSection turns key and value entries into channel groups, a dead time
 * and a start flag, and what message it gives when it refuses them. section() builds those entries
 * from plain text, so a test row needs only one string. A good section yields a result that tests
 * as true; a bad one yields an empty result and an error text through the pointer. Qt Test runs
 * errors() once for each row of errors_data().
 */
#include "busd/interlock/interlock_config.h"

#include <QtTest>

using relay::busd::ChannelId;
using relay::busd::ConfigSection;
using relay::busd::parseInterlockSection;
using relay::busd::ServedStations;

namespace {

// "key = value" lines of [interlock], numbered from line 2 as if under its header.
ConfigSection section(const QStringList &lines)
{
    ConfigSection entries;
    int line = 2;
    for (const QString &text : lines) {
        // Only the first '=' splits, so a value may hold further ones.
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        entries.append({"interlock", text.left(equals).trimmed(), text.mid(equals + 1).trimmed(), line++});
    }
    return entries;
}

const ServedStations Listed{{1, 2, 7}};

} // namespace

class TestInterlockConfig : public QObject
{
    Q_OBJECT
private slots:
    void readsEveryKey();
    void errors_data();
    void errors();
    void stationsOfAScanMayBeNamed();
};

void TestInterlockConfig::readsEveryKey()
{
    QString error;
    // Blanks around '+' and ',' are left out on purpose in one group and put in the other, and the
    // second group joins stations 2 and 7.
    const auto config = parseInterlockSection(
        "f.conf", section({"groups = 1:1+1:2, 2:3 + 2:4 + 7:1", "dead-time-ms = 250", "off-at-start = yes"}), Listed,
        &error);
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->groups, (QList<QList<ChannelId>>{{{1, 1}, {1, 2}}, {{2, 3}, {2, 4}, {7, 1}}}));
    QCOMPARE(config->deadTimeMs, 250);
    QCOMPARE(config->offAtStart, true);

    // A section with no entries is valid: no groups, 500 ms of dead time, and not off at start.
    const auto empty = parseInterlockSection("f.conf", {}, Listed, &error);
    QVERIFY(empty);
    QVERIFY(empty->groups.isEmpty());
    QCOMPARE(empty->deadTimeMs, 500);
    QCOMPARE(empty->offAtStart, false);
}

void TestInterlockConfig::errors_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");
    QTest::newRow("channel 5") << "groups = 1:1+1:5" << "f.conf:2: groups: \"1:5\" is not station:channel";
    QTest::newRow("station 0") << "groups = 0:1+1:2" << "f.conf:2: groups: \"0:1\" is not station:channel";
    QTest::newRow("station 250") << "groups = 250:1+1:2" << "f.conf:2: groups: \"250:1\"";
    QTest::newRow("a group of one") << "groups = 1:1, 1:2+1:3" << "f.conf:2: groups: a group needs two channels";
    // The comma opens a second group whose only member is empty, and that member is reported
    // rather than the group's size.
    QTest::newRow("trailing comma") << "groups = 1:1+1:2," << "f.conf:2: groups: \"\" is not station:channel";
    QTest::newRow("a channel twice") << "groups = 1:1+1:1" << "f.conf:2: groups: 1:1 stands twice in one group";
    QTest::newRow("a station the service does not serve")
        << "groups = 1:1+9:2" << "f.conf:2: groups: 9:2 names station 9, which the service does not serve "
                                 "(stations = 1, 2, 7)";
    QTest::newRow("dead time negative") << "dead-time-ms = -1" << "f.conf:2: dead-time-ms:";
    QTest::newRow("dead time too long") << "dead-time-ms = 60001" << "f.conf:2: dead-time-ms:";
    QTest::newRow("off-at-start 1") << "off-at-start = 1" << "f.conf:2: off-at-start:";
    QTest::newRow("unknown key") << "deadtime = 5" << "f.conf:2: deadtime: unknown key in [interlock]";
}

void TestInterlockConfig::errors()
{
    QFETCH(QString, line);
    QFETCH(QString, error);
    QString message;
    QVERIFY(!parseInterlockSection("f.conf", section({line}), Listed, &message));
    // Compares the start only, so a row may stop where the wording no longer matters.
    QVERIFY2(message.startsWith(error), qPrintable(message));
}

void TestInterlockConfig::stationsOfAScanMayBeNamed()
{
    // With the list empty, 3 and 10 bound a scan, both ends included: station 10 passes, 11 does
    // not.
    const ServedStations scan{{}, 3, 10};
    QString error;
    QVERIFY2(parseInterlockSection("f.conf", section({"groups = 3:1+10:4"}), scan, &error), qPrintable(error));
    QVERIFY(!parseInterlockSection("f.conf", section({"groups = 3:1+11:4"}), scan, &error));
    QVERIFY2(error.startsWith("f.conf:2: groups: 11:4 names station 11, which the service does not serve "
                              "(stations = scan 3-10)"), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestInterlockConfig)
#include "tst_interlock_config.moc"
