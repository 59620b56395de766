// The order in which the bus service puts exchanges on its one line.
#include "busd/bus_scheduler.h"
#include "fake_bus_line.h"

#include <QTest>

using namespace relay;
using namespace relay::busd;

namespace {

// A job's request carries its tag in byte 2, so that the order on the line reads as tags.
BusJob job(Priority priority, ClientId client, char tag, QString *finished = nullptr)
{
    BusJob made;
    made.priority = priority;
    made.client = client;
    made.request = {9, 3, std::uint8_t(tag), 0, 0, 1, 0, 0};
    made.done = [finished, tag](const BusOutcome &) {
        if (finished)
            *finished += QLatin1Char(tag);
    };
    return made;
}

QString tagsOnLine(const FakeBusLine &line)
{
    QString tags;
    for (const Bytes &request : line.sent)
        tags += QLatin1Char(char(request[2]));
    return tags;
}

struct Queued {
    Priority priority;
    ClientId client;
    char tag;
    bool next = false; // submitNext
};

} // namespace

Q_DECLARE_METATYPE(QList<Queued>)

class TestBusScheduler : public QObject
{
    Q_OBJECT
private slots:
    void order_data()
    {
        QTest::addColumn<QList<Queued>>("queued");
        QTest::addColumn<QString>("expected");
        const auto W = Priority::Write;
        const auto R = Priority::ClientRead;
        const auto P = Priority::Poll;
        QTest::newRow("a write goes ahead of the reads and polls queued before it")
            << QList<Queued>{{P, 0, 'p'}, {R, 1, 'r'}, {W, 2, 'w'}} << QStringLiteral("wrp");
        QTest::newRow("clients of one priority take turns, a flood included")
            << QList<Queued>{{R, 1, 'a'}, {R, 1, 'b'}, {R, 1, 'c'}, {R, 2, 'x'}, {R, 3, 'y'}, {R, 2, 'z'}}
            << QStringLiteral("axybzc");
        QTest::newRow("one client's jobs keep their order")
            << QList<Queued>{{R, 1, 'a'}, {R, 1, 'b'}, {R, 1, 'c'}} << QStringLiteral("abc");
        QTest::newRow("a read-back goes ahead of writes queued before it")
            << QList<Queued>{{W, 1, 'a'}, {W, 2, 'b'}, {W, 0, 'k', true}} << QStringLiteral("kab");
        QTest::newRow("a second read-back pushes the first back into its queue, not out")
            << QList<Queued>{{W, 0, 'k', true}, {W, 0, 'm', true}} << QStringLiteral("mk");
        QTest::newRow("polls take their turn after every client read")
            << QList<Queued>{{P, 0, 'p'}, {P, 0, 'q'}, {R, 1, 'a'}, {R, 2, 'b'}} << QStringLiteral("abpq");
    }
    void order()
    {
        QFETCH(QList<Queued>, queued);
        QFETCH(QString, expected);
        FakeBusLine line;
        line.delayMs = 5;
        BusScheduler scheduler(line);
        QString finished;
        scheduler.submit(job(Priority::Poll, ServiceClient, '-', &finished)); // on the line while the rest queue
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        for (const Queued &one : queued) {
            if (one.next)
                scheduler.submitNext(job(one.priority, one.client, one.tag, &finished));
            else
                scheduler.submit(job(one.priority, one.client, one.tag, &finished));
        }
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == queued.size() + 1; }, 5000));
        QCOMPARE(tagsOnLine(line), QLatin1Char('-') + expected);
        QCOMPARE(finished, QLatin1Char('-') + expected);
        QCOMPARE(line.overlaps, 0);
    }

    void lineDownEndsEveryJobWithLineDownOnce()
    {
        FakeBusLine line;
        line.delayMs = 50;
        BusScheduler scheduler(line);
        QList<BusOutcome::Kind> outcomes;
        for (int i = 0; i < 4; ++i) {
            BusJob one = job(i == 0 ? Priority::Write : Priority::ClientRead, ClientId(i), char('a' + i));
            one.done = [&outcomes](const BusOutcome &outcome) { outcomes << outcome.kind; };
            scheduler.submit(std::move(one));
        }
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        line.goDown();
        QCOMPARE(outcomes, QList<BusOutcome::Kind>(4, BusOutcome::LineDown));
        BusJob late = job(Priority::ClientRead, 7, 'z');
        late.done = [&outcomes](const BusOutcome &outcome) { outcomes << outcome.kind; };
        scheduler.submit(std::move(late));
        QVERIFY(QTest::qWaitFor([&] { return outcomes.size() == 5; }, 5000));
        QCOMPARE(outcomes.last(), BusOutcome::LineDown);
        QTest::qWait(100);
        QCOMPARE(outcomes.size(), 5);
        QCOMPARE(line.sent.size(), 1);
    }

    void droppedClientsJobsNeverReachTheLine()
    {
        FakeBusLine line;
        line.delayMs = 5;
        BusScheduler scheduler(line);
        QString finished;
        scheduler.submit(job(Priority::ClientRead, 1, 'a', &finished));
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        scheduler.submit(job(Priority::ClientRead, 1, 'b', &finished));
        scheduler.submit(job(Priority::Write, 1, 'c', &finished));
        scheduler.submit(job(Priority::ClientRead, 2, 'x', &finished));
        QCOMPARE(scheduler.pendingFor(1), 3);
        scheduler.dropClient(1);
        QCOMPARE(scheduler.pendingFor(1), 1); // the one on the line ends as it will
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 2; }, 5000));
        QTest::qWait(50);
        QCOMPARE(tagsOnLine(line), QStringLiteral("ax"));
        QCOMPARE(finished, QStringLiteral("ax"));
    }
};

QTEST_GUILESS_MAIN(TestBusScheduler)
#include "tst_bus_scheduler.moc"
