#include "busd/mqtt/log_limiter.h"

#include <QtTest>

using relay::busd::LogLimiter;
using relay::busd::RecentKeys;

class TestLogLimiter : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void kindsCountedApart();
    void recentKeysForgetTheOldestOnly();
};

void TestLogLimiter::lines_data()
{
    // Times of lines of one kind (ms), and for each: -1 held back, else the count told with it.
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<int>>("told");
    QTest::newRow("three in a window, the rest held back")
        << QList<qint64>{0, 1, 2, 3, 4} << QList<int>{0, 0, 0, -1, -1};
    QTest::newRow("the next window tells how many were held back")
        << QList<qint64>{0, 1, 2, 3, 4, 60002} << QList<int>{0, 0, 0, -1, -1, 2};
    QTest::newRow("a window begins at its first line") << QList<qint64>{0, 59999, 60000, 60001}
                                                       << QList<int>{0, 0, 0, 0};
    QTest::newRow("a flood for ever: three lines a minute")
        << QList<qint64>{0, 10, 20, 30, 40, 50, 60000, 60010, 60020, 60030}
        << QList<int>{0, 0, 0, -1, -1, -1, 3, 0, 0, -1};
}

void TestLogLimiter::lines()
{
    QFETCH(QList<qint64>, times);
    QFETCH(QList<int>, told);
    LogLimiter limiter(60000, 3);
    for (qsizetype i = 0; i < times.size(); ++i) {
        const std::optional<int> admitted = limiter.admit(QStringLiteral("lost"), times[i]);
        QCOMPARE(admitted.value_or(-1), told[i]);
    }
}

void TestLogLimiter::kindsCountedApart()
{
    LogLimiter limiter(60000, 1);
    QVERIFY(limiter.admit(QStringLiteral("lost"), 0));
    QVERIFY(!limiter.admit(QStringLiteral("lost"), 1));
    QVERIFY(limiter.admit(QStringLiteral("refused"), 2));
    QCOMPARE(limiter.admit(QStringLiteral("refused"), 3, 2).value_or(-1), 0);
    QCOMPARE(relay::busd::withHeldBack(QStringLiteral("lost the broker"), 4),
             QStringLiteral("lost the broker (and 4 more like it not logged)"));
    QCOMPARE(relay::busd::withHeldBack(QStringLiteral("lost the broker"), 0), QStringLiteral("lost the broker"));
}

// A flood of distinct keys past the capacity: the set stays bounded and keeps the newest, so a
// topic seen lately is still told once, and one forgotten long ago may be told again.
void TestLogLimiter::recentKeysForgetTheOldestOnly()
{
    RecentKeys keys(1000);
    QVERIFY(keys.insert(QStringLiteral("kept")));
    for (int i = 0; i < 5000; ++i) {
        QVERIFY(keys.insert(QString::number(i)));
        if (i % 100 == 0)
            QVERIFY(!keys.insert(QStringLiteral("kept"))); // seen again: the newest once more
    }
    QCOMPARE(keys.size(), 1000);
    QVERIFY(!keys.insert(QStringLiteral("kept")));
    QVERIFY(!keys.insert(QStringLiteral("4999")));
    QVERIFY(keys.insert(QStringLiteral("0")));
}

QTEST_GUILESS_MAIN(TestLogLimiter)
#include "tst_log_limiter.moc"
