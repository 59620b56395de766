/*
 * Feeds one repeated message to the warning filter at chosen times and compares the lines it lets
 * out. Each row pairs a list of times with the expected line starts; the test moves a clock of its
 * own to each time and reports an occurrence, or a restart where the list says so. Lines come out
 * only as the result of those calls, so a count with no later call stays untold.
 */
#include "common/repeated_warning.h"

#include <QTest>

using namespace relay;
using namespace std::chrono_literals;

namespace {

constexpr int Restart = -1; // a new connection, in a list of times

// Occurrences every stepMs from fromMs up to, not including, toMs.
QList<int> every(int stepMs, int fromMs, int toMs)
{
    QList<int> times;
    for (int t = fromMs; t < toMs; t += stepMs)
        times << t;
    return times;
}

} // namespace

class TestRepeatedWarning : public QObject
{
    Q_OBJECT

private slots:
    void floodsBecomeAFewLines_data()
    {
        QTest::addColumn<QList<int>>("times"); // ms of each occurrence; Restart: a new connection
        QTest::addColumn<QStringList>("lines"); // the start of each line said, in order
        QTest::newRow("one") << QList<int>{0} << QStringList{"garbage"};
        QTest::newRow("a thousand within a minute") << every(10, 0, 10000) << QStringList{"garbage"};
        // The occurrence at 0 is said. Those from 100 to 60000 make 600, told at 60000, and the
        // next 600 are told at 120000. The last 599 stay untold.
        QTest::newRow("ten a second for three minutes") << every(100, 0, 180000)
                                                        << QStringList{"garbage", "600 more like it in the last 60 s",
                                                                       "600 more like it in the last 60 s"};
        // Ten occurrences from 0 to 900: one said, nine counted. The restart tells the nine, with
        // 900 ms shown as 1 s, and the one at 2000 is said as the first of its connection.
        QTest::newRow("two connections: each says its first, the count left over goes first")
            << (every(100, 0, 1000) + QList<int>{Restart} + every(100, 2000, 3000))
            << QStringList{"garbage", "9 more like it in the last 1 s", "garbage"};
        QTest::newRow("a new connection without anything counted") << QList<int>{0, Restart, 500}
                                                                  << QStringList{"garbage", "garbage"};
    }
    void floodsBecomeAFewLines()
    {
        QFETCH(QList<int>, times);
        QFETCH(QStringList, lines);
        std::chrono::milliseconds now{0};
        RepeatedWarning warning(60s, [&] { return now; });
        QStringList said;
        for (const int t : times) {
            if (t != Restart)
                now = std::chrono::milliseconds(t);
            // A restart has no time of its own, so the clock stays at the occurrence before it.
            const std::optional<QString> line = t == Restart ? warning.restart() : warning.occurred(QStringLiteral("garbage"));
            if (line)
                said << *line;
        }
        QCOMPARE(said.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(said.at(i).startsWith(lines.at(i)), qPrintable(said.at(i)));
        if (said.size() > 1 && said.at(1).contains(QLatin1String("more")))
            QVERIFY2(said.at(1).endsWith(QLatin1String("the last: garbage")), qPrintable(said.at(1)));
    }
};

QTEST_GUILESS_MAIN(TestRepeatedWarning)
#include "tst_repeated_warning.moc"
