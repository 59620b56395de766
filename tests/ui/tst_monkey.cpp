// A monkey at the console: from a fixed seed, a fixed number of random steps (clicks on
// every button, texts of every kind in every field, replies and other events of random
// lengths, port losses and new choices, the port refusing to open, time passing), and
// after every step the checks that must always hold:
//   - every request written is the one the field texts give, as the protocol builds it;
//   - the two counters never go backwards (but for 循环, which starts them again);
//   - exactly one status lamp is in front;
//   - never a second closed-port box while one is open, and none from polling unless the
//     port was chosen again since the last one.
// Time is the monkey's own: the polling timer's real ticks are held back, and a wait of n ms
// runs the ticks that n ms give, so that a seed replays step for step.

#include "fakes/console_fixture.h"
#include "modbus/modbus.h"
#include "console/number_text.h"
#include "console/request_frame.h"
#include "modbus/rtu_frame.h"
#include "port/mscomm.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <random>

namespace {

constexpr std::uint32_t kSeed = 20261231;
constexpr int kSteps = 1500;
constexpr int kReplaySteps = 400;

const QString kOpenPortError = QString::fromUtf8("打开串口出错，请确定串口是否已被占用");
const QString kBadAddress = QString::fromUtf8("请指定正确的设备地址，正确值范围为1-249!");

const QStringList kFields = {"txtStationID", "txtFunID",    "txtStartID",  "txtDataLength",
                             "txtTimerSet",  "txtSetID(0)", "txtSetID(1)"};
const QStringList kButtons = {"comDoOnce",       "cmdOneM",         "cmdStopOnce",     "cmdReadAdd",
                              "cmdChangeID",     "cmdCom",          "cmdOpen(0)",      "cmdOpen(1)",
                              "cmdOpen(2)",      "cmdOpen(3)",      "cmdOpen(4)",      "cmdOpen(5)",
                              "cmdOpen(6)",      "cmdOpen(7)",      "cmdSaveState(0)", "cmdSaveState(3)"};
// Texts an operator might leave in a field: numbers, halves, signs, junk.
const QStringList kTexts = {"1",    "3",     "4",    "0",     "255",    "256",  "249",   "250",  "2.5",
                            "3.5",  "0.5",   "-1",   "-0.5",  " 7 ",    "50",   "49",    "60000", "60001",
                            "50.5", "1e2",   "&H10", "0x10",  "abc",    "",     " ",     ".",    "+",
                            "1.2.3", "１２", "９",   "12x",   "000001", "1.999999999999999999999"};

// The offscreen platform says so each time a drop-down list opens; it says nothing here.
QtMessageHandler g_previousHandler = nullptr;
void dropPlatformNotes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!message.startsWith(QLatin1String("This plugin does not support")))
        g_previousHandler(type, context, message);
}

QString hexOf(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

QByteArray sealedBytes(relay::Frame request)
{
    const relay::Frame frame = relay::sealed(request);
    return QByteArray(reinterpret_cast<const char *>(frame.data()), int(frame.size()));
}

// What the window's texts give, for each request.
struct Texts {
    QHash<QString, QString> field;
    std::string operator[](const char *name) const { return field.value(QLatin1String(name)).toStdString(); }
};

QByteArray readRequest(const Texts &t)
{
    return sealedBytes(relay::readRegistersFrame(t["txtStationID"], t["txtFunID"], t["txtStartID"], t["txtDataLength"]));
}

bool isWriteButton(const QString &button)
{
    return button.startsWith("cmdOpen(") || button.startsWith("cmdSaveState(");
}

// The bytes a button writes, given the texts; empty when it writes none. A write goes only
// to a station the text gives: no text falls back on the broadcast station 0.
QByteArray buttonRequest(const QString &button, const Texts &t)
{
    if (button == "comDoOnce")
        return readRequest(t);
    if (isWriteButton(button) && !relay::byteValue(t["txtStationID"]))
        return QByteArray();
    if (button.startsWith("cmdOpen(")) {
        const int index = button.mid(8, 1).toInt();
        const std::uint16_t reg = relay::registerOfChannel(index / 2 + 1);
        const std::uint16_t value = index % 2 == 0 ? relay::modbus::RelayHigh : relay::modbus::RelayLow;
        return sealedBytes(relay::writeRegisterFrame(t["txtStationID"], relay::highByte(reg), relay::lowByte(reg),
                                                     relay::highByte(value), relay::lowByte(value)));
    }
    if (button.startsWith("cmdSaveState("))
        return sealedBytes(relay::writeCoilFrame(t["txtStationID"], 0, 0, 1));
    if (button == "cmdReadAdd")
        return sealedBytes(relay::readAddressFrame());
    if (button == "cmdChangeID") {
        const auto current = relay::wholeByteValue(t["txtSetID(0)"]);
        const auto next = relay::newAddressValue(t["txtSetID(1)"]);
        return current && next ? sealedBytes(relay::changeAddressFrame(*current, *next)) : QByteArray();
    }
    return QByteArray();
}

// Holds back the real ticks of the timer it watches: the monkey's clock gives them instead.
class RealTicksHeldBack : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::Timer; }
};

} // namespace

// One run of the monkey from a seed: its checks, and the trace of what it did and saw.
class MonkeyRun
{
public:
    explicit MonkeyRun(std::uint32_t seed) : m_seed(seed), m_random(seed) {}

    void run(int steps);
    bool failed() const { return m_invariantBroken; }
    QString failure() const { return m_failure; }
    QStringList trace() const { return m_trace; }

private:
    std::uint32_t m_seed;
    std::mt19937 m_random;
    std::deque<QString> m_lastSteps;
    QStringList m_trace;
    QTimer *m_pollTimer = nullptr;
    bool m_pollTimerWasActive = false;
    int m_sincePollTick = 0; // ms of the monkey's clock since the last tick, or since the start
    int m_closedBoxesOpen = 0;
    int m_closedBoxBudget = 1; // the port opened at start-up
    bool m_invariantBroken = false;
    QString m_failure;

    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(m_random); }
    bool chance(int percent) { return pick(100) < percent; }
    static bool isAscii(const QString &text)
    {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    }

    QString randomText()
    {
        switch (pick(4)) {
        case 0: return QString::number(pick(300));
        case 1: return QString::number(pick(300)) + (chance(50) ? ".5" : "." + QString::number(pick(1000)));
        case 2: return QString(1 + pick(400), QChar('0' + pick(10))); // a long text
        default: return kTexts[pick(int(kTexts.size()))];
        }
    }

    QByteArray randomBytes(int length)
    {
        QByteArray bytes;
        for (int i = 0; i < length; ++i)
            bytes.append(char(pick(256)));
        return bytes;
    }

    Texts textsOf(const Console &console) const
    {
        Texts texts;
        for (const QString &name : kFields)
            texts.field.insert(name, console.text(name));
        return texts;
    }

    void note(const QString &step)
    {
        m_trace << step;
        m_lastSteps.push_back(step);
        if (m_lastSteps.size() > 12)
            m_lastSteps.pop_front();
    }

    void breakInvariant(const QString &what)
    {
        if (m_invariantBroken)
            return;
        m_invariantBroken = true;
        QStringList steps(m_lastSteps.begin(), m_lastSteps.end());
        m_failure = what + "\nlast steps:\n  " + steps.join("\n  ");
    }

    // The box recorder's hook: while a box would be open, time may pass.
    void boxOpen(Console &console)
    {
        const bool closedPortBox = console.messages->shown.last().text == kOpenPortError;
        if (closedPortBox) {
            if (m_closedBoxesOpen > 0)
                breakInvariant("a second closed-port box while one is open");
            if (--m_closedBoxBudget < 0)
                breakInvariant("a closed-port box from polling though the port was not chosen again");
            ++m_closedBoxesOpen;
        }
        if (chance(20))
            pass(pick(120));
        if (closedPortBox)
            --m_closedBoxesOpen;
    }

    // The polling timer as the console left it: a timer started since the last look counts
    // from now.
    void lookAtPollTimer()
    {
        const bool active = m_pollTimer->isActive();
        if (active && !m_pollTimerWasActive)
            m_sincePollTick = 0;
        m_pollTimerWasActive = active;
    }

    // ms of the monkey's clock pass: what is queued runs, and the timer ticks as often as its
    // interval fits.
    void pass(int ms)
    {
        QCoreApplication::processEvents();
        lookAtPollTimer();
        m_sincePollTick += ms;
        while (m_pollTimer->isActive() && m_sincePollTick >= m_pollTimer->interval()) {
            m_sincePollTick -= m_pollTimer->interval();
            m_trace << QStringLiteral("tick");
            QMetaObject::invokeMethod(m_pollTimer, "timeout");
            QCoreApplication::processEvents();
            lookAtPollTimer();
        }
    }

    void traceEffects(const Console &console, int writtenBefore, int shownBefore)
    {
        for (const QByteArray &bytes : console.port->written.mid(writtenBefore))
            m_trace << "  wrote " + hexOf(bytes);
        for (const ShownMessage &message : console.messages->shown.mid(shownBefore))
            m_trace << "  shown " + message.text;
        m_trace << "  counters " + console.text("lblCounter") + " " + console.text("lblErrCounter");
    }

    // One random step; returns the button clicked, if any.
    QString step(Console &console)
    {
        FakeComm &port = *console.port;
        const int kind = pick(100);
        if (kind < 30) {
            const QString button = kButtons[pick(int(kButtons.size()))];
            note("click " + button);
            if (button == "comDoOnce" && !port.PortOpen())
                ++m_closedBoxBudget;
            if (button == "cmdCom" && console.get<relay::ListCombo>("Combo2")->selectedIndex() >= 0)
                m_closedBoxBudget = 1;
            console.click(button);
            if (button == "cmdOneM")
                m_sincePollTick = 0; // a running timer starts again
            return button;
        }
        if (kind < 50) {
            const QString field = kFields[pick(int(kFields.size()))];
            const QString text = randomText();
            note(QString("type %1 into %2").arg(text.left(40), field));
            if (text.size() > 40 || !isAscii(text)) { // pasted, or put in by an input method
                auto *edit = console.get<QLineEdit>(field);
                edit->selectAll();
                edit->insert(text);
            } else {
                console.type(field, text);
            }
        } else if (kind < 62) {
            const QByteArray bytes = chance(50) ? randomBytes(pick(40)) : randomBytes(pick(8));
            note("reply " + hexOf(bytes));
            chance(80) ? port.deliver(bytes) : port.arrive(bytes);
        } else if (kind < 68) {
            const int event = QList<int>{relay::CommEvents::RxOverflow, relay::CommEvents::Receive}[pick(2)];
            note("event " + QString::number(event));
            port.raiseEvent(event);
        } else if (kind < 72) {
            note("port lost");
            port.setPortOpen(false);
            port.raiseEvent(relay::CommEvents::DeviceLost);
        } else if (kind < 78) {
            const int entry = pick(16);
            note("choose COM" + QString::number(entry + 1));
            m_closedBoxBudget = 1;
            console.choose("Combo1", entry);
        } else if (kind < 80) {
            note("choose baud entry");
            console.choose("Combo2", pick(4));
        } else if (kind < 82) {
            const bool refuse = !port.refusing.contains("Open");
            note(refuse ? "port refuses to open" : "port opens again");
            refuse ? void(port.refusing.insert("Open")) : void(port.refusing.remove("Open"));
        } else if (kind < 84) {
            const QString text = chance(50) ? QStringLiteral("COM3") : randomText().left(10);
            note("type into Combo1: " + text);
            if (isAscii(text)) {
                console.typeIntoCombo("Combo1", text);
            } else { // put in by an input method: key clicks know only ASCII
                auto *edit = console.get<relay::ListCombo>("Combo1")->lineEdit();
                edit->selectAll();
                edit->insert(text);
            }
        } else {
            const int ms = pick(70);
            note(QString("wait %1 ms").arg(ms));
            pass(ms);
        }
        return QString();
    }

    void checkAfter(Console &console, const QString &button, const Texts &before, int writtenBefore,
                    int shownBefore, bool portWasOpen, qlonglong pollsBefore, qlonglong eventsBefore)
    {
        if (isWriteButton(button) && !relay::byteValue(before["txtStationID"])) {
            const auto shown = console.messages->shown.mid(shownBefore);
            if (!std::any_of(shown.begin(), shown.end(), [](const ShownMessage &m) { return m.text == kBadAddress; }))
                breakInvariant(button + " with a station that is no byte did not say so");
        }
        // A reply may change the station while the step runs, and a poll may put 1 into a
        // quantity that is no number: any mix of the texts before and after will do.
        const Texts after = textsOf(console);
        QList<QByteArray> allowed;
        for (const Texts *stationFrom : {&before, &after}) {
            for (const Texts *restFrom : {&before, &after}) {
                Texts mixed = *restFrom;
                mixed.field["txtStationID"] = stationFrom->field["txtStationID"];
                allowed << readRequest(mixed) << buttonRequest(button, mixed);
            }
        }
        const QByteArray fromButton = buttonRequest(button, before);
        const QList<QByteArray> written = console.port->written.mid(writtenBefore);
        for (const QByteArray &bytes : written) {
            if (!allowed.contains(bytes))
                breakInvariant("written " + hexOf(bytes) + ", which the texts do not give");
        }
        if (portWasOpen && !fromButton.isEmpty() && !written.contains(fromButton))
            breakInvariant(button + " on an open port did not write " + hexOf(fromButton));

        const qlonglong polls = console.text("lblCounter").toLongLong();
        const qlonglong events = console.text("lblErrCounter").toLongLong();
        if (button != "cmdOneM" && (polls < pollsBefore || events < eventsBefore))
            breakInvariant(QString("a counter went back: %1 -> %2, %3 -> %4")
                               .arg(pollsBefore).arg(polls).arg(eventsBefore).arg(events));
        static const QStringList lamps{"imgNotConnected", "ImgYellow", "imgConnected"};
        const QString lamp = console.frontLamp();
        if (!lamps.contains(lamp))
            breakInvariant("no status lamp in front: '" + lamp + "'");
    }

};

void MonkeyRun::run(int steps)
{
    Console console;
    m_pollTimer = console.get<QTimer>("Timer2");
    RealTicksHeldBack heldBack;
    m_pollTimer->installEventFilter(&heldBack);
    console.messages->whileOpen = [&] { boxOpen(console); };
    console.show();
    console.type("txtTimerSet", "50");
    console.click("cmdOneM");
    lookAtPollTimer();

    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < steps && !m_invariantBroken; ++n) {
        const Texts before = textsOf(console);
        const int writtenBefore = int(console.port->written.size());
        const int shownBefore = int(console.messages->shown.size());
        const bool portWasOpen = console.port->PortOpen();
        const qlonglong pollsBefore = console.text("lblCounter").toLongLong();
        const qlonglong eventsBefore = console.text("lblErrCounter").toLongLong();
        const QString button = step(console);
        QCoreApplication::processEvents();
        lookAtPollTimer();
        traceEffects(console, writtenBefore, shownBefore);
        checkAfter(console, button, before, writtenBefore, shownBefore, portWasOpen, pollsBefore, eventsBefore);
        if (m_invariantBroken)
            m_failure = QString("step %1 of seed %2: ").arg(n).arg(m_seed) + m_failure;
    }
    qInfo("%d steps in %lld ms, %d requests written, %d boxes", steps, clock.elapsed(),
          int(console.port->written.size()), int(console.messages->shown.size()));
    m_pollTimer->removeEventFilter(&heldBack);
}


class TestMonkey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(dropPlatformNotes); }

    void invariantsHoldForEveryStep()
    {
        MonkeyRun monkey(kSeed);
        monkey.run(kSteps);
        QVERIFY2(!monkey.failed(), qPrintable(monkey.failure()));
    }

    // The same seed gives the same steps, the same requests, boxes and counts, and the same ticks.
    void aSeedReplays()
    {
        MonkeyRun first(kSeed + 1);
        first.run(kReplaySteps);
        MonkeyRun second(kSeed + 1);
        second.run(kReplaySteps);
        QVERIFY(first.trace().count(QStringLiteral("tick")) > 0);
        const QStringList a = first.trace(), b = second.trace();
        for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i)
            QVERIFY2(a[i] == b[i], qPrintable(QString("line %1: '%2' then '%3'").arg(i).arg(a[i], b[i])));
        QCOMPARE(a.size(), b.size());
    }
};

QTEST_MAIN(TestMonkey)
#include "tst_monkey.moc"
