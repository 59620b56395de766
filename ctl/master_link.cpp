/*
 * Sends one request over an opened line and hands its outcome to a callback, repeating the request
 * where the policy allows. An accepted exchange goes from the event loop, or from the network
 * device's connected signal, to a send that starts the deadline; incoming bytes then gather until
 * they satisfy the request, the line falls quiet or the deadline passes. These endings meet in one
 * function that judges the reply, reports it and either schedules another send or finishes. The
 * waiting flag and the stored callback tell the states apart: both set means a reply is due, the
 * callback alone means a send is still to come.
 */
#include "ctl/master_link.h"

#include "ctl/report.h"
#include "protocol/hex_text.h"
#include "serial/line_opener.h"
#include "serial/network_port.h"

#include <QSerialPort>

#include <QStringList>

#include <chrono>

namespace relay::ctl {
namespace {

// Nothing longer than an RTU frame is kept; noise without a pause cannot grow the buffer.
constexpr qsizetype MaxReplyBytes = 256;

// Steady clock, so differences between reported times hold even if the system time is changed; the
// value itself is no time of day.
double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString hexText(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

// The pointer holds only until the array is next changed.
const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

} // namespace

MasterLink::MasterLink(Report &report, QObject *parent) : QObject(parent), m_report(report)
{
    m_deadline.setSingleShot(true);
    m_quiet.setSingleShot(true);
    // The quiet time is a few milliseconds, which a coarse timer could miss noticeably.
    m_quiet.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &MasterLink::endAttempt);
    connect(&m_quiet, &QTimer::timeout, this, &MasterLink::endAttempt);
}

bool MasterLink::open(const QString &device, const LineSettings &settings, QString &error)
{
    OpenedLine line = openLine(device, settings, NetworkPort::DefaultConnectTimeout, error);
    if (!line.device)
        return false;
    // Members are set only past the check above, so a failed open leaves the object as it was.
    m_device = std::move(line.device);
    m_network = line.network;
    m_deviceName = device;
    connect(m_device.get(), &QIODevice::readyRead, this, &MasterLink::takeBytes);
    if (m_network) {
        // Sends the request that exchange() left pending; with none pending, connecting sends
        // nothing.
        connect(m_network, &NetworkPort::connected, this, [this] {
            if (m_done && !m_waiting)
                sendAttempt();
        });
        connect(m_network, &NetworkPort::openFailed, this, &MasterLink::onConnectFailed);
        connect(m_network, &NetworkPort::replyRejected, this, [this](const QString &why) { onNetworkProblem(why, false); });
        connect(m_network, &NetworkPort::connectionLost, this, [this](const QString &why) {
            onNetworkProblem(QStringLiteral("the connection ended: %1").arg(why), true);
        });
    }
    const auto quietMicros = quietTime(settings).count();
    // Rounds up so that the pause is not cut short: 1750 microseconds become 2 ms, not 1.
    m_quietMs = int((quietMicros + 999) / 1000);
    return true;
}

// Drops a pending callback without calling it. Clearing it before the device closes also means
// that a loss signalled by the closing reports nothing, and a send already queued returns at once.
void MasterLink::close()
{
    m_deadline.stop();
    m_quiet.stop();
    m_waiting = false;
    m_done = nullptr;
    if (m_device)
        m_device->close();
}

void MasterLink::exchange(const Frame &request, const ExchangePolicy &policy, Done done)
{
    m_request = request;
    m_policy = policy;
    m_done = std::move(done);
    // Zero marks a request not yet sent, which onNetworkProblem() relies on to tell it from a
    // waiting retry.
    m_attempt = 0;
    if (m_network && m_network->isConnecting())
        return; // sent once connected
    QTimer::singleShot(0, this, &MasterLink::sendAttempt);
}

// Nothing went out, so the result keeps zero attempts and the retries of the policy are not used.
void MasterLink::onConnectFailed()
{
    const OpenFailure failure = m_network->failure();
    ExchangeResult result;
    result.outcome = ExchangeResult::NotSent;
    result.problem = failure.kind == OpenFailure::Kind::TimedOut
        ? QStringLiteral("cannot connect to %1: no answer in %2 ms").arg(m_deviceName).arg(failure.waitedMs)
        : QStringLiteral("cannot connect to %1: %2").arg(m_deviceName, failure.systemText);
    finish(result);
}

// A rejected reply ends the attempt at once; a connection that ends takes the retries with it.
void MasterLink::onNetworkProblem(const QString &problem, bool lost)
{
    // Stays set once a connection is lost, so endAttempt() schedules no further retries.
    m_lost = m_lost || lost;
    if (!m_waiting) {
        // Between attempts the previous result is the best there is; before the first one the
        // request counts as not sent.
        if (lost && m_done && m_attempt > 0) {
            finish(m_lastResult); // the retry that waited cannot be sent
        } else if (lost && m_done) {
            ExchangeResult result;
            result.outcome = ExchangeResult::NotSent;
            result.problem = QStringLiteral("%1: %2").arg(m_deviceName, problem);
            finish(result);
        }
        return;
    }
    m_networkProblem = problem;
    endAttempt();
}

void MasterLink::sendAttempt()
{
    if (!m_done)
        return; // ended meanwhile: the connection was lost
    ++m_attempt;
    // Input is emptied before the write, because leftover bytes would be counted as the start of
    // the new reply.
    if (auto *serial = qobject_cast<QSerialPort *>(m_device.get()))
        serial->clear(QSerialPort::Input);
    if (m_network)
        m_network->clearInput();
    m_device->readAll(); // whatever an earlier reply left behind
    m_reply.clear();
    m_networkProblem.clear();
    const QByteArray bytes(reinterpret_cast<const char *>(m_request.data()), qsizetype(m_request.size()));
    m_report.frame("tx", monotonicSeconds(), hexText(bytes));
    // A short or failed write ends the exchange here without a retry.
    if (m_device->write(bytes) != bytes.size()) {
        ExchangeResult result;
        result.outcome = ExchangeResult::NotSent;
        result.problem = QStringLiteral("cannot write to %1: %2").arg(m_deviceName, m_device->errorString());
        result.attempts = m_attempt;
        finish(result);
        return;
    }
    m_waiting = true;
    m_deadline.start(m_policy.timeoutMs);
}

void MasterLink::takeBytes()
{
    // Read even when no reply is due, so that late bytes are discarded instead of staying
    // buffered.
    const QByteArray bytes = m_device->readAll();
    if (!m_waiting || bytes.isEmpty())
        return;
    if (m_reply.isEmpty())
        m_replyTime = monotonicSeconds();
    // With 250 bytes held and 20 arriving, 6 are kept; once full, nothing more is added.
    m_reply.append(bytes.left(MaxReplyBytes - m_reply.size()));
    const auto size = std::size_t(m_reply.size());
    const std::size_t expected = expectedReplySize(m_request, data(m_reply), size);
    // A short reply starts no quiet timer, so a gap in the middle does not end it; the deadline
    // does.
    if (size < expected)
        return;
    if (network() || (size == expected && checkReply(m_request, data(m_reply), size).kind != ReplyVerdict::Damaged)) {
        endAttempt();
        return;
    }
    // Starting again restarts the timer, so more bytes push the end back, but the deadline still
    // runs and bounds the wait.
    m_quiet.start(m_quietMs);
}

void MasterLink::endAttempt()
{
    // Both timers, incoming bytes and network problems lead here; the first to arrive ends the
    // attempt and later ones find nothing to do.
    if (!m_waiting)
        return;
    m_waiting = false;
    m_deadline.stop();
    m_quiet.stop();
    ExchangeResult result;
    result.attempts = m_attempt;
    result.reply = m_reply;
    if (m_networkProblem.isEmpty() && m_reply.isEmpty() && m_network && m_network->partialReply() > 0)
        m_networkProblem = QStringLiteral("MBAP reply cut short: %1 of %2 bytes").arg(m_network->partialReply())
                               .arg(m_network->partialReplySize());
    // A network problem outranks the bytes received: they are reported but not checked, and the
    // outcome is damaged.
    if (!m_networkProblem.isEmpty()) {
        result.outcome = ExchangeResult::Damaged;
        result.problem = m_networkProblem;
        if (!m_reply.isEmpty())
            m_report.frame("rx", m_replyTime, hexText(m_reply));
        m_report.frame("damaged", monotonicSeconds(), result.problem);
    } else if (m_reply.isEmpty()) {
        result.outcome = ExchangeResult::NoAnswer;
        m_report.frame("timeout", monotonicSeconds(), QStringLiteral("no answer in %1 ms").arg(m_policy.timeoutMs));
    } else {
        const auto size = std::size_t(m_reply.size());
        result.verdict = checkReply(m_request, data(m_reply), size);
        result.outcome = result.verdict.kind == ReplyVerdict::Good        ? ExchangeResult::Good
                         : result.verdict.kind == ReplyVerdict::Exception ? ExchangeResult::Exception
                                                                          : ExchangeResult::Damaged;
        result.problem = QString::fromStdString(result.verdict.problem);
        m_report.frame("rx", m_replyTime, hexText(m_reply));
        if (result.outcome == ExchangeResult::Damaged)
            m_report.frame("damaged", monotonicSeconds(), result.problem);
        else if (result.outcome == ExchangeResult::Exception)
            m_report.frame("exception", monotonicSeconds(),
                           QString::fromStdString(FormatHex(result.verdict.exceptionCode) + ' '
                                                  + exceptionName(result.verdict.exceptionCode)));
    }
    // An exception is a sound answer from the module, so like a good reply it is final.
    const bool askAgain = result.outcome == ExchangeResult::Damaged
        || (result.outcome == ExchangeResult::NoAnswer && m_policy.retryNoAnswer);
    // The first send is not a retry: with 2 retries, attempts 1 and 2 may be repeated and attempt
    // 3 is the last.
    if (askAgain && m_attempt <= m_policy.retries && !m_lost) {
        // A pause of 3.5 characters first, so that the rest of a bad reply is not taken for the next.
        m_report.frame("retry", monotonicSeconds(), QStringLiteral("%1 of %2").arg(m_attempt).arg(m_policy.retries));
        // Kept in case the connection is lost during the pause, when this becomes the final
        // result.
        m_lastResult = result;
        QTimer::singleShot(m_quietMs, this, &MasterLink::sendAttempt);
        return;
    }
    finish(result);
}

void MasterLink::finish(ExchangeResult result)
{
    // Taken out before the call, since the callback may start the next exchange(); clearing the
    // member afterwards would wipe that new callback.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(result);
}

} // namespace relay::ctl
