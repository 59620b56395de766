/*
 * Checks a request/reply engine for a serial line or gateway, and a turnaround estimator, without
 * hardware, threads or real time. A row gives the line settings, a request and a script of timed
 * events. EngineRun feeds these to the engine on a clock it moves by hand and turns the returned
 * actions into short text lines, which are compared with the expected trace. The engine keeps no
 * timer of its own: it says when it wants to be woken, and the caller must ask again after each
 * call, since new bytes can move that time. A few tests look at outcome fields or call the engine
 * directly where the trace does not show enough.
 */
#include "protocol/exchange_engine.h"
#include "protocol/turnaround_estimate.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QTest>

#include <limits>

using namespace relay;
using std::chrono::microseconds;

namespace {

Bytes bytesOf(const QString &hex)
{
    // fromHex skips characters that are not hex digits, so the spaces between the bytes in the
    // scripts do no harm.
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return Bytes(raw.begin(), raw.end());
}

QString hexOf(const Bytes &bytes)
{
    // Traces are compared as text, so this form (upper case, one space between bytes) has to match
    // the way the frame constants below are written.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper());
}

// Instants count microseconds. Traces show milliseconds with one decimal, so a start at 4011 µs
// reads "4.0", and expected times in the rows are exact to a tenth only.
QString msText(Instant at) { return QString::number(double(at.count()) / 1000.0, 'f', 1); }

const char *outcomeName(ExchangeOutcome::Kind kind)
{
    // There is no default case, so a compiler that warns about unhandled enum values can point
    // here when a kind is added. Until then such a kind shows as "?" in the trace.
    switch (kind) {
    case ExchangeOutcome::Good: return "Good";
    case ExchangeOutcome::Exception: return "Exception";
    case ExchangeOutcome::Damaged: return "Damaged";
    case ExchangeOutcome::NoAnswer: return "NoAnswer";
    case ExchangeOutcome::LineBusy: return "LineBusy";
    case ExchangeOutcome::NotSent: return "NotSent";
    case ExchangeOutcome::DeviceLost: return "DeviceLost";
    }
    return "?";
}

// One event of a row's script: at a time in ms, bytes arrive ("rx HEX"), another request is
// asked ("ask HEX"), the exchange is cancelled ("cancel") or the device goes away ("lost").
// "FROM-TO/STEP rx HEX" repeats the bytes every STEP ms: a line that never falls silent.
struct ScriptEvent {
    Instant at;
    QString command;
    QString argument;
};

QList<ScriptEvent> parseScript(const QStringList &script)
{
    QList<ScriptEvent> events;
    for (const QString &line : script) {
        const QString when = line.section(' ', 0, 0);
        const QString command = line.section(' ', 1, 1);
        // Takes the whole rest of the line, since the hex argument itself contains spaces.
        const QString argument = line.section(' ', 2);
        // A dash marks the repeating form, so a single time cannot be negative. "20-5000/1" gives
        // from 20, to 5000 and step 1: 4981 events, both ends included. The step has to be above
        // zero, because t grows by nothing else.
        if (when.contains('-')) {
            const double from = when.section('-', 0, 0).toDouble();
            const double to = when.section('-', 1).section('/', 0, 0).toDouble();
            const double step = when.section('/', 1).toDouble();
            for (double t = from; t <= to; t += step)
                events.append({Instant(qint64(t * 1000)), command, argument});
            continue;
        }
        events.append({Instant(qint64(when.toDouble() * 1000)), command, argument});
    }
    // A repeated event may overlap lines written after it, so the list is put in time order here.
    // The sort is stable: events at the same time keep the order of the script.
    std::stable_sort(events.begin(), events.end(), [](const ScriptEvent &a, const ScriptEvent &b) { return a.at < b.at; });
    return events;
}

// Drives the engine as an adapter would, on a fake clock: every wake it asks for happens at
// its time, before a script event that comes later.
class EngineRun
{
public:
    // The engine is created at time 0 and counts the line's silence from there, which is why a
    // first write on a serial line comes at 4.0 ms and not at 0.
    EngineRun(const ExchangeEngine::Line &line, const ExchangePolicy &policy) : m_engine(line, Instant{0}), m_policy(policy) {}

    QStringList run(const QString &request, const QStringList &script)
    {
        record(m_engine.start(bytesOf(request), m_policy, Instant{0}));
        const QList<ScriptEvent> events = parseScript(script);
        qsizetype next = 0;
        // The count only stops an engine that keeps asking for wakes without end. The trace
        // gathered so far is then returned and the comparison decides.
        for (int guard = 0; guard < 100000; ++guard) {
            const auto wake = m_engine.wakeAt();
            // With the script used up, the next event lies at the end of time, so outstanding
            // wakes still run until the engine asks for none.
            const Instant eventAt = next < events.size() ? events[next].at : Instant::max();
            if (!wake && next >= events.size())
                break;
            // On a tie the wake goes first: bytes scripted for the very moment of a timeout arrive
            // after it.
            if (wake && *wake <= eventAt) {
                record(m_engine.wake(*wake));
                continue;
            }
            play(events[next++]);
        }
        return m_trace;
    }

    ExchangeEngine &engine() { return m_engine; }
    const QList<ExchangeOutcome> &outcomes() const { return m_outcomes; }

private:
    // A cancel records nothing, so a cancelled request leaves neither a "done" line nor an
    // outcome. QFAIL marks the test as failed but returns from this method only; the run goes on
    // with the next event.
    void play(const ScriptEvent &event)
    {
        if (event.command == "rx")
            record(m_engine.received(bytesOf(event.argument), event.at));
        else if (event.command == "ask")
            record(m_engine.start(bytesOf(event.argument), m_policy, event.at));
        else if (event.command == "cancel")
            m_engine.cancel(event.at);
        else if (event.command == "lost")
            record(m_engine.lineLost("gone", event.at));
        else
            QFAIL(qPrintable("unknown script command " + event.command));
    }

    // Turns actions into trace lines in the order the engine returned them. Only writes and ends
    // carry their time, so the moment of an echo or a timeout is not compared by itself.
    void record(const EngineActions &actions)
    {
        for (const EngineAction &action : actions) {
            switch (action.kind) {
            case EngineAction::Write: m_trace << "tx@" + msText(action.at); break;
            case EngineAction::Echo: m_trace << "echo"; break;
            case EngineAction::Reply: m_trace << "rx " + hexOf(action.bytes); break;
            case EngineAction::SetAside: m_trace << "aside " + hexOf(action.bytes); break;
            case EngineAction::LateFrame: m_trace << "late " + hexOf(action.bytes); break;
            case EngineAction::Noise: break; // how noise is cut up is no promise
            case EngineAction::TimedOut: m_trace << "timeout"; break;
            case EngineAction::Damaged: m_trace << "damaged"; break;
            case EngineAction::Exception: m_trace << "exception"; break;
            case EngineAction::Retry: m_trace << "retry"; break;
            case EngineAction::Done: {
                const ExchangeOutcome &o = action.outcome;
                QString text = QStringLiteral("done@%1 %2").arg(msText(action.at), outcomeName(o.kind));
                if (o.sent)
                    text += " sent";
                if (o.echoed)
                    text += " echoed";
                if (o.maybeEcho)
                    text += " maybe";
                m_trace << text;
                // Kept beside the text for values the trace leaves out, such as the turnaround.
                m_outcomes << o;
                break;
            }
            }
        }
    }

    ExchangeEngine m_engine;
    ExchangePolicy m_policy;
    QStringList m_trace;
    QList<ExchangeOutcome> m_outcomes;
};

// At 9600 baud: 8 bytes take 9.2 ms, 3.5 characters of silence 4.0 ms.
const QString Read = "01 03 00 01 00 01 D5 CA";
// The last two bytes of a frame are its checksum, so changing a data byte in one of these
// constants means working them out again.
const QString ReadReply = "01 03 02 00 55 78 7B";
const QString OtherStationReply = "02 03 02 00 55 3C 7B";
// A standard reply to this write repeats the request byte for byte and cannot be told from an echo
// by its content. The module replies below differ from their requests, which is what lets the rows
// tell the two apart.
const QString Write = "01 06 00 01 00 55 18 35";
const QString WriteOff = "01 06 00 01 00 00 D8 0A";
const QString ModuleWriteReply = "01 06 01 00 55 00 B7 66";
const QString ModuleWriteOffReply = "01 06 01 00 00 00 88 36";

} // namespace

// addColumn and QFETCH carry the type through Qt's meta-type system. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(ExchangeEngine::Line)
Q_DECLARE_METATYPE(QList<double>)

class TestExchangeEngine : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with exchanges() by the _data suffix, and the column names and types must
    // match the QFETCH lines there.
    void exchanges_data()
    {
        QTest::addColumn<ExchangeEngine::Line>("line");
        QTest::addColumn<int>("retries");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("trace");

        // The rows show what the settings change: with the first two lines a write waits for 4.0
        // ms of silence, with the two gateway lines it goes out at 0.0.
        const ExchangeEngine::Line plain{9600, EchoMode::Auto, false, true};
        const ExchangeEngine::Line echoing{9600, EchoMode::On, false, true};
        const ExchangeEngine::Line gateway{9600, EchoMode::Auto, true, false};
        const ExchangeEngine::Line transparent{9600, EchoMode::Auto, true, true};

        QTest::newRow("the request waits the silence from the line's start, a reply in time is taken")
            << plain << 0 << Read << QStringList{"30 rx " + ReadReply}
            << QStringList{"tx@4.0", "rx " + ReadReply, "done@30.0 Good sent"};
        // The byte at 3 ms comes before the first 4.0 ms are over and the one at 6 ms restarts the
        // count again: 6 + 4.0 = 10.0.
        QTest::newRow("silence pushed back by bytes on the line")
            << plain << 0 << Read << QStringList{"3 rx FF", "6 rx FF", "40 rx " + ReadReply}
            << QStringList{"tx@10.0", "rx " + ReadReply, "done@40.0 Good sent"};
        QTest::newRow("echo as the write ends, then the reply")
            << plain << 0 << Read << QStringList{"13.2 rx " + Read, "30 rx " + ReadReply}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@30.0 Good sent echoed"};
        QTest::newRow("echo handed over 20 ms late, the reply in the same piece")
            << plain << 0 << Read << QStringList{"24 rx " + Read + " " + ReadReply}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@24.0 Good sent echoed"};
        // The pieces hold 2, 3 and 5 bytes, the first before the write has ended at 13.2 ms. The
        // echo needs 8, so the last two of the third piece, 01 03, must be kept as the start of
        // the reply.
        QTest::newRow("echo split over three pieces, then the reply in two")
            << plain << 0 << Read << QStringList{"8 rx 01 03", "10 rx 00 01 00", "13 rx 01 D5 CA 01 03", "40 rx 02 00 55 78 7B"}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@40.0 Good sent echoed"};
        // The timeout runs from the start of the write, not its end: 4.0 + 100 = 104.0.
        QTest::newRow("no echo, no reply: no answer at the timeout")
            << plain << 0 << Read << QStringList{}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent"};
        // The first bytes come at 103, just before the timeout at 104.0, and the end at 120 still
        // counts.
        QTest::newRow("a reply begun in time is waited for to its end")
            << plain << 0 << Read << QStringList{"103 rx 01 03", "120 rx 02 00 55 78 7B"}
            << QStringList{"tx@4.0", "rx " + ReadReply, "done@120.0 Good sent"};
        QTest::newRow("a reply from another station is set aside, the wait goes on")
            << plain << 0 << Read << QStringList{"20 rx " + OtherStationReply, "40 rx " + ReadReply}
            << QStringList{"tx@4.0", "aside " + OtherStationReply, "rx " + ReadReply, "done@40.0 Good sent"};
        QTest::newRow("a write on a line known to echo: its echo alone is no answer")
            << echoing << 0 << Write << QStringList{"14 rx " + Write}
            << QStringList{"tx@4.0", "echo", "timeout", "done@104.0 NoAnswer sent echoed"};
        // Same bytes as in the row before, but with EchoMode::Auto and nothing learned yet. The
        // engine settles for the copy at 51.2, well before the timeout at 104.0, and flags its
        // doubt with "maybe" instead of "echoed".
        QTest::newRow("a write's copy on a line not yet known: taken, and said to be maybe the echo")
            << plain << 0 << Write << QStringList{"14 rx " + Write}
            << QStringList{"tx@4.0", "echo", "done@51.2 Good sent maybe"};
        QTest::newRow("a write's copy followed by the module's reply: the copy was the echo")
            << plain << 0 << Write << QStringList{"14 rx " + Write, "30 rx " + ModuleWriteReply}
            << QStringList{"tx@4.0", "echo", "rx " + ModuleWriteReply, "done@30.0 Good sent echoed"};
        // A read's reply differs from its request, so the copy at 14 can only be an echo. The
        // second request goes out at once at 50.0, as the line has been silent since 30.
        QTest::newRow("a read's echo teaches the line: the next write's echo alone is no answer")
            << plain << 0 << Read << QStringList{"14 rx " + Read, "30 rx " + ReadReply, "50 ask " + Write, "64 rx " + Write}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@30.0 Good sent echoed",
                           "tx@50.0", "echo", "timeout", "done@150.0 NoAnswer sent echoed"};
        // The frame at 130 would fit the retry too, as the request is the same, but it came before
        // the second write and so counts as late. The retry then waits for silence: 130 + 4.0 =
        // 134.0.
        QTest::newRow("a late reply is drained before the retry, and the drain ends when it comes")
            << plain << 1 << Read << QStringList{"130 rx " + ReadReply, "160 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "retry", "late " + ReadReply, "tx@134.0", "rx " + ReadReply, "done@160.0 Good sent"};
        QTest::newRow("a cancelled request's late reply is set aside, never the next request's reply")
            << plain << 0 << Write << QStringList{"20 cancel", "21 ask " + WriteOff, "40 rx " + ModuleWriteReply, "70 rx " + ModuleWriteOffReply}
            << QStringList{"tx@4.0", "late " + ModuleWriteReply, "tx@44.0", "rx " + ModuleWriteOffReply, "done@70.0 Good sent"};
        // The echo at 30 still belongs to the cancelled write, so the drain must go on past it to
        // the reply at 45. Only then does the next write follow, at 45 + 4.0 = 49.0.
        QTest::newRow("a cancelled request's late echo and reply on an echoing line")
            << echoing << 0 << Write << QStringList{"20 cancel", "21 ask " + WriteOff, "30 rx " + Write, "45 rx " + ModuleWriteReply, "80 rx " + WriteOff, "95 rx " + ModuleWriteOffReply}
            << QStringList{"tx@4.0", "echo", "late " + ModuleWriteReply, "tx@49.0", "echo", "rx " + ModuleWriteOffReply, "done@95.0 Good sent echoed"};
        // A byte each millisecond never leaves the 4.0 ms of silence a second write needs, so
        // there is one "tx" despite the retry. %1 and %2 are filled in by exchanges().
        QTest::newRow("a line that never falls silent ends within the wait and a bound")
            << plain << 1 << Read << QStringList{"20-5000/1 rx FF"}
            << QStringList{"tx@4.0", "rx %1", "damaged", "retry", "damaged", "done@%2 LineBusy"};
        // Two retries are allowed, yet losing the device ends the exchange at once without using
        // them.
        QTest::newRow("the device goes away while waiting")
            << plain << 2 << Read << QStringList{"20 lost"}
            << QStringList{"tx@4.0", "done@20.0 DeviceLost sent"};
        QTest::newRow("gateway: a reply twice in one segment, the second copy set aside")
            << gateway << 0 << Read << QStringList{"5 rx " + ReadReply + " " + ReadReply}
            << QStringList{"tx@0.0", "rx " + ReadReply, "done@5.0 Good sent", "late " + ReadReply};
        QTest::newRow("gateway: another unit's reply is set aside, the right one taken")
            << gateway << 0 << Read << QStringList{"5 rx " + OtherStationReply, "7 rx " + ReadReply}
            << QStringList{"tx@0.0", "aside " + OtherStationReply, "rx " + ReadReply, "done@7.0 Good sent"};
        // The same bytes that count as a possible echo on the plain line are taken at once as the
        // reply here.
        QTest::newRow("gateway: a standard write reply is the reply, never an echo")
            << gateway << 0 << Write << QStringList{"5 rx " + Write}
            << QStringList{"tx@0.0", "rx " + Write, "done@5.0 Good sent"};
        QTest::newRow("transparent gateway: a reply and a foreign frame in one segment")
            << transparent << 0 << Read << QStringList{"5 rx " + ReadReply + " " + OtherStationReply}
            << QStringList{"tx@0.0", "rx " + ReadReply, "done@5.0 Good sent", "late " + OtherStationReply};
    }
    void exchanges()
    {
        QFETCH(ExchangeEngine::Line, line);
        QFETCH(int, retries);
        QFETCH(QString, request);
        QFETCH(QStringList, script);
        QFETCH(QStringList, trace);
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        policy.retries = retries;
        EngineRun run(line, policy);
        QStringList got = run.run(request, script);
        // The endless stream: what the reply holds and when the end comes are checked apart.
        if (trace.contains("rx %1")) {
            // Has to come first: the lines below index both lists, and equal sizes also show that
            // bytes arriving after the end add nothing to the trace.
            QCOMPARE(got.size(), trace.size());
            // The fixed parts add up to 404 ms. At 9600 baud 256 bytes take about 293 ms, so the
            // bound is near 991 ms, far before the stream's own end at 5000.
            const Instant bound = Instant(std::chrono::milliseconds(4 + 100 + 100 + 2 * 50 + 100)) + 2 * run.engine().wireTime(256);
            const double doneMs = got.last().section('@', 1).section(' ', 0, 0).toDouble();
            QVERIFY2(doneMs * 1000 <= double(bound.count()), qPrintable(got.last()));
            // Both placeholders take over the values just seen, so the final comparison still
            // checks the other lines and the outcome's kind.
            trace[1] = got[1];
            trace.last() = trace.last().arg(got.last().section('@', 1).section(' ', 0, 0));
        }
        QCOMPARE(got, trace);
    }

    // The turnaround is from the end of the request to the reply's first byte; an echo does
    // not count as the reply's start.
    void turnaroundFromTheRequestsEnd()
    {
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        EngineRun run({9600, EchoMode::Auto, false, true}, policy);
        run.run(Read, {"14 rx " + Read, "30 rx 01 03 02", "32 rx 00 55 78 7B"});
        QCOMPARE(run.outcomes().size(), 1);
        // Start of the write plus the wire time of its 8 bytes, 13.178 ms together. The reply's
        // first byte is at 30, so 16.822 ms is expected; counting from the echo at 14 or to the
        // second piece at 32 would miss the tolerance.
        const double requestEndMs = 4.011 + 9.167;
        QVERIFY(qAbs(run.outcomes().front().turnaroundMs - (30 - requestEndMs)) < 0.01);
    }

    // A function whose reply length the request does not fix ends by the line's silence.
    void replyOfUnknownLengthEndsBySilence()
    {
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        EngineRun run({9600, EchoMode::Off, false, true}, policy);
        const QString reply = "01 2B 0E 01 01 00 00 01 00 03 41 42 43 2D 63";
        // The pieces are 3 ms apart, less than the 4.0 ms of silence that ends a frame, so they
        // join into one reply. It is complete at 33 + 4.0 = 37.0, not when its last byte comes.
        const QStringList trace = run.run("01 2B 0E 01 00 70 77", {"30 rx 01 2B 0E 01 01 00", "33 rx 00 01 00 03 41 42 43 2D 63"});
        QCOMPARE(trace, (QStringList{"tx@4.0", "rx " + reply, "done@37.0 Good sent"}));
    }

    // The wait a scan gives absent addresses follows the modules' turnarounds, but one slow
    // reply does not stretch it.
    void turnaroundEstimate_data()
    {
        QTest::addColumn<QList<double>>("turnarounds");
        QTest::addColumn<double>("estimate");
        QTest::newRow("similar modules: the slowest") << QList<double>{5, 6, 7} << 7.0;
        // If the 150 counted, the cap of one and a half medians would still give 3.0, so 2.0 shows
        // that the percentile itself passes over it.
        QTest::newRow("one outlier among many: the percentile leaves it out") << QList<double>{2, 2, 2, 2, 2, 2, 2, 2, 2, 150} << 2.0;
        // The median is 2.5, and 2.5 × 1.5 = 3.75 is below the slowest value, 5.
        QTest::newRow("one slow reply among three: capped at the median and a half") << QList<double>{2, 2.5, 5} << 3.75;
        // The order of the values matters here, as they are added from oldest to newest.
        QTest::newRow("the oldest fall out") << QList<double>{100, 100, 100, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2} << 2.0;
        // -1 stands for "not measured" both as input and as result.
        QTest::newRow("no turnaround measured") << QList<double>{-1} << -1.0;
    }
    void turnaroundEstimate()
    {
        QFETCH(QList<double>, turnarounds);
        QFETCH(double, estimate);
        TurnaroundEstimate estimator;
        for (const double ms : turnarounds)
            estimator.add(ms);
        QCOMPARE(estimator.estimateMs(), estimate);
    }

    // A write that fails is not sent; the next exchange is not held back by it.
    void failedWriteIsNotSent()
    {
        // Talks to the engine directly, because the script has no command for a write that fails.
        ExchangeEngine engine({9600, EchoMode::Auto, false, true}, Instant{0});
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        engine.start(bytesOf(Read), policy, Instant{0});
        // wakeAt() holds a value here because the request just started still has to wait for the
        // line's silence; this wake is what yields the write.
        const EngineActions sent = engine.wake(*engine.wakeAt());
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent.front().kind, EngineAction::Write);
        // The failure is reported at the time of the Write action it answers. One action comes
        // back, carrying the outcome, so there is no retry and the engine is free again.
        const EngineActions failed = engine.writeFailed("broken pipe", sent.front().at);
        QCOMPARE(failed.size(), std::size_t(1));
        QCOMPARE(failed.front().outcome.kind, ExchangeOutcome::NotSent);
        QVERIFY(!failed.front().outcome.sent);
        QVERIFY(!engine.busy());
    }
};

// No application object is needed, since time is simulated and nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestExchangeEngine)
#include "tst_exchange_engine.moc"
