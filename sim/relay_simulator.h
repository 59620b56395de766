#pragma once

#include "sim/byte_line.h"
#include "sim/line_log.h"
#include "sim/relay_bus.h"
#include "sim/request_framer.h"
#include "sim/sim_options.h"

#include <QObject>
#include <QTimer>

#include <deque>

namespace relay::sim {

// Frames the requests that arrive on the line, lets the modules answer them, and sends the
// replies with the faults that are switched on.
class RelaySimulator : public QObject
{
    Q_OBJECT
public:
    RelaySimulator(ByteLine &line, const SimOptions &options, const ChannelStates &channels);

private:
    void onBytes(const QByteArray &bytes);
    void onWholeFrame(const QByteArray &frame);
    void onFrame(const QByteArray &frame, double firstByteTime, double lastByteTime);
    void replyLater(const QByteArray &request, const BusOutcome &outcome, double lastByteTime);
    void noReplyLater(const QByteArray &request, double lastByteTime);
    int delayOfModule(std::size_t index) const;
    double silenceMs() const;
    void keepStates(const ChannelStates &channels);
    void queueReply(double dueMs, const QByteArray &request, const QByteArray &bytes, bool sound);
    void sendDueReplies();
    void reply(const QByteArray &bytes);
    void sendLogged(const char *tag, const QByteArray &bytes);

    ByteLine &m_line;
    SimOptions m_options;
    RelayBus m_bus;
    RequestFramer m_framer;
    LineLog m_log;
    long long m_requestCount = 0;
    std::vector<int> m_moduleDelays; // by index on the bus: each module's own delay
    struct PendingReply {
        double dueMs; // on the monotonic clock
        QByteArray request;
        QByteArray bytes; // empty: nobody answers the request
        bool sound;       // false: replies that collide, no reply as a whole
    };
    // By due time, and in the order the requests came where two are due at once: timers of
    // their own could swap two replies close together.
    std::deque<PendingReply> m_pendingReplies;
    PreciseTimer m_replyTimer;
};

} // namespace relay::sim
