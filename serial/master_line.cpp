#include "serial/master_line.h"

#include "common/frame_line.h"
#include "common/log_categories.h"
#include "protocol/hex_text.h"
#include "protocol/line_timing.h"
#include "serial/line_opener.h"
#include "serial/network_port.h"

#include <QStringList>

#include <algorithm>

namespace relay {
namespace {

using std::chrono::ceil;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Nothing longer than an RTU frame is kept; noise without a pause cannot grow the buffer.
constexpr qsizetype MaxReplyBytes = 256;
// Added to a reply's own wire time once it has begun: a module may pause inside a reply.
constexpr int ReplyPauseMarginMs = 50;
// Beyond the time a reply would take: how long a copy of a write may be followed by a reply
// before the copy is taken as the reply itself.
constexpr int CopyGraceMarginMs = 20;

QString hexText(const QByteArray &bytes) { return spacedHex(bytes); }
QByteArray bytesOf(const Bytes &frame) { return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size())); }
QString hexText(const Bytes &frame) { return spacedHex(bytesOf(frame)); }

const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

int wholeMs(microseconds time) { return int(std::max<long long>(0, ceil<milliseconds>(time).count())); }

// The length of the CRC-sound frame at the start of the bytes; 0 when none has ended yet.
qsizetype soundFrameLength(const QByteArray &bytes)
{
    for (qsizetype length = 4; length <= bytes.size(); ++length)
        if (RtuFrame::crcHolds(data(bytes), std::size_t(length)))
            return length;
    return 0;
}

} // namespace

MasterLine::MasterLine(QObject *parent) : QObject(parent)
{
    for (QTimer *timer : {&m_deadline, &m_quiet, &m_gap, &m_grace}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&m_deadline, &QTimer::timeout, this, &MasterLine::endAttempt);
    connect(&m_quiet, &QTimer::timeout, this, &MasterLine::endAttempt);
    connect(&m_gap, &QTimer::timeout, this, &MasterLine::sendWhenQuiet);
    connect(&m_grace, &QTimer::timeout, this, &MasterLine::acceptCopyAsReply);
}

bool MasterLine::open(const QString &device, const LineSettings &settings, EchoMode echo, QString &error)
{
    OpenedLine line = openLine(device, settings, NetworkPort::DefaultConnectTimeout, error);
    if (!line.device)
        return false;
    if (!line.note.isEmpty())
        emit warning(line.note);
    m_device = std::move(line.device);
    m_network = line.network;
    m_serial = qobject_cast<QSerialPort *>(m_device.get());
    m_deviceName = device;
    connect(m_device.get(), &QIODevice::readyRead, this, &MasterLine::takeBytes);
    if (m_serial)
        connect(m_serial, &QSerialPort::errorOccurred, this, &MasterLine::onPortError);
    if (m_network) {
        connect(m_network, &NetworkPort::connected, this, [this] {
            if (m_done && !m_waiting)
                sendWhenQuiet();
        });
        connect(m_network, &NetworkPort::openFailed, this, &MasterLine::onConnectFailed);
        connect(m_network, &NetworkPort::replyRejected, this, [this](const QString &why) { onNetworkProblem(why, false); });
        connect(m_network, &NetworkPort::connectionLost, this, [this](const QString &why) {
            emit deviceLost(why);
            onNetworkProblem(QStringLiteral("the connection ended: %1").arg(why), true);
        });
    }
    m_baud = int(settings.baudRate);
    // The bus's silences are the gateway's business: on the network side there are none to keep.
    m_silence = m_network ? microseconds(0) : frameSilence(m_baud);
    m_echoMode = echo;
    m_lineEchoes = echo == EchoMode::On;
    m_lineQuietFrom = Clock::now();
    qCDebug(lcCtl).noquote() << "opened" << device << "-" << m_silence.count() << "us of silence before each request";
    return true;
}

void MasterLine::close()
{
    for (QTimer *timer : {&m_deadline, &m_quiet, &m_gap, &m_grace})
        timer->stop();
    m_waiting = false;
    m_done = nullptr;
    if (m_device)
        closeLine(*m_device);
}

void MasterLine::cancel()
{
    for (QTimer *timer : {&m_deadline, &m_quiet, &m_gap, &m_grace})
        timer->stop();
    m_waiting = false;
    m_copyPending = false;
    m_echo.cancel();
    m_done = nullptr;
}

// A read or write that fails means the device is gone (a pulled adapter, a far end that
// closed): the port is closed at once, as the library would report it again on every pass of
// the event loop, and the exchange under way ends.
void MasterLine::onPortError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::WriteError && error != QSerialPort::ResourceError)
        return;
    if (!m_serial->isOpen())
        return;
    m_lostReason = m_serial->errorString();
    closeLine(*m_serial);
    emit deviceLost(m_lostReason);
    if (!m_waiting)
        return;
    m_waiting = false;
    m_copyPending = false;
    for (QTimer *timer : {&m_deadline, &m_quiet, &m_grace})
        timer->stop();
    failNow(ExchangeResult::DeviceLost, m_lostReason);
}

void MasterLine::failNow(ExchangeResult::Outcome outcome, const QString &problem)
{
    ExchangeResult result;
    result.outcome = outcome;
    result.problem = problem;
    result.attempts = m_attempt;
    result.sent = m_written;
    finish(result);
}

void MasterLine::onConnectFailed()
{
    const OpenFailure failure = m_network->failure();
    failNow(ExchangeResult::NotSent, failure.kind == OpenFailure::Kind::TimedOut
                ? QStringLiteral("cannot connect to %1: no answer in %2 ms").arg(m_deviceName).arg(failure.waitedMs)
                : QStringLiteral("cannot connect to %1: %2").arg(m_deviceName, failure.systemText));
}

// A rejected reply ends the attempt at once; a connection that ends takes the retries with it.
void MasterLine::onNetworkProblem(const QString &problem, bool lost)
{
    m_connectionLost = m_connectionLost || lost;
    if (m_waiting) {
        m_networkProblem = problem;
        endAttempt();
        return;
    }
    if (!lost || !m_done)
        return;
    m_gap.stop();
    if (m_attempt > 0)
        finish(m_lastResult); // the retry that waited cannot be sent
    else
        failNow(ExchangeResult::NotSent, QStringLiteral("%1: %2").arg(m_deviceName, problem));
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
    m_attempt = 0;
    if (m_network && m_network->isConnecting())
        return; // sent once connected
    QTimer::singleShot(0, this, &MasterLine::sendWhenQuiet);
}

microseconds MasterLine::wireTime(qsizetype bytes) const { return characterTime(m_baud, int(2 * bytes)); }

void MasterLine::markLineActivity(Clock::time_point until) { m_lineQuietFrom = std::max(m_lineQuietFrom, until); }

// Waits out a late reply after a timeout, then 3.5 characters of silence; checked again
// whenever the timer fires, as bytes arriving meanwhile push the silence back.
void MasterLine::sendWhenQuiet()
{
    const auto now = Clock::now();
    if (m_draining && now < m_drainUntil) {
        qCDebug(lcCtl) << "waits" << wholeMs(std::chrono::duration_cast<microseconds>(m_drainUntil - now)) << "ms for a late reply to drain";
        m_gap.start(std::max(1, wholeMs(std::chrono::duration_cast<microseconds>(m_drainUntil - now))));
        return;
    }
    m_draining = false;
    const auto readyAt = m_lineQuietFrom + m_silence;
    if (now < readyAt) {
        m_gap.start(std::max(1, wholeMs(std::chrono::duration_cast<microseconds>(readyAt - now))));
        return;
    }
    sendAttempt();
}

void MasterLine::sendAttempt()
{
    if (!m_done)
        return; // ended meanwhile: the connection was lost
    ++m_attempt;
    if (m_serial && !m_serial->isOpen() && !m_lostReason.isEmpty()) {
        failNow(ExchangeResult::DeviceLost, m_lostReason);
        return;
    }
    const QByteArray leftover = m_device->readAll();
    if (!leftover.isEmpty())
        takeLateBytes(leftover);
    m_late.clear();
    m_reply.clear();
    m_networkProblem.clear();
    if (m_network)
        m_network->clearInput();
    m_echoSeen = false;
    m_copyPending = false;
    m_arrivalKnown = false;
    m_turnaroundMs = -1;
    m_written = false;
    const QByteArray bytes = bytesOf(m_request);
    trace("tx", monotonicSeconds(), hexText(bytes));
    if (m_device->write(bytes) != bytes.size()) {
        ExchangeResult result;
        result.outcome = ExchangeResult::NotSent;
        result.problem = QStringLiteral("cannot write to %1: %2").arg(m_deviceName, m_device->errorString());
        result.attempts = m_attempt;
        finish(result);
        return;
    }
    m_written = true;
    m_requestEnd = Clock::now() + wireTime(bytes.size());
    markLineActivity(m_requestEnd);
    if (m_echoMode == EchoMode::Off)
        m_echo.cancel();
    else
        m_echo.expect(m_request);
    m_waiting = true;
    qCDebug(lcCtl) << "attempt" << m_attempt << "of" << 1 + m_policy.retries << "waits up to" << m_policy.timeoutMs << "ms";
    m_timeoutAt = Clock::now() + milliseconds(m_policy.timeoutMs);
    m_deadline.start(m_policy.timeoutMs);
}

// Once a reply has begun: long enough for the longest reply to this request, pauses included.
int MasterLine::replyEndWaitMs() const
{
    const std::size_t longest = std::max(replySizeOrLongest(), ExceptionReplySize);
    return 2 * wholeMs(wireTime(qsizetype(longest))) + wholeMs(m_silence) + ReplyPauseMarginMs;
}

std::size_t MasterLine::replySizeOrLongest() const
{
    return standardReplySize(m_request.data(), m_request.size()).value_or(std::size_t(MaxReplyBytes));
}

int MasterLine::msUntilTimeout() const
{
    return std::max(1, wholeMs(std::chrono::duration_cast<microseconds>(m_timeoutAt - Clock::now())));
}

void MasterLine::takeBytes()
{
    const QByteArray bytes = m_device->readAll();
    if (bytes.isEmpty())
        return;
    markLineActivity(Clock::now());
    if (m_waiting)
        takeReplyBytes(bytes);
    else
        takeLateBytes(bytes);
}

void MasterLine::takeReplyBytes(const QByteArray &bytes)
{
    // A reply's first bytes may be held while they could still be the echo: its start is when
    // they came, not when they were given back.
    const auto now = Clock::now();
    if (!m_arrivalKnown) {
        m_arrival = now;
        m_replyTime = monotonicSeconds();
        m_arrivalKnown = true;
        // Something has begun to come in time: a reply begins as its echo would, with the
        // station and function, so the wait is for its end even while the filter holds it.
        m_deadline.start(std::max(replyEndWaitMs(), msUntilTimeout()));
    }
    const Bytes rest = m_echo.take(data(bytes), std::size_t(bytes.size()));
    if (m_echo.echoed() && !m_echoSeen) {
        m_echoSeen = true;
        m_arrivalKnown = !rest.empty();
        if (rest.empty())
            m_deadline.start(msUntilTimeout()); // only the echo: the reply has not begun
        echoCompleted();
    }
    if (rest.empty())
        return;
    if (m_copyPending) {
        // Something follows the copy: the copy was the line's echo.
        m_grace.stop();
        m_copyPending = false;
        m_lineEchoes = true;
    }
    if (m_reply.isEmpty()) {
        const auto late = std::chrono::duration<double, std::milli>(m_arrival - m_requestEnd).count();
        m_turnaroundMs = std::max(0.0, late);
        m_deadline.start(replyEndWaitMs());
    }
    m_reply.append(QByteArray(reinterpret_cast<const char *>(rest.data()), qsizetype(rest.size()))
                       .left(MaxReplyBytes - m_reply.size()));
    if (setAsideForeignFrames())
        return;
    const auto size = std::size_t(m_reply.size());
    const auto expected = expectedReplySize(m_request, data(m_reply), size);
    if (expected && size < *expected)
        return;
    // No silence ends a reply that comes through a gateway: its length does.
    if (network() || (expected && size == *expected && checkReply(m_request, data(m_reply), size).kind != ReplyVerdict::Damaged)) {
        endAttempt();
        return;
    }
    m_quiet.start(std::max(1, wholeMs(m_silence)));
}

// Whole frames at the start of the reply that answer something else are taken off; true when
// nothing of the reply is left, and the wait for it goes on.
bool MasterLine::setAsideForeignFrames()
{
    while (const qsizetype length = soundFrameLength(m_reply)) {
        if (replyFitsRequest(m_request, data(m_reply), std::size_t(length)))
            return false;
        const QByteArray frame = m_reply.left(length);
        m_reply.remove(0, length);
        trace("aside", m_replyTime, hexText(frame));
        emit frameSetAside(frame);
    }
    if (!m_reply.isEmpty())
        return false;
    m_quiet.stop();
    m_turnaroundMs = -1;
    m_arrivalKnown = false;
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - (m_requestEnd - wireTime(m_request.size())));
    m_deadline.start(std::max(1, m_policy.timeoutMs - int(waited.count())));
    return true;
}

void MasterLine::echoCompleted()
{
    trace("echo", monotonicSeconds(), hexText(m_request));
    if (m_lineEchoes || !copyCouldBeReply(m_request)) {
        m_lineEchoes = true;
        return;
    }
    // A plain line whose device answers a write with a copy of it looks the same, until a
    // reply follows the copy or a read shows what the line does.
    m_copyPending = true;
    const auto replyTime = wireTime(qsizetype(replySizeOrLongest()));
    m_grace.start(wholeMs(2 * m_silence + replyTime) + CopyGraceMarginMs);
}

void MasterLine::acceptCopyAsReply()
{
    if (!m_waiting || !m_copyPending)
        return;
    m_reply = bytesOf(m_request);
    m_replyTime = monotonicSeconds();
    endAttempt();
}

void MasterLine::takeLateBytes(const QByteArray &bytes)
{
    m_late.append(bytes);
    while (const qsizetype length = soundFrameLength(m_late)) {
        const QByteArray frame = m_late.left(length);
        m_late.remove(0, length);
        trace("late", monotonicSeconds(), hexText(frame));
        emit frameSetAside(frame);
        // The reply that was waited for in vain has come: nothing more is owed.
        if (m_draining && replyFitsRequest(m_unanswered, data(frame), std::size_t(frame.size())))
            m_drainUntil = Clock::now();
    }
    if (m_late.size() > MaxReplyBytes) {
        trace("late", monotonicSeconds(), hexText(m_late));
        m_late.clear();
    }
}

void MasterLine::endAttempt()
{
    if (!m_waiting)
        return;
    const bool copyTaken = m_copyPending;
    if (copyTaken)
        m_reply = bytesOf(m_request);
    m_waiting = false;
    m_copyPending = false;
    for (QTimer *timer : {&m_deadline, &m_quiet, &m_grace})
        timer->stop();
    m_echo.cancel();
    ExchangeResult result;
    result.attempts = m_attempt;
    result.reply = m_reply;
    result.echoed = m_echoSeen && !copyTaken;
    result.maybeEcho = copyTaken;
    result.turnaroundMs = m_turnaroundMs;
    result.sent = m_written;
    if (m_networkProblem.isEmpty() && m_reply.isEmpty() && m_network && m_network->partialReply() > 0)
        m_networkProblem = m_network->partialReplySize() > 0
            ? QStringLiteral("MBAP reply cut short: %1 of the %2 bytes its header announced came")
                  .arg(m_network->partialReply()).arg(m_network->partialReplySize())
            : QStringLiteral("MBAP reply cut short: %1 bytes came, not yet a whole header").arg(m_network->partialReply());
    if (!m_networkProblem.isEmpty()) {
        result.outcome = ExchangeResult::Damaged;
        result.problem = m_networkProblem;
        if (!m_reply.isEmpty())
            trace("rx", m_replyTime, hexText(m_reply));
        trace("damaged", monotonicSeconds(), result.problem);
    } else if (m_reply.isEmpty()) {
        result.outcome = ExchangeResult::NoAnswer;
        trace("timeout", monotonicSeconds(), QStringLiteral("no answer in %1 ms").arg(m_policy.timeoutMs));
        m_unanswered = m_request;
        m_draining = true;
        m_drainUntil = Clock::now() + milliseconds(m_policy.drainMs < 0 ? m_policy.timeoutMs : m_policy.drainMs);
    } else {
        const auto size = std::size_t(m_reply.size());
        result.verdict = checkReply(m_request, data(m_reply), size);
        result.outcome = result.verdict.kind == ReplyVerdict::Good        ? ExchangeResult::Good
                         : result.verdict.kind == ReplyVerdict::Exception ? ExchangeResult::Exception
                                                                          : ExchangeResult::Damaged;
        result.problem = QString::fromStdString(result.verdict.problem);
        if (!copyTaken)
            trace("rx", m_replyTime, hexText(m_reply));
        if (result.outcome == ExchangeResult::Damaged)
            trace("damaged", monotonicSeconds(), result.problem);
        else if (result.outcome == ExchangeResult::Exception)
            trace("exception", monotonicSeconds(),
                           QString::fromStdString(FormatHex(result.verdict.exceptionCode) + ' '
                                                  + exceptionName(result.verdict.exceptionCode)));
    }
    const bool askAgain = result.outcome == ExchangeResult::Damaged
        || (result.outcome == ExchangeResult::NoAnswer && m_policy.retryNoAnswer);
    if (askAgain && m_attempt <= m_policy.retries && !m_connectionLost) {
        trace("retry", monotonicSeconds(), QStringLiteral("%1 of %2").arg(m_attempt).arg(m_policy.retries));
        m_lastResult = result;
        sendWhenQuiet();
        return;
    }
    finish(result);
}

void MasterLine::finish(ExchangeResult result)
{
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(result);
}

} // namespace relay
