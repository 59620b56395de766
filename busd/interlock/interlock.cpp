#include "busd/interlock/interlock.h"

#include "busd/interlock/pulse_record.h"
#include "common/log_categories.h"
#include "modbus/modbus.h"
#include "modbus/rtu_frame.h"

#include <QPointer>

#include <algorithm>
#include <numeric>
#include <utility>

namespace relay::busd {

namespace mb = modbus;

namespace {

constexpr int MaxInterlockRounds = 4;     // mates switched off again because something switched them on
constexpr qint64 RefusalLogWindowMs = 10000;
constexpr int RefusalsLoggedPerWindow = 20;

quint16 word(const Bytes &bytes, std::size_t at) { return wordAt(bytes.data(), at); }

struct RegisterWrite {
    quint16 address;
    std::optional<quint16> value; // nothing: not known before it is carried out (a mask write)
};

void appendValues(QList<RegisterWrite> &writes, const Bytes &request, quint16 first, quint16 count, std::size_t at)
{
    if (request.size() < at + 2 * std::size_t(count))
        return;
    for (quint16 i = 0; i < count; ++i)
        writes.append({quint16(first + i), word(request, at + 2 * std::size_t(i))});
}

// The register writes of a request: functions 6, 16, 0x16 (mask write) and 0x17 (the write of a
// read/write). Coil writes (5, 15) touch the store coil only, never a channel. A request shorter
// than it announces writes nothing here; the module refuses it.
QList<RegisterWrite> registerWrites(const Bytes &request)
{
    QList<RegisterWrite> writes;
    if (request.size() < 6)
        return writes;
    switch (request[1]) {
    case mb::WriteSingleRegister:
        writes.append({word(request, 2), word(request, 4)});
        break;
    case mb::WriteMultipleRegisters:
        if (request.size() >= 7)
            appendValues(writes, request, word(request, 2), word(request, 4), 7);
        break;
    case mb::MaskWriteRegister:
        if (request.size() >= 8) {
            // (current AND and-mask) OR (or-mask AND NOT and-mask): known only for an and-mask of 0.
            const quint16 andMask = word(request, 4);
            const quint16 orMask = word(request, 6);
            if (andMask == 0)
                writes.append({word(request, 2), orMask});
            else if (andMask != 0xFFFF || orMask != 0)
                writes.append({word(request, 2), std::nullopt});
        }
        break;
    case mb::ReadWriteMultipleRegisters:
        if (request.size() >= 11)
            appendValues(writes, request, word(request, 6), word(request, 8), 11);
        break;
    default:
        break;
    }
    return writes;
}

bool reachesEveryModule(int unit)
{
    return unit == mb::BroadcastStation || unit == mb::AnyAddressStation;
}

QString unitText(int unit)
{
    if (unit == mb::BroadcastStation)
        return QStringLiteral("every module (broadcast)");
    if (unit == mb::AnyAddressStation)
        return QStringLiteral("every module (the any-address station 250)");
    return QStringLiteral("station %1").arg(unit);
}

} // namespace

Interlock::Interlock(RelayControl &bus, Clock &clock, InterlockConfig config, QObject *parent)
    : QObject(parent), m_bus(bus), m_clock(clock), m_config(std::move(config)),
      m_refusalLog(RefusalLogWindowMs, RefusalsLoggedPerWindow)
{
    buildLanes();
    connect(&m_bus, &RelayControl::channelConfirmed, this,
            [this](int station, int channel, bool on) { noteConfirmed({station, channel}, on); });
    connect(&m_bus, &RelayControl::scanFinished, this, [this] {
        if (!m_offAfterScan)
            return;
        m_offAfterScan = false;
        switchEverythingOff();
    });
}

Interlock::~Interlock() = default;

void Interlock::setPulseRecord(const QString &path)
{
    m_record = path.isEmpty() ? nullptr : std::make_unique<PulseRecord>(path);
}

void Interlock::start()
{
    recoverPulses();
    if (!m_config.offAtStart)
        return;
    if (m_bus.scanning()) {
        qCInfo(lcInterlock, "every channel is switched off once the scan has found the stations");
        m_offAfterScan = true;
        return;
    }
    switchEverythingOff();
}

void Interlock::switchEverythingOff()
{
    qCInfo(lcInterlock, "switching every channel off at start");
    for (int station : m_bus.stations()) {
        for (int channel = 1; channel <= ChannelCount; ++channel)
            command({station, channel}, {SwitchCommand::Off, 0});
    }
}

// Groups that share a channel form one lane, so that no two of their commands interleave.
void Interlock::buildLanes()
{
    m_laneOf.clear();
    const auto &groups = m_config.groups;
    QList<int> parent(groups.size());
    std::iota(parent.begin(), parent.end(), 0);
    const auto root = [&](int g) {
        while (parent[g] != g)
            g = parent[g];
        return g;
    };
    QHash<ChannelId, int> firstGroup;
    for (int g = 0; g < groups.size(); ++g) {
        for (ChannelId member : groups[g]) {
            if (firstGroup.contains(member))
                parent[root(g)] = root(firstGroup.value(member));
            else
                firstGroup.insert(member, g);
        }
    }
    QHash<int, int> laneOfRoot;
    for (int g = 0; g < groups.size(); ++g) {
        const int r = root(g);
        if (!laneOfRoot.contains(r))
            laneOfRoot.insert(r, m_nextLane++);
        for (ChannelId member : groups[g])
            m_laneOf.insert(member, laneOfRoot.value(r));
    }
}

void Interlock::adopt(const InterlockConfig &config)
{
    if (config.groups == m_config.groups && config.deadTimeMs == m_config.deadTimeMs
        && config.offAtStart == m_config.offAtStart)
        return; // a reload that changed nothing here
    m_config = config;
    m_toldOnTogether.removeIf([this](const QList<ChannelId> &group) { return !m_config.groups.contains(group); });
    for (const QList<ChannelId> &group : std::as_const(m_config.groups))
        tellIfOnTogether(group);
    buildLanes();
    // Waiting steps move to the lanes of the new groups in their order; a step under way keeps
    // its old lane until it ends.
    QList<int> ids = m_lanes.keys();
    std::sort(ids.begin(), ids.end());
    std::vector<Step> moved;
    QList<std::pair<int, Step>> rewaits;
    for (int id : std::as_const(ids)) {
        Lane &lane = m_lanes[id];
        for (Step &step : lane.steps)
            moved.push_back(std::move(step));
        lane.steps.clear();
        if (lane.waitTimer != 0) {
            // A dead-time wait is measured again with the new dead time and groups.
            m_clock.cancel(lane.waitTimer);
            lane.waitTimer = 0;
            rewaits.append({id, std::move(*lane.waiting)});
            lane.waiting.reset();
        }
        if (!lane.busy)
            m_lanes.remove(id);
    }
    for (auto &[id, step] : rewaits) {
        if (m_reservations.contains(id))
            m_reservations[id].mates = mates(step.channel);
        switchOn(id, std::move(step), 0);
    }
    for (Step &step : moved) {
        const int lane = laneOf(step.channel);
        m_lanes[lane].steps.push_back(std::move(step));
    }
    for (int id : m_lanes.keys())
        runNext(id);
    qCInfo(lcInterlock, "interlock: %lld groups, dead time %d ms", static_cast<long long>(m_config.groups.size()),
           m_config.deadTimeMs);
}

void Interlock::command(ChannelId channel, SwitchCommand command, Done done)
{
    if (m_stopping) {
        if (done)
            done(Outcome::Dropped);
        return;
    }
    // A command of its own ends what a pulse would have done to the channel later.
    dropPulse(channel);
    supersedeWaiting(channel);
    Step step;
    step.channel = channel;
    step.on = command.kind != SwitchCommand::Off;
    step.done = std::move(done);
    step.command = ++m_commandCount;
    m_latestCommand.insert(channel, step.command);
    if (command.kind == SwitchCommand::Pulse) {
        step.pulseMs = std::max(1, command.pulseMs);
        step.pulse = ++m_pulseCount;
        m_pulses.insert(channel, Pulse{step.pulse});
        recordPulses(); // before the on can reach the line
    }
    enqueue(channel, std::move(step));
}

void Interlock::supersedeWaiting(ChannelId channel)
{
    const auto lane = m_lanes.find(laneOf(channel));
    if (lane == m_lanes.end())
        return;
    std::deque<Step> &steps = lane->steps;
    QList<Done> superseded;
    for (auto it = steps.begin(); it != steps.end();) {
        if (it->channel == channel && !it->pulseEnd) {
            superseded << std::move(it->done);
            it = steps.erase(it);
        } else {
            ++it;
        }
    }
    for (const Done &done : std::as_const(superseded)) {
        if (done)
            done(Outcome::Superseded);
    }
}

int Interlock::laneOf(ChannelId channel)
{
    const auto lane = m_laneOf.constFind(channel);
    if (lane != m_laneOf.constEnd())
        return *lane;
    const int id = m_nextLane++;
    m_laneOf.insert(channel, id);
    return id;
}

QList<ChannelId> Interlock::mates(ChannelId channel) const
{
    QList<ChannelId> found;
    for (const QList<ChannelId> &group : m_config.groups) {
        if (!group.contains(channel))
            continue;
        for (ChannelId member : group) {
            if (member != channel && !found.contains(member))
                found << member;
        }
    }
    return found;
}

bool Interlock::namesStation(int station) const
{
    for (const QList<ChannelId> &group : m_config.groups) {
        for (ChannelId member : group) {
            if (member.station == station)
                return true;
        }
    }
    return false;
}

void Interlock::enqueue(ChannelId channel, Step step)
{
    const int lane = laneOf(channel);
    m_lanes[lane].steps.push_back(std::move(step));
    runNext(lane);
}

void Interlock::runNext(int laneId)
{
    const auto found = m_lanes.find(laneId);
    if (found == m_lanes.end())
        return;
    Lane &lane = *found;
    if (lane.busy)
        return;
    if (lane.steps.empty()) {
        m_lanes.erase(found);
        checkStopped();
        return;
    }
    Step step = std::move(lane.steps.front());
    lane.steps.pop_front();
    lane.busy = true;
    if (step.on) {
        m_reservations.insert(laneId, {step.channel, mates(step.channel)});
        switchOn(laneId, std::move(step), 0);
        return;
    }
    m_bus.switchChannel(step.channel.station, step.channel.channel, false,
                        [self = QPointer(this), laneId, step](bool confirmed) mutable {
                            if (self)
                                self->finishStep(laneId, step, confirmed);
                        });
}

// An on waits for its group: mates that may be on are switched off first, then the dead time
// since the last of them went off is waited, then the mates are looked at again.
void Interlock::switchOn(int laneId, Step step, int round)
{
    Lane &lane = m_lanes[laneId];
    lane.waitTimer = 0;
    if (m_stopping) {
        finishStep(laneId, step, false);
        return;
    }
    if (m_latestCommand.value(step.channel) != step.command) {
        // A later command for the channel came while this one waited for its group.
        if (step.done)
            std::exchange(step.done, nullptr)(Outcome::Superseded);
        finishStep(laneId, step, false);
        return;
    }
    QList<ChannelId> mayBeOnNow;
    qint64 wait = 0;
    for (ChannelId mate : mates(step.channel)) {
        if (mayBeOn(mate))
            mayBeOnNow << mate;
        if (const auto off = m_offSince.constFind(mate); off != m_offSince.constEnd())
            wait = std::max(wait, *off + m_config.deadTimeMs - m_clock.nowMs());
    }
    if (!mayBeOnNow.isEmpty()) {
        if (round >= MaxInterlockRounds) {
            qCWarning(lcInterlock, "channel %s not switched on: its interlock group keeps being switched on",
                      qPrintable(step.channel.text()));
            finishStep(laneId, step, false);
            return;
        }
        switchOffThen(mayBeOnNow, [self = QPointer(this), laneId, step, round](bool allConfirmed) mutable {
            if (!self)
                return;
            if (!allConfirmed) {
                qCWarning(lcInterlock, "channel %s not switched on: the others of its interlock group were not "
                                       "confirmed off", qPrintable(step.channel.text()));
                self->finishStep(laneId, step, false);
                return;
            }
            self->switchOn(laneId, std::move(step), round + 1);
        });
        return;
    }
    if (wait > 0) {
        lane.waiting = step;
        lane.waitTimer = m_clock.callAfter(wait, [self = QPointer(this), laneId, step, round]() mutable {
            if (!self)
                return;
            Lane &waited = self->m_lanes[laneId];
            waited.waiting.reset();
            self->switchOn(laneId, std::move(step), round + 1);
        });
        return;
    }
    sendOn(laneId, std::move(step), round);
}

bool Interlock::anyMateMayBeOn(ChannelId channel) const
{
    const QList<ChannelId> others = mates(channel);
    return std::any_of(others.begin(), others.end(), [this](ChannelId mate) { return mayBeOn(mate); });
}

void Interlock::sendOn(int laneId, Step step, int round)
{
    const ChannelId channel = step.channel;
    ++m_switchingOn[channel];
    timePulseEnd(step);
    m_bus.switchChannel(channel.station, channel.channel, true,
                        [self = QPointer(this), laneId, step, round](bool confirmed) mutable {
                            if (!self)
                                return;
                            if (--self->m_switchingOn[step.channel] <= 0)
                                self->m_switchingOn.remove(step.channel);
                            const auto pulse = self->m_pulses.constFind(step.channel);
                            if (pulse != self->m_pulses.constEnd() && pulse->endDue)
                                self->endPulse(step.channel, pulse->id);
                            // Refused as it went out because a mate went on meanwhile (a write
                            // queued before the command): the mates are switched off again.
                            if (!confirmed && round < MaxInterlockRounds && !self->m_stopping
                                && self->anyMateMayBeOn(step.channel)) {
                                self->switchOn(laneId, std::move(step), round + 1);
                                return;
                            }
                            self->finishStep(laneId, step, confirmed);
                        });
}

void Interlock::switchOffThen(const QList<ChannelId> &channels, std::function<void(bool)> then)
{
    struct Tally {
        int left;
        bool allConfirmed = true;
    };
    auto tally = std::make_shared<Tally>(Tally{int(channels.size())});
    for (ChannelId channel : channels) {
        m_bus.switchChannel(channel.station, channel.channel, false,
                            [self = QPointer(this), tally, then](bool confirmed) {
                                if (!self)
                                    return;
                                tally->allConfirmed = tally->allConfirmed && confirmed;
                                if (--tally->left == 0)
                                    then(tally->allConfirmed);
                            });
    }
}

void Interlock::finishStep(int laneId, Step &step, bool confirmed)
{
    if (step.pulseEnd)
        finishPulseEnd(step.channel, step.pulse, confirmed);
    // A pulse whose on never reached the bus still ends off: an earlier on of the channel may
    // be what it was to end.
    if (step.pulseMs > 0 && !confirmed) {
        const auto pulse = m_pulses.find(step.channel);
        if (pulse != m_pulses.end() && pulse->id == step.pulse && !pulse->handed && !m_stopping) {
            pulse->handed = true;
            endPulse(step.channel, step.pulse);
        }
    }
    if (step.done)
        step.done(confirmed ? Outcome::Confirmed : Outcome::NotConfirmed);
    m_reservations.remove(laneId);
    const auto lane = m_lanes.find(laneId);
    if (lane != m_lanes.end()) {
        lane->busy = false;
        lane->waiting.reset();
    }
    runNext(laneId);
}

// A pulse is timed from the moment its on goes to the bus, which then puts it ahead of polls
// and client reads, not from the confirmation, which comes a read-back later. The end is timed
// even when the on will not be confirmed: its reply may be what was lost, and off is where a
// pulse must leave the channel. An end due before the on is through waits behind it in the lane.
// An on sent again (the first refused as it went out) begins the pulse again, under a new
// identity: the first one's end may be on its way already, and must not retire the second.
void Interlock::timePulseEnd(Step &step)
{
    if (step.pulseMs == 0)
        return;
    auto pulse = m_pulses.find(step.channel);
    if (pulse == m_pulses.end() || pulse->id != step.pulse || pulse->handed) {
        if (pulse != m_pulses.end() && pulse->timer != 0)
            m_clock.cancel(pulse->timer);
        step.pulse = ++m_pulseCount;
        pulse = m_pulses.insert(step.channel, Pulse{step.pulse});
        recordPulses(); // before the on can reach the line
    }
    pulse->handed = true;
    pulse->timer = m_clock.callAfter(step.pulseMs, [self = QPointer(this), channel = step.channel, id = step.pulse] {
        if (self)
            self->endPulse(channel, id);
    });
}

// An off breaks no group, so the end of a pulse does not wait for the other commands of its
// lane; but it waits for an on of the channel still under way, which it would otherwise pass
// on the line.
void Interlock::endPulse(ChannelId channel, quint64 pulse)
{
    const auto found = m_pulses.find(channel);
    if (found == m_pulses.end() || found->id != pulse)
        return;
    found->timer = 0;
    if (m_switchingOn.contains(channel)) {
        found->endDue = true;
        return;
    }
    found->endDue = false;
    ++m_endsUnderWay;
    m_bus.endPulseNow(channel.station, channel.channel, [self = QPointer(this), channel, pulse](bool confirmed) {
        if (!self)
            return;
        --self->m_endsUnderWay;
        self->finishPulseEnd(channel, pulse, confirmed);
        self->checkStopped();
    });
}

// The off that ends a pulse is owed until a module confirmed it: tried again every
// PulseEndRetryMs, for as long as the line stays away.
void Interlock::finishPulseEnd(ChannelId channel, quint64 id, bool confirmed)
{
    const auto pulse = m_pulses.find(channel);
    if (pulse == m_pulses.end() || pulse->id != id)
        return; // a later command took the channel over
    if (confirmed) {
        if (pulse->failedEnds > 0)
            qCInfo(lcInterlock, "the pulse of channel %s ended, confirmed at attempt %d", qPrintable(channel.text()),
                   pulse->failedEnds + 1);
        m_pulses.erase(pulse);
        recordPulses();
        return;
    }
    if (m_stopping) {
        qCWarning(lcInterlock, "channel %s may still be on: the off that ends its pulse was not confirmed before the "
                               "stop; the next start switches it off", qPrintable(channel.text()));
        return;
    }
    if (pulse->failedEnds++ == 0)
        qCWarning(lcInterlock, "the off that ends the pulse of channel %s was not confirmed: tried again every %lld ms "
                               "until it is", qPrintable(channel.text()), static_cast<long long>(PulseEndRetryMs));
    pulse->timer = m_clock.callAfter(PulseEndRetryMs, [self = QPointer(this), channel, id] {
        if (self)
            self->endPulse(channel, id);
    });
}

void Interlock::dropPulse(ChannelId channel)
{
    const auto pulse = m_pulses.find(channel);
    if (pulse == m_pulses.end())
        return;
    if (pulse->timer != 0)
        m_clock.cancel(pulse->timer);
    m_pulses.erase(pulse);
    recordPulses();
}

void Interlock::recordPulses()
{
    if (!m_record)
        return;
    QList<ChannelId> channels = m_pulses.keys();
    std::sort(channels.begin(), channels.end());
    if (channels == m_recorded)
        return;
    if (m_record->write(channels))
        m_recorded = channels;
}

void Interlock::recoverPulses()
{
    if (!m_record)
        return;
    const QList<ChannelId> left = m_record->read();
    m_recorded = left;
    for (ChannelId channel : left) {
        qCWarning(lcInterlock, "channel %s was in a pulse when the service last ended without ending it: switching "
                               "it off", qPrintable(channel.text()));
        const quint64 id = ++m_pulseCount;
        m_pulses.insert(channel, Pulse{id, 0, true, 0});
        endPulse(channel, id);
    }
    recordPulses();
}

void Interlock::stopAll(std::function<void()> done)
{
    m_stopping = true;
    m_stopped = std::move(done);
    for (auto lane = m_lanes.begin(); lane != m_lanes.end(); ++lane) {
        std::deque<Step> dropped;
        dropped.swap(lane->steps);
        for (Step &step : dropped) {
            if (step.done)
                step.done(Outcome::Dropped);
        }
        if (lane->waitTimer != 0) {
            m_clock.cancel(lane->waitTimer);
            lane->waitTimer = 0;
            Step waiting = std::move(*lane->waiting);
            lane->waiting.reset();
            lane->busy = false;
            m_reservations.remove(lane.key());
            if (waiting.done)
                waiting.done(Outcome::Dropped);
        }
    }
    QList<ChannelId> pulsing = m_pulses.keys();
    std::sort(pulsing.begin(), pulsing.end());
    for (ChannelId channel : std::as_const(pulsing)) {
        qCInfo(lcInterlock, "ending the pulse of channel %s before stopping", qPrintable(channel.text()));
        Pulse &pulse = m_pulses[channel];
        if (pulse.timer != 0)
            m_clock.cancel(pulse.timer);
        endPulse(channel, pulse.id);
    }
    checkStopped();
}

void Interlock::checkStopped()
{
    if (!m_stopping || !m_stopped || m_endsUnderWay > 0)
        return;
    for (const Lane &lane : std::as_const(m_lanes)) {
        if (lane.busy || !lane.steps.empty())
            return;
    }
    auto stopped = std::move(m_stopped);
    m_stopped = nullptr;
    stopped();
}

void Interlock::noteConfirmed(ChannelId channel, bool on)
{
    const Known before = m_known.value(channel, Known::Unknown);
    m_known.insert(channel, on ? Known::On : Known::Off);
    m_unsettled.remove(channel);
    if (!on && before != Known::Off)
        m_offSince.insert(channel, m_clock.nowMs());
    for (const QList<ChannelId> &group : std::as_const(m_config.groups)) {
        if (!group.contains(channel))
            continue;
        if (on)
            tellIfOnTogether(group);
        else
            m_toldOnTogether.removeAll(group);
    }
}

// Nothing of the service switches two channels of a group on, but a reload can make a group of
// channels that are on, and a module's own inputs or another master can switch one: said once
// until one of them is off, whenever a module's reply shows it.
void Interlock::tellIfOnTogether(const QList<ChannelId> &group)
{
    if (m_toldOnTogether.contains(group))
        return;
    QStringList onTogether;
    for (ChannelId member : group) {
        if (m_known.value(member) == Known::On)
            onTogether << member.text();
    }
    if (onTogether.size() < 2)
        return;
    m_toldOnTogether << group;
    qCWarning(lcInterlock, "channels %s of an interlock group are on together; the group keeps any other from going "
                           "on, but one of them must be switched off",
              qPrintable(onTogether.join(QStringLiteral(", "))));
}

bool Interlock::mayBeOn(ChannelId channel) const
{
    return m_known.value(channel, Known::Unknown) != Known::Off || m_switchingOn.contains(channel)
        || m_unsettled.contains(channel);
}

bool Interlock::inDeadTime(ChannelId channel) const
{
    const auto off = m_offSince.constFind(channel);
    return off != m_offSince.constEnd() && m_clock.nowMs() - *off < m_config.deadTimeMs;
}

// The channels a request may switch on: for a write that reaches every module, that channel of
// every station the service serves and of every station a group names.
QList<ChannelId> Interlock::switchedOnBy(const Bytes &request) const
{
    QList<ChannelId> channels;
    const int unit = request.empty() ? 0 : request[0];
    for (const RegisterWrite &write : registerWrites(request)) {
        const int channel = channelOfRegister(write.address);
        if (channel == 0 || write.value == mb::RelayLow)
            continue;
        if (!reachesEveryModule(unit)) {
            channels << ChannelId{unit, channel};
            continue;
        }
        QList<int> stations = m_bus.stations();
        for (const QList<ChannelId> &group : m_config.groups) {
            for (ChannelId member : group)
                stations << member.station;
        }
        for (int station : std::as_const(stations)) {
            if (!channels.contains(ChannelId{station, channel}))
                channels << ChannelId{station, channel};
        }
    }
    return channels;
}

std::optional<QString> Interlock::refusalOf(const Bytes &request, bool ownWrite) const
{
    const QList<RegisterWrite> writes = registerWrites(request);
    if (writes.isEmpty())
        return std::nullopt;
    const int unit = request[0];
    for (const RegisterWrite &write : writes) {
        if (write.address == mb::AddressRegister) {
            if (const std::optional<QString> why = addressChangeRefusal(unit, write.value))
                return why;
        }
    }
    const QList<ChannelId> switchedOn = switchedOnBy(request);
    if (reachesEveryModule(unit) && m_bus.scanning()) {
        for (ChannelId channel : switchedOn) {
            if (!mates(channel).isEmpty())
                return QStringLiteral("it reaches every module while the scan is still finding the stations, and "
                                      "would switch channel %1 of an interlock group on").arg(channel.text());
        }
    }
    for (ChannelId channel : switchedOn) {
        for (ChannelId mate : mates(channel)) {
            if (switchedOn.contains(mate))
                return QStringLiteral("it would switch channels %1 and %2 of one interlock group on together")
                    .arg(channel.text(), mate.text());
            if (mayBeOn(mate))
                return QStringLiteral("it would switch channel %1 on while channel %2 of its interlock group may be on")
                    .arg(channel.text(), mate.text());
            if (inDeadTime(mate))
                return QStringLiteral("it would switch channel %1 on less than the dead time (%2 ms) after channel %3 "
                                      "of its interlock group went off")
                    .arg(channel.text()).arg(m_config.deadTimeMs).arg(mate.text());
        }
        if (ownWrite)
            continue;
        if (const std::optional<ChannelId> holder = reservationOf(channel))
            return QStringLiteral("it would switch channel %1 on while its interlock group is reserved for a command "
                                  "switching channel %2 on").arg(channel.text(), holder->text());
    }
    return std::nullopt;
}

// Groups name stations, and the module at a station is what they guard: an address change of
// a module a group names, or one that would put a module where a group expects another, would
// leave a group guarding the wrong module. Such a change is refused, never followed: the groups
// say which module is which only through its address.
std::optional<QString> Interlock::addressChangeRefusal(int unit, std::optional<quint16> address) const
{
    if (m_config.groups.isEmpty())
        return std::nullopt;
    if (reachesEveryModule(unit))
        return QStringLiteral("it would give every module one address while interlock groups are kept");
    if (address && *address == unit)
        return std::nullopt;
    const QString target = address ? QString::number(*address) : QStringLiteral("an address not known beforehand");
    if (namesStation(unit))
        return QStringLiteral("it would move station %1 to %2, and interlock groups name station %1: they would not "
                              "follow the module; take the station out of the groups first").arg(unit).arg(target);
    if (!address)
        return QStringLiteral("it would move station %1 to %2 while interlock groups are kept").arg(unit).arg(target);
    if (namesStation(*address))
        return QStringLiteral("it would move station %1 to %2, which interlock groups name: the module would take the "
                              "place of the one they guard").arg(unit).arg(*address);
    return std::nullopt;
}

std::optional<ChannelId> Interlock::reservationOf(ChannelId channel) const
{
    for (const Reservation &reservation : m_reservations) {
        if (reservation.channel == channel)
            continue;
        if (reservation.mates.contains(channel) || mates(reservation.channel).contains(channel))
            return reservation.channel;
    }
    return std::nullopt;
}

// The interlock's own on: a single write of the service for a channel it is switching on.
bool Interlock::isOwnWrite(const BusJob &job) const
{
    const Bytes &request = job.request;
    if (job.client != ServiceClient || request.size() < 6 || request[1] != mb::WriteSingleRegister)
        return false;
    const int channel = channelOfRegister(word(request, 2));
    return channel != 0 && word(request, 4) == mb::RelayHigh && m_switchingOn.contains(ChannelId{request[0], channel});
}

std::optional<quint8> Interlock::checkArrival(const Bytes &request, ClientId client)
{
    if (const std::optional<QString> why = refusalOf(request, false)) {
        logRefusal(client, false, "as it arrived", request, *why);
        return mb::IllegalFunction;
    }
    return std::nullopt;
}

Interlock::WriteFilter Interlock::writeFilter()
{
    return [self = QPointer(this)](const Bytes &request) -> std::optional<quint8> {
        return self ? self->checkArrival(request) : std::nullopt;
    };
}

std::optional<quint8> Interlock::checkGoingOut(const BusJob &job)
{
    const bool own = isOwnWrite(job);
    if (const std::optional<QString> why = refusalOf(job.request, own)) {
        logRefusal(job.client, own, "as it went out on the line", job.request, *why);
        return mb::IllegalFunction;
    }
    // Until the module's word, what the write may switch on counts as on.
    m_markedGoingOut.clear();
    for (ChannelId channel : switchedOnBy(job.request)) {
        if (!m_unsettled.contains(channel)) {
            m_unsettled.insert(channel);
            m_markedGoingOut << channel;
        }
    }
    return std::nullopt;
}

// A write the module refused changed nothing; one it did not answer may have, until a read says.
void Interlock::noteEnded(const BusJob &, const BusOutcome &outcome)
{
    const bool refusedByModule = outcome.kind == BusOutcome::Reply && outcome.reply.size() > 1
        && (outcome.reply[1] & mb::ExceptionFlag);
    if (refusedByModule) {
        for (ChannelId channel : std::as_const(m_markedGoingOut))
            m_unsettled.remove(channel);
    }
    m_markedGoingOut.clear();
}

void Interlock::retryOwedEnds()
{
    QList<ChannelId> owed;
    for (auto it = m_pulses.cbegin(); it != m_pulses.cend(); ++it) {
        if (it->failedEnds > 0 && it->timer != 0)
            owed << it.key();
    }
    std::sort(owed.begin(), owed.end());
    for (ChannelId channel : std::as_const(owed)) {
        Pulse &pulse = m_pulses[channel];
        m_clock.cancel(pulse.timer);
        endPulse(channel, pulse.id);
    }
}

void Interlock::guard(BusScheduler &scheduler, BusLine &line)
{
    connect(&line, &BusLine::lineUp, this, &Interlock::retryOwedEnds);
    scheduler.setGate([self = QPointer(this)](const BusJob &job) -> std::optional<quint8> {
        return self ? self->checkGoingOut(job) : std::nullopt;
    });
    scheduler.setWatch([self = QPointer(this)](const BusJob &job, const BusOutcome &outcome) {
        if (self)
            self->noteEnded(job, outcome);
    });
}

void Interlock::logRefusal(ClientId client, bool ownWrite, const char *when, const Bytes &request, const QString &why)
{
    const std::optional<qint64> heldBack = m_refusalLog.admit(QStringLiteral("refusal"), m_clock.nowMs());
    if (!heldBack)
        return;
    const int unit = request.empty() ? 0 : request[0];
    const QString line =
        ownWrite                  ? QStringLiteral("did not switch on as commanded %1: %2").arg(QLatin1String(when), why)
        : client == ServiceClient ? QStringLiteral("refused a write to %1 %2 with exception 0x01: %3")
                                        .arg(unitText(unit), QLatin1String(when), why)
                                  : QStringLiteral("refused a write of client %1 to %2 %3 with exception 0x01: %4")
                                        .arg(client).arg(unitText(unit), QLatin1String(when), why);
    qCWarning(lcInterlock, "%s", qPrintable(withHeldBack(line, *heldBack)));
}

} // namespace relay::busd
