#pragma once

#include "busd/bus/bus_line.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace relay::busd {

// Who asked for an exchange: a client of the server, or the service itself (0).
using ClientId = std::uint64_t;
constexpr ClientId ServiceClient = 0;

// What an exchange is: one of the service's own offs (a pulse's end, a group's mates, a stop),
// a write (or a write's read-back), a read a client asked for, or one of the service's own polls.
// The service's offs and its polls take their turns apart from its other jobs; its offs go
// first of all, so that switching off never waits behind switching on.
enum class Priority { Off, Write, ClientRead, Poll };

struct BusJob {
    Priority priority = Priority::ClientRead;
    ClientId client = ServiceClient;
    Bytes request;
    BusLine::Done done;
};

// The exchanges the line carries out one at a time, in rounds:
//  - The parties are the clients, the service's own commands and the service's polls. In each
//    round every party with a job waiting gets one turn: one exchange, or a write and the read
//    that checks it (submitNext), which follows its write at once. A party that had its turn
//    waits for the next round, so a client that begins to wait goes before another client's
//    second read; a round begins once no party that has not had its turn is waiting. Within a
//    round, a party whose next job is a write goes first; otherwise the parties go in the order
//    they began to wait. A party's own jobs keep their order.
//  - Writes and late polls go ahead of the round by a bounded share, never two ahead in a row:
//    after a turn that went ahead, the round's next turn comes, a reader's first.
//     - A write (with its read-back) goes next, so that it waits for the exchange on the line
//       and at most one other turn. Of the parties waiting to write, the one whose last turn is
//       the longest ago goes.
//     - The polls keep their share under any load: once they have waited the poll share
//       (setPollShare) for a turn, theirs goes next when no write does.
//    A turn ahead is its party's turn of the round; the reads keep at least every other turn
//    and their rounds, however often a client writes.
//  - The service's offs go before any turn of the round.
// Every job just before it goes out passes the gate, which may refuse it. Every job's done is
// called exactly once (from the event loop), unless its client is dropped before it reaches
// the line.
class BusScheduler : public QObject
{
    Q_OBJECT
public:
    // An exception code refuses the job when it is about to go out: it does not go out, and its
    // done gets Refused with that exception reply. Nothing lets it through.
    using Gate = std::function<std::optional<quint8>(const BusJob &job)>;
    using NowMs = std::function<qint64()>;
    // Told of every job that went out, once it ended, before its done.
    using Watch = std::function<void(const BusJob &job, const BusOutcome &outcome)>;

    explicit BusScheduler(BusLine &line, QObject *parent = nullptr);

    void submit(BusJob job);
    // Goes next, ahead of everything queued: a write's read-back, which must see the write's effect
    // before anything else changes the channel.
    void submitNext(BusJob job);
    // As submit, ahead of the jobs its party has waiting.
    void submitAhead(BusJob job);
    void setGate(Gate gate);
    void setWatch(Watch watch) { m_watch = std::move(watch); }
    // The longest the polls wait for a turn while the line is busy with others; 0: no bound.
    void setPollShare(std::chrono::milliseconds share) { m_pollShare = share; }
    // For tests: the clock the poll share is measured on.
    void setClock(NowMs now) { m_now = std::move(now); }

    // The jobs of the client that wait, and the one on the line.
    int pendingFor(ClientId client) const;
    // Broadcasts that wait or are on the line.
    int pendingBroadcasts() const;
    // The client's waiting jobs leave the queue without their done; one on the line ends as it will.
    void dropClient(ClientId client);
    bool busy() const { return m_running; }

signals:
    // An exchange ended, or a job was refused or failed without going out.
    void jobEnded();

private:
    // A client, the service's own commands (ServiceClient) or the service's polls.
    using PartyId = std::uint64_t;
    static constexpr PartyId PollParty = ~PartyId(0);
    static constexpr PartyId OffParty = ~PartyId(0) - 1;

    static PartyId partyOf(const BusJob &job);
    std::optional<BusJob> takeNext();
    std::optional<PartyId> nextInRound(bool readersOnly) const;
    std::optional<PartyId> nextWriter() const;
    std::uint64_t lastTurn(PartyId party) const;
    bool pollsOverdue() const;
    BusJob takeFrom(PartyId party);
    void startNext();
    void scheduleStart();
    void failAll(const QString &why);
    void finish(const BusOutcome &outcome);

    BusLine &m_line;
    Gate m_gate;
    Watch m_watch;
    NowMs m_now;
    std::map<PartyId, std::deque<BusJob>> m_jobs; // never an empty queue
    std::deque<PartyId> m_waiting;                // each party with jobs, once, in the order it began to wait
    std::set<PartyId> m_served;                   // the parties that had their turn in this round
    std::map<PartyId, std::uint64_t> m_lastTurn;  // the turn count at each waiting party's last turn
    std::uint64_t m_turns = 0;
    bool m_wentAhead = false;                     // the last turn went ahead of the round
    std::chrono::milliseconds m_pollShare{0};
    qint64 m_pollsWaitingSince = 0;               // since their last turn, or since they began to wait
    std::optional<BusJob> m_next;
    bool m_running = false;
    bool m_startPosted = false;
    ClientId m_runningClient = ServiceClient;
    bool m_runningBroadcast = false;
    BusLine::Done m_runningDone;
    BusJob m_runningJob; // its done moved to m_runningDone
};

} // namespace relay::busd
