/*
 * Queues requests per party and hands them to the line one at a time. A submitted job waits in
 * m_jobs until scheduleStart() posts a pass through the event loop; startNext() then picks a job
 * with takeNext(), asks the gate and gives it to the line, whose callback lands in finish(), which
 * posts the next pass. m_jobs and m_waiting change together, so a party is listed exactly while it
 * has a queue. A job submitted while the line is down is not kept for its return but fails on the
 * next pass.
 */
#include "busd/bus/bus_scheduler.h"

#include "modbus/modbus.h"
#include "modbus/module_requests.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace relay::busd {

namespace {

bool isBroadcast(const Bytes &request) { return !request.empty() && request[0] == modbus::BroadcastStation; }

} // namespace

BusScheduler::BusScheduler(BusLine &line, QObject *parent) : QObject(parent), m_line(line)
{
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    m_now = [clock] { return clock->elapsed(); };
    connect(&m_line, &BusLine::lineDown, this, &BusScheduler::failAll);
    connect(&m_line, &BusLine::lineUp, this, &BusScheduler::scheduleStart);
}

// Only the service's own jobs are split up; a client's jobs share one queue whatever their
// priority. PollParty and OffParty are the two highest ids, so client ids must stay below them.
BusScheduler::PartyId BusScheduler::partyOf(const BusJob &job)
{
    if (job.client == ServiceClient && job.priority == Priority::Poll)
        return PollParty;
    if (job.client == ServiceClient && job.priority == Priority::Off)
        return OffParty;
    return job.client;
}

void BusScheduler::submit(BusJob job)
{
    const PartyId party = partyOf(job);
    auto &queue = m_jobs[party];
    if (queue.empty()) {
        m_waiting.push_back(party);
        // Polls that join a queue already waiting leave this time alone; otherwise steady polling
        // would keep putting off the moment they are overdue.
        if (party == PollParty)
            m_pollsWaitingSince = m_now();
    }
    queue.push_back(std::move(job));
    scheduleStart();
}

void BusScheduler::submitAhead(BusJob job)
{
    const PartyId party = partyOf(job);
    auto &queue = m_jobs[party];
    // An empty queue means the party is not in m_waiting yet; submit() enters it there, which
    // push_front alone would not.
    if (queue.empty()) {
        submit(std::move(job));
        return;
    }
    queue.push_front(std::move(job));
    scheduleStart();
}

void BusScheduler::submitNext(BusJob job)
{
    if (m_next)
        submit(std::move(*m_next));
    m_next = std::move(job);
    scheduleStart();
}

void BusScheduler::setGate(Gate gate) { m_gate = std::move(gate); }

int BusScheduler::pendingFor(ClientId client) const
{
    int count = (m_running && m_runningClient == client) ? 1 : 0;
    if (m_next && m_next->client == client)
        ++count;
    for (const auto &[party, queue] : m_jobs)
        for (const BusJob &job : queue)
            count += job.client == client ? 1 : 0;
    return count;
}

int BusScheduler::pendingBroadcasts() const
{
    int count = (m_running && m_runningBroadcast) ? 1 : 0;
    if (m_next && isBroadcast(m_next->request))
        ++count;
    for (const auto &[party, queue] : m_jobs)
        count += int(std::count_if(queue.begin(), queue.end(), [](const BusJob &job) { return isBroadcast(job.request); }));
    return count;
}

void BusScheduler::dropClient(ClientId client)
{
    if (m_next && m_next->client == client)
        m_next.reset();
    m_jobs.erase(client);
    m_served.erase(client);
    m_lastTurn.erase(client);
    m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), client), m_waiting.end());
}

bool BusScheduler::pollsOverdue() const
{
    // With a share of 200 ms and polls waiting since 1000, they are overdue from 1200 on.
    return m_pollShare.count() > 0 && m_jobs.count(PollParty) && m_now() - m_pollsWaitingSince >= m_pollShare.count();
}

// The turn of the round, as the class comment gives it; only a reader's when readersOnly.
std::optional<BusScheduler::PartyId> BusScheduler::nextInRound(bool readersOnly) const
{
    std::optional<PartyId> firstReader;
    for (const PartyId party : m_waiting) {
        if (m_served.count(party))
            continue;
        const bool writes = m_jobs.at(party).front().priority == Priority::Write;
        if (writes && !readersOnly)
            return party;
        if (!writes && !firstReader)
            firstReader = party;
    }
    return firstReader;
}

// Of the parties whose next job is a write, the one whose last turn is the longest ago.
std::optional<BusScheduler::PartyId> BusScheduler::nextWriter() const
{
    std::optional<PartyId> chosen;
    for (const PartyId party : m_waiting) {
        if (m_jobs.at(party).front().priority != Priority::Write)
            continue;
        // Turns are numbered from 1 and a newcomer counts as 0: of last turns 7, 3 and 0, the 0
        // goes. Equal values keep the order of m_waiting, as the comparison is strict.
        if (!chosen || lastTurn(party) < lastTurn(*chosen))
            chosen = party;
    }
    return chosen;
}

std::uint64_t BusScheduler::lastTurn(PartyId party) const
{
    const auto found = m_lastTurn.find(party);
    return found == m_lastTurn.end() ? 0 : found->second;
}

BusJob BusScheduler::takeFrom(PartyId party)
{
    // The mark outlasts the queue, so a client that sends its reads one by one gets no second read
    // in the same round.
    m_served.insert(party);
    m_lastTurn[party] = ++m_turns;
    if (party == PollParty)
        m_pollsWaitingSince = m_now();
    auto &queue = m_jobs[party];
    BusJob job = std::move(queue.front());
    queue.pop_front();
    if (queue.empty()) {
        m_jobs.erase(party);
        m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), party));
        m_lastTurn.erase(party); // one that waits again is a newcomer
    }
    return job;
}

std::optional<BusJob> BusScheduler::takeNext()
{
    // This job takes no turn: m_served, m_turns and m_wentAhead stay as they were. The reset is
    // needed because a moved-from optional still holds a value.
    if (m_next) {
        std::optional<BusJob> job = std::move(m_next);
        m_next.reset();
        return job;
    }
    if (m_jobs.count(OffParty))
        return takeFrom(OffParty);
    // Say client 1 keeps writing while 2 and 3 keep reading. 1 goes ahead, 2 takes the round's
    // turn, 1 goes ahead again, then 3 reads. After 1's next write all three are served, so
    // m_served is cleared and 2 reads again.
    const bool afterJump = m_wentAhead;
    m_wentAhead = false;
    if (!afterJump) {
        std::optional<PartyId> ahead = nextWriter();
        if (!ahead && pollsOverdue())
            ahead = PollParty;
        if (ahead) {
            m_wentAhead = true;
            return takeFrom(*ahead);
        }
    }
    std::optional<PartyId> party = nextInRound(afterJump);
    if (!party && afterJump)
        party = nextInRound(false);
    if (!party && !m_waiting.empty()) {
        m_served.clear(); // every waiting party had its turn: a new round
        party = nextInRound(afterJump);
        if (!party)
            party = nextInRound(false);
    }
    if (!party)
        return std::nullopt;
    return takeFrom(*party);
}

// Started from the event loop, so that a done that submits more never runs inside submit().
void BusScheduler::scheduleStart()
{
    // Nothing is lost by returning while a job runs, as finish() calls this again. Several submits
    // in a row share one posted pass.
    if (m_startPosted || m_running)
        return;
    m_startPosted = true;
    QTimer::singleShot(0, this, [this] {
        m_startPosted = false;
        startNext();
    });
}

void BusScheduler::startNext()
{
    while (!m_running) {
        if (!m_line.isUp()) {
            failAll(QStringLiteral("the line is down"));
            return;
        }
        std::optional<BusJob> job = takeNext();
        if (!job)
            return;
        if (const std::optional<quint8> code = m_gate ? m_gate(*job) : std::nullopt) {
            const BusOutcome refused{BusOutcome::Refused, exceptionReply(job->request, *code),
                                     QStringLiteral("refused as it was about to go out (exception 0x%1)")
                                         .arg(*code, 2, 16, QLatin1Char('0'))};
            if (job->done)
                job->done(refused);
            emit jobEnded();
            continue;
        }
        m_running = true;
        m_runningClient = job->client;
        m_runningBroadcast = isBroadcast(job->request);
        m_runningDone = std::move(job->done);
        m_runningJob = std::move(*job);
        // The callback comes later, so m_running is still set and the loop ends. m_runningJob
        // keeps the request alive until finish() has shown it to the watch.
        m_line.exchange(m_runningJob.request, [this](const BusOutcome &outcome) { finish(outcome); });
    }
}

void BusScheduler::finish(const BusOutcome &outcome)
{
    // The job stops counting in busy() and pendingFor() before its done runs. A read-back that
    // done gives to submitNext() is in place before the next pass, which is only posted.
    BusLine::Done done = std::move(m_runningDone);
    m_running = false;
    m_runningBroadcast = false;
    if (m_watch)
        m_watch(m_runningJob, outcome);
    if (done)
        done(outcome);
    emit jobEnded();
    scheduleStart();
}

void BusScheduler::failAll(const QString &why)
{
    // All callbacks are taken out and the queues cleared before the first call, since a done may
    // submit again and would change the queues being walked. The job on the line is not among
    // them; its exchange callback ends it.
    const BusOutcome down{BusOutcome::LineDown, {}, why};
    std::vector<BusLine::Done> waiting;
    if (m_next)
        waiting.push_back(std::move(m_next->done));
    m_next.reset();
    for (auto &[party, queue] : m_jobs)
        for (BusJob &job : queue)
            waiting.push_back(std::move(job.done));
    m_jobs.clear();
    m_waiting.clear();
    m_served.clear();
    m_lastTurn.clear();
    for (BusLine::Done &done : waiting)
        if (done)
            done(down);
    if (!waiting.empty())
        emit jobEnded();
}

} // namespace relay::busd
