// Lines of one kind that a far end can make at will, kept to a few with a count.
#include "busd/tcp/log_limit.h"

#include <QTest>

using namespace relay::busd;

class TestLogLimit : public QObject
{
    Q_OBJECT
private slots:
    // Of 1000 lines the first 3 are written as they are, so the count says 997, with the last line
    // quoted among them.
    void aFloodBecomesAFewLinesAndACount_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<QStringList>("said"); // the start of each line written, in order
        QTest::newRow("fewer than the burst: each as it is") << 3 << QStringList{"line 1", "line 2", "line 3"};
        QTest::newRow("a flood: the burst, then one count with the last")
            << 1000 << QStringList{"line 1", "line 2", "line 3", "997 more like it in the last 1 s, the last: line 1000"};
    }
    void aFloodBecomesAFewLinesAndACount()
    {
        QFETCH(int, lines);
        QFETCH(QStringList, said);
        QStringList written;
        LogLimit limit([&written](const QString &line) { written << line; }, 3, std::chrono::milliseconds(200));
        for (int i = 1; i <= lines; ++i)
            limit.say(QStringLiteral("line %1").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(written.size(), said.size(), 5000);
        // Longer than the 200 ms interval, so a further line written by a later interval would
        // show in the second size check.
        QTest::qWait(300);
        QCOMPARE(written.size(), said.size());
        for (int i = 0; i < said.size(); ++i)
            QVERIFY2(written.at(i).startsWith(said.at(i)), qPrintable(written.at(i)));
    }

    void theNextIntervalSaysItsFirstLinesAgain()
    {
        QStringList written;
        LogLimit limit([&written](const QString &line) { written << line; }, 1, std::chrono::milliseconds(100));
        limit.say(QStringLiteral("a"));
        limit.say(QStringLiteral("b"));
        // "a" uses up the burst of one and "b" is held back; the second line appears when the
        // interval ends, and only then can "c" count as a first line again.
        QTRY_COMPARE_WITH_TIMEOUT(written.size(), 2, 5000);
        limit.say(QStringLiteral("c"));
        // No wait before this, so "c" has to be written within say() itself. The 100 ms interval
        // reads as 1 s in the text.
        QCOMPARE(written, (QStringList{"a", "1 more like it in the last 1 s, the last: b", "c"}));
    }
};

QTEST_GUILESS_MAIN(TestLogLimit)
#include "tst_log_limit.moc"
