// Lines that a far end or a flood can make at will, kept to a few with a count of the rest.
#include "common/log_limiter.h"

#include <QtTest>

using relay::LogLimiter;
using relay::RecentKeys;

namespace {

// What happens at a time: a line of a kind ("line"), the caller's timer at a window's end
// ("end"), or everything told at once as a server stops ("stop").
struct Event {
    QString what;
    qint64 atMs = 0;
    QString kind = QStringLiteral("k");
};

QList<Event> lines(int count, qint64 atMs, qint64 stepMs = 0)
{
    QList<Event> events;
    for (int i = 0; i < count; ++i)
        events.append({QStringLiteral("line"), atMs + i * stepMs});
    return events;
}

QList<Event> at(std::initializer_list<qint64> times)
{
    QList<Event> events;
    for (const qint64 t : times)
        events.append({QStringLiteral("line"), t});
    return events;
}

QStringList numbered(int from, int to)
{
    QStringList texts;
    for (int i = from; i <= to; ++i)
        texts << QStringLiteral("line %1").arg(i);
    return texts;
}

Event windowsEnd(qint64 atMs) { return {QStringLiteral("end"), atMs}; }
Event stop() { return {QStringLiteral("stop"), 0}; }

// Lines are numbered in order of arrival; what the limiter lets through is written as a caller
// writes it: a line with its count, or a count line of its own.
QStringList written(LogLimiter &limiter, const QList<Event> &events)
{
    QStringList out;
    int number = 0;
    for (const Event &event : events) {
        if (event.what == QLatin1String("line")) {
            const QString line = QStringLiteral("line %1").arg(++number);
            if (const std::optional<qint64> heldBack = limiter.admit(event.kind, event.atMs, line))
                out << relay::withHeldBack(line, *heldBack);
            continue;
        }
        const QList<LogLimiter::HeldBack> counts =
            event.what == QLatin1String("end") ? limiter.endWindows(event.atMs) : limiter.endAll();
        for (const LogLimiter::HeldBack &held : counts)
            out << relay::heldBackLine(held);
    }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Event)

class TestLogLimiter : public QObject
{
    Q_OBJECT
private slots:
    void floods_data();
    void floods();
    void kindsCountedApart();
    void theNextCountIsDueAtTheEarliestWindowWithLinesHeld();
    void recentKeysForgetTheOldestOnly();
};

void TestLogLimiter::floods_data()
{
    QTest::addColumn<qint64>("windowMs");
    QTest::addColumn<int>("burst");
    QTest::addColumn<QList<Event>>("events");
    QTest::addColumn<QStringList>("written");

    // Counts told at the window's end, by a caller's timer (connections, closes, refusals).
    QTest::newRow("fewer than the burst: each as it is")
        << qint64(200) << 3 << (lines(3, 0) << windowsEnd(200)) << QStringList{"line 1", "line 2", "line 3"};
    QTest::newRow("a flood: the burst, then one count with the last")
        << qint64(200) << 3 << (lines(1000, 0) << windowsEnd(200)) << QStringList{"line 1", "line 2", "line 3",
                                                                             "997 more like it in the last 1 s, the last: line 1000"};
    QTest::newRow("the next window says its first lines again, the count told once")
        << qint64(100) << 1 << (lines(2, 0) << windowsEnd(100) << at({150}))
        << QStringList{"line 1", "1 more like it in the last 1 s, the last: line 2", "line 3"};
    QTest::newRow("a window not yet ended tells nothing")
        << qint64(10000) << 1 << (lines(2, 0) << windowsEnd(9999)) << QStringList{"line 1"};
    QTest::newRow("a stop tells what is held back at once")
        << qint64(10000) << 1 << (lines(3, 0) << stop() << at({1}))
        << QStringList{"line 1", "2 more like it in the last 10 s, the last: line 3", "line 4"};

    // Counts told with the next line of the kind (the broker's and the interlock's lines).
    QTest::newRow("three in a window, the rest held back") << qint64(60000) << 3 << at({0, 1, 2, 3, 4})
                                                           << QStringList{"line 1", "line 2", "line 3"};
    QTest::newRow("the next window tells how many were held back")
        << qint64(60000) << 3 << at({0, 1, 2, 3, 4, 60002})
        << QStringList{"line 1", "line 2", "line 3", "line 6 (and 2 more like it not logged)"};
    QTest::newRow("a window begins at its first line") << qint64(60000) << 3 << at({0, 59999, 60000, 60001})
                                                       << QStringList{"line 1", "line 2", "line 3", "line 4"};
    QTest::newRow("a flood for ever: three lines a minute")
        << qint64(60000) << 3 << at({0, 10, 20, 30, 40, 50, 60000, 60010, 60020, 60030})
        << QStringList{"line 1", "line 2", "line 3", "line 7 (and 3 more like it not logged)", "line 8", "line 9"};
    QTest::newRow("twenty refusals in ten seconds, then a count with the next")
        << qint64(10000) << 20 << (lines(25, 0, 100) << at({10000}))
        << (numbered(1, 20) << "line 26 (and 5 more like it not logged)");
}

void TestLogLimiter::floods()
{
    QFETCH(qint64, windowMs);
    QFETCH(int, burst);
    QFETCH(QList<Event>, events);
    QFETCH(QStringList, written);
    LogLimiter limiter(windowMs, burst);
    QCOMPARE(::written(limiter, events), written);
}

void TestLogLimiter::kindsCountedApart()
{
    LogLimiter limiter(60000, 1);
    QVERIFY(limiter.admit(QStringLiteral("lost"), 0));
    QVERIFY(!limiter.admit(QStringLiteral("lost"), 1));
    QVERIFY(limiter.admit(QStringLiteral("refused"), 2));
    QCOMPARE(limiter.admit(QStringLiteral("refused"), 3, 2).value_or(-1), 0);
    QCOMPARE(relay::withHeldBack(QStringLiteral("lost the broker"), 4),
             QStringLiteral("lost the broker (and 4 more like it not logged)"));
    QCOMPARE(relay::withHeldBack(QStringLiteral("lost the broker"), 0), QStringLiteral("lost the broker"));
}

// A caller with a timer wakes when the first count is due: a kind with nothing held back does
// not make it wake, and a kind whose window opened first is told first.
void TestLogLimiter::theNextCountIsDueAtTheEarliestWindowWithLinesHeld()
{
    LogLimiter limiter(10000, 1);
    QCOMPARE(limiter.nextCountDue(), std::nullopt);
    limiter.admit(QStringLiteral("quiet"), 0);
    QCOMPARE(limiter.nextCountDue(), std::nullopt);
    limiter.admit(QStringLiteral("late"), 5000);
    limiter.admit(QStringLiteral("late"), 5001);
    limiter.admit(QStringLiteral("early"), 2000);
    limiter.admit(QStringLiteral("early"), 6000);
    QCOMPARE(limiter.nextCountDue(), std::optional<qint64>(12000));
    const QList<LogLimiter::HeldBack> told = limiter.endWindows(12000);
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().kind, QStringLiteral("early"));
    QCOMPARE(limiter.nextCountDue(), std::optional<qint64>(15000));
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
