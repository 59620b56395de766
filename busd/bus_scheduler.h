#pragma once

#include "busd/bus_line.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <optional>

namespace relay::busd {

// Who asked for an exchange: a client of the server, or the service itself (0).
using ClientId = std::uint64_t;
constexpr ClientId ServiceClient = 0;

// The service's own offs (a pulse's end, a group's mates, a stop) go first: switching off never
// waits behind switching on. Writes (and their read-backs) go ahead of the reads clients asked
// for, and those ahead of the service's own polls.
enum class Priority { Off, Write, ClientRead, Poll };
constexpr std::size_t PriorityCount = 4;

struct BusJob {
    Priority priority = Priority::ClientRead;
    ClientId client = ServiceClient;
    Bytes request;
    BusLine::Done done;
};

// The reads and writes that the line carries out one at a time: the highest priority first, and
// within one priority the clients take turns, one exchange each, so that a client that floods
// the line cannot starve the others. Every job's done is called exactly once (from the event
// loop), unless its client is dropped before it reaches the line.
class BusScheduler : public QObject
{
    Q_OBJECT
public:
    // Asked for every job just before its request goes out on the line, after it left the queue:
    // an exception code keeps it off the line, and its done gets a Refused outcome with that code.
    using Gate = std::function<std::optional<quint8>(const BusJob &job)>;
    // Told of every job that went out, once it ended, before its done.
    using Watch = std::function<void(const BusJob &job, const BusOutcome &outcome)>;

    explicit BusScheduler(BusLine &line, QObject *parent = nullptr);

    void setGate(Gate gate) { m_gate = std::move(gate); }
    void setWatch(Watch watch) { m_watch = std::move(watch); }

    void submit(BusJob job);
    // Goes next, ahead of everything queued: a write's read-back, which must see the write's effect
    // before anything else changes the channel.
    void submitNext(BusJob job);
    // The jobs of the client that wait, and the one on the line.
    int pendingFor(ClientId client) const;
    // The client's waiting jobs leave the queue without their done; one on the line ends as it will.
    void dropClient(ClientId client);
    bool busy() const { return m_running; }

private:
    std::optional<BusJob> takeNext();
    void startNext();
    void scheduleStart();
    void failAll(const QString &why);
    void finish(const BusOutcome &outcome);
    void refuse(BusJob job, quint8 code);

    struct Turns {
        std::deque<ClientId> order;                  // each client with jobs, once
        std::map<ClientId, std::deque<BusJob>> jobs; // never an empty queue
    };

    BusLine &m_line;
    Gate m_gate;
    Watch m_watch;
    std::array<Turns, PriorityCount> m_turns;
    std::optional<BusJob> m_next;
    bool m_running = false;
    bool m_startPosted = false;
    ClientId m_runningClient = ServiceClient;
    BusLine::Done m_runningDone;
    BusJob m_runningJob; // its done moved to m_runningDone
};

} // namespace relay::busd
