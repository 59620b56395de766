#pragma once

#include "protocol/echo_filter.h"
#include "protocol/reply_check.h"
#include "protocol/request_frame.h"
#include "protocol/rtu_frame.h"
#include "serial/line_settings.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace relay {

class NetworkPort;

// Whether the line hands back what the master writes, as a 2-wire adapter does.
enum class EchoMode { Auto, On, Off };

struct ExchangeResult {
    enum Outcome { Good, Exception, Damaged, NoAnswer, NotSent, DeviceLost };
    Outcome outcome = NoAnswer;
    QByteArray reply;     // the last reply taken whole
    ReplyVerdict verdict; // of that reply
    QString problem;      // for Damaged, NotSent and DeviceLost, in words
    int attempts = 0;
    bool echoed = false;        // the line handed the request back
    bool maybeEcho = false;     // Good, but the reply is a copy of the request and nothing says whether
                                // the line echoes: a read must tell (see MasterLine::lineEchoes)
    double turnaroundMs = -1;   // from the end of the request to the first byte of its reply; -1: none
    bool sent = false;          // the request (of the last attempt) went out on the line
};

struct ExchangePolicy {
    int timeoutMs = 0;          // for the first byte of the reply, from the write
    int retries = 0;
    bool retryNoAnswer = true;  // false: only a damaged reply is asked again
    int drainMs = -1;           // after no answer, listen this long for a late reply before the
                                // next request; -1: as long as the timeout
};

// The master's end of the line, for every program that is one: sends one RTU request at a time
// (any function, up to 256 bytes with its CRC) and takes its reply whole.
// - Before each request the line has been silent for 3.5 characters (frameSilence) since the
//   last byte sent or received; bytes that arrive between exchanges are discarded.
// - A reply must begin within the timeout; once it has begun it has its own length's time.
//   It ends when it holds the bytes the request calls for (or those of an exception reply)
//   and they check; one that is too long or does not check, or one whose length the function
//   does not fix, is taken once the line has been quiet for 3.5 characters.
// - A whole frame that answers another request (its station or function does not fit) is set
//   aside and the wait goes on.
// - After an attempt without an answer, a late reply is listened for and discarded before
//   the retry or the next request.
// - An exact copy of the request at the start of what comes back is the line's echo.
// Everything happens on the event loop: the callback runs from it, never inside exchange().
//
// Through a network gateway the characters' silences do not reach us: a reply ends once it
// holds the bytes the request calls for (a converting gateway hands whole replies on), and
// a reply the gateway's framing rejects, or a connection that ends mid-reply, is damaged. The
// connection is made in the background; the first request goes out once it is.
class MasterLine : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const ExchangeResult &)>;

    explicit MasterLine(QObject *parent = nullptr);

    bool open(const QString &device, const LineSettings &settings, EchoMode echo, QString &error);
    void close();
    // request: a whole RTU frame, its CRC included.
    void exchange(const Bytes &request, const ExchangePolicy &policy, Done done);
    void exchange(const Frame &request, const ExchangePolicy &policy, Done done);
    // Drops the exchange under way: its callback is not called.
    void cancel();

    // Auto mode: true once a copy of a request came back that no reply could be.
    bool lineEchoes() const { return m_lineEchoes; }
    // The line is a network device.
    bool network() const { return m_network != nullptr; }

signals:
    // A whole frame, its CRC sound, that came while waiting for another reply or after a timeout.
    void frameSetAside(const QByteArray &frame);
    // Each event on the line as it happens, for a trace: kind is "tx", "rx", "echo", "aside",
    // "late", "timeout", "damaged", "exception" or "retry"; time in monotonicSeconds().
    void frameTraced(const QString &kind, double time, const QString &text);
    // Something the user should know that does not end the exchange (a stale lock removed).
    void warning(const QString &text);
    // The device went away (a pulled adapter, a failing read or write); the line is closed.
    void deviceLost(const QString &why);

private:
    using Clock = std::chrono::steady_clock;

    void sendWhenQuiet();
    void sendAttempt();
    void onConnectFailed();
    void onNetworkProblem(const QString &problem, bool lost);
    void failNow(ExchangeResult::Outcome outcome, const QString &problem);
    void takeBytes();
    void takeReplyBytes(const QByteArray &bytes);
    void takeLateBytes(const QByteArray &bytes);
    bool setAsideForeignFrames();
    void echoCompleted();
    void acceptCopyAsReply();
    void endAttempt();
    void finish(ExchangeResult result);
    void onPortError(QSerialPort::SerialPortError error);
    void markLineActivity(Clock::time_point until);
    std::chrono::microseconds wireTime(qsizetype bytes) const;
    int replyEndWaitMs() const;
    std::size_t replySizeOrLongest() const;
    int msUntilTimeout() const;

    void trace(const char *kind, double time, const QString &text) { emit frameTraced(QLatin1String(kind), time, text); }

    std::unique_ptr<QIODevice> m_device;
    QSerialPort *m_serial = nullptr;  // m_device, for a serial device
    NetworkPort *m_network = nullptr; // m_device, for a network device
    QString m_deviceName;
    QString m_networkProblem;    // why the network side rejected this attempt's reply
    ExchangeResult m_lastResult; // of the attempt before the retry that waits
    bool m_connectionLost = false;
    QTimer m_deadline;
    QTimer m_quiet;
    QTimer m_gap;       // until a request may go out
    QTimer m_grace;     // for a reply after an ambiguous copy of the request
    int m_baud = 9600;
    std::chrono::microseconds m_silence{1750};
    EchoMode m_echoMode = EchoMode::Auto;
    bool m_lineEchoes = false;
    EchoFilter m_echo;
    bool m_echoSeen = false;
    bool m_copyPending = false;
    bool m_waiting = false;
    Bytes m_request;
    ExchangePolicy m_policy;
    Done m_done;
    int m_attempt = 0;
    bool m_written = false; // the attempt's request went out
    QByteArray m_reply;
    double m_replyTime = 0;
    QString m_lostReason; // why the device went away; empty while it is there
    double m_turnaroundMs = -1;
    Clock::time_point m_arrival;        // of the first byte that may be the reply's
    bool m_arrivalKnown = false;
    Clock::time_point m_requestEnd;
    Clock::time_point m_timeoutAt; // when the attempt ends if nothing has begun to come
    Clock::time_point m_lineQuietFrom;  // the last byte sent or received leaves the wire
    Clock::time_point m_drainUntil;     // late replies are listened for until then
    bool m_draining = false;
    Bytes m_unanswered;
    QByteArray m_late;
};

} // namespace relay
