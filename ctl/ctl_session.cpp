#include "ctl/ctl_session.h"

#include "ctl/exit_codes.h"
#include "ctl/requests.h"
#include "protocol/hex_text.h"
#include "protocol/modbus.h"
#include "protocol/rtu_frame.h"

namespace relay::ctl {
namespace {

namespace mb = modbus;

int registerValue(const QByteArray &readReply, int index)
{
    return wordAt(reinterpret_cast<const std::uint8_t *>(readReply.constData()), std::size_t(3 + 2 * index));
}

QString wordHex(int value) { return QStringLiteral("0x") + QString::number(value, 16).rightJustified(4, QLatin1Char('0')).toUpper(); }

QString stateName(int value) { return value == mb::RelayHigh ? QStringLiteral("on") : QStringLiteral("off"); }

QString whoAnswers(const Frame &request)
{
    if (request[0] == mb::AnyAddressStation)
        return QStringLiteral("the read-address request (station 0xFA)");
    return QStringLiteral("station %1").arg(request[0]);
}

QString failureText(const Frame &request, const ExchangeResult &result)
{
    switch (result.outcome) {
    case ExchangeResult::NoAnswer:
        return QStringLiteral("no answer to %1 after %2 %3").arg(whoAnswers(request)).arg(result.attempts)
            .arg(result.attempts == 1 ? QStringLiteral("try") : QStringLiteral("tries"));
    case ExchangeResult::Exception:
        return QStringLiteral("exception reply to %1: %2 %3")
            .arg(whoAnswers(request), QString::fromStdString(FormatHex(result.verdict.exceptionCode)),
                 QString::fromStdString(exceptionName(result.verdict.exceptionCode)));
    case ExchangeResult::Damaged:
        return QStringLiteral("damaged reply to %1: %2").arg(whoAnswers(request), result.problem);
    default:
        return result.problem;
    }
}

} // namespace

int exitCodeOf(const ExchangeResult &result)
{
    switch (result.outcome) {
    case ExchangeResult::Good: return ExitCodes::Done;
    case ExchangeResult::NoAnswer: return ExitCodes::NoAnswer;
    case ExchangeResult::Exception: return ExitCodes::ExceptionReply;
    case ExchangeResult::Damaged: return ExitCodes::DamagedReply;
    case ExchangeResult::NotSent: return ExitCodes::PortNotOpened;
    }
    return ExitCodes::NoAnswer;
}

CtlSession::CtlSession(const CtlOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_report(options.json, options.verbose), m_link(m_report)
{
}

void CtlSession::start()
{
    QString error;
    LineSettings settings;
    settings.baudRate = m_options.baud;
    if (!m_link.open(m_options.device, settings, error)) {
        m_report.error(QStringLiteral("cannot open %1: %2").arg(m_options.device, error), ExitCodes::PortNotOpened);
        end(ExitCodes::PortNotOpened);
        return;
    }
    switch (m_options.command) {
    case Command::On: switchChannel(true); break;
    case Command::Off: switchChannel(false); break;
    case Command::Store: store(); break;
    case Command::Read: read(); break;
    case Command::Status: status(0); break;
    case Command::Address: readAddress(); break;
    case Command::SetAddress: setAddress(); break;
    case Command::Scan: scanNext(m_options.scanFrom); break;
    case Command::Test: testChannel(0); break;
    }
}

void CtlSession::stop(int signalNumber)
{
    if (m_ended)
        return;
    QString text = QStringLiteral("stopped by signal %1").arg(signalNumber);
    if (m_options.command == Command::Scan)
        text += QStringLiteral(" at address %1; %2 found before").arg(m_scanAt).arg(m_found.size());
    m_report.error(text, ExitCodes::SignalBase + signalNumber);
    end(ExitCodes::SignalBase + signalNumber);
}

void CtlSession::ask(const Frame &request, Then then, bool retryNoAnswer)
{
    ExchangePolicy policy;
    const int lineMs = replyTimeoutMs(m_options.baud, int(request.size()), int(expectedReplySize(request, nullptr, 0)));
    policy.timeoutMs = m_options.timeoutMs.value_or(lineMs + (m_link.network() ? NetworkReplyAllowanceMs : 0));
    policy.retries = m_options.retries;
    policy.retryNoAnswer = retryNoAnswer;
    m_link.exchange(request, policy, [this, then = std::move(then)](const ExchangeResult &result) {
        if (!m_ended)
            then(result);
    });
}

void CtlSession::askOrFail(const Frame &request, Then then)
{
    ask(request, [this, request, then = std::move(then)](const ExchangeResult &result) {
        if (result.outcome == ExchangeResult::Good) {
            then(result);
            return;
        }
        m_report.error(failureText(request, result), exitCodeOf(result));
        end(exitCodeOf(result));
    });
}

void CtlSession::end(int exitCode)
{
    m_ended = true;
    m_link.close();
    emit finished(exitCode);
}

void CtlSession::switchChannel(bool high)
{
    const int channel = m_options.channels.front();
    askOrFail(channelWriteRequest(std::uint8_t(m_options.address), channel, high), [this, channel, high](const ExchangeResult &) {
        const int value = high ? mb::RelayHigh : mb::RelayLow;
        m_report.result(QStringLiteral("channel %1 %2").arg(channel).arg(stateName(value)),
                        {{QStringLiteral("channel"), channel}, {QStringLiteral("state"), stateName(value)}, {QStringLiteral("value"), value}});
        end(ExitCodes::Done);
    });
}

void CtlSession::store()
{
    askOrFail(storeRequest(std::uint8_t(m_options.address)), [this](const ExchangeResult &) {
        m_report.result(QStringLiteral("channel states stored"), {{QStringLiteral("stored"), true}});
        end(ExitCodes::Done);
    });
}

void CtlSession::read()
{
    const Frame request = readRequest(std::uint8_t(m_options.address), std::uint16_t(m_options.start), std::uint16_t(m_options.count));
    askOrFail(request, [this](const ExchangeResult &result) {
        for (int i = 0; i < m_options.count; ++i) {
            const int reg = m_options.start + i;
            const int value = registerValue(result.reply, i);
            m_report.result(QStringLiteral("register %1: %2 (%3)").arg(reg).arg(value).arg(wordHex(value)),
                            {{QStringLiteral("register"), reg}, {QStringLiteral("value"), value}});
        }
        end(ExitCodes::Done);
    });
}

void CtlSession::status(std::size_t index)
{
    if (index == mb::ChannelRegisters.size()) {
        end(ExitCodes::Done);
        return;
    }
    const int channel = int(index) + 1;
    askOrFail(channelReadRequest(std::uint8_t(m_options.address), channel), [this, index, channel](const ExchangeResult &result) {
        const int value = registerValue(result.reply, 0);
        m_report.result(QStringLiteral("channel %1: %2 (%3)").arg(channel).arg(stateName(value), wordHex(value)),
                        {{QStringLiteral("channel"), channel}, {QStringLiteral("state"), stateName(value)}, {QStringLiteral("value"), value}});
        status(index + 1);
    });
}

void CtlSession::readAddress()
{
    const Frame request = readAddressRequest();
    ask(request, [this, request](const ExchangeResult &result) {
        if (result.outcome == ExchangeResult::Good) {
            const int address = quint8(result.reply[0]);
            m_report.result(QStringLiteral("address %1").arg(address), {{QStringLiteral("address"), address}});
            end(ExitCodes::Done);
            return;
        }
        QString text = failureText(request, result);
        if (result.outcome == ExchangeResult::Damaged)
            text += QStringLiteral("; more than one module may be on the line (all answer station 0xFA at once)");
        m_report.error(text, exitCodeOf(result));
        end(exitCodeOf(result));
    });
}

void CtlSession::setAddress()
{
    const int previous = m_options.address;
    const int next = m_options.newAddress;
    askOrFail(addressChangeRequest(std::uint8_t(previous), std::uint8_t(next)), [this, previous, next](const ExchangeResult &) {
        const Frame confirm = channelReadRequest(std::uint8_t(next), 1);
        ask(confirm, [this, previous, next, confirm](const ExchangeResult &result) {
            if (result.outcome != ExchangeResult::Good && result.outcome != ExchangeResult::Exception) {
                m_report.error(QStringLiteral("the change to address %1 was acknowledged, but: %2").arg(next).arg(failureText(confirm, result)),
                               exitCodeOf(result));
                end(exitCodeOf(result));
                return;
            }
            m_report.result(QStringLiteral("address %1 -> %2, confirmed").arg(previous).arg(next),
                            {{QStringLiteral("address"), next}, {QStringLiteral("previous"), previous}});
            end(ExitCodes::Done);
        });
    });
}

void CtlSession::scanNext(int address)
{
    if (address > m_options.scanTo) {
        endScan();
        return;
    }
    m_scanAt = address;
    const int total = m_options.scanTo - m_options.scanFrom + 1;
    m_report.progress(QStringLiteral("scanning %1 (%2 of %3), %4 found")
                          .arg(address).arg(address - m_options.scanFrom + 1).arg(total).arg(m_found.size()));
    const Frame request = channelReadRequest(std::uint8_t(address), 1);
    ask(request, [this, address, request](const ExchangeResult &result) {
        switch (result.outcome) {
        case ExchangeResult::Good:
        case ExchangeResult::Exception:
            m_found << address;
            m_report.result(QStringLiteral("address %1").arg(address), {{QStringLiteral("address"), address}});
            break;
        case ExchangeResult::Damaged:
            ++m_scanDamaged;
            m_report.warning(failureText(request, result));
            break;
        case ExchangeResult::NoAnswer:
            break;
        case ExchangeResult::NotSent:
            m_report.error(failureText(request, result), ExitCodes::PortNotOpened);
            end(ExitCodes::PortNotOpened);
            return;
        }
        scanNext(address + 1);
    }, false);
}

void CtlSession::endScan()
{
    const QString range = QStringLiteral("%1-%2").arg(m_options.scanFrom).arg(m_options.scanTo);
    if (!m_found.isEmpty()) {
        QStringList addresses;
        for (const int address : std::as_const(m_found))
            addresses << QString::number(address);
        m_report.summary(QStringLiteral("found %1 in %2: %3").arg(m_found.size()).arg(range, addresses.join(QStringLiteral(", "))));
        end(ExitCodes::Done);
        return;
    }
    if (m_scanDamaged > 0) {
        m_report.error(QStringLiteral("no sound answer in %1; %2 damaged").arg(range).arg(m_scanDamaged), ExitCodes::DamagedReply);
        end(ExitCodes::DamagedReply);
        return;
    }
    m_report.error(QStringLiteral("no module answers in %1").arg(range), ExitCodes::NoAnswer);
    end(ExitCodes::NoAnswer);
}

void CtlSession::testChannel(std::size_t index)
{
    if (index == m_options.channels.size()) {
        endTest();
        return;
    }
    testStep(index, 0);
}

// Steps 0 to 3: on, read back 0x0055, off, read back 0x0000.
void CtlSession::testStep(std::size_t index, int step)
{
    const auto station = std::uint8_t(m_options.address);
    const int channel = m_options.channels[index];
    const bool high = step < 2;
    if (step == 4) {
        ++m_passed;
        m_report.result(QStringLiteral("channel %1 PASS").arg(channel),
                        {{QStringLiteral("channel"), channel}, {QStringLiteral("result"), QStringLiteral("PASS")}});
        testChannel(index + 1);
        return;
    }
    const bool write = step % 2 == 0;
    const Frame request = write ? channelWriteRequest(station, channel, high) : channelReadRequest(station, channel);
    ask(request, [this, index, step, high, write, request](const ExchangeResult &result) {
        if (result.outcome != ExchangeResult::Good) {
            channelFailed(index, failureText(request, result), exitCodeOf(result));
            return;
        }
        const int expected = high ? mb::RelayHigh : mb::RelayLow;
        const int value = write ? expected : registerValue(result.reply, 0);
        if (value != expected) {
            channelFailed(index, QStringLiteral("read %1 after %2").arg(wordHex(value), high ? QStringLiteral("on") : QStringLiteral("off")),
                          ExitCodes::CheckFailed);
            return;
        }
        testStep(index, step + 1);
    });
}

// A channel that failed is switched off once more, whatever came of its steps, and the
// test goes on with the next channel.
void CtlSession::channelFailed(std::size_t index, const QString &reason, int exitCode)
{
    const int channel = m_options.channels[index];
    ++m_failed;
    if (m_testExit == ExitCodes::Done || (m_testExit == ExitCodes::CheckFailed && exitCode != ExitCodes::CheckFailed))
        m_testExit = exitCode;
    m_report.result(QStringLiteral("channel %1 FAIL: %2").arg(channel).arg(reason),
                    {{QStringLiteral("channel"), channel}, {QStringLiteral("result"), QStringLiteral("FAIL")}, {QStringLiteral("reason"), reason}});
    ask(channelWriteRequest(std::uint8_t(m_options.address), channel, false),
        [this, index](const ExchangeResult &) { testChannel(index + 1); });
}

void CtlSession::endTest()
{
    const int total = m_passed + m_failed;
    m_report.result(QStringLiteral("%1 of %2 channels passed").arg(m_passed).arg(total),
                    {{QStringLiteral("passed"), m_passed}, {QStringLiteral("failed"), m_failed}});
    if (m_failed == 0) {
        end(ExitCodes::Done);
        return;
    }
    m_report.error(QStringLiteral("test failed: %1 of %2 channels").arg(m_failed).arg(total), m_testExit);
    end(m_testExit);
}

} // namespace relay::ctl
