/*
 * Queues switch commands in lanes, holds an on back until the channel's interlock mates are
 * confirmed off and the dead time is over, and times the off that ends a pulse. A lane runs one
 * step at a time: runNext() takes it, the bus or a timer calls back, and finishStep() reports the
 * result and starts the next. What is known of the channels comes from confirmations and from the
 * signals of the bus, and checkWrite() judges Modbus TCP writes by the same state. stopAll() drops
 * waiting work, sends an off for the pulses still listed and calls back once the lanes are idle.
 */
#include "busd/pulse_interlock.h"

#include "busd/mqtt_log.h"
#include "protocol/modbus.h"

#include <QPointer>

#include <algorithm>
#include <numeric>

namespace relay::busd {

namespace {

constexpr int MaxInterlockRounds = 4;   // mates switched off again because something switched them on
constexpr int PulseEndAttempts = 3;     // an off that ends a pulse is tried again when not confirmed
constexpr qint64 PulseEndRetryMs = 500;

// Modbus sends the high byte first, so 0x12, 0x34 gives 0x1234. The caller must have checked that
// at + 1 lies inside the bytes.
quint16 word(const Bytes &bytes, std::size_t at)
{
    return quint16(bytes[at] << 8 | bytes[at + 1]);
}

struct RegisterWrite {
    quint16 address;
    quint16 value;
};

// The register writes of a request: function 6, or 16 with as many values as it announces.
QList<RegisterWrite> registerWrites(const Bytes &request)
{
    QList<RegisterWrite> writes;
    if (request.size() < 6)
        return writes;
    if (request[1] == modbus::WriteSingleRegister) {
        writes.append({word(request, 2), word(request, 4)});
    } else if (request[1] == 0x10 && request.size() >= 7) {
        const quint16 first = word(request, 2);
        const quint16 count = word(request, 4);
        // The values begin at byte 7, behind station, function, address, count and the byte count:
        // two values need 7 + 2 * 2 = 11 bytes. A shorter request gives no writes, so nothing is
        // read past its end.
        if (request.size() < 7 + 2 * std::size_t(count))
            return writes;
        for (quint16 i = 0; i < count; ++i)
            writes.append({quint16(first + i), word(request, 7 + 2 * std::size_t(i))});
    }
    return writes;
}

// The register's place in ChannelRegisters plus one, so the third register gives channel 3; 0 for
// a register that belongs to no channel.
int channelOfRegister(quint16 address)
{
    const auto &registers = modbus::ChannelRegisters;
    const auto found = std::find(registers.begin(), registers.end(), address);
    return found == registers.end() ? 0 : int(found - registers.begin()) + 1;
}

} // namespace

PulseInterlock::PulseInterlock(RelayControl &bus, Clock &clock, InterlockConfig config, QObject *parent)
    : QObject(parent), m_bus(bus), m_clock(clock), m_config(std::move(config))
{
    assignLanes();
    // Readings the bus reports by itself count as much as the answers to steps, so a channel
    // switched by another client becomes known here too.
    connect(&m_bus, &RelayControl::channelConfirmed, this,
            [this](int station, int channel, bool on) { noteConfirmed({station, channel}, on); });
}

void PulseInterlock::assignLanes()
{
    m_groupLane.clear();
    m_ownLane.clear();
    const int firstLane = m_nextLane;
    // Groups that share a channel form one lane, so that no two of their commands interleave.
    QList<int> parent_(m_config.groups.size());
    std::iota(parent_.begin(), parent_.end(), 0);
    // Follows the parents to the group that stands for the whole lane; a group that is its own
    // parent is such a root.
    const auto root = [&](int g) {
        while (parent_[g] != g)
            g = parent_[g];
        return g;
    };
    QHash<ChannelId, int> firstGroup;
    // A member seen in an earlier group joins the two. With groups {A, B}, {C, D} and {B, C},
    // numbered 0 to 2, B puts group 2 under 0, then C puts 0 under 1: all three have root 1 and
    // share the lane firstLane + 1.
    for (int g = 0; g < m_config.groups.size(); ++g) {
        for (ChannelId member : m_config.groups[g]) {
            if (firstGroup.contains(member))
                parent_[root(g)] = root(firstGroup.value(member));
            else
                firstGroup.insert(member, g);
        }
    }
    // A second pass is needed because a later group can still change the root of an earlier one.
    for (int g = 0; g < m_config.groups.size(); ++g) {
        for (ChannelId member : m_config.groups[g])
            m_groupLane.insert(member, firstLane + root(g));
    }
    // One number is set aside for each group, joined or not, so lanes given out later by laneOf()
    // cannot coincide with these.
    m_nextLane += int(m_config.groups.size());
}

// Lanes are numbered afresh, so that a step still running in a lane of the old groups finishes
// there while the new groups' commands go to lanes of their own.
void PulseInterlock::adopt(const InterlockConfig &config)
{
    m_config = config;
    // Only idle lanes go. The callback of a running step still has to free its lane, and queued
    // steps still have to run.
    for (auto lane = m_lanes.begin(); lane != m_lanes.end();)
        lane = lane->busy || !lane->steps.empty() ? std::next(lane) : m_lanes.erase(lane);
    assignLanes();
    qCInfo(lcMqtt).noquote() << "interlock groups in force:" << m_config.groups.size() << "dead time"
                             << m_config.deadTimeMs << "ms";
}

void PulseInterlock::start()
{
    if (!m_config.offAtStart)
        return;
    qCInfo(lcMqtt) << "switching every channel off at start";
    // Covers the stations the bus lists at this call; one added later is not switched off by it.
    for (int station : m_bus.stations()) {
        for (int channel = 1; channel <= ChannelCount; ++channel)
            command({station, channel}, {SwitchCommand::Off, 0});
    }
}

void PulseInterlock::command(ChannelId channel, SwitchCommand command, Done done)
{
    if (m_stopping) {
        if (done)
            done(Outcome::Dropped);
        return;
    }
    // A command of its own ends what a pulse would have done to the channel later.
    cancelPulseTimer(channel);
    supersedeWaiting(channel);
    Step step;
    step.channel = channel;
    step.on = command.kind != SwitchCommand::Off;
    step.done = std::move(done);
    if (command.kind == SwitchCommand::Pulse) {
        // At least 1, because a pulseMs of 0 marks a step that is no pulse.
        step.pulseMs = std::max(1, command.pulseMs);
        step.pulse = ++m_pulseCount;
        // An entry of 0 is a pulse without a running timer; here its on has not gone to the bus
        // yet. The number kept beside it tells this pulse from a later one on the same channel.
        m_pulses.insert(channel, 0);
        m_latestPulse.insert(channel, step.pulse);
    }
    enqueue(channel, std::move(step));
}

void PulseInterlock::supersedeWaiting(ChannelId channel)
{
    std::deque<Step> &steps = m_lanes[laneOf(channel)].steps;
    QList<Done> superseded;
    for (auto it = steps.begin(); it != steps.end();) {
        // Only steps still queued are replaced; the one the lane is running goes on to its end.
        // The off that ends a pulse stays queued as well.
        if (it->channel == channel && !it->pulseEnd) {
            superseded << std::move(it->done);
            it = steps.erase(it);
        } else {
            ++it;
        }
    }
    // Called only after the walk, since a callback may give a new command and so change the queue.
    for (const Done &done : std::as_const(superseded)) {
        if (done)
            done(Outcome::Superseded);
    }
}

int PulseInterlock::laneOf(ChannelId channel)
{
    if (const auto group = m_groupLane.constFind(channel); group != m_groupLane.constEnd())
        return *group;
    const auto own = m_ownLane.constFind(channel);
    if (own != m_ownLane.constEnd())
        return *own;
    // A channel in no group gets a lane of its own at first use, so it does not wait for other
    // channels.
    const int lane = m_nextLane++;
    m_ownLane.insert(channel, lane);
    return lane;
}

QList<ChannelId> PulseInterlock::groupMates(ChannelId channel) const
{
    // Mates come only from the groups that name the channel, not from the whole lane. With {A, B}
    // and {B, C} all three share a lane, yet A has only B as its mate.
    QList<ChannelId> mates;
    for (const QList<ChannelId> &group : m_config.groups) {
        if (!group.contains(channel))
            continue;
        for (ChannelId member : group) {
            if (member != channel && !mates.contains(member))
                mates << member;
        }
    }
    return mates;
}

void PulseInterlock::enqueue(ChannelId channel, Step step, bool first)
{
    const int lane = laneOf(channel);
    if (first)
        m_lanes[lane].steps.push_front(std::move(step));
    else
        m_lanes[lane].steps.push_back(std::move(step));
    runNext(lane);
}

void PulseInterlock::runNext(int laneId)
{
    Lane &lane = m_lanes[laneId];
    // finishStep() calls again when the running step is through, so nothing is lost by returning.
    if (lane.busy)
        return;
    if (lane.steps.empty()) {
        checkStopped();
        return;
    }
    Step step = std::move(lane.steps.front());
    lane.steps.pop_front();
    // Set before the bus is asked, because the callback ends in finishStep(), which clears it; set
    // afterwards, an immediate answer would leave the lane busy for good.
    lane.busy = true;
    if (step.on) {
        switchOn(laneId, std::move(step), 0);
        return;
    }
    const ChannelId channel = step.channel;
    m_bus.switchChannel(channel.station, channel.channel, false,
                        [self = QPointer(this), laneId, step](bool confirmed) mutable {
                            // The answer may come after this object is gone; the QPointer is null
                            // then.
                            if (!self)
                                return;
                            if (confirmed)
                                self->noteConfirmed(step.channel, false);
                            self->finishStep(laneId, step, confirmed);
                        });
}

// An on waits for its group: mates that may be on are switched off first, then the dead time
// since the last of them went off is waited, then the mates are looked at again.
void PulseInterlock::switchOn(int laneId, Step step, int round)
{
    Lane &lane = m_lanes[laneId];
    // Either no timer was set or it has just fired. stopAll() takes any other value as a step
    // still waiting.
    lane.waitTimer = 0;
    // Stopping may have begun while the mates were being switched off; no on is sent any more.
    if (m_stopping) {
        finishStep(laneId, step, false);
        return;
    }
    const QList<ChannelId> mates = groupMates(step.channel);
    QList<ChannelId> mayBeOnNow;
    for (ChannelId mate : mates) {
        if (mayBeOn(mate))
            mayBeOnNow << mate;
    }
    if (!mayBeOnNow.isEmpty()) {
        // Each switching off and each wait adds a round. In the usual case round 0 switches the
        // mates off, round 1 waits for the dead time and round 2 sends the on. If a mate may still
        // be on in round 4, the step gives up.
        if (round >= MaxInterlockRounds) {
            qCWarning(lcMqtt).noquote() << "channel" << step.channel.text()
                                        << "not switched on: its interlock group keeps being switched on";
            finishStep(laneId, step, false);
            return;
        }
        switchOffThen(mayBeOnNow, [self = QPointer(this), laneId, step, round](bool allConfirmed) mutable {
            if (!self)
                return;
            if (!allConfirmed) {
                qCWarning(lcMqtt).noquote() << "channel" << step.channel.text()
                                            << "not switched on: the others of its interlock group were not confirmed off";
                self->finishStep(laneId, step, false);
                return;
            }
            self->switchOn(laneId, std::move(step), round + 1);
        });
        return;
    }
    qint64 wait = 0;
    // The mate that went off last decides. Off at 10000 ms with a dead time of 500 ms leaves 10000
    // + 500 - 10200 = 300 ms to wait at 10200.
    for (ChannelId mate : mates) {
        if (const auto off = m_offSince.constFind(mate); off != m_offSince.constEnd())
            wait = std::max(wait, *off + m_config.deadTimeMs - m_clock.nowMs());
    }
    if (wait > 0) {
        // Kept in the lane besides the timer's own copy, so that stopAll() can cancel the timer
        // and still tell the caller.
        lane.waiting = step;
        lane.waitTimer = m_clock.callAfter(wait, [self = QPointer(this), laneId, step, round]() mutable {
            if (self)
                self->switchOn(laneId, std::move(step), round + 1);
        });
        return;
    }
    // Until the bus answers, the channel counts as one that may be on, so checkWrite() refuses to
    // switch a mate on meanwhile.
    m_switchingOn.insert(step.channel);
    timePulseEnd(step);
    const ChannelId channel = step.channel;
    m_bus.switchChannel(channel.station, channel.channel, true,
                        [self = QPointer(this), laneId, step](bool confirmed) mutable {
                            if (!self)
                                return;
                            self->m_switchingOn.remove(step.channel);
                            if (confirmed)
                                self->noteConfirmed(step.channel, true);
                            self->finishStep(laneId, step, confirmed);
                        });
}

void PulseInterlock::switchOffThen(const QList<ChannelId> &channels, std::function<void(bool)> then)
{
    struct Tally {
        int left;
        bool allConfirmed = true;
    };
    // The callbacks share one tally, and the last to come calls then, with true only if each off
    // was confirmed. The list must not be empty, or then would never be called.
    auto tally = std::make_shared<Tally>(Tally{int(channels.size())});
    for (ChannelId channel : channels) {
        m_bus.switchChannel(channel.station, channel.channel, false,
                            [self = QPointer(this), channel, tally, then](bool confirmed) {
                                if (!self)
                                    return;
                                if (confirmed)
                                    self->noteConfirmed(channel, false);
                                tally->allConfirmed = tally->allConfirmed && confirmed;
                                if (--tally->left == 0)
                                    then(tally->allConfirmed);
                            });
    }
}

void PulseInterlock::finishStep(int laneId, Step &step, bool confirmed)
{
    if (step.pulseEnd)
        finishPulseEnd(step, confirmed);
    if (step.done)
        step.done(confirmed ? Outcome::Confirmed : Outcome::NotConfirmed);
    // The lane stays busy during the callback above, so a command given from there for this lane
    // is only queued, and runNext() below starts it.
    Lane &lane = m_lanes[laneId];
    lane.busy = false;
    lane.waiting.reset();
    runNext(laneId);
}

// A pulse is timed from the moment its on goes to the bus, which then puts it ahead of polls
// and client reads, not from the confirmation, which comes a read-back later. The end is timed
// even when the on will not be confirmed: its reply may be what was lost, and off is where a
// pulse must leave the channel. An end due before the on is through waits behind it in the lane.
void PulseInterlock::timePulseEnd(const Step &step)
{
    const ChannelId channel = step.channel;
    // The default of 1 sets a cancelled pulse, which has no entry, apart from one still without a
    // timer, stored as 0. An on whose pulse was replaced meanwhile thus sets no timer.
    const bool latestPulse = m_pulses.value(channel, 1) == 0 && m_latestPulse.value(channel) == step.pulse;
    if (step.pulseMs == 0 || !latestPulse)
        return;
    m_pulses.insert(channel, m_clock.callAfter(step.pulseMs, [self = QPointer(this), channel] {
        if (self)
            self->endPulse(channel);
    }));
}

void PulseInterlock::finishPulseEnd(const Step &step, bool confirmed)
{
    const ChannelId channel = step.channel;
    // Attempts count from 0, so three offs are sent at most, numbered 0, 1 and 2. There is no new
    // attempt while stopping, since checkStopped() waits for the lanes and not for timers.
    if (confirmed || m_stopping || step.attempt + 1 >= PulseEndAttempts) {
        if (!confirmed)
            qCWarning(lcMqtt).noquote() << "channel" << channel.text() << "may still be on: the off that ends its pulse was not confirmed";
        if (m_pulses.value(channel, 1) == 0)
            m_pulses.remove(channel);
        return;
    }
    const int attempt = step.attempt + 1;
    m_pulses.insert(channel, m_clock.callAfter(PulseEndRetryMs, [self = QPointer(this), channel, attempt] {
        if (self)
            self->endPulse(channel, attempt);
    }));
}

void PulseInterlock::endPulse(ChannelId channel, int attempt)
{
    // The timer that led here has fired, so its id is replaced by 0 and nothing tries to cancel it
    // later.
    m_pulses.insert(channel, 0);
    Step end{channel, false, 0, true, attempt, {}};
    enqueue(channel, std::move(end));
}

void PulseInterlock::cancelPulseTimer(ChannelId channel)
{
    const auto pulse = m_pulses.constFind(channel);
    if (pulse == m_pulses.constEnd())
        return;
    if (*pulse != 0)
        m_clock.cancel(*pulse);
    m_pulses.remove(channel);
}

void PulseInterlock::stopAll(std::function<void()> done)
{
    // Set first, so that commands given from the callbacks below are dropped and not queued.
    m_stopping = true;
    m_stopped = std::move(done);
    for (auto lane = m_lanes.begin(); lane != m_lanes.end(); ++lane) {
        std::deque<Step> dropped;
        // Queued pulse ends are dropped as well; the loop over m_pulses below queues a fresh off
        // for the channels still listed there.
        dropped.swap(lane->steps);
        for (Step &step : dropped) {
            if (step.done)
                step.done(Outcome::Dropped);
        }
        // A lane waiting for the dead time is busy with no bus answer to come. Once its timer is
        // cancelled it must be freed here, or the stop would never finish.
        if (lane->waitTimer != 0) {
            m_clock.cancel(lane->waitTimer);
            lane->waitTimer = 0;
            Step waiting = *lane->waiting;
            lane->waiting.reset();
            lane->busy = false;
            if (waiting.done)
                waiting.done(Outcome::Dropped);
        }
    }
    QList<ChannelId> pulsing = m_pulses.keys();
    std::sort(pulsing.begin(), pulsing.end());
    for (ChannelId channel : pulsing) {
        qCInfo(lcMqtt).noquote() << "ending the pulse of channel" << channel.text() << "before stopping";
        if (const Clock::TimerId timer = m_pulses.value(channel))
            m_clock.cancel(timer);
        m_pulses.insert(channel, 0);
        const int lane = laneOf(channel);
        // command() drops everything by now, so the off goes into the lane directly. If an on is
        // still under way there, the off waits behind it.
        m_lanes[lane].steps.push_back(Step{channel, false, 0, true, 0, {}});
        runNext(lane);
    }
    // If no lane has work left, no step will finish later to make this check, so it is made here.
    checkStopped();
}

void PulseInterlock::checkStopped()
{
    if (!m_stopping || !m_stopped)
        return;
    for (const Lane &lane : std::as_const(m_lanes)) {
        if (lane.busy || !lane.steps.empty())
            return;
    }
    // Taken out before the call, so that done runs once even if it leads back here.
    auto stopped = std::move(m_stopped);
    m_stopped = nullptr;
    stopped();
}

void PulseInterlock::noteConfirmed(ChannelId channel, bool on)
{
    const Known before = m_known.value(channel, Known::Unknown);
    m_known.insert(channel, on ? Known::On : Known::Off);
    // Only the change to off sets the time. Were it set by each off reading, every poll would
    // start the dead time anew. A channel that was unknown counts as going off now, as the real
    // moment is not known.
    if (!on && before != Known::Off)
        m_offSince.insert(channel, m_clock.nowMs());
}

bool PulseInterlock::mayBeOn(ChannelId channel) const
{
    // An unknown channel counts as on, so the first on in a group sends an off to mates not yet
    // heard of.
    return m_known.value(channel, Known::Unknown) != Known::Off || m_switchingOn.contains(channel);
}

// Gives the exception code to answer with when the write is refused, or nothing when it may go to
// the bus. One channel in conflict refuses the whole request.
std::optional<quint8> PulseInterlock::checkWrite(const Bytes &request)
{
    const QList<RegisterWrite> writes = registerWrites(request);
    if (writes.isEmpty())
        return std::nullopt;
    const int station = request[0];
    // Both special addresses are taken to mean each station the bus lists.
    const QList<int> stations = station == modbus::BroadcastStation || station == modbus::AnyAddressStation
                                    ? m_bus.stations()
                                    : QList<int>{station};
    QList<ChannelId> switchedOn;
    for (const RegisterWrite &write : writes) {
        const int channel = channelOfRegister(write.address);
        // Any value other than RelayLow is treated as switching on.
        if (channel == 0 || write.value == modbus::RelayLow)
            continue;
        for (int s : stations)
            switchedOn << ChannelId{s, channel};
    }
    const qint64 now = m_clock.nowMs();
    for (ChannelId channel : std::as_const(switchedOn)) {
        for (ChannelId mate : groupMates(channel)) {
            const auto off = m_offSince.constFind(mate);
            // With a dead time of 500 ms and a mate off at 1000, a write at 1400 is refused and
            // one at 1500 is not.
            const bool inDeadTime = off != m_offSince.constEnd() && now - *off < m_config.deadTimeMs;
            // The first test catches a single request that would switch two mates on together.
            if (switchedOn.contains(mate) || mayBeOn(mate) || inDeadTime) {
                qCWarning(lcMqtt).noquote() << "refused a Modbus TCP write switching channel" << channel.text()
                                            << "on: channel" << mate.text() << "of its interlock group"
                                            << (inDeadTime && !mayBeOn(mate) ? "went off less than the dead time ago"
                                                                             : "may be on");
                return modbus::IllegalFunction;
            }
        }
    }
    // Until a reply says otherwise, what this write switches on counts as on.
    for (ChannelId channel : std::as_const(switchedOn))
        m_known.insert(channel, Known::Unknown);
    return std::nullopt;
}

PulseInterlock::WriteFilter PulseInterlock::writeFilter()
{
    // The filter can be kept longer than this object lives; the QPointer then keeps it from
    // reaching into freed memory.
    return [self = QPointer(this)](const Bytes &request) -> std::optional<quint8> {
        return self ? self->checkWrite(request) : std::nullopt;
    };
}

} // namespace relay::busd
