/*
 * Checks how a LineKeeper spaces requests on a Modbus line and sorts the bytes that arrive outside
 * a reply. Time is only a number in a text script: play() turns each step into keeper calls and
 * collects the gate times and events as strings, which a table of rows compares with the expected
 * trace. The steps of a script share one keeper, the last request sent and the last request asked
 * about, so they must stand in time order, with "sent" before "owe" or "hold". Echo learning is
 * checked apart, by direct calls.
 */
#include "modbus/line_keeper.h"
#include "modbus/line_timing.h"

#include <QByteArray>
#include <QStringList>
#include <QTest>

using namespace relay;

namespace {

// fromHex skips the spaces between the byte pairs, so frames can be written in readable form.
Bytes bytesOf(const QString &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return Bytes(raw.begin(), raw.end());
}

// Gives upper-case pairs parted by single spaces, the same form as the frame constants, so an
// expected trace can be built from "late " plus a constant.
QString hexOf(const Bytes &bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper());
}

// Instant counts microseconds, so 4.0 becomes 4000 and anything finer is cut off. play() uses it
// for lengths of time as well as for moments.
Instant at(double ms) { return Instant(qint64(ms * 1000)); }
// One decimal hides sub-tenth remainders: 3.5 characters at 9600 baud are about 4.01 ms and print
// as 4.0.
QString msText(Instant at) { return QString::number(double(at.count()) / 1000.0, 'f', 1); }

// Plays a script on a keeper as the engine does around its exchanges. Each line is "MS
// command argument": "sent HEX" (a request begins at MS), "owe OWED" (the last request had no
// answer: owed for OWED ms from MS), "hold OWED HOLD" (a cancelled or settled request: owed OWED
// ms, the next held HOLD ms), "rx HEX" (bytes outside a reply), "next HEX" (when that request
// may go out, asked at MS), "gate" (when the request last asked may go out, by now).
QStringList play(const ExchangeLine &line, const QStringList &script)
{
    LineKeeper keeper;
    keeper.reset(line, Instant{0});
    QStringList trace;
    Bytes last;
    Bytes next;
    // Kept across steps, so that a later "gate" measures from the same start as the "next" before
    // it.
    Instant from{0};
    for (const QString &step : script) {
        const Instant when = at(step.section(' ', 0, 0).toDouble());
        const QString command = step.section(' ', 1, 1);
        // Takes everything from the third field on, so a frame with spaces stays whole; "gate"
        // gets an empty argument.
        const QString argument = step.section(' ', 2);
        if (command == "sent") {
            last = bytesOf(argument);
            keeper.forgetOwedBy(when);
            keeper.drainEnded();
            // characterTime is given half characters, hence the doubling. The moment passed is the
            // end of the transmission: 8 bytes sent at 0 end at 9.2 ms.
            keeper.sending(when + characterTime(line.baud, int(2 * last.size())));
        } else if (command == "owe") {
            keeper.oweUnanswered(last, when, when + at(argument.toDouble()), false);
        } else if (command == "hold") {
            // Both moments are absolute: the first ends the owed time, the second ends the hold on
            // the next request. "hold 100 30" at 104 gives 204 and 134.
            keeper.owe(last, when + at(argument.section(' ', 0, 0).toDouble()), when + at(argument.section(' ', 1, 1).toDouble()), false);
        } else if (command == "rx") {
            const Bytes bytes = bytesOf(argument);
            LineEvents events;
            // Must be asked before heard() notes the new bytes, or the gap would be measured from
            // these bytes and not from the ones before them.
            const bool afterSilence = keeper.afterSilence(when);
            keeper.heard(when);
            keeper.takeBetween(bytes.data(), bytes.size(), when, afterSilence, events);
            for (const LineEvent &event : events)
                trace << (event.kind == LineEvent::Echo        ? "echo"
                          : event.kind == LineEvent::LateFrame ? "late " + hexOf(event.bytes)
                                                               : "noise " + hexOf(event.bytes));
        } else if (command == "next" || command == "gate") {
            if (command == "next") {
                next = bytesOf(argument);
                from = keeper.gateFrom(next, when);
            }
            keeper.forgetOwedBy(when);
            // A gate that opened in the past counts as now, so a request asked for at 250 ms
            // prints 250.0 and not the earlier opening.
            trace << command + "@" + msText(std::max(when, keeper.gateOpensAt(next, from)));
        } else {
            // Stops the whole program, so a mistyped command can't be passed over as a step that
            // does nothing.
            qFatal("unknown script command %s", qPrintable(command));
        }
    }
    return trace;
}

// At 9600 baud: 8 bytes take 9.2 ms, 3.5 characters 4.0 ms, the short drain (4 characters) 4.6 ms.
const QString Read = "01 03 00 01 00 01 D5 CA";
const QString ReadReply = "01 03 02 00 55 78 7B";
// Goes to station 2, so a late reply from station 1 can't pass for its answer, and it needs only
// the short drain.
const QString ReadOther = "02 03 00 01 00 01 D5 F9";
const QString OtherStationReply = "02 03 02 00 55 3C 7B";
const QString ReadRegister30 = "01 03 00 1E 00 01 E4 0C"; // its reply has the size of Read's
const QString Write = "01 06 00 01 00 55 18 35";
// A usual reply to function 06 repeats the request byte for byte. This one has the register and
// value bytes swapped in each pair, so it can be told from an echo of Write.
const QString ModuleWriteReply = "01 06 01 00 55 00 B7 66";

} // namespace

// Lets the test table store an ExchangeLine in a column; it has to stand at global scope, ahead of
// the code that uses the type so.
Q_DECLARE_METATYPE(ExchangeLine)

class TestLineKeeper : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with keeps() by the _data suffix and runs keeps() once for each row. The
    // column names must match the variables fetched there.
    void keeps_data()
    {
        QTest::addColumn<ExchangeLine>("line");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("trace");

        const ExchangeLine plain{9600, EchoMode::Auto, false, true};
        const ExchangeLine echoing{9600, EchoMode::On, false, true};
        const ExchangeLine fast{115200, EchoMode::Auto, false, true};
        const ExchangeLine transparent{9600, EchoMode::Auto, true, true};
        // Differs from the transparent line only in the last flag, which decides whether an
        // unanswered request is owed at all.
        const ExchangeLine converting{9600, EchoMode::Auto, true, false};

        QTest::newRow("the first request keeps the silence from the line's opening")
            << plain << QStringList{"0 next " + Read} << QStringList{"next@4.0"};
        QTest::newRow("above 19200 baud the silence is 1.75 ms")
            << fast << QStringList{"0 next " + Read} << QStringList{"next@1.8"};
        QTest::newRow("a byte on the line starts the silence again")
            << plain << QStringList{"3 rx FF", "4 next " + Read} << QStringList{"next@7.0"};
        // 9.2 ms for the 8 bytes sent plus 4.0 ms of silence make 13.2.
        QTest::newRow("the silence counts from the end of the master's own request")
            << plain << QStringList{"0 sent " + Read, "1 next " + Read} << QStringList{"next@13.2"};
        QTest::newRow("after no answer another station waits the short drain, never less")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "104 next " + ReadOther} << QStringList{"next@108.6"};
        QTest::newRow("a drain held longer than the short one is kept")
            << plain << QStringList{"4 sent " + Read, "104 hold 100 30", "104 next " + ReadOther} << QStringList{"next@134.0"};
        // Both requests read one register of station 1, and a read reply doesn't name its
        // register, so only the wait until 104 + 100 keeps them apart.
        QTest::newRow("a request the late reply could pass for waits all of the owed time")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "104 next " + ReadRegister30} << QStringList{"next@204.0"};
        QTest::newRow("the late reply ends the drain when it comes")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "150 rx " + ReadReply, "150 next " + ReadRegister30}
            << QStringList{"late " + ReadReply, "next@154.0"};
        QTest::newRow("a foreign frame during the drain does not end it")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "150 rx " + OtherStationReply, "150 next " + ReadRegister30}
            << QStringList{"late " + OtherStationReply, "next@204.0"};
        // Read's owed time ran out at 204 and the frame at 220 settles ReadOther, so only the
        // silence is left: 220 + 4.0.
        QTest::newRow("of two owed requests a late reply settles the one it answers")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "110 sent " + ReadOther, "210 owe 100",
                                    "220 rx " + OtherStationReply, "220 next " + ReadRegister30}
            << QStringList{"late " + OtherStationReply, "next@224.0"};
        QTest::newRow("the owed time over, nothing holds the next request")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "250 next " + ReadRegister30} << QStringList{"next@250.0"};
        QTest::newRow("bytes held before a silence are no frame, the late reply after them is")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "120 rx 55", "150 rx " + ReadReply}
            << QStringList{"noise 55", "late " + ReadReply};
        // The pieces come 1 ms apart, less than the 4.0 ms silence, so they are joined.
        QTest::newRow("a late reply in pieces is one frame")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "150 rx 01 03 02", "151 rx 00 55 78 7B"}
            << QStringList{"late " + ReadReply};
        QTest::newRow("an echoing line: the owed request's late copy, then its reply")
            << echoing << QStringList{"4 sent " + Write, "104 owe 100", "110 rx " + Write, "130 rx " + ModuleWriteReply}
            << QStringList{"echo", "late " + ModuleWriteReply};
        // The longest frame, 256 bytes, takes 293.3 ms, and counted from 3 this gives 296.3; the
        // silence after the byte at 294 would have asked for 298.0. Four FF bytes give three noise
        // events, because each is held until the next bytes come after a silence.
        QTest::newRow("a line that never falls silent: the request goes after the longest frame's time")
            << plain << QStringList{"3 rx FF", "3 next " + Read, "100 rx FF", "200 rx FF", "294 rx FF", "295 gate"}
            << QStringList{"next@7.0", "noise FF", "noise FF", "noise FF", "gate@296.3"};
        // Here the count starts at 204, where the owed time ends, and not at 104, where the
        // request was asked for: 204 + 293.3 = 497.3.
        QTest::newRow("the longest frame's time counts from the drain's end")
            << plain << QStringList{"4 sent " + Read, "104 owe 100", "104 next " + ReadRegister30, "205 rx FF", "300 rx FF", "400 rx FF", "495 rx FF", "496 gate"}
            << QStringList{"next@204.0", "noise FF", "noise FF", "noise FF", "gate@497.3"};
        QTest::newRow("through a gateway: no silence, a 10 ms drain")
            << transparent << QStringList{"0 next " + Read, "0 sent " + Read, "100 owe 100", "100 next " + ReadOther}
            << QStringList{"next@0.0", "next@110.0"};
        // The same request that waits until the owed time is over on the plain line goes out at
        // once here.
        QTest::newRow("a converting gateway matches by transaction: nothing owed")
            << converting << QStringList{"0 sent " + Read, "100 owe 100", "100 next " + ReadRegister30} << QStringList{"next@100.0"};
    }
    void keeps()
    {
        QFETCH(ExchangeLine, line);
        QFETCH(QStringList, script);
        QFETCH(QStringList, trace);
        const QStringList got = play(line, script);
        // Prints the full trace on a mismatch, since QCOMPARE on lists shows only the first
        // difference.
        if (got != trace)
            qWarning().noquote() << "trace:" << got.join(" | ");
        QCOMPARE(got, trace);
    }

    // The echo is learnt once per line, and a fresh line forgets it.
    void echoIsLearntPerLine()
    {
        LineKeeper keeper;
        keeper.reset({9600, EchoMode::Auto, false, true}, Instant{0});
        QVERIFY(!keeper.echo().known());
        // A copy of Write could just as well be the station's normal reply, so it settles nothing.
        // A copy of Read can't be a reply, which would start 01 03 02, so it proves the echo, and
        // after that a copy of Write counts as an echo too.
        QCOMPARE(keeper.echo().copyCame(bytesOf(Write)), EchoLearner::Copy::Ambiguous);
        QCOMPARE(keeper.echo().copyCame(bytesOf(Read)), EchoLearner::Copy::Echo);
        QVERIFY(keeper.echo().lineEchoes());
        QCOMPARE(keeper.echo().copyCame(bytesOf(Write)), EchoLearner::Copy::Echo);
        keeper.reset({9600, EchoMode::Auto, false, true}, Instant{0});
        QVERIFY(!keeper.echo().known());
        // On a fresh line one exchange without a copy is enough to settle that it doesn't echo.
        keeper.echo().noCopyCame();
        QVERIFY(keeper.echo().known() && !keeper.echo().lineEchoes());
        // With these gateway settings no copies are looked for, even though the echo mode is still
        // Auto.
        keeper.reset({9600, EchoMode::Auto, true, false}, Instant{0});
        QVERIFY(!keeper.echo().looksForCopies());
    }
};

// No application object is needed, as nothing here waits for events or real time.
QTEST_APPLESS_MAIN(TestLineKeeper)
#include "tst_line_keeper.moc"
