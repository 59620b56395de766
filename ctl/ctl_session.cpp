#include "ctl/ctl_session.h"

#include "ctl/exit_codes.h"
#include "ctl/requests.h"
#include "modbus/network_device.h"
#include "modbus/hex_text.h"
#include "modbus/modbus.h"
#include "modbus/module_requests.h"
#include "modbus/rtu_frame.h"

#include <QTimer>

#include <algorithm>

namespace relay::ctl {
namespace {

namespace mb = modbus;

// Station addresses Modbus keeps for itself, though the module takes 248 and 249.
constexpr int ReservedAddressFrom = 248;

int registerValue(const Bytes &readReply, int index)
{
    return wordAt(readReply.data(), std::size_t(3 + 2 * index));
}

QString wordHex(int value) { return QStringLiteral("0x") + QString::number(value, 16).rightJustified(4, QLatin1Char('0')).toUpper(); }

QString stateName(int value) { return value == mb::RelayHigh ? QStringLiteral("on") : QStringLiteral("off"); }

QString whoAnswers(const Frame &request)
{
    if (request[0] == mb::AnyAddressStation)
        return QStringLiteral("the read-address request (station 0xFA)");
    return QStringLiteral("station %1").arg(request[0]);
}

QString tries(int attempts)
{
    return QStringLiteral("%1 %2").arg(attempts).arg(attempts == 1 ? QStringLiteral("try") : QStringLiteral("tries"));
}

QString failureText(const Frame &request, const ExchangeOutcome &result)
{
    switch (result.kind) {
    case ExchangeOutcome::NoAnswer:
        if (result.gatewayException)
            return QStringLiteral("no answer to %1: the gateway answered %2 %3").arg(whoAnswers(request))
                .arg(QString::fromStdString(FormatHex(result.gatewayException)),
                     QString::fromStdString(exceptionName(result.gatewayException)));
        if (result.echoed)
            return QStringLiteral("the line echoes what is sent and no module answered (%1, %2)")
                .arg(whoAnswers(request), tries(result.attempts));
        return QStringLiteral("no answer to %1 after %2").arg(whoAnswers(request), tries(result.attempts));
    case ExchangeOutcome::Exception:
        return QStringLiteral("exception reply to %1: %2 %3")
            .arg(whoAnswers(request), QString::fromStdString(FormatHex(result.verdict.exceptionCode)),
                 QString::fromStdString(exceptionName(result.verdict.exceptionCode)));
    case ExchangeOutcome::Damaged:
        return QStringLiteral("damaged reply to %1: %2").arg(whoAnswers(request), QString::fromStdString(result.problem));
    case ExchangeOutcome::LineBusy:
        return QStringLiteral("cannot ask %1: %2").arg(whoAnswers(request), QString::fromStdString(result.problem));
    default:
        return QString::fromStdString(result.problem);
    }
}

// What to check when a module stays silent, said after the error in text mode.
QString noAnswerHint(const ExchangeOutcome &result)
{
    if (result.kind != ExchangeOutcome::NoAnswer || result.echoed || result.gatewayException)
        return QString();
    return QStringLiteral("check the baud rate (--baud B, the module's own), the station address (relay-ctl scan "
                          "lists the modules that answer; relay-ctl address asks a lone one) and the RS-485 wiring "
                          "(A to A, B to B: swapped, nothing answers)");
}

// A converting gateway's own answer, 0B (no module answered) or 0A (no way to the bus); 0 for
// any other result.
int gatewayAnswer(const ExchangeOutcome &result)
{
    if (result.gatewayException)
        return result.gatewayException;
    const bool gatewayCode = result.verdict.exceptionCode == mb::GatewayTargetFailedToRespond
        || result.verdict.exceptionCode == mb::GatewayPathUnavailable;
    return result.kind == ExchangeOutcome::Exception && gatewayCode ? result.verdict.exceptionCode : 0;
}

bool isGatewayException(const ExchangeOutcome &result) { return gatewayAnswer(result) != 0; }

bool isConvertingGateway(const QString &device)
{
    if (!isNetworkDeviceName(device.toStdString()))
        return false;
    const ParsedNetworkDevice parsed = parseNetworkDevice(device.toStdString());
    return parsed.device && parsed.device->mode == NetworkDevice::Mode::Converting;
}

// A server that guards the bus (relay-busd) refuses a write it must not pass with 01, which its
// name, illegal function, does not explain: said after the error, as the way to the reason.
QString refusalHint(const Frame &request, const ExchangeOutcome &result, const QString &device)
{
    const bool write = request[1] == mb::WriteSingleRegister || request[1] == mb::WriteSingleCoil;
    if (result.kind != ExchangeOutcome::Exception || result.verdict.exceptionCode != mb::IllegalFunction || !write
        || !isConvertingGateway(device))
        return QString();
    return QStringLiteral("through relay-busd, 01 to a write is likely its refusal (an interlock group, an address change of "
                          "a station a group names, a broadcast): its log says why (journalctl -u relay-busd@NAME, "
                          "category relay.interlock)");
}

// HOST:PORT of a gateway, an IPv6 address in brackets.
QString hostAndPort(const QString &device)
{
    const ParsedNetworkDevice parsed = parseNetworkDevice(device.toStdString());
    if (!parsed.device)
        return device;
    const QString host = QString::fromStdString(parsed.device->host);
    return (host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host) + QStringLiteral(":%1").arg(parsed.device->port);
}

// Why a gateway could not be reached, with what to check.
QString connectFailureText(const QString &device, const OpenFailure &failure)
{
    const QString where = hostAndPort(device);
    switch (failure.kind) {
    case OpenFailure::Kind::Refused:
        return QStringLiteral("connection refused by %1: nothing listens on that port, or the gateway turned the "
                              "connection away; check the host and the port (for relay-busd: its listen setting) and "
                              "that the gateway or the service runs").arg(where);
    case OpenFailure::Kind::HostNotFound:
        return QStringLiteral("cannot connect to %1: the host name is not known (%2)").arg(where, failure.systemText);
    case OpenFailure::Kind::TimedOut:
        return QStringLiteral("cannot connect to %1: no answer in %2 ms; check the address and the network")
            .arg(where).arg(failure.waitedMs);
    default:
        return QStringLiteral("cannot connect to %1: %2").arg(where, failure.systemText);
    }
}

} // namespace

int exitCodeOf(const ExchangeOutcome &result)
{
    switch (result.kind) {
    case ExchangeOutcome::Good: return ExitCodes::Done;
    case ExchangeOutcome::NoAnswer: return ExitCodes::NoAnswer;
    case ExchangeOutcome::Exception: return ExitCodes::ExceptionReply;
    case ExchangeOutcome::Damaged: return ExitCodes::DamagedReply;
    case ExchangeOutcome::LineBusy: return ExitCodes::DamagedReply;
    case ExchangeOutcome::NotSent: return ExitCodes::PortNotOpened;
    case ExchangeOutcome::DeviceLost: return ExitCodes::PortNotOpened;
    }
    return ExitCodes::NoAnswer;
}

bool looksLikeCollision(const Frame &request, const Bytes &reply)
{
    const bool copyOfRequest = reply.size() >= request.size() && std::equal(request.begin(), request.end(), reply.begin());
    if (copyOfRequest)
        return false;
    const std::size_t expected = expectedReplySize(request, nullptr, 0);
    return reply.size() >= expected / 2 && reply.size() <= 2 * expected;
}

CtlSession::CtlSession(const CtlOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_report(options.json, options.verbose),
      m_converting(isConvertingGateway(options.device))
{
    connect(&m_link, &MasterLine::frameSetAside, this, &CtlSession::scanFrameSetAside);
    connect(&m_link, &MasterLine::frameTraced, this, [this](const QString &kind, double time, const QString &text) {
        if (kind == QLatin1String("tx") && !m_changeText.isEmpty())
            m_changeSent = true;
        m_report.frame(kind.toLatin1().constData(), time, text);
    });
    connect(&m_link, &MasterLine::warning, this, [this](const QString &text) { m_report.warning(text); });
}

void CtlSession::start()
{
    QString error;
    LineSettings settings;
    settings.baudRate = m_options.baud;
    if (!m_link.open(m_options.device, settings, m_options.echo, error)) {
        m_report.error(QStringLiteral("cannot open %1: %2").arg(m_options.device, error), ExitCodes::PortNotOpened);
        end(ExitCodes::PortNotOpened);
        return;
    }
    runCommand();
}

void CtlSession::startOn(std::unique_ptr<QIODevice> device)
{
    LineSettings settings;
    settings.baudRate = m_options.baud;
    m_link.openOn(std::move(device), m_options.device, settings, m_options.echo);
    runCommand();
}

void CtlSession::runCommand()
{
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
    const int exitCode = ExitCodes::SignalBase + signalNumber;
    QString text = QStringLiteral("stopped by signal %1").arg(signalNumber);
    if (m_options.command == Command::Scan)
        text += QStringLiteral(" at address %1; %2 found before").arg(m_scanAt).arg(m_found.size());
    if (m_changeSent && m_options.command != Command::Test)
        text += m_changeText;
    // A second stop while the channel is being switched off ends at once; a channel whose
    // request to switch on never went out is left as it was.
    if (m_channelUnderTest == 0 || !m_changeSent || m_stopping) {
        m_report.error(text, exitCode);
        end(exitCode);
        return;
    }
    m_stopping = true;
    switchOffBeforeStop(text, exitCode);
}

QString CtlSession::changeMayHaveHappened() const
{
    const QString port = m_options.comPort > 0 ? QStringLiteral("--com %1").arg(m_options.comPort)
                                               : QStringLiteral("--port %1").arg(m_options.device);
    return QStringLiteral(" after the request to change address %1 to %2 was sent: the change may have happened; "
                          "check with: relay-ctl %3 --address %2 status (and --address %1)")
        .arg(m_options.address).arg(m_options.newAddress).arg(port);
}

// One request, no retries, within the reply timeout: the channel under test is not left on.
void CtlSession::switchOffBeforeStop(const QString &text, int exitCode)
{
    const int channel = m_channelUnderTest;
    const Frame off = channelWriteRequest(std::uint8_t(m_options.address), channel, false);
    m_link.cancel();
    ExchangePolicy policy = policyFor(off, false);
    policy.retries = 0;
    m_link.exchange(off, policy, [this, channel, off, text, exitCode](const ExchangeOutcome &result) {
        if (m_ended)
            return;
        // Said in the one error line, so that --json carries it too.
        const QString switched = result.kind == ExchangeOutcome::Good
            ? QStringLiteral("; channel %1 switched off").arg(channel)
            : QStringLiteral("; channel %1 may still be on: switching it off failed (%2)").arg(channel).arg(failureText(off, result));
        m_report.error(text + switched, exitCode);
        end(exitCode);
    });
}

// A scan's own waits: the request and its reply on a line of their own, and the margin.
int CtlSession::waitMs(const Frame &request, int marginMs) const
{
    return int(replyWait(m_options.baud, request.size(), normalReplySize(request), Transport::SerialLine,
                         std::chrono::milliseconds(marginMs)).count());
}

int CtlSession::scanFirstMarginMs() const
{
    return ScanFirstMarginMs + (m_link.network() ? ScanNetworkAllowanceMs : 0);
}

ExchangePolicy CtlSession::policyFor(const Frame &request, bool retryNoAnswer) const
{
    MasterConfig config;
    config.moduleMargin = std::chrono::milliseconds(SlowModuleMarginMs);
    if (m_options.timeoutMs)
        config.fixedWait = std::chrono::milliseconds(*m_options.timeoutMs);
    config.retries = m_options.retries;
    config.retryRule = retryNoAnswer ? RetryRule::AnyFailure : RetryRule::DamagedReply;
    return exchangePolicy(m_options.baud, Bytes(request.begin(), request.end()), m_link.transport(), config);
}

void CtlSession::ask(const Frame &request, Then then, bool retryNoAnswer, bool resolveCopy)
{
    askWithPolicy(request, policyFor(request, retryNoAnswer), std::move(then), resolveCopy);
}

void CtlSession::askWithPolicy(const Frame &request, const ExchangePolicy &policy, Then then, bool resolveCopy)
{
    m_link.exchange(request, policy, [this, request, policy, resolveCopy, then = std::move(then)](const ExchangeOutcome &result) {
        if (m_ended)
            return;
        if (result.kind == ExchangeOutcome::DeviceLost || result.kind == ExchangeOutcome::NotSent)
            lineFailed(request, result);
        else if (result.maybeEcho && resolveCopy)
            resolveEcho(request, result, policy, then);
        else
            then(result);
    });
}

// A gateway that could not be reached was never there: it did not go away.
void CtlSession::lineFailed(const Frame &request, const ExchangeOutcome &result)
{
    const OpenFailure failure = m_link.connectFailure();
    if (failure.kind == OpenFailure::Kind::None) {
        deviceWentAway(request, result);
        return;
    }
    m_report.error(connectFailureText(m_options.device, failure), ExitCodes::PortNotOpened);
    end(ExitCodes::PortNotOpened);
}

// Whatever the command, nothing more can be done on the line.
void CtlSession::deviceWentAway(const Frame &request, const ExchangeOutcome &result)
{
    QString text = QStringLiteral("the device went away at address %1: %2").arg(request[0]).arg(QString::fromStdString(result.problem));
    if (m_options.command == Command::Scan)
        text += QStringLiteral("; %1 found before").arg(m_found.size());
    if (m_changeSent && m_options.command == Command::Test)
        text += QStringLiteral("; channel %1 may still be on").arg(m_channelUnderTest);
    else if (m_changeSent)
        text += m_changeText;
    m_report.error(text, ExitCodes::PortNotOpened);
    end(ExitCodes::PortNotOpened);
}

// A write came back as an exact copy, and nothing yet says whether the line echoes. A read
// tells, as its copy can only be an echo: the write stands when the read shows a plain line or
// a module behind the echo; with an echo and no module it had no answer. Commands that read
// after their write (on and off with their check, test, set-address) learn it from that read.
void CtlSession::resolveEcho(const Frame &request, const ExchangeOutcome &result, const ExchangePolicy &policy, Then then)
{
    const Frame probe = channelReadRequest(request[0], 1);
    m_link.exchange(probe, policy, [this, request, result, then](const ExchangeOutcome &probed) {
        if (m_ended)
            return;
        if (probed.kind == ExchangeOutcome::DeviceLost || probed.kind == ExchangeOutcome::NotSent) {
            lineFailed(request, probed);
            return;
        }
        ExchangeOutcome resolved = result;
        resolved.maybeEcho = false;
        if (probed.echoed && probed.kind == ExchangeOutcome::NoAnswer) {
            resolved.kind = ExchangeOutcome::NoAnswer;
            resolved.echoed = true;
            resolved.reply.clear();
            resolved.attempts = probed.attempts;
        }
        then(resolved);
    });
}

void CtlSession::askOrFail(const Frame &request, Then then, bool resolveCopy)
{
    ask(request, [this, request, then = std::move(then)](const ExchangeOutcome &result) {
        if (result.kind == ExchangeOutcome::Good) {
            then(result);
            return;
        }
        m_report.error(failureText(request, result), exitCodeOf(result));
        if (const QString hint = noAnswerHint(result); !hint.isEmpty())
            m_report.warning(hint);
        if (const QString hint = refusalHint(request, result, m_options.device); !hint.isEmpty())
            m_report.warning(hint);
        end(exitCodeOf(result));
    }, true, resolveCopy);
}

// What a stop or a lost device says once the request that changes the module has gone out:
// the change may have happened. Only one such request is under way at a time.
void CtlSession::expectChange(const QString &text)
{
    m_changeText = text;
    m_changeSent = false;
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
    const QString state = high ? QStringLiteral("on") : QStringLiteral("off");
    expectChange(QStringLiteral("; the request to switch channel %1 %2 was sent; it may be %2: check with `status`").arg(channel).arg(state));
    askOrFail(channelWriteRequest(std::uint8_t(m_options.address), channel, high), [this, channel, high](const ExchangeOutcome &) {
        if (m_options.verify) {
            verifyChannel(channel, high);
            return;
        }
        const int value = high ? mb::RelayHigh : mb::RelayLow;
        m_report.result(QStringLiteral("channel %1 %2").arg(channel).arg(stateName(value)),
                        {{QStringLiteral("channel"), channel}, {QStringLiteral("state"), stateName(value)}, {QStringLiteral("value"), value}});
        end(ExitCodes::Done);
    }, !m_options.verify);
}

// The write was acknowledged; the channel's register must now hold what was written.
void CtlSession::verifyChannel(int channel, bool high)
{
    askOrFail(channelReadRequest(std::uint8_t(m_options.address), channel), [this, channel, high](const ExchangeOutcome &result) {
        const int expected = high ? mb::RelayHigh : mb::RelayLow;
        const int value = registerValue(result.reply, 0);
        if (value != expected) {
            m_report.error(QStringLiteral("channel %1 did not follow: read %2 after %3").arg(channel).arg(wordHex(value), stateName(expected)),
                           ExitCodes::CheckFailed);
            end(ExitCodes::CheckFailed);
            return;
        }
        m_report.result(QStringLiteral("channel %1 %2").arg(channel).arg(stateName(value)),
                        {{QStringLiteral("channel"), channel}, {QStringLiteral("state"), stateName(value)}, {QStringLiteral("value"), value}});
        end(ExitCodes::Done);
    });
}

void CtlSession::store()
{
    expectChange(QStringLiteral("; the request to store the channel states was sent; they may be stored"));
    askOrFail(storeRequest(std::uint8_t(m_options.address)), [this](const ExchangeOutcome &) {
        m_report.result(QStringLiteral("channel states stored"), {{QStringLiteral("stored"), true}});
        end(ExitCodes::Done);
    }, true);
}

void CtlSession::read()
{
    const Frame request = readRegistersRequest(std::uint8_t(m_options.address), std::uint16_t(m_options.start), std::uint16_t(m_options.count));
    askOrFail(request, [this](const ExchangeOutcome &result) {
        for (int i = 0; i < m_options.count; ++i) {
            const int reg = m_options.start + i;
            const int value = registerValue(result.reply, i);
            m_report.result(QStringLiteral("register %1: %2 (%3)").arg(reg).arg(value).arg(wordHex(value)),
                            {{QStringLiteral("register"), reg}, {QStringLiteral("value"), value}});
        }
        end(ExitCodes::Done);
    });
}

// Channels 1 and 2 are registers 1 and 2, channels 3 and 4 registers 30 and 31: two reads of
// two neighbours each. index is the first channel of the pair, 0 or 2.
static_assert(mb::ChannelRegisters[1] == mb::ChannelRegisters[0] + 1 && mb::ChannelRegisters[3] == mb::ChannelRegisters[2] + 1,
              "status reads the channel registers in two pairs of neighbours");
void CtlSession::status(std::size_t index)
{
    if (index >= mb::ChannelRegisters.size()) {
        end(ExitCodes::Done);
        return;
    }
    const Frame request = readRegistersRequest(std::uint8_t(m_options.address), mb::ChannelRegisters[index], 2);
    askOrFail(request, [this, index](const ExchangeOutcome &result) {
        for (std::size_t i = index; i < index + 2; ++i) {
            const int channel = int(i) + 1;
            const int value = registerValue(result.reply, int(i - index));
            m_report.result(QStringLiteral("channel %1: %2 (%3)").arg(channel).arg(stateName(value), wordHex(value)),
                            {{QStringLiteral("channel"), channel}, {QStringLiteral("state"), stateName(value)}, {QStringLiteral("value"), value}});
        }
        status(index + 2);
    });
}

void CtlSession::readAddress()
{
    const Frame request = readAddressRequest();
    ask(request, [this, request](const ExchangeOutcome &result) {
        if (result.kind == ExchangeOutcome::Good) {
            const int address = quint8(result.reply[0]);
            m_report.result(QStringLiteral("address %1").arg(address), {{QStringLiteral("address"), address}});
            end(ExitCodes::Done);
            return;
        }
        QString text = failureText(request, result);
        if (result.kind == ExchangeOutcome::Damaged && looksLikeCollision(request, result.reply))
            text += QStringLiteral("; more than one module may be on the line (all answer station 0xFA at once)");
        else if (result.kind == ExchangeOutcome::NoAnswer && !result.echoed)
            text += QStringLiteral("; only this type of relay module answers station 0xFA: give another device's "
                                   "address with --address and read it");
        m_report.error(text, exitCodeOf(result));
        end(exitCodeOf(result));
    });
}

// The new address is asked first: a module that answers there would share it with this one.
void CtlSession::setAddress()
{
    if (m_options.force) {
        changeAddress();
        return;
    }
    const int next = m_options.newAddress;
    const Frame probe = readRegistersRequest(std::uint8_t(next), mb::ChannelRegisters[0], 1);
    ask(probe, [this, next, probe](const ExchangeOutcome &result) {
        // Through a gateway, nobody answering there comes as its exception 0B.
        const int gateway = gatewayAnswer(result);
        if (gateway == mb::GatewayTargetFailedToRespond || (result.kind == ExchangeOutcome::NoAnswer && gateway == 0)) {
            changeAddress();
            return;
        }
        if (gateway != 0) {
            m_report.error(QStringLiteral("cannot tell whether address %1 is free: %2; nothing was changed")
                               .arg(next).arg(failureText(probe, result)),
                           ExitCodes::ExceptionReply);
            end(ExitCodes::ExceptionReply);
            return;
        }
        const QString answer = result.kind == ExchangeOutcome::Damaged ? failureText(probe, result)
                                                                          : QStringLiteral("a module answers there");
        m_report.error(QStringLiteral("address %1 is taken (%2); nothing was changed: two modules would share it. "
                                      "Choose another address, or give --force to change all the same")
                           .arg(next).arg(answer),
                       ExitCodes::AddressTaken);
        end(ExitCodes::AddressTaken);
    });
}

void CtlSession::changeAddress()
{
    const int previous = m_options.address;
    const int next = m_options.newAddress;
    expectChange(changeMayHaveHappened());
    if (next >= ReservedAddressFrom)
        m_report.warning(QStringLiteral("Modbus reserves addresses 248 to 255: common tools cannot reach a module at %1").arg(next));
    const Frame change = addressChangeRequest(std::uint8_t(previous), std::uint8_t(next));
    askOrFail(change, [this, previous, next, change](const ExchangeOutcome &written) {
        const Frame confirm = channelReadRequest(std::uint8_t(next), 1);
        ask(confirm, [this, previous, next, confirm, change, written](const ExchangeOutcome &result) {
            // A module's exception says it is there; a gateway's that nobody is.
            const bool answered = result.kind == ExchangeOutcome::Good
                || (result.kind == ExchangeOutcome::Exception && !isGatewayException(result));
            if (!answered && written.maybeEcho && m_link.lineEchoes()) {
                // The read showed that the line echoes: the copy of the change was its echo.
                ExchangeOutcome unanswered = written;
                unanswered.kind = ExchangeOutcome::NoAnswer;
                unanswered.echoed = true;
                m_report.error(failureText(change, unanswered) + changeMayHaveHappened(), ExitCodes::NoAnswer);
                end(ExitCodes::NoAnswer);
                return;
            }
            if (!answered) {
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
        lingerForLateReplies();
        return;
    }
    m_scanAt = address;
    const int total = m_options.scanTo - m_options.scanFrom + 1;
    m_report.progress(QStringLiteral("scanning %1 (%2 of %3), %4 found")
                          .arg(address).arg(address - m_options.scanFrom + 1).arg(total).arg(m_found.size()));
    const Frame request = channelReadRequest(std::uint8_t(address), 1);
    m_scanAsked[address] = std::chrono::steady_clock::now();
    askWithPolicy(request, scanPolicy(request), [this, address, request](const ExchangeOutcome &result) {
        switch (result.kind) {
        case ExchangeOutcome::Exception:
            if (isGatewayException(result)) {
                noteGatewayAnswer(address, gatewayAnswer(result));
                break;
            }
            noteFound(address, result.turnaroundMs);
            break;
        case ExchangeOutcome::Good:
            noteFound(address, result.turnaroundMs);
            break;
        case ExchangeOutcome::Damaged:
            m_scanAsked.erase(address);
            ++m_scanDamaged;
            m_report.warning(failureText(request, result));
            break;
        case ExchangeOutcome::NoAnswer:
            if (isGatewayException(result)) {
                noteGatewayAnswer(address, gatewayAnswer(result));
                break;
            }
            if (m_options.slowDevices) {
                scanAfterLibmodbusWait(address);
                return;
            }
            break;
        case ExchangeOutcome::LineBusy:
            m_report.error(failureText(request, result), exitCodeOf(result));
            end(exitCodeOf(result));
            return;
        case ExchangeOutcome::NotSent:
        case ExchangeOutcome::DeviceLost:
            deviceWentAway(request, result); // not reached: ask() takes these
            return;
        }
        scanNext(address + 1);
    });
}

// A converting gateway answers every address it is asked for: with the module's reply, or
// with its own exception once the module's time is up. Its answer is waited for, as long as
// for any command: a short wait would end before its exception came. On a line of its own (or
// through a transparent gateway) silence is the answer, and the wait follows the modules found.
ExchangePolicy CtlSession::scanPolicy(const Frame &request) const
{
    ExchangePolicy policy = policyFor(request, false);
    if (!m_options.timeoutMs && !m_converting) {
        policy.timeoutMs = waitMs(request, scanFirstMarginMs());
        if (!m_turnarounds.empty())
            policy.timeoutUs = scanWait(m_options.baud, int(request.size()), m_turnarounds.estimateMs()).count();
    }
    // Another address comes next: a late reply is told apart by its station and set aside.
    policy.drainMs = 0;
    return policy;
}

// The gateway's word on an address is final: nobody there, or no way to the bus to look.
void CtlSession::noteGatewayAnswer(int address, int exceptionCode)
{
    m_scanAsked.erase(address);
    if (exceptionCode == mb::GatewayPathUnavailable)
        ++m_scanNoPath;
}

// The next address once a libmodbus device that heard the unanswered request listens again.
void CtlSession::scanAfterLibmodbusWait(int address)
{
    const auto asked = m_scanAsked.find(address);
    const auto since = asked == m_scanAsked.end() ? std::chrono::milliseconds(0)
        : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked->second);
    const auto wait = std::chrono::milliseconds(LibmodbusReplyWaitMs + LibmodbusMarginMs) - since;
    QTimer::singleShot(std::max(wait, std::chrono::milliseconds(0)), this, [this, address] {
        if (!m_ended)
            scanNext(address + 1);
    });
}

void CtlSession::noteFound(int address, double turnaroundMs)
{
    m_scanAsked.erase(address);
    m_found.insert(std::lower_bound(m_found.begin(), m_found.end(), address), address);
    m_turnarounds.add(turnaroundMs);
    m_report.result(QStringLiteral("address %1").arg(address), {{QStringLiteral("address"), address}});
}

// A sound reply to the read of an address that was passed over: a module slower than the
// wait. It counts, and the waits that follow allow for it.
void CtlSession::scanFrameSetAside(const QByteArray &frame)
{
    if (m_options.command != Command::Scan || m_ended || frame.isEmpty())
        return;
    const int address = quint8(frame[0]);
    const auto asked = m_scanAsked.find(address);
    if (asked == m_scanAsked.end())
        return;
    const Frame request = channelReadRequest(std::uint8_t(address), 1);
    const ReplyVerdict verdict = checkReply(request, reinterpret_cast<const std::uint8_t *>(frame.constData()), std::size_t(frame.size()));
    if (verdict.kind == ReplyVerdict::Damaged)
        return;
    // A gateway's late exception: no module answered there.
    if (verdict.kind == ReplyVerdict::Exception
        && (verdict.exceptionCode == mb::GatewayTargetFailedToRespond || verdict.exceptionCode == mb::GatewayPathUnavailable)) {
        noteGatewayAnswer(address, verdict.exceptionCode);
        return;
    }
    const double sinceAsked = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked->second).count();
    noteFound(address, sinceAsked);
}

// After the last address: as long as the first addresses were waited for, so that a slow
// module at the end of the range is found too.
void CtlSession::lingerForLateReplies()
{
    if (m_scanEnding || m_options.timeoutMs) {
        endScan();
        return;
    }
    m_scanEnding = true;
    const Frame last = channelReadRequest(std::uint8_t(m_options.scanTo), 1);
    const int lingerMs = waitMs(last, ScanLingerMarginMs + (m_link.network() ? ScanNetworkAllowanceMs : 0));
    QTimer::singleShot(lingerMs, this, [this] {
        if (!m_ended)
            endScan();
    });
}

void CtlSession::endScan()
{
    const QString range = QStringLiteral("%1-%2").arg(m_options.scanFrom).arg(m_options.scanTo);
    // Addresses the gateway could not look at: the list would be incomplete, or empty for no reason of the modules'.
    const QString noPath = QStringLiteral("the gateway had no way to the bus for %1 of the addresses (exception 0A "
                                          "gateway path unavailable), so modules there were not looked for; check its "
                                          "serial side (for relay-busd: its device and its log)").arg(m_scanNoPath);
    if (!m_found.isEmpty()) {
        QStringList addresses;
        for (const int address : std::as_const(m_found))
            addresses << QString::number(address);
        m_report.summary(QStringLiteral("found %1 in %2: %3").arg(m_found.size()).arg(range, addresses.join(QStringLiteral(", "))));
        if (m_scanNoPath > 0) {
            m_report.error(noPath, ExitCodes::ExceptionReply);
            end(ExitCodes::ExceptionReply);
            return;
        }
        end(ExitCodes::Done);
        return;
    }
    if (m_scanNoPath > 0) {
        m_report.error(QStringLiteral("no module found in %1: %2").arg(range, noPath), ExitCodes::ExceptionReply);
        end(ExitCodes::ExceptionReply);
        return;
    }
    if (m_scanDamaged > 0) {
        m_report.error(QStringLiteral("no sound answer in %1; %2 damaged").arg(range).arg(m_scanDamaged), ExitCodes::DamagedReply);
        end(ExitCodes::DamagedReply);
        return;
    }
    const QString slowHint = m_options.slowDevices ? QString() : QStringLiteral("; a device built on libmodbus is found with scan --slow-devices");
    m_report.error(QStringLiteral("no module answers in %1%2").arg(range, slowHint), ExitCodes::NoAnswer);
    end(ExitCodes::NoAnswer);
}

void CtlSession::testChannel(std::size_t index)
{
    m_channelUnderTest = 0;
    expectChange(QString());
    if (index == m_options.channels.size()) {
        endTest();
        return;
    }
    m_channelUnderTest = m_options.channels[index];
    expectChange(QStringLiteral("; channel %1 may be on").arg(m_channelUnderTest));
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
    ask(request, [this, index, step, high, write, request](const ExchangeOutcome &result) {
        if (result.kind != ExchangeOutcome::Good) {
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
        [this, index](const ExchangeOutcome &) { testChannel(index + 1); });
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
