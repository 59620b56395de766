/*
 * Plays request and reply exchanges against the engine on a fake clock and compares what it did,
 * and when, with written traces. A row gives a line, a request and a script of timed events;
 * parseScript sorts the events, EngineRun feeds them and the engine's own wakes to it in time
 * order, and record turns the returned actions into short trace lines. Requests asked later in a
 * script run on the same engine, so a trace also shows what one exchange leaves behind for the
 * next. Other tests drive the engine by hand, or check the turnaround estimate and the frame
 * search on their own.
 */
#include "modbus/exchange_engine.h"
#include "modbus/hex_text.h"
#include "modbus/turnaround_estimate.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <limits>

using namespace relay;
using std::chrono::microseconds;

namespace {

Bytes bytesOf(const QString &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return Bytes(raw.begin(), raw.end());
}

// Upper case with single spaces is the form of the frame constants below, so an expected trace
// line can be put together from them and compared as text.
QString hexOf(const Bytes &bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper());
}

// Instants count microseconds; the trace shows milliseconds to one decimal. A silence of 4.011 ms
// prints as 4.0, so a trace fixes a time to a tenth of a millisecond and no closer.
QString msText(Instant at) { return QString::number(double(at.count()) / 1000.0, 'f', 1); }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
const char *outcomeName(ExchangeOutcome::Kind kind)
{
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

// Times are given in milliseconds and may have a fraction: 13.2 becomes an instant of 13200
// microseconds. A hyphen in the time marks a range, so 20-5000/1 becomes one event for each
// millisecond from 20 to 5000, both ends included, 4981 in all.
QList<ScriptEvent> parseScript(const QStringList &script)
{
    QList<ScriptEvent> events;
    for (const QString &line : script) {
        const QString when = line.section(' ', 0, 0);
        const QString command = line.section(' ', 1, 1);
        const QString argument = line.section(' ', 2);
        if (when.contains('-')) {
            const double from = when.section('-', 0, 0).toDouble();
            const double to = when.section('-', 1).section('/', 0, 0).toDouble();
            const double step = when.section('/', 1).toDouble();
            // The step must be above 0 for this loop to end.
            for (double t = from; t <= to; t += step)
                events.append({Instant(qint64(t * 1000)), command, argument});
            continue;
        }
        events.append({Instant(qint64(when.toDouble() * 1000)), command, argument});
    }
    // Events of the same time keep the order in which the script lists them, which a plain sort
    // would not promise.
    std::stable_sort(events.begin(), events.end(), [](const ScriptEvent &a, const ScriptEvent &b) { return a.at < b.at; });
    return events;
}

// Drives the engine as an adapter would, on a fake clock: every wake it asks for happens at
// its time, before a script event that comes later.
class EngineRun
{
public:
    // The line begins at instant 0, and the silence before the first request is counted from
    // there. This is why the serial rows mostly open with a write at 4.0.
    EngineRun(const ExchangeEngine::Line &line, const ExchangePolicy &policy) : m_engine(line, Instant{0}), m_policy(policy) {}

    // A script line "drain MS" sets the policy's drain for every request of the run.
    QStringList run(const QString &request, QStringList script)
    {
        for (const QString &line : script.filter(QRegularExpression("^drain ")))
            m_policy.drainMs = line.section(' ', 1).toInt();
        // The drain lines have to go before parsing: parseScript would read the word as a time of
        // 0 and the number as a command, and play would fail the test on it.
        script.removeIf([](const QString &line) { return line.startsWith("drain "); });
        // The first request is asked before any event is played, so bytes scripted at time 0
        // already find it waiting for its turn.
        record(m_engine.start(bytesOf(request), m_policy, Instant{0}));
        const QList<ScriptEvent> events = parseScript(script);
        qsizetype next = 0;
        // The run ends when the engine asks for no wake and the script is used up. The guard
        // bounds an engine that keeps asking for wakes; it leaves ample room for the longest
        // script here, a few thousand events.
        for (int guard = 0; guard < 100000; ++guard) {
            const auto wake = m_engine.wakeAt();
            // With the script used up, the next event lies infinitely far off, so the wakes that
            // remain still run, such as the timeout of a request nobody answers.
            const Instant eventAt = next < events.size() ? events[next].at : Instant::max();
            if (!wake && next >= events.size())
                break;
            // On a tie the wake goes first. One gateway row needs this: its wait ends at 100.0 and
            // the next request is asked at 100, so the first exchange must report its end before
            // the second starts.
            if (wake && *wake <= eventAt) {
                // The engine is woken at exactly the instant it asked for, so the times in a trace
                // are its own decisions without a real timer's delay.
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
    // A cancel returns no actions, so a cancelled request adds no line to the trace at that point.
    // QFAIL marks the test as failed but returns from this method alone; the run goes on with the
    // next event.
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

    // Turns actions into trace lines in the order the engine returned them; that order is part of
    // what the rows check. Times are shown for writes and for the end of an exchange, so a reply's
    // own time shows through the end that follows it.
    void record(const EngineActions &actions)
    {
        for (const EngineAction &action : actions) {
            switch (action.kind) {
            // A read that the engine sends by itself ahead of a write carries the text probe. It
            // is shown apart from the write, as both are Write actions.
            case EngineAction::Write: m_trace << (action.text == "probe" ? "probe@" : "tx@") + msText(action.at); break;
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
                // Each flag is printed when it is set, so an expected line without one also checks
                // that it is off.
                if (o.sent)
                    text += " sent";
                if (o.echoed)
                    text += " echoed";
                if (o.maybeEcho)
                    text += " maybe";
                if (o.gatewayException)
                    text += " gateway " + QString::fromStdString(FormatHex(o.gatewayException));
                m_trace << text;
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
const QString ReadReply = "01 03 02 00 55 78 7B";
const QString OtherStationReply = "02 03 02 00 55 3C 7B";
// The standard reply to function 06 is the request itself, byte for byte. A returned copy of this
// frame can therefore be an adapter's echo or a module's acknowledgement, and the rows about
// unknown echo turn on telling them apart.
const QString Write = "01 06 00 01 00 55 18 35";
const QString WriteOff = "01 06 00 01 00 00 D8 0A";
// This module's write reply differs from the request from the third byte on, 01 00 55 00 against
// 00 01 00 55, so it cannot be mistaken for an echo.
const QString ModuleWriteReply = "01 06 01 00 55 00 B7 66";
const QString ModuleWriteOffReply = "01 06 01 00 00 00 88 36";
const QString ReadOther = "02 03 00 01 00 01 D5 F9";        // station 2
const QString ReadRegister30 = "01 03 00 1E 00 01 E4 0C";   // its reply has the size of Read's
const QString FlaggedRequest = "01 83 00 01 00 01 D4 14";   // a function with the exception flag
const QString FlaggedException = "01 83 01 80 F0";
// Asks for two registers, so its full reply has 9 bytes where the reply to Read has 7: a late
// reply to Read cannot pass for it.
const QString ReadTwo = "01 03 00 01 00 02 95 CB";
const QString GatewayNoResponse = "01 83 0B 00 F7";
// Frames whose check ends in 0x00: each holds one byte short as well.
const QString ZeroCheckReply = "01 03 02 00 F0 B8 00";
const QString ZeroCheckOtherStation = "02 03 02 00 F0 FC 00";

} // namespace

// Test data columns hold their values in a QVariant, which needs the type known to Qt's meta-type
// system. The macro has to stand outside any namespace and before the first use of the type as a
// column.
Q_DECLARE_METATYPE(ExchangeEngine::Line)
Q_DECLARE_METATYPE(QList<double>)

class TestExchangeEngine : public QObject
{
    Q_OBJECT

private slots:
    // All rows run with a wait of 100 ms, counted from the write: a request sent at 4.0 times out
    // at 104.0. A short drain then ends at 108.6, and a byte on the line pushes the next write to
    // 4.0 ms after it.
    void exchanges_data()
    {
        QTest::addColumn<ExchangeEngine::Line>("line");
        QTest::addColumn<int>("retries");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("trace");

        // The last two flags tell the kinds of line apart. False and true is a serial line, which
        // needs silence before a write; true and true is a gateway that passes a raw byte stream,
        // where frames must be searched for; true and false is a converting gateway, which hands
        // over each reply whole. Both kinds of gateway write at once, at 0.0.
        const ExchangeEngine::Line plain{9600, EchoMode::Auto, false, true};
        const ExchangeEngine::Line echoing{9600, EchoMode::On, false, true};
        const ExchangeEngine::Line gateway{9600, EchoMode::Auto, true, false};
        const ExchangeEngine::Line transparent{9600, EchoMode::Auto, true, true};
        const ExchangeEngine::Line silent{9600, EchoMode::Off, false, true};

        QTest::newRow("the request waits the silence from the line's start, a reply in time is taken")
            << plain << 0 << Read << QStringList{"30 rx " + ReadReply}
            << QStringList{"tx@4.0", "rx " + ReadReply, "done@30.0 Good sent"};
        // Bytes that come before the request restart the silence: the last of them at 6 ms puts
        // the write at 6 + 4.0 = 10.0.
        QTest::newRow("silence pushed back by bytes on the line")
            << plain << 0 << Read << QStringList{"3 rx FF", "6 rx FF", "40 rx " + ReadReply}
            << QStringList{"tx@10.0", "rx " + ReadReply, "done@40.0 Good sent"};
        // The write starts at 4.0 and its 8 bytes take 9.2 ms, so 13.2 is the moment its last byte
        // is out.
        QTest::newRow("echo as the write ends, then the reply")
            << plain << 0 << Read << QStringList{"13.2 rx " + Read, "30 rx " + ReadReply}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@30.0 Good sent echoed"};
        QTest::newRow("echo handed over 20 ms late, the reply in the same piece")
            << plain << 0 << Read << QStringList{"24 rx " + Read + " " + ReadReply}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@24.0 Good sent echoed"};
        // The third piece holds the end of the echo and the start of the reply, so the cut between
        // them has to follow the bytes and not the pieces.
        QTest::newRow("echo split over three pieces, then the reply in two")
            << plain << 0 << Read << QStringList{"8 rx 01 03", "10 rx 00 01 00", "13 rx 01 D5 CA 01 03", "40 rx 02 00 55 78 7B"}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@40.0 Good sent echoed"};
        QTest::newRow("no echo, no reply: no answer at the timeout")
            << plain << 0 << Read << QStringList{}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent"};
        // The first two bytes come at 103, one millisecond before the wait ends at 104.0. From
        // then on the frame's completion decides, and the reply counts though it is whole only at
        // 120.
        QTest::newRow("a reply begun in time is waited for to its end")
            << plain << 0 << Read << QStringList{"103 rx 01 03", "120 rx 02 00 55 78 7B"}
            << QStringList{"tx@4.0", "rx " + ReadReply, "done@120.0 Good sent"};
        QTest::newRow("a reply from another station is set aside, the wait goes on")
            << plain << 0 << Read << QStringList{"20 rx " + OtherStationReply, "40 rx " + ReadReply}
            << QStringList{"tx@4.0", "aside " + OtherStationReply, "rx " + ReadReply, "done@40.0 Good sent"};
        QTest::newRow("a write on a line known to echo: its echo alone is no answer")
            << echoing << 0 << Write << QStringList{"14 rx " + Write}
            << QStringList{"tx@4.0", "echo", "timeout", "done@104.0 NoAnswer sent echoed"};
        // The probe reads the register that the write is for. Its copy shows the echo but no
        // module answers, so it takes its full wait to 104.0 and the write follows after the short
        // drain. Each of the two then costs one timeout, and the exchange ends at 108.6 + 100 =
        // 208.6.
        QTest::newRow("echo-only line: a read goes before the first write, its copy shows the echo, the write's copy is no answer")
            << plain << 0 << Write << QStringList{"14 rx " + Read, "118 rx " + Write}
            << QStringList{"probe@4.0", "echo", "timeout", "tx@108.6", "echo", "timeout", "done@208.6 NoAnswer sent echoed"};
        // The probe is answered at 30 with no copy before it, which proves that the line does not
        // echo. The write goes out 4.0 ms later, and its copy at 50 can then be taken as the
        // module's reply.
        QTest::newRow("plain line: the read before the first write is answered without a copy, the write's copy is its reply")
            << plain << 0 << Write << QStringList{"30 rx " + ReadReply, "50 rx " + Write}
            << QStringList{"probe@4.0", "rx " + ReadReply, "tx@34.0", "rx " + Write, "done@50.0 Good sent"};
        QTest::newRow("echoing line with a module: the read's echo, then the write's echo and the module's reply")
            << plain << 0 << Write << QStringList{"14 rx " + Read, "30 rx " + ReadReply, "44 rx " + Write, "60 rx " + ModuleWriteReply}
            << QStringList{"probe@4.0", "echo", "rx " + ReadReply, "tx@34.0", "echo", "rx " + ModuleWriteReply, "done@60.0 Good sent echoed"};
        // A stray byte spoils the probe, so it teaches nothing about the echo. The copy at 100
        // comes 9.9 ms after the write, too late to be surely an echo and not provably a reply;
        // the engine reports no answer and marks the echo as a maybe.
        QTest::newRow("echo still unknown: a lone copy of the write is no acknowledgement")
            << plain << 0 << Write << QStringList{"20 rx FF", "100 rx " + Write}
            << QStringList{"probe@4.0", "rx FF", "damaged", "tx@90.1", "echo", "timeout", "done@190.1 NoAnswer sent maybe"};
        QTest::newRow("echo still unknown: a copy begun within two characters of the write can only be the echo")
            << plain << 0 << Write << QStringList{"20 rx FF", "91 rx " + Write}
            << QStringList{"probe@4.0", "rx FF", "damaged", "tx@90.1", "echo", "timeout", "done@190.1 NoAnswer sent echoed"};
        // Two characters at 9600 are 2.3 ms, half the silence 2.0 ms: a copy begun 3.9 ms after the
        // write is still within them, one begun 4.9 ms after it no longer.
        QTest::newRow("echo still unknown: a copy begun just within two characters and half a silence is the echo")
            << plain << 0 << Write << QStringList{"20 rx FF", "94 rx " + Write}
            << QStringList{"probe@4.0", "rx FF", "damaged", "tx@90.1", "echo", "timeout", "done@190.1 NoAnswer sent echoed"};
        QTest::newRow("echo still unknown: a copy begun just after two characters and half a silence is no acknowledgement")
            << plain << 0 << Write << QStringList{"20 rx FF", "95 rx " + Write}
            << QStringList{"probe@4.0", "rx FF", "damaged", "tx@90.1", "echo", "timeout", "done@190.1 NoAnswer sent maybe"};
        // The second copy comes at 190, just inside the wait that ends at 190.1. Two copies of one
        // write can only be the echo and then the reply, so the doubtful first one is settled by
        // the second.
        QTest::newRow("echo still unknown: a second copy within the wait makes the first the echo")
            << plain << 0 << Write << QStringList{"20 rx FF", "100 rx " + Write, "190 rx " + Write}
            << QStringList{"probe@4.0", "rx FF", "damaged", "tx@90.1", "echo", "rx " + Write, "done@190.0 Good sent echoed"};
        // No probe goes before a broadcast although the echo is unknown: with no reply possible
        // there is nothing to tell apart.
        QTest::newRow("a broadcast's copy is the echo: nothing answers a broadcast")
            << plain << 0 << QString("00 06 00 01 00 55 19 E4") << QStringList{"14 rx 00 06 00 01 00 55 19 E4"}
            << QStringList{"tx@4.0", "echo", "timeout", "done@104.0 NoAnswer sent echoed"};
        // Two retries are allowed, yet the broadcast ends after one wait. The next request goes
        // out at 105.0, the moment it is asked, with no drain in between; that ordinary read does
        // use both of its retries.
        QTest::newRow("a broadcast is not asked again and leaves nothing owed")
            << silent << 2 << QString("00 06 00 01 00 55 19 E4") << QStringList{"105 ask " + ReadRegister30}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@105.0", "timeout", "retry", "tx@209.6", "timeout", "retry",
                           "tx@314.2", "timeout", "done@414.2 NoAnswer sent"};
        // The write at 50 goes out without a probe, because the read before it has already shown
        // the echo. The line has been quiet since 30, so there is no silence left to wait for
        // either.
        QTest::newRow("a read's echo teaches the line: the next write's echo alone is no answer")
            << plain << 0 << Read << QStringList{"14 rx " + Read, "30 rx " + ReadReply, "50 ask " + Write, "64 rx " + Write}
            << QStringList{"tx@4.0", "echo", "rx " + ReadReply, "done@30.0 Good sent echoed",
                           "tx@50.0", "echo", "timeout", "done@150.0 NoAnswer sent echoed"};
        // The late reply at 106 falls into the drain that would last to 108.6. It settles what was
        // owed, so only the silence after it remains: 106 + 4.0 = 110.0.
        QTest::newRow("a late reply just after the timeout is drained before the retry, and the drain ends when it comes")
            << plain << 1 << Read << QStringList{"106 rx " + ReadReply, "140 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "retry", "late " + ReadReply, "tx@110.0", "rx " + ReadReply, "done@140.0 Good sent"};
        QTest::newRow("a retry goes out after a short drain: a later reply answers the same request")
            << plain << 1 << Read << QStringList{"130 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "retry", "tx@108.6", "rx " + ReadReply, "done@130.0 Good sent"};
        // Two requests went out and one reply was taken, so one is still to come. The read of
        // another register has a reply of the same shape and must not go before it: the reply at
        // 150 is reported as late, the request goes at 154.0, and only the frame at 170 is its
        // own.
        QTest::newRow("a late reply taken for the retry: the retry's own reply is still owed")
            << plain << 1 << Read << QStringList{"130 rx " + ReadReply, "131 ask " + ReadRegister30, "150 rx " + ReadReply, "170 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "retry", "tx@108.6", "rx " + ReadReply, "done@130.0 Good sent",
                           "late " + ReadReply, "tx@154.0", "rx " + ReadReply, "done@170.0 Good sent"};
        QTest::newRow("no answer: the next station is asked after a short drain, not a second wait")
            << plain << 0 << Read << QStringList{"105 ask " + ReadOther, "130 rx 02 03 02 00 55 3C 7B"}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@108.6", "rx 02 03 02 00 55 3C 7B", "done@130.0 Good sent"};
        QTest::newRow("no answer: a late reply just after the timeout is drained, then the next station is asked")
            << plain << 0 << Read << QStringList{"105 ask " + ReadOther, "106 rx " + ReadReply, "140 rx 02 03 02 00 55 3C 7B"}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "late " + ReadReply, "tx@110.0", "rx 02 03 02 00 55 3C 7B", "done@140.0 Good sent"};
        // By 120 the next station's request is already out. The frame comes from station 1 while
        // station 2 is being asked, so its address is enough to keep it from being taken.
        QTest::newRow("no answer: a late reply after the short drain is set aside, never the next station's reply")
            << plain << 0 << Read << QStringList{"105 ask " + ReadOther, "120 rx " + ReadReply, "150 rx 02 03 02 00 55 3C 7B"}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@108.6", "aside " + ReadReply, "rx 02 03 02 00 55 3C 7B", "done@150.0 Good sent"};
        // Both reads ask station 1 for one register with the same function, and a reply does not
        // name its register. A late reply would look right and carry the wrong value, so the
        // engine waits the whole 100 ms of the drain, from 104.0 to 204.0.
        QTest::newRow("no answer: a request the late reply could pass for waits the whole drain")
            << plain << 0 << Read << QStringList{"105 ask " + ReadRegister30}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@204.0", "timeout", "done@304.0 NoAnswer sent"};
        QTest::newRow("no answer: the late reply ends the whole drain when it comes, and is no reply of the next")
            << plain << 0 << Read << QStringList{"105 ask " + ReadRegister30, "150 rx " + ReadReply, "170 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "late " + ReadReply, "tx@154.0", "rx " + ReadReply, "done@170.0 Good sent"};
        // Station 2's frame cannot be the reply that is owed by station 1, so the drain still runs
        // to its end at 204.0.
        QTest::newRow("no answer: a foreign frame during the drain does not end it")
            << plain << 0 << Read << QStringList{"105 ask " + ReadRegister30, "150 rx 02 03 02 00 55 3C 7B"}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "late 02 03 02 00 55 3C 7B", "tx@204.0", "timeout", "done@304.0 NoAnswer sent"};
        // What station 1 owes outlasts the exchange with station 2. A request that its late reply
        // could pass for is held back at 131 until that reply comes at 160, and goes out at 164.0.
        QTest::newRow("no answer, then another station, then a request the first late reply could pass for: it still waits")
            << plain << 0 << Read << QStringList{"105 ask " + ReadOther, "130 rx 02 03 02 00 55 3C 7B", "131 ask " + ReadRegister30, "160 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@108.6", "rx 02 03 02 00 55 3C 7B", "done@130.0 Good sent",
                           "late " + ReadReply, "tx@164.0", "timeout", "done@264.0 NoAnswer sent"};
        // The last byte on the line was the request's own, long before 105, so the silence has
        // passed and the request leaves at the instant it is asked.
        QTest::newRow("a scan's drain of 0: the next address goes out after the silence alone")
            << plain << 0 << Read << QStringList{"drain 0", "105 ask " + ReadRegister30}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@105.0", "timeout", "done@205.0 NoAnswer sent"};
        // Asking while an exchange waits replaces it: the first request gets neither a timeout nor
        // an end in the trace. Its wait still runs to 104.0 before the new request may use the
        // line.
        QTest::newRow("a scan's drain of 0: a request asked while the last still waits goes out when that one's wait is up")
            << plain << 0 << Read << QStringList{"drain 0", "50 ask " + ReadRegister30}
            << QStringList{"tx@4.0", "tx@104.0", "timeout", "done@204.0 NoAnswer sent"};
        // Station 1's frame at 208.8 does not settle what station 2 owes. If it did, the silence
        // alone would let the next request go at 208.8 + 4.0 = 212.8; it goes at 213.2, when the
        // short drain begun at 208.6 is over.
        QTest::newRow("no answer from two stations: the first one's late reply leaves the second one's drain whole")
            << plain << 0 << Read << QStringList{"105 ask " + ReadOther, "208.8 rx " + ReadReply, "209 ask " + ReadTwo}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "tx@108.6", "timeout", "done@208.6 NoAnswer sent",
                           "late " + ReadReply, "tx@213.2", "timeout", "done@313.2 NoAnswer sent"};
        // The request's function 83 already has the exception bit, so the reply carries the same
        // function byte and not one with a bit added. It must still be reported as an exception.
        QTest::newRow("a function with the exception flag gets the module's exception reply")
            << plain << 0 << FlaggedRequest << QStringList{"30 rx " + FlaggedException}
            << QStringList{"tx@4.0", "rx " + FlaggedException, "exception", "done@30.0 Exception sent"};
        QTest::newRow("a foreign frame whose check ends in 00 is set aside whole, the reply after it taken")
            << plain << 0 << Read << QStringList{"20 rx " + ZeroCheckOtherStation + " " + ReadReply}
            << QStringList{"tx@4.0", "aside " + ZeroCheckOtherStation, "rx " + ReadReply, "done@20.0 Good sent"};
        QTest::newRow("a late frame whose check ends in 00 is whole")
            << plain << 0 << Read << QStringList{"20 rx " + ReadReply, "50 rx " + ZeroCheckReply}
            << QStringList{"tx@4.0", "rx " + ReadReply, "done@20.0 Good sent", "late " + ZeroCheckReply};
        // The lone 55 at 120 is followed by 30 ms of quiet, far more than the 4.0 ms that end a
        // frame. It must be dropped, or the late reply would be searched for behind a byte that
        // does not belong to it.
        QTest::newRow("after a silence, bytes held before are no frame: the late reply after them is")
            << plain << 0 << Read << QStringList{"105 ask " + ReadRegister30, "120 rx 55", "150 rx " + ReadReply}
            << QStringList{"tx@4.0", "timeout", "done@104.0 NoAnswer sent", "late " + ReadReply, "tx@154.0", "timeout", "done@254.0 NoAnswer sent"};
        // Both write replies have the same station, function and length and differ in the value
        // they carry. The second write is therefore held until the first one's reply has come at
        // 40, though the first was cancelled.
        QTest::newRow("a cancelled request's late reply is set aside, never the next request's reply")
            << silent << 0 << Write << QStringList{"20 cancel", "21 ask " + WriteOff, "40 rx " + ModuleWriteReply, "70 rx " + ModuleWriteOffReply}
            << QStringList{"tx@4.0", "late " + ModuleWriteReply, "tx@44.0", "rx " + ModuleWriteOffReply, "done@70.0 Good sent"};
        // The cancelled write's echo at 30 is still recognised as such and does not end the wait
        // for its reply, which comes at 45. The next write follows at 45 + 4.0 = 49.0.
        QTest::newRow("a cancelled request's late echo and reply on an echoing line")
            << echoing << 0 << Write << QStringList{"20 cancel", "21 ask " + WriteOff, "30 rx " + Write, "45 rx " + ModuleWriteReply, "80 rx " + WriteOff, "95 rx " + ModuleWriteOffReply}
            << QStringList{"tx@4.0", "echo", "late " + ModuleWriteReply, "tx@49.0", "echo", "rx " + ModuleWriteOffReply, "done@95.0 Good sent echoed"};
        // The %1 and %2 stand for the bytes taken and the time of the end, which exchanges fills
        // in from the run. A retry is allowed but none may show in the trace: a busy line ends the
        // exchange.
        QTest::newRow("a line that never falls silent ends within the wait and a bound")
            << plain << 1 << Read << QStringList{"20-5000/1 rx FF"}
            << QStringList{"tx@4.0", "rx %1", "damaged", "done@%2 LineBusy sent"};
        // The loss ends the exchange at once, without a timeout and without using either of the
        // two retries.
        QTest::newRow("the device goes away while waiting")
            << plain << 2 << Read << QStringList{"20 lost"}
            << QStringList{"tx@4.0", "done@20.0 DeviceLost sent"};
        // The exchange is over with the first copy, so the second is reported as late, after the
        // end, and not as set aside during a wait.
        QTest::newRow("gateway: a reply twice in one segment, the second copy set aside")
            << gateway << 0 << Read << QStringList{"5 rx " + ReadReply + " " + ReadReply}
            << QStringList{"tx@0.0", "rx " + ReadReply, "done@5.0 Good sent", "late " + ReadReply};
        QTest::newRow("gateway: another unit's reply is set aside, the right one taken")
            << gateway << 0 << Read << QStringList{"5 rx " + OtherStationReply, "7 rx " + ReadReply}
            << QStringList{"tx@0.0", "aside " + OtherStationReply, "rx " + ReadReply, "done@7.0 Good sent"};
        QTest::newRow("gateway: a standard write reply is the reply, never an echo")
            << gateway << 0 << Write << QStringList{"5 rx " + Write}
            << QStringList{"tx@0.0", "rx " + Write, "done@5.0 Good sent"};
        // The gateway itself says that its target did not respond, so the exchange ends at 50.0
        // and does not sit out the wait to 100. It counts as no answer, with the code kept apart
        // in the outcome.
        QTest::newRow("gateway: its own 0x0B is no module's answer")
            << gateway << 0 << Read << QStringList{"50 rx " + GatewayNoResponse}
            << QStringList{"tx@0.0", "rx " + GatewayNoResponse, "timeout", "done@50.0 NoAnswer sent gateway 0B"};
        QTest::newRow("gateway: a module's exception is the module's")
            << gateway << 0 << Read << QStringList{"5 rx 01 83 02 C0 F1"}
            << QStringList{"tx@0.0", "rx 01 83 02 C0 F1", "exception", "done@5.0 Exception sent"};
        // The reply carries one register where two were asked for. On a serial line more bytes
        // could follow; here the reply is complete by its nature, so it is judged damaged at 5.0
        // without waiting for more.
        QTest::newRow("gateway: a reply shorter than asked for is whole as it came")
            << gateway << 0 << ReadTwo << QStringList{"5 rx " + ReadReply}
            << QStringList{"tx@0.0", "rx " + ReadReply, "damaged", "done@5.0 Damaged sent"};
        QTest::newRow("gateway: a reply whose check ends in 00 is whole")
            << gateway << 0 << Read << QStringList{"5 rx " + ZeroCheckReply}
            << QStringList{"tx@0.0", "rx " + ZeroCheckReply, "done@5.0 Good sent"};
        // The second read could be answered by the first one's late reply as far as its bytes go,
        // and on a serial line it would wait out the drain. Here it goes at 100.0, as soon as it
        // is asked.
        QTest::newRow("gateway: no drain after no answer, its replies are matched by transaction")
            << gateway << 0 << Read << QStringList{"100 ask " + ReadRegister30}
            << QStringList{"tx@0.0", "timeout", "done@100.0 NoAnswer sent", "tx@100.0", "timeout", "done@200.0 NoAnswer sent"};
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
            // The number of lines is checked before any line is replaced, so an additional retry
            // or a second reply still fails the row.
            QCOMPARE(got.size(), trace.size());
            // The fixed part adds up to 404 ms and two longest frames at 9600 baud add 586.7,
            // which makes about 991 ms. The stream itself runs to 5000 ms, so the exchange has to
            // end by the engine's own limit and not because the bytes stop.
            const Instant bound = Instant(std::chrono::milliseconds(4 + 100 + 100 + 2 * 50 + 100)) + 2 * run.engine().wireTime(256);
            const double doneMs = got.last().section('@', 1).section(' ', 0, 0).toDouble();
            QVERIFY2(doneMs * 1000 <= double(bound.count()), qPrintable(got.last()));
            // Both placeholders are filled from the run itself, so the comparison below is left to
            // check the order of the lines and the kind of outcome.
            trace[1] = got[1];
            trace.last() = trace.last().arg(got.last().section('@', 1).section(' ', 0, 0));
        }
        if (got != trace)
            qWarning().noquote() << "trace:" << got.join(" | ");
        QCOMPARE(got, trace);
    }

    // A line that talks before the request and never stops: the request waits for the silence
    // as long as the longest frame takes (256 characters, 293.3 ms at 9600), then goes all the
    // same, and the attempt ends once the wait for the "reply" its bytes began is up.
    void lineBusyBeforeTheRequest()
    {
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        policy.retries = 1;
        EngineRun run({9600, EchoMode::Auto, false, true}, policy);
        const QStringList trace = run.run(Read, {"0-2000/1 rx FF"});
        // The write has to be the first line of the trace: the bytes that came before it are no
        // reply and may show up as noise at most, which record leaves out.
        QVERIFY2(!trace.isEmpty() && trace.first() == "tx@293.3", qPrintable(trace.join(" | ")));
        QCOMPARE(run.outcomes().size(), 1);
        QCOMPARE(run.outcomes().front().kind, ExchangeOutcome::LineBusy);
        QVERIFY(run.outcomes().front().sent);
        const double doneMs = trace.last().section('@', 1).section(' ', 0, 0).toDouble();
        // The end must lie between 343.3 and 493.3 ms. The stream goes on to 2000 ms, and the
        // retry that the policy allows would not fit in these limits.
        QVERIFY2(doneMs > 293.3 + 50 && doneMs <= 293.3 + 100 + 100, qPrintable(trace.last()));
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
        // The silence before the write is 4.011 ms and the 8 bytes of the request take 9.167, so
        // the request ends at 13.178. The reply's first piece comes at 30, which makes 16.822 ms;
        // counting from the echo at 14 would give 16, and counting to the second piece at 32 would
        // give 18.822.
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
        // The two pieces are 3 ms apart, less than the 4.0 ms of silence that end a frame, so they
        // stay one reply. The end is seen one silence after the last piece: 33 + 4.0 = 37.0.
        const QStringList trace = run.run("01 2B 0E 01 00 70 77", {"30 rx 01 2B 0E 01 01 00", "33 rx 00 01 00 03 41 42 43 2D 63"});
        QCOMPARE(trace, (QStringList{"tx@4.0", "rx " + reply, "done@37.0 Good sent"}));
    }

    // The wait a scan gives absent addresses follows the modules' turnarounds, but one slow
    // reply does not stretch it.
    void turnaroundEstimate_data()
    {
        QTest::addColumn<QList<double>>("turnarounds");
        QTest::addColumn<double>("estimate");
        // The cap of one and a half times the median is 9 here and does not bite, so the slowest
        // value stands.
        QTest::newRow("similar modules: the slowest") << QList<double>{5, 6, 7} << 7.0;
        QTest::newRow("one outlier among many: the percentile leaves it out") << QList<double>{2, 2, 2, 2, 2, 2, 2, 2, 2, 150} << 2.0;
        // The median is 2.5, and 2.5 * 1.5 = 3.75 is less than the slowest value of 5.
        QTest::newRow("one slow reply among three: capped at the median and a half") << QList<double>{2, 2.5, 5} << 3.75;
        QTest::newRow("the oldest fall out") << QList<double>{100, 100, 100, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2} << 2.0;
        // A negative turnaround means that none was measured. It must not enter the estimate,
        // which then stays at -1 for no value.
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

    // A far end that streams a megabyte without a pause: the exchange ends within its wait,
    // and the frame search looks at each byte a bounded number of times.
    void endlessStreamCostsItsLength_data()
    {
        QTest::addColumn<ExchangeEngine::Line>("line");
        QTest::addColumn<int>("chunk");
        QTest::newRow("serial line, bytes as a fast adapter hands them") << ExchangeEngine::Line{115200, EchoMode::Auto, false, true} << 16;
        QTest::newRow("transparent gateway, large segments") << ExchangeEngine::Line{9600, EchoMode::Auto, true, true} << 65536;
        QTest::newRow("transparent gateway, byte by byte") << ExchangeEngine::Line{9600, EchoMode::Auto, true, true} << 1;
    }
    void endlessStreamCostsItsLength()
    {
        QFETCH(ExchangeEngine::Line, line);
        QFETCH(int, chunk);
        constexpr std::size_t Total = 1 << 20;
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        policy.retries = 1;
        ExchangeEngine engine(line, Instant{0});
        EngineActions actions = engine.start(bytesOf(Read), policy, Instant{0});
        if (const auto wake = engine.wakeAt())
            actions = engine.wake(*wake);
        const Bytes piece(std::size_t(chunk), 0xFF);
        std::optional<Instant> doneAt;
        // Whole-number division makes the step 1000 microseconds for chunks of 65536 bytes and 0
        // for the two small sizes, which the lower limit raises to 1. The large chunks are thus 16
        // pieces a millisecond apart, and the single bytes are spread over about 1.05 seconds.
        const microseconds step(std::max<qint64>(1, qint64(chunk) * 100 / (1 << 16) * 1000 / 100));
        Instant now{std::chrono::milliseconds(5)};
        for (std::size_t sent = 0; sent < Total; sent += piece.size(), now += step) {
            // Wakes that are due go before the next piece, as in EngineRun. Only the first end is
            // kept, since the stream runs on after the exchange is over.
            while (engine.wakeAt() && *engine.wakeAt() <= now)
                for (const EngineAction &action : engine.wake(*engine.wakeAt()))
                    if (action.kind == EngineAction::Done && !doneAt)
                        doneAt = action.at;
            for (const EngineAction &action : engine.received(piece, now))
                if (action.kind == EngineAction::Done && !doneAt)
                    doneAt = action.at;
        }
        // The stream can be used up before the wait is: 16 large chunks are in by 20 ms, against a
        // wait of 100. The wakes that remain are then played until the exchange ends.
        while (!doneAt && engine.wakeAt())
            for (const EngineAction &action : engine.wake(*engine.wakeAt()))
                if (action.kind == EngineAction::Done)
                    doneAt = action.at;
        QVERIFY(doneAt.has_value());
        QVERIFY2(*doneAt <= Instant(std::chrono::milliseconds(100)) + 2 * engine.wireTime(ExchangeEngine::MaxFrameBytes),
                 qPrintable(msText(*doneAt)));
        // The limit grows with the stream and not with its square: two looks per byte on average.
        // A search that started again from the first held byte on each call would pass it quickly.
        QVERIFY2(engine.bytesExamined() <= 2 * Total, qPrintable(QString::number(engine.bytesExamined())));
    }

    // A frame whose check ends in 0x00 is found whole, at its header's length or by the check.
    void frameSearch_data()
    {
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<int>("length");
        QTest::newRow("a read reply, check ending in 00") << ZeroCheckReply << 7;
        QTest::newRow("a read reply, check ending in 00, more behind it") << ZeroCheckReply + " " + ReadReply << 7;
        // Read as a reply, the third byte 00 would announce no data and a frame of 5 bytes, whose
        // check does not hold. The length of 8 has to come from the check alone.
        QTest::newRow("a request (no reply's header), then a reply") << Read + " " + ReadReply << 8;
        QTest::newRow("a frame of no known length whose check ends in 00, then more") << "01 2B 0E 00 75 B0 00 01" << 7;
        // Cutting three characters removes the space and the last byte. A CRC run over a whole
        // frame leaves zero, and when the last byte is 00 it is already zero one byte earlier, so
        // these 6 bytes pass the check. The header announces 2 data bytes and so 7 in all, and the
        // search must wait for the last one.
        QTest::newRow("the last byte of a header-sized frame still to come") << ZeroCheckReply.left(ZeroCheckReply.size() - 3) << 0;
        QTest::newRow("no frame") << "FF FF FF FF FF FF FF FF" << 0;
    }
    void frameSearch()
    {
        QFETCH(QString, bytes);
        QFETCH(int, length);
        const Bytes raw = bytesOf(bytes);
        QCOMPARE(int(leadingFrameLength(raw.data(), raw.size())), length);
    }

    // A write that fails is not sent; the next exchange is not held back by it.
    void failedWriteIsNotSent()
    {
        ExchangeEngine engine({9600, EchoMode::Auto, false, true}, Instant{0});
        ExchangePolicy policy;
        policy.timeoutMs = 100;
        engine.start(bytesOf(Read), policy, Instant{0});
        // The first wake is the end of the silence, and it must yield the write and nothing else.
        const EngineActions sent = engine.wake(*engine.wakeAt());
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent.front().kind, EngineAction::Write);
        // The failure is reported after the engine has handed out the write, as an adapter learns
        // of it only on trying. The outcome comes back at once as the single action, and the
        // engine must be idle again with no wait left running.
        const EngineActions failed = engine.writeFailed("broken pipe", sent.front().at);
        QCOMPARE(failed.size(), std::size_t(1));
        QCOMPARE(failed.front().outcome.kind, ExchangeOutcome::NotSent);
        QVERIFY(!failed.front().outcome.sent);
        QVERIFY(!engine.busy());
    }
};

QTEST_APPLESS_MAIN(TestExchangeEngine)
#include "tst_exchange_engine.moc"
