#pragma once

#include "protocol/reply_check.h"
#include "protocol/request_frame.h"
#include "serial/line_settings.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <functional>

namespace relay::ctl {

class Report;

struct ExchangeResult {
    enum Outcome { Good, Exception, Damaged, NoAnswer, NotSent, DeviceLost };
    Outcome outcome = NoAnswer;
    QByteArray reply;     // the last reply taken whole
    ReplyVerdict verdict; // of that reply
    QString problem;      // for Damaged, NotSent and DeviceLost, in words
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
class MasterLink : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const ExchangeResult &)>;

    explicit MasterLink(Report &report, QObject *parent = nullptr);

    bool open(const QString &device, const LineSettings &settings, QString &error);
    void close();
    void exchange(const Frame &request, const ExchangePolicy &policy, Done done);
    // Drops the exchange under way: its callback is not called.
    void cancel();

private:
    void sendAttempt();
    void takeBytes();
    void endAttempt();
    void finish(ExchangeResult result);
    void onPortError(QSerialPort::SerialPortError error);

    Report &m_report;
    QSerialPort m_port;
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
    QString m_lostReason; // why the device went away; empty while it is there
};

} // namespace relay::ctl
