#pragma once

#include "busd/bus/bus_scheduler.h"
#include "busd/relay_control.h"

#include <QElapsedTimer>
#include <QTimer>

#include <array>
#include <chrono>
#include <map>
#include <optional>

namespace relay::busd {

struct PollSettings {
    QList<int> stations;
    int scanFirst = 0; // scan these addresses at start when scanLast > 0
    int scanLast = 0;
    std::chrono::milliseconds period{1000}; // 0: no polling
};

// The service's own view of the modules, kept by polling each station's four channels (two
// reads of two neighbouring registers), and the automation side's way to switch them. A
// station that misses MissesForOffline polls in a row is offline and polled only every
// OfflinePollEvery periods, with one read, until it answers again.
class StationPoller : public RelayControl
{
    Q_OBJECT
public:
    static constexpr int MissesForOffline = 3;
    static constexpr int OfflinePollEvery = 5;

    explicit StationPoller(BusScheduler &scheduler, QObject *parent = nullptr);
    // The line whose lineUp and lineDown the core follows (and tells as lineAvailability).
    void followLine(const BusLine &line);

    // Scans first when the settings ask for it, then polls.
    void start(const PollSettings &settings);
    // A reload: stations no longer named are forgotten, new ones polled from the next period; the
    // polls keep their phase unless the period changed.
    void adopt(const PollSettings &settings);
    bool scanning() const override { return m_scanAt > 0; }
    // A round of polls now, besides those of the period.
    void pollNow() { pollAll(); }

    QList<int> stations() const override;
    bool lineUp() const override { return m_lineUp; }
    void switchChannel(int station, int channel, bool on, std::function<void(bool confirmed)> done) override;
    void endPulseNow(int station, int channel, std::function<void(bool confirmed)> done) override;
    // A client's write went through: a channel it switched is read back, so that the view and
    // the automation side hear the module's own word at once.
    void readBackAfter(const Bytes &write);

    std::optional<bool> channelState(int station, int channel) const;
    std::optional<bool> isOnline(int station) const;

private:
    void submitSwitch(int station, int channel, bool on, bool ahead, std::function<void(bool confirmed)> done);
    struct StationView {
        std::array<std::optional<bool>, 4> channels;
        std::optional<bool> online; // nothing before the first answer or miss count
        int misses = 0;
        int skipped = 0;            // periods without a poll while offline
        bool polling = false;
        qint64 pollBegan = 0;       // when its poll began, on m_clock
        qint64 lastPollTook = 0;    // the time its last poll took, queue included
    };

    void pollAll();
    void poll(int station, std::size_t pair);
    void takePoll(int station, std::size_t pair, const BusOutcome &outcome);
    void readBack(int station, int channel, std::function<void(std::optional<bool>)> then);
    void scanNext();
    void noteAnswer(StationView &view, int station);
    void noteMiss(StationView &view, int station);
    void confirm(int station, int channel, bool on);
    void startPolling();
    void takeLineState(bool up);
    void notePollsBehind(bool behind);

    BusScheduler &m_scheduler;
    PollSettings m_settings;
    std::map<int, StationView> m_views;
    QList<int> m_order; // stations in the configuration's order
    QTimer m_pollTimer;
    QElapsedTimer m_clock;
    bool m_saidBehind = false; // that the polls cannot keep the period, said once
    int m_periodsInTime = 0;   // periods in a row since, in which every station's poll ended in time
    int m_scanAt = 0;   // the address being scanned; 0 when no scan runs
    bool m_polling = false; // started, and past the scan
    QList<int> m_found;
    bool m_lineUp = false;
};

} // namespace relay::busd
