#pragma once

#include "busd/bus_scheduler.h"
#include "busd/relay_control.h"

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
class BusCore : public RelayControl
{
    Q_OBJECT
public:
    static constexpr int MissesForOffline = 3;
    static constexpr int OfflinePollEvery = 5;

    explicit BusCore(BusScheduler &scheduler, QObject *parent = nullptr);

    // Scans first when the settings ask for it, then polls.
    void start(const PollSettings &settings);
    // A reload: stations no longer named are forgotten, new ones polled from the next period.
    void adopt(const PollSettings &settings);
    bool scanning() const override { return m_scanAt > 0; }
    // A round of polls now, besides those of the period.
    void pollNow() { pollAll(); }

    QList<int> stations() const override;
    void switchChannel(int station, int channel, bool on, std::function<void(bool confirmed)> done) override;
    // A client's write went through: a channel it switched is read back, so that the view and
    // the automation side hear the module's own word at once.
    void readBackAfter(const Bytes &write);

    std::optional<bool> channelState(int station, int channel) const;
    std::optional<bool> isOnline(int station) const;

private:
    struct StationView {
        std::array<std::optional<bool>, 4> channels;
        std::optional<bool> online; // nothing before the first answer or miss count
        int misses = 0;
        int skipped = 0;            // periods without a poll while offline
        bool polling = false;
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

    BusScheduler &m_scheduler;
    PollSettings m_settings;
    std::map<int, StationView> m_views;
    QList<int> m_order; // stations in the configuration's order
    QTimer m_pollTimer;
    int m_scanAt = 0;   // the address being scanned; 0 when no scan runs
    QList<int> m_found;
};

// A read of count holding registers from start, sealed.
Bytes readRegistersRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count);
// Switches channel 1 to 4 on (0x0055) or off, sealed.
Bytes channelWriteRequest(std::uint8_t station, int channel, bool on);
// The register values of a sound read reply of count registers; nothing for another reply.
std::optional<std::vector<std::uint16_t>> registerValues(const Bytes &reply, std::uint8_t station, std::uint16_t count);

} // namespace relay::busd
