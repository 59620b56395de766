/*
 * Keeps a view of each station by polling its four channels through the bus scheduler, and
 * switches channels with a read-back as the confirmation. A timer round submits the first register
 * pair of each station due; its answer leads to the second pair, and the values go through
 * confirm(), which stores and emits them. Switching writes first, then reads the channel back and
 * compares. When a scan is asked for, start() probes one address after another and gives those
 * found to adopt() before polling begins. Poll answers look their station up again by number,
 * since a reload may have erased its view.
 */
#include "busd/poller/station_poller.h"

#include "common/log_categories.h"
#include "modbus/modbus.h"
#include "modbus/module_requests.h"

#include <algorithm>

namespace relay::busd {

namespace mb = modbus;

namespace {

// The status reads: channels 1 and 2 (registers 1, 2), then 3 and 4 (registers 30, 31).
constexpr std::array<std::uint16_t, 2> PairStart = {mb::ChannelRegisters[0], mb::ChannelRegisters[2]};
constexpr std::uint16_t PairSize = 2;

bool isOn(std::uint16_t value) { return value == mb::RelayHigh; }

} // namespace

StationPoller::StationPoller(BusScheduler &scheduler, QObject *parent) : RelayControl(parent), m_scheduler(scheduler)
{
    m_clock.start();
    connect(&m_pollTimer, &QTimer::timeout, this, &StationPoller::pollAll);
}

void StationPoller::followLine(const BusLine &line)
{
    // The state at this moment is taken without a signal; lineAvailability tells only the changes
    // after it.
    m_lineUp = line.isUp();
    connect(&line, &BusLine::lineUp, this, [this] { takeLineState(true); });
    connect(&line, &BusLine::lineDown, this, [this] { takeLineState(false); });
}

void StationPoller::takeLineState(bool up)
{
    if (!up) {
        // Whether a module is there is known again only from a poll after the line is back.
        for (auto &[station, view] : m_views) {
            view.online.reset();
            view.misses = 0;
        }
    }
    // A repeated state emits nothing, though a repeated down has still reset the views above.
    if (up == m_lineUp)
        return;
    m_lineUp = up;
    emit lineAvailability(up);
}

void StationPoller::start(const PollSettings &settings)
{
    m_settings = settings;
    // Set before the scan as well, because its reads are Poll jobs; startPolling() sets it again
    // from the settings then in force.
    m_scheduler.setPollShare(settings.period / 2);
    if (settings.scanLast > 0) {
        m_scanAt = settings.scanFirst;
        m_found.clear();
        qCInfo(lcBusd, "scanning stations %d to %d", settings.scanFirst, settings.scanLast);
        scanNext();
        return;
    }
    adopt(settings);
    startPolling();
}

void StationPoller::adopt(const PollSettings &settings)
{
    const std::chrono::milliseconds period = m_settings.period;
    // A reload whose settings ask for a scan starts none: it keeps the stations already in use.
    const QList<int> stations = settings.scanLast > 0 ? m_order : settings.stations;
    m_settings = settings;
    for (auto it = m_views.begin(); it != m_views.end();) {
        it = stations.contains(it->first) ? std::next(it) : m_views.erase(it);
    }
    // The index operator adds an empty view for a new station and leaves the state of a known one
    // as it was.
    for (const int station : stations)
        m_views[station];
    m_order = stations;
    // Polling keeps its phase through a reload: new stations wait for the next period, and
    // reloads in quick succession never poll more often than the period.
    if (m_polling && (m_settings.period != period || !m_pollTimer.isActive()))
        startPolling();
}

// Each station's poll is two exchanges: one poll exchange every half period at the least keeps
// every station polled at least once in as many periods as there are stations, whatever the
// clients ask of the line meanwhile.
void StationPoller::startPolling()
{
    m_scheduler.setPollShare(m_settings.period / 2);
    m_polling = true;
    // A period of 0 means no polling, so a timer still running from earlier settings has to be
    // stopped.
    if (m_settings.period.count() <= 0) {
        m_pollTimer.stop();
        return;
    }
    // The timer first fires after a whole period, so the first round is sent by hand.
    m_pollTimer.start(m_settings.period);
    pollAll();
}

QList<int> StationPoller::stations() const { return m_order; }

void StationPoller::pollAll()
{
    bool behind = false;
    for (const int station : m_order) {
        StationView &view = m_views[station];
        // A station has one poll under way at a time. A round that comes too early only notes the
        // delay, so a slow line does not pile up polls in the queue.
        if (view.polling) {
            behind = true;
            continue;
        }
        // With OfflinePollEvery = 5, skipped goes through 1, 2, 3 and 4 without a poll, and at 5
        // the station is polled. The count moves only for a station known to be offline; one whose
        // state is still unknown is polled in each round.
        if (view.online == false && ++view.skipped < OfflinePollEvery)
            continue;
        view.skipped = 0;
        view.pollBegan = m_clock.elapsed();
        poll(station, 0);
    }
    notePollsBehind(behind);
}

// A station whose poll has not ended when its next is due: the period is shorter than the line
// allows. Said once, with the time a poll takes; the stations are then polled as fast as the
// line allows. Said again once every poll has ended in time for ten periods in a row.
void StationPoller::notePollsBehind(bool behind)
{
    constexpr int PeriodsToFit = 10;
    if (!behind) {
        // Rounds in time are counted only while a warning stands, and one late round puts the
        // count back to 0.
        if (m_saidBehind && ++m_periodsInTime >= PeriodsToFit) {
            m_saidBehind = false;
            qCInfo(lcBusd, "the polls keep poll-ms = %lld again", static_cast<long long>(m_settings.period.count()));
        }
        return;
    }
    m_periodsInTime = 0;
    if (m_saidBehind)
        return;
    m_saidBehind = true;
    qint64 slowest = 0;
    for (const auto &[station, view] : m_views)
        slowest = std::max({slowest, view.lastPollTook, view.polling ? m_clock.elapsed() - view.pollBegan : 0});
    qCWarning(lcBusd, "the polls of %lld stations cannot keep poll-ms = %lld on this line: a poll takes up to %lld ms; "
                      "they are polled as fast as the line allows", static_cast<long long>(m_order.size()),
              static_cast<long long>(m_settings.period.count()), static_cast<long long>(slowest));
}

void StationPoller::poll(int station, std::size_t pair)
{
    m_views[station].polling = true;
    m_scheduler.submit({Priority::Poll, ServiceClient, frameBytes(readRegistersRequest(std::uint8_t(station), PairStart[pair], PairSize)),
                        [this, station, pair](const BusOutcome &outcome) { takePoll(station, pair, outcome); }});
}

void StationPoller::takePoll(int station, std::size_t pair, const BusOutcome &outcome)
{
    const auto found = m_views.find(station);
    if (found == m_views.end())
        return; // forgotten by a reload meanwhile
    StationView &view = found->second;
    view.polling = false;
    // Neither outcome says anything about the module, so the miss count and the online state stay
    // as they are, and the rest of this poll is left out.
    if (outcome.kind == BusOutcome::LineDown || outcome.kind == BusOutcome::Refused)
        return;
    // A miss ends the poll here, without the second pair, so a silent station costs the line one
    // timeout a round and not two.
    if (outcome.kind == BusOutcome::NoAnswer) {
        noteMiss(view, station);
        return;
    }
    // What remains counts as an answer, even if registerValues() finds no values in it: the module
    // has spoken.
    noteAnswer(view, station);
    if (const auto values = registerValues(outcome.reply, std::uint8_t(station), PairSize)) {
        // Pairs and indexes count from 0, channels from 1: the first value of pair 1 is 2 * 1 + 0
        // + 1 = channel 3.
        for (std::size_t i = 0; i < PairSize; ++i)
            confirm(station, int(2 * pair + i) + 1, isOn((*values)[i]));
    }
    if (pair + 1 < PairStart.size())
        poll(station, pair + 1);
}

void StationPoller::noteAnswer(StationView &view, int station)
{
    view.misses = 0;
    // An unknown state differs from true as well, so the first answer after a start or a line
    // failure is announced too.
    if (view.online != true) {
        view.online = true;
        qCInfo(lcBusd, "station %d is online", station);
        emit stationAvailability(station, true);
    }
}

void StationPoller::noteMiss(StationView &view, int station)
{
    // With MissesForOffline = 3, misses 1 and 2 return here and the third goes on to mark the
    // station offline. Later ones return because it is offline already, so the signal comes once.
    if (++view.misses < MissesForOffline || view.online == false)
        return;
    view.online = false;
    view.skipped = 0;
    qCWarning(lcBusd, "station %d is offline: %d polls without an answer", station, view.misses);
    emit stationAvailability(station, false);
}

// Every reading is told, an unchanged one too: it settles what a write that went unanswered
// may have done.
void StationPoller::confirm(int station, int channel, bool on)
{
    // A read-back may concern a station that is not polled. Nothing is stored or emitted for it,
    // but the caller of switchChannel() still gets its result.
    const auto found = m_views.find(station);
    if (found == m_views.end())
        return;
    found->second.channels[std::size_t(channel - 1)] = on;
    emit channelConfirmed(station, channel, on);
}

void StationPoller::switchChannel(int station, int channel, bool on, std::function<void(bool confirmed)> done)
{
    submitSwitch(station, channel, on, false, std::move(done));
}

void StationPoller::endPulseNow(int station, int channel, std::function<void(bool confirmed)> done)
{
    submitSwitch(station, channel, false, true, std::move(done));
}

void StationPoller::submitSwitch(int station, int channel, bool on, bool ahead, std::function<void(bool confirmed)> done)
{
    // An impossible target is reported through the event loop, so done does not run before this
    // call has returned.
    if (channel < 1 || channel > 4 || station < mb::MinAddress || station > mb::MaxAddress) {
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    const auto written = [this, station, channel, on, done](const BusOutcome &outcome) {
        // Modbus marks a refusal by setting the top bit of the function code, so 0x06 comes back
        // as 0x86. The size is checked first because the code is the second byte.
        const bool accepted = outcome.kind == BusOutcome::Reply && outcome.reply.size() > 1
            && !(outcome.reply[1] & mb::ExceptionFlag);
        if (!accepted) {
            done(false);
            return;
        }
        // An empty state equals neither on nor off, so a failed read-back reports false.
        readBack(station, channel, [done, on](std::optional<bool> state) { done(state == on); });
    };
    BusJob job{on ? Priority::Write : Priority::Off, ServiceClient,
               frameBytes(channelWriteRequest(std::uint8_t(station), channel, on)), written};
    if (ahead)
        m_scheduler.submitAhead(std::move(job));
    else
        m_scheduler.submit(std::move(job));
}

// Gives then the state read, or nothing when the read failed. confirm() runs first, so the view
// and the slots of channelConfirmed have the new state before the caller goes on.
void StationPoller::readBack(int station, int channel, std::function<void(std::optional<bool>)> then)
{
    const Bytes request = frameBytes(channelReadRequest(std::uint8_t(station), channel));
    m_scheduler.submitNext({Priority::Write, ServiceClient, request, [this, station, channel, then](const BusOutcome &outcome) {
        const auto values = outcome.kind == BusOutcome::Reply ? registerValues(outcome.reply, std::uint8_t(station), 1)
                                                              : std::nullopt;
        if (!values) {
            then(std::nullopt);
            return;
        }
        const bool on = isOn(values->front());
        confirm(station, channel, on);
        then(on);
    }});
}

void StationPoller::readBackAfter(const Bytes &write)
{
    // Station, function and the two bytes of the register are all that is needed here, hence four
    // bytes. Only single register writes are followed by a read-back.
    if (write.size() < 4 || write[1] != mb::WriteSingleRegister)
        return;
    const int channel = channelOfRegister(wordAt(write.data(), 2));
    if (channel == 0 || !m_views.count(write[0]))
        return;
    readBack(write[0], channel, [](std::optional<bool>) {});
}

// The last value read, which stays while the station is offline or the line is down; ask
// isOnline() whether it is current. Nothing for an unknown station, a channel outside 1 to 4, or
// one not read yet.
std::optional<bool> StationPoller::channelState(int station, int channel) const
{
    const auto found = m_views.find(station);
    if (found == m_views.end() || channel < 1 || channel > 4)
        return std::nullopt;
    return found->second.channels[std::size_t(channel - 1)];
}

std::optional<bool> StationPoller::isOnline(int station) const
{
    const auto found = m_views.find(station);
    return found == m_views.end() ? std::nullopt : found->second.online;
}

void StationPoller::scanNext()
{
    // Past the last address the scan ends. Setting m_scanAt to 0 makes scanning() false before the
    // stations are adopted and announced.
    if (m_scanAt > m_settings.scanLast) {
        m_scanAt = 0;
        qCInfo(lcBusd, "scan found %lld stations", static_cast<long long>(m_found.size()));
        PollSettings found = m_settings;
        found.stations = m_found;
        // With scanLast at 0, adopt() takes the list just found instead of keeping m_order.
        found.scanFirst = found.scanLast = 0;
        adopt(found);
        m_settings.scanFirst = found.scanFirst;
        startPolling();
        // Emitted last, so that a slot already finds the new list in stations().
        emit scanFinished(m_found);
        return;
    }
    const int station = m_scanAt;
    m_scheduler.submit({Priority::Poll, ServiceClient, frameBytes(readRegistersRequest(std::uint8_t(station), PairStart[0], PairSize)),
                        [this, station](const BusOutcome &outcome) {
                            // m_scanAt has not moved, so the same address is tried again a second
                            // later and no station is passed over because the line was down.
                            if (outcome.kind == BusOutcome::LineDown) {
                                QTimer::singleShot(std::chrono::seconds(1), this, &StationPoller::scanNext);
                                return;
                            }
                            // Any reply counts as a station found, an exception reply too; its
                            // values are not looked at.
                            if (outcome.kind == BusOutcome::Reply)
                                m_found << station;
                            ++m_scanAt;
                            scanNext();
                        }});
}

} // namespace relay::busd
