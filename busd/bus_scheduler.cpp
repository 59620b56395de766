/*
 * Queues Modbus exchanges and puts them on the line one at a time. A submitted job waits under its
 * priority and client until a start posted to the event loop takes it, asks the gate and hands its
 * request to the line. The outcome comes back through finish(), which posts the next start. While
 * the line is down, waiting jobs are failed rather than kept.
 */
#include "busd/bus_scheduler.h"

#include "protocol/modbus.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace relay::busd {

BusScheduler::BusScheduler(BusLine &line, QObject *parent) : QObject(parent), m_line(line)
{
    connect(&m_line, &BusLine::lineDown, this, &BusScheduler::failAll);
    connect(&m_line, &BusLine::lineUp, this, &BusScheduler::scheduleStart);
}

void BusScheduler::submit(BusJob job)
{
    Turns &turns = m_turns[std::size_t(job.priority)];
    auto &queue = turns.jobs[job.client];
    if (queue.empty())
        turns.order.push_back(job.client);
    queue.push_back(std::move(job));
    scheduleStart();
}

void BusScheduler::submitNext(BusJob job)
{
    if (m_next)
        submit(std::move(*m_next));
    m_next = std::move(job);
    scheduleStart();
}

int BusScheduler::pendingFor(ClientId client) const
{
    int count = (m_running && m_runningClient == client) ? 1 : 0;
    if (m_next && m_next->client == client)
        ++count;
    for (const Turns &turns : m_turns) {
        const auto found = turns.jobs.find(client);
        if (found != turns.jobs.end())
            count += int(found->second.size());
    }
    return count;
}

void BusScheduler::dropClient(ClientId client)
{
    if (m_next && m_next->client == client)
        m_next.reset();
    // Queue and turn go together: an id left in order would make takeNext() read the front of an
    // empty queue.
    for (Turns &turns : m_turns) {
        turns.jobs.erase(client);
        turns.order.erase(std::remove(turns.order.begin(), turns.order.end(), client), turns.order.end());
    }
}

std::optional<BusJob> BusScheduler::takeNext()
{
    if (m_next) {
        std::optional<BusJob> job = std::move(m_next);
        // A moved-from optional still counts as filled, so the slot is emptied by hand.
        m_next.reset();
        return job;
    }
    for (Turns &turns : m_turns) {
        if (turns.order.empty())
            continue;
        // The client at the front gives one job and goes to the back: with a1, a2 from A and b1
        // from B the line sees a1, b1, a2.
        const ClientId client = turns.order.front();
        turns.order.pop_front();
        auto &queue = turns.jobs[client];
        BusJob job = std::move(queue.front());
        queue.pop_front();
        if (queue.empty())
            turns.jobs.erase(client);
        else
            turns.order.push_back(client);
        return job;
    }
    return std::nullopt;
}

// Started from the event loop, so that a done that submits more never runs inside submit().
void BusScheduler::scheduleStart()
{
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
    if (m_running)
        return;
    if (!m_line.isUp()) {
        failAll(QStringLiteral("the line is down"));
        return;
    }
    std::optional<BusJob> job = takeNext();
    if (!job)
        return;
    if (m_gate) {
        if (const std::optional<quint8> code = m_gate(*job)) {
            refuse(std::move(*job), *code);
            return;
        }
    }
    m_running = true;
    m_runningClient = job->client;
    m_runningDone = std::move(job->done);
    m_runningJob = std::move(*job);
    m_line.exchange(m_runningJob.request, [this](const BusOutcome &outcome) { finish(outcome); });
}

// A refused job never reached the line; the next one is started from the event loop.
void BusScheduler::refuse(BusJob job, quint8 code)
{
    // The reply keeps the station and sets the exception flag on the function, so 0x06 goes back
    // as 0x86; a request under two bytes has no function to answer and gets an empty reply.
    const Bytes &request = job.request;
    const Bytes reply = request.size() >= 2
        ? RtuFrame::sealed({request[0], std::uint8_t(request[1] | modbus::ExceptionFlag), code}).bytes()
        : Bytes{};
    if (job.done)
        job.done({BusOutcome::Refused, reply, QStringLiteral("refused before it went out on the line")});
    scheduleStart();
}

void BusScheduler::finish(const BusOutcome &outcome)
{
    // Cleared before the callbacks, so that a done which submits more can post the next start.
    BusLine::Done done = std::move(m_runningDone);
    m_running = false;
    if (m_watch)
        m_watch(m_runningJob, outcome);
    if (done)
        done(outcome);
    scheduleStart();
}

void BusScheduler::failAll(const QString &why)
{
    const BusOutcome down{BusOutcome::LineDown, {}, why};
    // The dones are gathered and the queues emptied before the first call, so jobs that a done
    // submits are not swept up in this failure. The exchange on the line is not among them; it
    // ends through finish().
    std::vector<BusLine::Done> waiting;
    if (m_next)
        waiting.push_back(std::move(m_next->done));
    m_next.reset();
    for (Turns &turns : m_turns) {
        for (auto &[client, queue] : turns.jobs)
            for (BusJob &job : queue)
                waiting.push_back(std::move(job.done));
        turns = Turns{};
    }
    for (BusLine::Done &done : waiting)
        if (done)
            done(down);
}

} // namespace relay::busd
