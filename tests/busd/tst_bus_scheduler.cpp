// The order in which the bus service puts exchanges on its one line.
#include "busd/bus/bus_scheduler.h"
#include "fake_bus_line.h"
#include "modbus/module_requests.h"

#include <QTest>

using namespace relay;
using namespace relay::busd;

namespace {

// A job's request carries its tag in byte 2, so that the order on the line reads as tags.
BusJob job(Priority priority, ClientId client, char tag, QString *finished = nullptr)
{
    // The bytes ask station 9 for one register with function 3; the tag is the high byte of the
    // register address and zeros stand where a CRC would. The priority is set apart from them, so
    // a Write job still carries function 3.
    BusJob made;
    made.priority = priority;
    made.client = client;
    made.request = {9, 3, std::uint8_t(tag), 0, 0, 1, 0, 0};
    // The closure keeps the pointer, not the string, so the string has to outlive the job. With
    // null the job ends without a trace.
    made.done = [finished, tag](const BusOutcome &) {
        if (finished)
            *finished += QLatin1Char(tag);
    };
    return made;
}

// Reads the requests in the order sent: 'a' and then 'x' give "ax". Each request needs at least
// three bytes. A refused or dropped job leaves no letter here.
QString tagsOnLine(const FakeBusLine &line)
{
    QString tags;
    for (const Bytes &request : line.sent)
        tags += QLatin1Char(char(request[2]));
    return tags;
}

// One job of an order_data row. The last three members have defaults, so a plain job is just {R,
// 1, 'a'}; they are filled by position, so {O, 0, 'e', false, 0, true} is a submitAhead job with
// no read-back. With both flags set, order() would take next.
struct Queued {
    Priority priority;
    ClientId client;
    char tag;
    bool next = false;  // submitNext
    char readBack = 0;  // once done, a read-back of the service with this tag goes next
    bool ahead = false; // submitAhead
};

} // namespace

// addColumn and QFETCH carry the list through Qt's meta-type system, and this macro has to stand
// at global scope.
Q_DECLARE_METATYPE(QList<Queued>)

class TestBusScheduler : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives the jobs as queued and the tags as they must go out. order() first puts a
    // poll tagged '-' on the line, so a row begins with the polls just served; the expected
    // strings leave that '-' out.
    void order_data()
    {
        QTest::addColumn<QList<Queued>>("queued");
        QTest::addColumn<QString>("expected");
        const auto W = Priority::Write;
        const auto R = Priority::ClientRead;
        const auto P = Priority::Poll;
        QTest::newRow("a write goes ahead of the reads and polls queued before it")
            << QList<Queued>{{P, 0, 'p'}, {R, 1, 'r'}, {W, 2, 'w'}} << QStringLiteral("wrp");
        // The first round takes one job from each client, a, x and y; the second takes b and z,
        // and then c is left.
        QTest::newRow("clients of one priority take turns, a flood included")
            << QList<Queued>{{R, 1, 'a'}, {R, 1, 'b'}, {R, 1, 'c'}, {R, 2, 'x'}, {R, 3, 'y'}, {R, 2, 'z'}}
            << QStringLiteral("axybzc");
        QTest::newRow("one client's jobs keep their order")
            << QList<Queued>{{R, 1, 'a'}, {R, 1, 'b'}, {R, 1, 'c'}} << QStringLiteral("abc");
        QTest::newRow("a read-back goes ahead of writes queued before it")
            << QList<Queued>{{W, 1, 'a'}, {W, 2, 'b'}, {W, 0, 'k', true}} << QStringLiteral("kab");
        QTest::newRow("a second read-back pushes the first back into its queue, not out")
            << QList<Queued>{{W, 0, 'k', true}, {W, 0, 'm', true}} << QStringLiteral("mk");
        QTest::newRow("the polls, having had their turn, wait for the clients' turns")
            << QList<Queued>{{P, 0, 'p'}, {P, 0, 'q'}, {R, 1, 'a'}, {R, 2, 'b'}} << QStringLiteral("abpq");
        // b does not overtake a, since both are client 1's and keep their order. Once a is out, b
        // goes ahead of x and y although client 1 has just been served.
        QTest::newRow("a write goes ahead of the round even when its client had its turn")
            << QList<Queued>{{R, 1, 'a'}, {W, 1, 'b'}, {R, 2, 'x'}, {R, 3, 'y'}} << QStringLiteral("abxy");
        QTest::newRow("a client that floods writes has every other turn at most")
            << QList<Queued>{{W, 1, 'a'}, {W, 1, 'b'}, {W, 1, 'c'}, {R, 2, 'x'}, {R, 2, 'y'}} << QStringLiteral("axbyc");
        QTest::newRow("writes every other turn, the reads in rounds")
            << QList<Queued>{{W, 1, 'a'}, {W, 1, 'b'}, {W, 1, 'c'}, {R, 2, 'x'}, {R, 2, 'y'}, {R, 3, 'z'}}
            << QStringLiteral("axbzcy");
        // a goes ahead, r is the round's turn, and the next write to go ahead is client 2's x, not
        // client 1's b.
        QTest::newRow("two clients that flood writes take turns")
            << QList<Queued>{{W, 1, 'a'}, {W, 1, 'b'}, {W, 2, 'x'}, {W, 2, 'y'}, {R, 3, 'r'}} << QStringLiteral("arxby");
        // k is submitted from w's done and follows it directly. The pair uses up client 1's turn,
        // so client 2's x comes before r.
        QTest::newRow("a write and its read-back are one turn of its client")
            << QList<Queued>{{W, 1, 'w', false, 'k'}, {R, 1, 'r'}, {R, 2, 'x'}} << QStringLiteral("wkxr");
        QTest::newRow("the service's own writes take turns with the clients' writes")
            << QList<Queued>{{W, 0, 's'}, {W, 0, 't'}, {W, 1, 'a'}, {W, 1, 'b'}} << QStringLiteral("satb");
        const auto O = Priority::Off;
        // Three offs go out in a row before w, so the limit of every other turn that holds for
        // writes does not hold for Off jobs.
        QTest::newRow("a pulse's end goes ahead of the service's offs waiting")
            << QList<Queued>{{O, 0, 'a'}, {O, 0, 'b'}, {W, 1, 'w'}, {O, 0, 'e', false, 0, true}} << QStringLiteral("eabw");
        QTest::newRow("a pulse's end with no other off waiting")
            << QList<Queued>{{R, 1, 'r'}, {O, 0, 'e', false, 0, true}} << QStringLiteral("er");
        QTest::newRow("the polls take turns with clients that keep reading")
            << QList<Queued>{{R, 1, 'a'}, {R, 1, 'b'}, {R, 1, 'c'}, {P, 0, 'p'}, {P, 0, 'q'}} << QStringLiteral("abpcq");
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
        // With nothing on the line, the first job queued could go out at once whatever its
        // priority, and the row would show the order of submission.
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        int readBacks = 0;
        for (const Queued &one : queued) {
            BusJob made = job(one.priority, one.client, one.tag, &finished);
            if (one.readBack) {
                ++readBacks;
                // Replaces the done that job() made, so it has to append the tag itself. Calling
                // submitNext inside done has the read-back in place when the next job is chosen.
                made.done = [&, tag = one.tag, readBack = one.readBack](const BusOutcome &) {
                    finished += QLatin1Char(tag);
                    scheduler.submitNext(job(Priority::Write, ServiceClient, readBack, &finished));
                };
            }
            if (one.next)
                scheduler.submitNext(std::move(made));
            else if (one.ahead)
                scheduler.submitAhead(std::move(made));
            else
                scheduler.submit(std::move(made));
        }
        // Neither '-' nor the read-backs are in queued, hence the additions: the row "wkxr" has
        // three jobs queued, one read-back and '-', so five letters are awaited.
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == queued.size() + readBacks + 1; }, 5000));
        QCOMPARE(tagsOnLine(line), QLatin1Char('-') + expected);
        QCOMPARE(finished, QLatin1Char('-') + expected);
        QCOMPARE(line.overlaps, 0);
    }

    // Five clients keep the line busy; the polls, once they have waited their share, go next.
    void overduePollsGoAheadOfTheRound()
    {
        FakeBusLine line;
        line.delayMs = 5;
        BusScheduler scheduler(line);
        // The scheduler takes its time from this variable, so a poll is late when the test says
        // so, not when the machine is slow.
        qint64 now = 0;
        scheduler.setClock([&now] { return now; });
        scheduler.setPollShare(std::chrono::milliseconds(100));
        QString finished;
        scheduler.submit(job(Priority::ClientRead, 9, '-', &finished));
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        // Client 1 gets a and b, client 2 gets b and c, up to client 5 with e and f, so the two
        // rounds read abcde and bcdef.
        for (int client = 1; client <= 5; ++client)
            for (char tag : {'a', 'b'})
                scheduler.submit(job(Priority::ClientRead, ClientId(client), char(tag + client - 1), &finished));
        scheduler.submit(job(Priority::Poll, ServiceClient, 'p', &finished));
        scheduler.submit(job(Priority::Poll, ServiceClient, 'q', &finished));
        now = 100; // p is due
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 3; }, 5000));
        QCOMPARE(finished, QStringLiteral("-pa"));
        // Thirteen letters are '-', two polls and ten reads. q was submitted at 0 like p and yet
        // is not due at 100: the polls' wait starts again once p has gone, and the clock stands
        // still from here.
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 13; }, 5000));
        // q was not due yet: it waited for the polls' turn in the next round.
        QCOMPARE(finished, QStringLiteral("-pabcdebcdefq"));
    }

    // A client that writes all the time and polls always late still leave the reads their turns:
    // never two turns ahead of the round in a row.
    void writesAndLatePollsNeverGoAheadTwiceInARow()
    {
        FakeBusLine line;
        line.delayMs = 2;
        BusScheduler scheduler(line);
        qint64 now = 0;
        scheduler.setClock([&now] { return now; });
        scheduler.setPollShare(std::chrono::milliseconds(50));
        // The gate runs as a job goes out, so the clock moves 100 ms a job against a share of 50,
        // and waiting polls are late again at the next choice. Returning nullopt lets the job
        // through.
        scheduler.setGate([&now](const BusJob &) {
            now += 100; // every turn takes longer than the polls' share
            return std::nullopt;
        });
        QString finished;
        scheduler.submit(job(Priority::ClientRead, 9, '-', &finished));
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        for (char tag : {'a', 'b', 'c'})
            scheduler.submit(job(Priority::Write, 1, tag, &finished));
        for (char tag : {'p', 'q', 'r'})
            scheduler.submit(job(Priority::Poll, ServiceClient, tag, &finished));
        for (char tag : {'x', 'y'})
            scheduler.submit(job(Priority::ClientRead, 2, tag, &finished));
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 9; }, 5000));
        // After '-', jobs that go ahead alternate with turns of the round: a, b, c and, with the
        // writes used up, the late poll r go ahead; p, x, q and y are the round's.
        QCOMPARE(finished, QStringLiteral("-apbxcqry"));
    }

    // The gate sees each job as it is about to go out, with what holds then, not when it came.
    void theGateRefusesAJobAsItGoesOut()
    {
        FakeBusLine line;
        line.delayMs = 20;
        BusScheduler scheduler(line);
        bool forbidden = false;
        QList<char> gated;
        // An empty optional lets the job out; a value refuses it with that Modbus exception code.
        // The tag is noted first, so gated lists the refused job too.
        scheduler.setGate([&](const BusJob &job) -> std::optional<quint8> {
            gated << char(job.request[2]);
            return forbidden && job.priority == Priority::Write ? std::optional<quint8>(0x01) : std::nullopt;
        });
        QList<BusOutcome> outcomes;
        const auto keep = [&outcomes](BusJob made) {
            made.done = [&outcomes](const BusOutcome &outcome) { outcomes << outcome; };
            return made;
        };
        scheduler.submit(keep(job(Priority::ClientRead, 1, 'a')));
        QVERIFY(QTest::qWaitFor([&] { return scheduler.busy(); }, 5000));
        scheduler.submit(keep(job(Priority::Write, 2, 'w'))); // waits while a is on the line
        scheduler.submit(keep(job(Priority::ClientRead, 3, 'r')));
        // Set after w was queued but before its turn: a gate asked at submission would have let w
        // through.
        forbidden = true;
        QVERIFY(QTest::qWaitFor([&] { return outcomes.size() == 3; }, 5000));
        QCOMPARE(gated, (QList<char>{'a', 'w', 'r'}));
        QCOMPARE(tagsOnLine(line), QStringLiteral("ar"));
        QCOMPARE(outcomes[1].kind, BusOutcome::Refused);
        QCOMPARE(outcomes[1].reply, exceptionReply(job(Priority::Write, 2, 'w').request, 0x01));
        // The refusal has the form of a module's exception reply: station 9, function 3 with its
        // top bit set (0x83), then the gate's code.
        QCOMPARE(outcomes[1].reply, RtuFrame::sealed({9, 0x83, 0x01}).bytes());
        QVERIFY(!outcomes[1].problem.isEmpty());
        QCOMPARE(outcomes[2].kind, BusOutcome::NoAnswer); // station 9 is not there; it went out
    }

    void broadcastsAreCountedUntilTheyWentOut()
    {
        FakeBusLine line;
        line.delayMs = 10;
        BusScheduler scheduler(line);
        int done = 0;
        for (int i = 0; i < 3; ++i)
            scheduler.submit({Priority::Write, 1, RtuFrame::sealed({0, 6, 0, 1, 0, 0x55}).bytes(),
                              [&done](const BusOutcome &) { ++done; }});
        scheduler.submit(job(Priority::ClientRead, 2, 'x'));
        // No events have run since the jobs were submitted, so all three broadcasts to station 0
        // still count. x goes to station 9 for client 2 and is in neither count.
        QCOMPARE(scheduler.pendingBroadcasts(), 3);
        QCOMPARE(scheduler.pendingFor(1), 3);
        QVERIFY(QTest::qWaitFor([&] { return done == 1; }, 5000));
        QVERIFY(scheduler.pendingBroadcasts() <= 2);
        QVERIFY(QTest::qWaitFor([&] { return scheduler.pendingBroadcasts() == 0; }, 5000));
        QCOMPARE(done, 3);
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
        // Nothing runs the event loop after goDown, so it has to end the job on the line and the
        // three queued ones before it returns.
        QCOMPARE(outcomes, QList<BusOutcome::Kind>(4, BusOutcome::LineDown));
        BusJob late = job(Priority::ClientRead, 7, 'z');
        late.done = [&outcomes](const BusOutcome &outcome) { outcomes << outcome.kind; };
        scheduler.submit(std::move(late));
        QVERIFY(QTest::qWaitFor([&] { return outcomes.size() == 5; }, 5000));
        QCOMPARE(outcomes.last(), BusOutcome::LineDown);
        // Twice the line's delay: a second end of the job that was on the line would show up as a
        // sixth outcome.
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
        // Takes b and c out of the queue without calling their done, as finished shows below, so
        // nobody may wait for the done of a dropped job.
        scheduler.dropClient(1);
        QCOMPARE(scheduler.pendingFor(1), 1); // the one on the line ends as it will
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 2; }, 5000));
        QTest::qWait(50);
        QCOMPARE(tagsOnLine(line), QStringLiteral("ax"));
        QCOMPARE(finished, QStringLiteral("ax"));
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The .moc include is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestBusScheduler)
#include "tst_bus_scheduler.moc"
