#pragma once

#include "protocol/reply_check.h"
#include "protocol/request_frame.h"
#include "serial/line_settings.h"

#include <QByteArray>
#include <QObject>
#include <QIODevice>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace relay {
class NetworkPort;
}

namespace relay::ctl {

class Report;

struct ExchangeResult {
    enum Outcome { Good, Exception, Damaged, NoAnswer, NotSent };
    Outcome outcome = NoAnswer;
    QByteArray reply;     // the last reply taken whole
    ReplyVerdict verdict; // of that reply
    QString problem;      // for Damaged and NotSent, in words
    int attempts = 0;
};

struct ExchangePolicy {
    int timeoutMs = 0;
    int retries = 0;
    bool retryNoAnswer = true; // false: only a damaged reply is asked again
};

// The master's end of the line: sends one request at a time and takes its reply whole.
// A reply ends when it holds the bytes the request calls for (or those of an exception
// reply) and they check; a reply that is too long or does not check is taken once the line
// has been quiet for 3.5 characters; one that stays short ends at the timeout. Everything
// happens on the event loop: the callback runs from it, never inside exchange().
//
// Through a network gateway the characters' silences do not reach us: a reply ends once it
// holds the bytes the request calls for (a converting gateway hands whole replies on), and
// a reply the gateway's framing rejects, or a connection that ends mid-reply, is damaged. The
// connection is made in the background; the first request goes out once it is.
class MasterLink : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const ExchangeResult &)>;

    explicit MasterLink(Report &report, QObject *parent = nullptr);

    bool open(const QString &device, const LineSettings &settings, QString &error);
    void close();
    void exchange(const Frame &request, const ExchangePolicy &policy, Done done);
    // The line is a network device.
    bool network() const { return m_network != nullptr; }

private:
    void sendAttempt();
    void onConnectFailed();
    void onNetworkProblem(const QString &problem, bool lost);
    void takeBytes();
    void endAttempt();
    void finish(ExchangeResult result);

    Report &m_report;
    std::unique_ptr<QIODevice> m_device;
    NetworkPort *m_network = nullptr; // m_device, for a network device
    QString m_deviceName;
    QString m_networkProblem; // why the network side rejected this attempt's reply
    ExchangeResult m_lastResult; // of the attempt before the retry that waits
    bool m_lost = false;
    QTimer m_deadline;
    QTimer m_quiet;
    int m_quietMs = 2;
    bool m_waiting = false;
    Frame m_request{};
    ExchangePolicy m_policy;
    Done m_done;
    int m_attempt = 0;
    QByteArray m_reply;
    double m_replyTime = 0;
};

} // namespace relay::ctl
