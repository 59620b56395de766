/*
 * Carries out the service's exchanges through a MasterLine and keeps that line open. start() and
 * adopt() lead to open(), which builds a fresh master; exchange() hands it a request, and finish()
 * turns the result into a BusOutcome for the caller. m_done holds the callback of the one exchange
 * under way. When the line is lost, goDown() ends that exchange, closes the master, emits lineDown
 * and arms m_reopen, whose timeout comes back to open().
 */
#include "busd/bus/serial_bus_line.h"

#include "common/frame_line.h"
#include "common/log_categories.h"
#include "modbus/modbus.h"

#include <algorithm>

namespace relay::busd {

namespace {

EchoMode echoMode(LineEcho echo)
{
    switch (echo) {
    case LineEcho::On: return EchoMode::On;
    case LineEcho::Off: return EchoMode::Off;
    case LineEcho::Auto: break;
    }
    return EchoMode::Auto;
}

// The one place the master's outcome becomes what the service tells its clients.
BusOutcome busOutcomeOf(const Bytes &request, const ExchangeOutcome &result)
{
    BusOutcome outcome;
    switch (result.kind) {
    case ExchangeOutcome::Good:
    case ExchangeOutcome::Exception:
        outcome.kind = BusOutcome::Reply;
        outcome.reply = result.reply;
        break;
    case ExchangeOutcome::Damaged:
    case ExchangeOutcome::NoAnswer:
    case ExchangeOutcome::LineBusy: // the line never fell silent: no sound answer, the line stays open
        outcome.kind = BusOutcome::NoAnswer;
        outcome.problem = QString::fromStdString(result.problem);
        break;
    case ExchangeOutcome::NotSent:
    case ExchangeOutcome::DeviceLost:
        outcome.kind = BusOutcome::LineDown;
        outcome.problem = QString::fromStdString(result.problem);
        break;
    }
    if (request.at(0) == modbus::BroadcastStation && outcome.kind == BusOutcome::Reply)
        outcome.kind = BusOutcome::NoAnswer; // nothing answers a broadcast: what came was no reply
    return outcome;
}

} // namespace

SerialBusLine::SerialBusLine(QObject *parent) : ServiceLine(parent)
{
    m_reopen.setSingleShot(true);
    connect(&m_reopen, &QTimer::timeout, this, &SerialBusLine::open);
}

SerialBusLine::~SerialBusLine()
{
    if (m_master) {
        m_master->cancel();
        m_master->close();
    }
}

void SerialBusLine::connectMaster()
{
    MasterLine *master = m_master.get();
    connect(master, &MasterLine::deviceLost, this, &SerialBusLine::goDown);
    connect(master, &MasterLine::warning, this, [](const QString &text) { qCWarning(lcBusd, "%s", qPrintable(text)); });
    connect(master, &MasterLine::frameSetAside, this, [](const QByteArray &frame) {
        qCInfo(lcBusd, "set aside a reply that answers no request on the line: %s", qPrintable(spacedHex(frame)));
    });
    connect(master, &MasterLine::frameTraced, this, [](const QString &kind, double time, const QString &text) {
        qCDebug(lcBusdTrace, "%s %.6f %s", qPrintable(kind), time, qPrintable(text));
    });
}

void SerialBusLine::start(const BusdConfig &config)
{
    m_config = config;
    m_stopped = false;
    open();
}

void SerialBusLine::adopt(const BusdConfig &config)
{
    // Other settings need no reopening: policyFor() reads m_config for each exchange, so a new
    // timeoutMs holds from the next request on.
    const bool reopen = config.device != m_config.device || config.baud != m_config.baud || config.echo != m_config.echo;
    m_config = config;
    if (!reopen || m_stopped)
        return;
    qCInfo(lcBusd, "reload: opening the line again with the new settings");
    goDown(QStringLiteral("the configuration changed"));
    // If the line was up, goDown() has just armed the timer, doubled the back-off and noted its
    // reason as the last failure. All of that is undone, so that the new settings are tried at
    // once and from a fresh start.
    m_reopen.stop();
    m_lastFailure.clear();
    m_backOff = FirstBackOff;
    open();
}

void SerialBusLine::stop()
{
    // Set before goDown(), which reads it and then neither warns nor arms the timer.
    m_stopped = true;
    m_reopen.stop();
    if (m_up)
        goDown(QStringLiteral("the service stops"));
    if (m_master)
        m_master->close();
}

void SerialBusLine::open()
{
    if (m_stopped || m_up)
        return;
    LineSettings settings;
    settings.baudRate = m_config.baud;
    QString error;
    m_master = std::make_unique<MasterLine>();
    connectMaster();
    // Armed before the attempt, so that a failure only has to return. The waits after failed
    // openings run 1, 2, 4, 8, 16 and then 30 s, as 2 * 16 is cut to 30.
    m_reopen.start(m_backOff); // stopped by an opening that works
    m_backOff = std::min(2 * m_backOff, LongestBackOff);
    if (!m_master->open(m_config.device, settings, echoMode(m_config.echo), error)) {
        if (error != m_lastFailure)
            qCWarning(lcBusd, "cannot open %s: %s; trying again every %lld s at most", qPrintable(m_config.device),
                      qPrintable(error), static_cast<long long>(LongestBackOff.count() / 1000));
        m_lastFailure = error;
        return;
    }
    m_reopen.stop();
    m_up = true;
    m_proven = false;
    // A serial device counts as working once it is open, a gateway only after an exchange. A
    // gateway that connects and drops each time is retried after 2, 8 and then 30 s, as open() and
    // goDown() both double the back-off.
    if (m_master->network())
        qCInfo(lcBusd, "connecting to %s", qPrintable(m_config.device));
    else
        provenUp();
    emit lineUp();
}

void SerialBusLine::provenUp()
{
    if (m_proven)
        return;
    m_proven = true;
    m_backOff = FirstBackOff;
    m_lastFailure.clear();
    qCInfo(lcBusd, "the line %s is open", qPrintable(m_config.device));
}

void SerialBusLine::goDown(const QString &why)
{
    // The exchange under way gets its outcome before lineDown goes out. m_done is emptied first,
    // so that the callback cannot run twice.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) {
        m_master->cancel();
        done({BusOutcome::LineDown, {}, why});
    }
    if (!m_up)
        return;
    m_up = false;
    // Closed but not destroyed, as this may be running inside a signal of this very master; open()
    // replaces it later.
    m_master->close();
    if (why != m_lastFailure && !m_stopped)
        qCWarning(lcBusd, "the line is down: %s; clients get exception 0x0A until it is back", qPrintable(why));
    m_lastFailure = why;
    emit lineDown(why);
    if (!m_stopped && !m_reopen.isActive()) {
        m_reopen.start(m_backOff);
        m_backOff = std::min(2 * m_backOff, LongestBackOff);
    }
}

ExchangePolicy SerialBusLine::policyFor(const Bytes &request) const
{
    // A read whose reply came damaged (two modules answering at once, noise) is asked once more:
    // it changes nothing. A write is never sent twice behind its client's back. The wait is for
    // the reply to begin, the configured timeout from the request's end.
    MasterConfig config;
    config.moduleMargin = std::chrono::milliseconds(m_config.timeoutMs);
    config.retries = 1;
    config.retryRule = RetryRule::DamagedRead;
    config.waitCountsReply = false;
    return exchangePolicy(int(m_config.baud), request, m_master->transport(), config);
}

void SerialBusLine::exchange(const Bytes &request, Done done)
{
    // A second request while m_done is set is turned away with LineDown, not queued, so a caller
    // has to wait for its done before sending the next.
    if (!m_up || m_done) {
        const QString why = m_up ? QStringLiteral("an exchange is under way") : QStringLiteral("the line is down");
        QTimer::singleShot(0, this, [done, why] { done({BusOutcome::LineDown, {}, why}); });
        return;
    }
    m_done = std::move(done);
    // The request is captured by value, as the caller's reference may be gone when the result
    // comes.
    m_master->exchange(request, policyFor(request), [this, request](const ExchangeOutcome &result) { finish(request, result); });
}

void SerialBusLine::finish(const Bytes &request, const ExchangeOutcome &result)
{
    Done done = std::move(m_done);
    m_done = nullptr;
    const BusOutcome outcome = busOutcomeOf(request, result);
    // NoAnswer counts too, so a silent module does not keep the back-off growing.
    if (outcome.kind != BusOutcome::LineDown)
        provenUp();
    if (done)
        done(outcome);
    // Comes after done and with m_done already empty, so the caller is told once, with the
    // exchange's own problem text, before lineDown goes out.
    if (outcome.kind == BusOutcome::LineDown)
        goDown(outcome.problem.isEmpty() ? QStringLiteral("the device went away") : outcome.problem);
}

} // namespace relay::busd
