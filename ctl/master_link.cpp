#include "ctl/master_link.h"

#include "serial/open_failure.h"

#include "ctl/report.h"
#include "protocol/hex_text.h"
#include "serial/locked_port.h"

#include <QStringList>

#include <chrono>

namespace relay::ctl {
namespace {

// Nothing longer than an RTU frame is kept; noise without a pause cannot grow the buffer.
constexpr qsizetype MaxReplyBytes = 256;

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString hexText(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

} // namespace

MasterLink::MasterLink(Report &report, QObject *parent) : QObject(parent), m_report(report)
{
    m_deadline.setSingleShot(true);
    m_quiet.setSingleShot(true);
    m_quiet.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &MasterLink::endAttempt);
    connect(&m_quiet, &QTimer::timeout, this, &MasterLink::endAttempt);
    connect(&m_port, &QSerialPort::readyRead, this, &MasterLink::takeBytes);
    connect(&m_port, &QSerialPort::errorOccurred, this, &MasterLink::onPortError);
}

bool MasterLink::open(const QString &device, const LineSettings &settings, QString &error)
{
    // A pty takes its settings only before opening, so they all go in first.
    m_port.setBaudRate(settings.baudRate);
    m_port.setDataBits(settings.dataBits);
    m_port.setParity(settings.parity);
    m_port.setStopBits(settings.stopBits);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    QString note;
    if (!openLockedPort(m_port, device, error, note))
        return false;
    if (!note.isEmpty())
        m_report.warning(note);
    const auto quietMicros = quietTime(settings).count();
    m_quietMs = int((quietMicros + 999) / 1000);
    return true;
}

void MasterLink::close()
{
    m_deadline.stop();
    m_quiet.stop();
    m_waiting = false;
    m_done = nullptr;
    closeLockedPort(m_port);
}

void MasterLink::cancel()
{
    m_deadline.stop();
    m_quiet.stop();
    m_waiting = false;
    m_done = nullptr;
}

// A read or write that fails means the device is gone (a pulled adapter, a far end that
// closed): the port is closed at once, as the library would report it again on every pass of
// the event loop, and the exchange under way ends.
void MasterLink::onPortError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::WriteError && error != QSerialPort::ResourceError)
        return;
    if (!m_port.isOpen())
        return;
    m_lostReason = m_port.errorString();
    closeLockedPort(m_port);
    if (!m_waiting)
        return;
    m_waiting = false;
    m_deadline.stop();
    m_quiet.stop();
    ExchangeResult result;
    result.outcome = ExchangeResult::DeviceLost;
    result.problem = m_lostReason;
    result.attempts = m_attempt;
    finish(result);
}

void MasterLink::exchange(const Frame &request, const ExchangePolicy &policy, Done done)
{
    m_request = request;
    m_policy = policy;
    m_done = std::move(done);
    m_attempt = 0;
    QTimer::singleShot(0, this, &MasterLink::sendAttempt);
}

void MasterLink::sendAttempt()
{
    ++m_attempt;
    m_port.clear(QSerialPort::Input);
    m_port.readAll(); // whatever an earlier reply left behind
    m_reply.clear();
    const QByteArray bytes(reinterpret_cast<const char *>(m_request.data()), qsizetype(m_request.size()));
    if (!m_port.isOpen() && !m_lostReason.isEmpty()) {
        ExchangeResult result;
        result.outcome = ExchangeResult::DeviceLost;
        result.problem = m_lostReason;
        result.attempts = m_attempt;
        finish(result);
        return;
    }
    m_report.frame("tx", monotonicSeconds(), hexText(bytes));
    if (m_port.write(bytes) != bytes.size()) {
        ExchangeResult result;
        result.outcome = ExchangeResult::NotSent;
        result.problem = QStringLiteral("cannot write to %1: %2").arg(m_port.portName(), m_port.errorString());
        result.attempts = m_attempt;
        finish(result);
        return;
    }
    m_waiting = true;
    m_deadline.start(m_policy.timeoutMs);
}

void MasterLink::takeBytes()
{
    const QByteArray bytes = m_port.readAll();
    if (!m_waiting || bytes.isEmpty())
        return;
    if (m_reply.isEmpty())
        m_replyTime = monotonicSeconds();
    m_reply.append(bytes.left(MaxReplyBytes - m_reply.size()));
    const auto size = std::size_t(m_reply.size());
    const std::size_t expected = expectedReplySize(m_request, data(m_reply), size);
    if (size < expected)
        return;
    if (size == expected && checkReply(m_request, data(m_reply), size).kind != ReplyVerdict::Damaged) {
        endAttempt();
        return;
    }
    m_quiet.start(m_quietMs);
}

void MasterLink::endAttempt()
{
    if (!m_waiting)
        return;
    m_waiting = false;
    m_deadline.stop();
    m_quiet.stop();
    ExchangeResult result;
    result.attempts = m_attempt;
    result.reply = m_reply;
    if (m_reply.isEmpty()) {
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
    const bool askAgain = result.outcome == ExchangeResult::Damaged
        || (result.outcome == ExchangeResult::NoAnswer && m_policy.retryNoAnswer);
    if (askAgain && m_attempt <= m_policy.retries) {
        // A pause of 3.5 characters first, so that the rest of a bad reply is not taken for the next.
        m_report.frame("retry", monotonicSeconds(), QStringLiteral("%1 of %2").arg(m_attempt).arg(m_policy.retries));
        QTimer::singleShot(m_quietMs, this, &MasterLink::sendAttempt);
        return;
    }
    finish(result);
}

void MasterLink::finish(ExchangeResult result)
{
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(result);
}

} // namespace relay::ctl
