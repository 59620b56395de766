/*
 * Carries requests and replies between a device and the exchange engine, which decides what
 * happens and when. Bytes read, timer wakes and failures go into the engine with a time; it
 * answers with a list of actions, which apply carries out in order as writes, traces, signals or
 * the final callback. The timer is then set to the engine's next wake time. A request is kept in
 * m_request and m_done until it starts from the event loop, and m_generation tells callbacks
 * queued for an earlier request that they are out of date. A line must be opened before an
 * exchange can succeed.
 */
#include "master/master_line.h"

#include "common/frame_line.h"
#include "common/log_categories.h"
#include "modbus/hex_text.h"
#include "modbus/line_timing.h"
#include "line/line_opener.h"
#include "line/network_port.h"

#include <QSerialPort>
#include <QTimer>

namespace relay {
namespace {

using std::chrono::microseconds;

// Whole microseconds since the steady clock's epoch. PreciseTimer runs on the same clock, so
// timePoint can hand an engine time back to it without an offset.
Instant now() { return std::chrono::duration_cast<microseconds>(PreciseTimer::Clock::now().time_since_epoch()); }

PreciseTimer::Clock::time_point timePoint(Instant at) { return PreciseTimer::Clock::time_point(at); }

QByteArray bytesOf(const Bytes &frame) { return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size())); }
QString hexText(const Bytes &frame) { return spacedHex(bytesOf(frame)); }

// Other errors leave the port open and the exchange running.
bool meansDeviceGone(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::ResourceError:
    case QSerialPort::PermissionError:
        return true;
    default:
        return false;
    }
}

} // namespace

MasterLine::MasterLine(QObject *parent) : QObject(parent)
{
    connect(&m_timer, &PreciseTimer::timeout, this, &MasterLine::onTimer);
}

bool MasterLine::open(const QString &device, const LineSettings &settings, EchoMode echo, QString &error)
{
    OpenedLine line = openLine(device, settings, ConnectTimeout, error);
    if (!line.device)
        return false;
    if (!line.note.isEmpty())
        emit warning(line.note);
    // Set before adopt, which works out from it whether the line is a network one and whether an
    // echo is possible.
    m_network = line.network;
    adopt(std::move(line.device), device, settings, echo);
    if (m_network) {
        connect(m_network, &NetworkPort::connected, this, [this] {
            // The connection can be made with no request waiting; then nothing is sent here.
            if (m_startPending)
                startNow();
        });
        connect(m_network, &NetworkPort::openFailed, this, &MasterLine::onConnectFailed);
        connect(m_network, &NetworkPort::replyRejected, this, [this](const QString &why) {
            // Bytes already in the device reach the engine before the rejection does, in the order
            // they came.
            takeBytes();
            apply(m_engine.replyRejected(why.toStdString(), now()));
        });
        connect(m_network, &NetworkPort::connectionLost, this, &MasterLine::onConnectionLost);
        m_network->setLateRepliesAside(true);
        connect(m_network, &NetworkPort::lateReplySetAside, this, [this](const QByteArray &frame) {
            trace("late", now(), spacedHex(frame));
            setAside(frame);
        });
    }
    return true;
}

Transport MasterLine::transport() const
{
    // No network port means a serial line; otherwise the port itself tells whether the gateway
    // converts or passes the bytes through.
    if (!m_network)
        return Transport::SerialLine;
    return m_network->isConverting() ? Transport::ConvertingGateway : Transport::TransparentGateway;
}

OpenFailure MasterLine::connectFailure() const
{
    return m_network ? m_network->failure() : OpenFailure();
}

void MasterLine::openOn(std::unique_ptr<QIODevice> device, const QString &name, const LineSettings &settings, EchoMode echo)
{
    // Cleared before adopt replaces the device, as it would otherwise point into the one being
    // destroyed.
    m_network = nullptr;
    adopt(std::move(device), name, settings, echo);
}

void MasterLine::adopt(std::unique_ptr<QIODevice> device, const QString &name, const LineSettings &settings, EchoMode echo)
{
    m_device = std::move(device);
    m_deviceName = name;
    // A reason left from an earlier device would make exchange() refuse the new one.
    m_lostReason.clear();
    connect(m_device.get(), &QIODevice::readyRead, this, &MasterLine::takeBytes);
    // Looked up by name, because the device may be any QIODevice class that declares the signal.
    // The string form of connect needs onSerialError to stay a slot with exactly this signature.
    if (m_device->metaObject()->indexOfSignal("errorOccurred(QSerialPort::SerialPortError)") >= 0)
        connect(m_device.get(), SIGNAL(errorOccurred(QSerialPort::SerialPortError)), this, SLOT(onSerialError(QSerialPort::SerialPortError)));
    ExchangeLine line;
    line.baud = int(settings.baudRate);
    line.echo = echo;
    line.network = m_network != nullptr;
    // Behind a converting gateway the engine is told that no echo can come, whatever the echo
    // mode.
    line.echoPossible = !(m_network && m_network->isConverting());
    m_engine.reset(line, now());
    qCDebug(lcCtl).noquote() << "opened" << name << "-" << m_engine.silence().silence().count() << "us of silence before each request";
}

void MasterLine::close()
{
    m_timer.stop();
    // Dropped before the engine is cancelled, so the caller hears nothing more of its request. The
    // new generation does the same for a start or failure still queued on the event loop.
    m_done = nullptr;
    m_startPending = false;
    ++m_generation;
    m_engine.cancel(now());
    if (m_device)
        closeLine(*m_device);
}

void MasterLine::cancel()
{
    m_done = nullptr;
    m_startPending = false;
    ++m_generation;
    m_engine.cancel(now());
    // Unlike close(), the device stays open and the engine may still want a wake, so the timer
    // follows it instead of being stopped.
    rearm();
}

void MasterLine::exchange(const Frame &request, const ExchangePolicy &policy, Done done)
{
    exchange(Bytes(request.begin(), request.end()), policy, std::move(done));
}

void MasterLine::exchange(const Bytes &request, const ExchangePolicy &policy, Done done)
{
    m_request = request;
    m_policy = policy;
    m_done = std::move(done);
    // Callbacks queued before this compare their copy and do nothing: one queued at generation 4
    // finds 5 here and leaves the new request alone.
    ++m_generation;
    if (!m_lostReason.isEmpty() || !m_device) {
        // A line already lost fails through the event loop too, so done never runs inside this
        // call.
        failLater(ExchangeOutcome::DeviceLost, m_lostReason.isEmpty() ? QStringLiteral("the line is not open") : m_lostReason);
        return;
    }
    if (m_network && m_network->isConnecting()) {
        m_startPending = true; // sent once connected
        return;
    }
    // From the event loop, so that the caller has returned before anything is sent.
    QTimer::singleShot(0, this, [this, generation = m_generation] {
        if (generation == m_generation && m_done)
            startNow();
    });
}

void MasterLine::startNow()
{
    m_startPending = false;
    // What waits in the device was there before this request, so the engine gets it before start
    // and cannot take it for the reply.
    takeBytes();
    apply(m_engine.start(m_request, m_policy, now()));
}

void MasterLine::failLater(ExchangeOutcome::Kind kind, const QString &problem)
{
    QTimer::singleShot(0, this, [this, kind, problem, generation = m_generation] {
        if (generation != m_generation || !m_done)
            return;
        ExchangeOutcome outcome;
        outcome.kind = kind;
        outcome.problem = problem.toStdString();
        // Moved out before the call, as the callback may start the next exchange and store a new
        // m_done.
        Done done = std::move(m_done);
        m_done = nullptr;
        done(outcome);
    });
}

void MasterLine::takeBytes() { takeBytesAt(now()); }

void MasterLine::takeBytesAt(Instant at)
{
    if (!m_device || !m_device->isOpen())
        return;
    // Everything waiting is read as one block and gets one time stamp.
    const QByteArray bytes = m_device->readAll();
    if (bytes.isEmpty())
        return;
    apply(m_engine.received(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()), at));
}

// Bytes that wait in the device when the timer fires came by the time it was set for: they are
// taken first, as a reply that began in time is waited for to its end.
void MasterLine::onTimer()
{
    const auto due = m_engine.wakeAt();
    // With a wake due at 1000000 us and the timer handled at 1000300, the bytes are stamped
    // 1000000 and so still count as in time. An early wake keeps its own time.
    if (due)
        takeBytesAt(std::min(now(), *due));
    // The attempt's time is up while a converting gateway's reply is still incomplete: the reply
    // is damaged, not missing.
    if (m_network && m_network->partialReply() > 0) {
        const EngineActions rejected = m_engine.replyRejected(cutShortText().toStdString(), now());
        // No actions means the engine had nothing to reject, and the ordinary wake below still has
        // to run.
        if (!rejected.empty()) {
            apply(rejected);
            return;
        }
    }
    apply(m_engine.wake(now()));
}

// A converting gateway's reply that stopped coming: what came, and what its header announced.
QString MasterLine::cutShortText() const
{
    // Needs m_network, which onTimer checks first. A size of 0 means the header is not whole yet;
    // with 7 bytes here and 11 announced, the text says 7 of the 11.
    const std::size_t came = m_network->partialReply();
    const std::size_t announced = m_network->partialReplySize();
    if (announced > 0)
        return QStringLiteral("MBAP reply cut short: %1 of the %2 bytes its header announced came").arg(came).arg(announced);
    return QStringLiteral("MBAP reply cut short: %1 bytes came, not yet a whole header").arg(came);
}

void MasterLine::rearm()
{
    // The one timer serves whatever the engine waits for next. Call this after any change to the
    // engine that may move its wake time.
    const auto at = m_engine.wakeAt();
    if (at)
        m_timer.startAt(timePoint(*at));
    else
        m_timer.stop();
}

void MasterLine::trace(const char *kind, Instant at, const QString &text)
{
    // Microseconds become seconds: 1500000 is traced as 1.5.
    emit frameTraced(QLatin1String(kind), std::chrono::duration<double>(at).count(), text);
}

void MasterLine::apply(const EngineActions &actions)
{
    for (const EngineAction &action : actions) {
        switch (action.kind) {
        case EngineAction::Write:
            write(action);
            break;
        case EngineAction::Echo:
            trace("echo", action.at, hexText(action.bytes));
            break;
        case EngineAction::Reply:
            trace("rx", action.at, hexText(action.bytes));
            break;
        case EngineAction::SetAside:
            trace("aside", action.at, hexText(action.bytes));
            setAside(bytesOf(action.bytes));
            break;
        case EngineAction::LateFrame:
            trace("late", action.at, hexText(action.bytes));
            setAside(bytesOf(action.bytes));
            break;
        case EngineAction::Noise:
            // Traced under the same kind as a late frame, but not passed to setAside, since it is
            // no frame to hand on.
            trace("late", action.at, hexText(action.bytes));
            break;
        case EngineAction::TimedOut:
            trace("timeout", action.at, QString::fromStdString(action.text));
            break;
        case EngineAction::Damaged:
            trace("damaged", action.at, QString::fromStdString(action.text));
            break;
        case EngineAction::Exception:
            trace("exception", action.at, QString::fromStdString(action.text));
            break;
        case EngineAction::Retry:
            trace("retry", action.at, QString::fromStdString(action.text));
            break;
        case EngineAction::Done:
            finish(action.outcome);
            break;
        }
    }
    // Read only after the actions are done, as a failed write or a callback among them can change
    // what the engine waits for.
    rearm();
}

// A converting gateway's own exception, late, is no module's frame: it is traced only.
void MasterLine::setAside(const QByteArray &frame)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.constData());
    if (m_network && m_network->isConverting() && isGatewayException(bytes, std::size_t(frame.size())))
        return;
    emit frameSetAside(frame);
}

void MasterLine::write(const EngineAction &action)
{
    trace(action.text == "probe" ? "probe" : "tx", now(), hexText(action.bytes));
    // Must come before the write: afterwards it could throw away the start of the reply.
    if (m_network)
        m_network->clearInput();
    const QByteArray bytes = bytesOf(action.bytes);
    // A partial write counts as a failure: 5 bytes taken of an 8-byte request is no request.
    if (!m_device->isOpen() || m_device->write(bytes) != bytes.size()) {
        // When the line is known to be lost, that reason is given rather than the device's current
        // error text.
        const QString why = m_lostReason.isEmpty() ? m_device->errorString() : m_lostReason;
        // Runs a nested apply inside the loop that called write, so the failure is handled before
        // the remaining actions.
        apply(m_engine.writeFailed(QStringLiteral("cannot write to %1: %2").arg(m_deviceName, why).toStdString(), now()));
        return;
    }
    // Out now, not on the next pass of the event loop: the wait counts from here.
    if (m_network)
        m_network->flush();
    else if (auto *serial = qobject_cast<QSerialPort *>(m_device.get()))
        serial->flush();
    // A timeoutUs of 0 or more wins over timeoutMs: 2500 us shows as 2.5 ms. Two retries show as
    // "of 3".
    qCDebug(lcCtl) << "attempt" << m_engine.attempt() << "of" << 1 + m_policy.retries << "waits up to" << (m_policy.timeoutUs >= 0 ? double(m_policy.timeoutUs) / 1000 : double(m_policy.timeoutMs)) << "ms";
}

void MasterLine::finish(const ExchangeOutcome &outcome)
{
    // Emptied before the call, so that the callback may start the next exchange. After cancel() or
    // close() it is null and nothing is called.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(outcome);
}

// A read or write that fails means the device is gone (a pulled adapter, a far end that
// closed): the port is closed at once, as the library would report it again on every pass of
// the event loop, and the exchange under way ends.
void MasterLine::onSerialError(QSerialPort::SerialPortError error)
{
    // Once loseDevice has closed the port, further errors from it stop here, so the loss is
    // reported once.
    if (!meansDeviceGone(error) || !m_device || !m_device->isOpen())
        return;
    // The text is taken before the port closes, as closing a QIODevice clears it.
    loseDevice(m_device->errorString());
}

void MasterLine::loseDevice(const QString &why)
{
    // Set first, so that a slot of deviceLost that calls exchange() is refused with this reason.
    // The signal goes out before the engine ends the exchange under way.
    m_lostReason = why;
    closeLine(*m_device);
    emit deviceLost(why);
    apply(m_engine.lineLost(why.toStdString(), now()));
}

void MasterLine::onConnectFailed()
{
    const OpenFailure failure = m_network->failure();
    const QString why = failure.kind == OpenFailure::Kind::TimedOut
        ? QStringLiteral("cannot connect to %1: no answer in %2 ms").arg(m_deviceName).arg(failure.waitedMs)
        : QStringLiteral("cannot connect to %1: %2").arg(m_deviceName, failure.systemText);
    m_lostReason = why;
    // A waiting request ends as NotSent. With none waiting, only the reason is kept, and the next
    // exchange() ends as DeviceLost with it.
    if (m_startPending) {
        m_startPending = false;
        failLater(ExchangeOutcome::NotSent, why);
    }
}

// A connection that ends (reset or closed by the far end) ends the exchange, retries with it.
void MasterLine::onConnectionLost(const QString &why)
{
    m_lostReason = QStringLiteral("the connection ended: %1").arg(why);
    emit deviceLost(m_lostReason);
    // A request still waiting for the connection never reached the engine, so it is failed here
    // directly.
    if (m_startPending) {
        m_startPending = false;
        failLater(ExchangeOutcome::DeviceLost, m_lostReason);
        return;
    }
    // A reply that arrived before the connection ended is still handed over, ahead of the loss
    // that ends the exchange.
    takeBytes();
    apply(m_engine.lineLost(m_lostReason.toStdString(), now()));
}

} // namespace relay
