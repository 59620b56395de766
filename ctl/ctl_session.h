#pragma once

#include "ctl/ctl_options.h"
#include "master/master_line.h"
#include "ctl/report.h"
#include "modbus/line_policy.h"
#include "modbus/turnaround_estimate.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace relay::ctl {

// One run of relay-ctl: opens the line, carries out the command step by step on the event
// loop, reports, and ends with an exit code.
class CtlSession : public QObject
{
    Q_OBJECT
public:
    explicit CtlSession(const CtlOptions &options, QObject *parent = nullptr);

    void start();
    // As start(), on a device opened elsewhere and taken as a serial line (a fake in tests).
    void startOn(std::unique_ptr<QIODevice> device);
    // Ends at once, closing the line; a scan says how far it got, a test switches the channel
    // under test off first (a second stop does not wait for that).
    void stop(int signalNumber);

signals:
    void finished(int exitCode);

private:
    using Then = std::function<void(const ExchangeOutcome &)>;

    // resolveCopy: a write whose reply is a copy of it is followed by a read when nothing else
    // would show whether the line echoes (see resolveEcho).
    void ask(const Frame &request, Then then, bool retryNoAnswer = true, bool resolveCopy = false);
    void askWithPolicy(const Frame &request, const ExchangePolicy &policy, Then then, bool resolveCopy = false);
    void resolveEcho(const Frame &request, const ExchangeOutcome &result, const ExchangePolicy &policy, Then then);
    ExchangePolicy policyFor(const Frame &request, bool retryNoAnswer) const;
    int waitMs(const Frame &request, int marginMs) const;
    int scanFirstMarginMs() const;
    void askOrFail(const Frame &request, Then then, bool resolveCopy = false);
    bool reportFailure(const ExchangeOutcome &result, const QString &context);
    void lineFailed(const Frame &request, const ExchangeOutcome &result);
    void deviceWentAway(const Frame &request, const ExchangeOutcome &result);
    void switchOffBeforeStop(const QString &text, int exitCode);
    QString changeMayHaveHappened() const;
    void changeAddress();
    void expectChange(const QString &text);
    void end(int exitCode);
    void runCommand();

    void switchChannel(bool high);
    void verifyChannel(int channel, bool high);
    void store();
    void read();
    void status(std::size_t index);
    void readAddress();
    void setAddress();
    void scanNext(int address);
    ExchangePolicy scanPolicy(const Frame &request) const;
    void noteGatewayAnswer(int address, int exceptionCode);
    void scanAfterLibmodbusWait(int address);
    void endScan();
    void lingerForLateReplies();
    void scanFrameSetAside(const QByteArray &frame);
    void noteFound(int address, double turnaroundMs);
    void testChannel(std::size_t index);
    void testStep(std::size_t index, int step);
    void channelFailed(std::size_t index, const QString &reason, int exitCode);
    void endTest();

    CtlOptions m_options;
    Report m_report;
    MasterLine m_link;
    bool m_converting = false; // through a converting gateway (modbus-tcp://)
    bool m_ended = false;
    QList<int> m_found;
    int m_scanDamaged = 0;
    int m_scanNoPath = 0;       // addresses a gateway had no way to the bus for (its 0A)
    int m_scanAt = 0;
    TurnaroundEstimate m_turnarounds;    // of the modules found so far
    std::map<int, std::chrono::steady_clock::time_point> m_scanAsked; // unanswered addresses
    bool m_scanEnding = false;
    int m_passed = 0;
    int m_failed = 0;
    int m_testExit = 0;
    int m_channelUnderTest = 0; // test: the channel that may be on; 0 between channels
    bool m_stopping = false;
    QString m_changeText;       // said of the request that changes the module once it went out
    bool m_changeSent = false;  // that request went out
};

// The exit code of an exchange that did not get a sound reply.
int exitCodeOf(const ExchangeOutcome &result);

// A damaged reply to a request every module answers looks like two replies at once: about the
// length of one or two replies, and not the request coming back (an echoing line).
bool looksLikeCollision(const Frame &request, const Bytes &reply);

} // namespace relay::ctl
