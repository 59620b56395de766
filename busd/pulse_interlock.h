#pragma once

#include "busd/channel_id.h"
#include "busd/clock.h"
#include "busd/mqtt_config.h"
#include "busd/relay_control.h"
#include "protocol/rtu_frame.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <deque>
#include <functional>
#include <optional>

namespace relay::busd {

struct SwitchCommand {
    enum Kind { On, Off, Pulse };
    Kind kind = Off;
    int pulseMs = 0; // for Pulse
    friend bool operator==(SwitchCommand a, SwitchCommand b) { return a.kind == b.kind && a.pulseMs == b.pulseMs; }
};

// Switches channels on behalf of the automation side and keeps what the module cannot keep by
// itself: pulses (on, then off after a time) and interlock groups (channels of a group are
// never on together, and one goes on only a dead time after the others went off).
//
// Commands of one group, and of one channel outside any group, run one after the other in the
// order they came; different groups run side by side. A channel counts as off only once a reply
// confirmed it off; until then (at start, or after a Modbus TCP client switched it on) the
// interlock takes it for on.
class PulseInterlock : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Confirmed,    // the module's reply confirmed it (for a pulse: its on)
        NotConfirmed, // the module did not answer or refused, or the interlock could not be kept
        Superseded,   // a later command for the channel came before this one had begun
        Dropped,      // the service is stopping
    };
    using Done = std::function<void(Outcome)>;
    using WriteFilter = std::function<std::optional<quint8>(const Bytes &request)>;

    PulseInterlock(RelayControl &bus, Clock &clock, InterlockConfig config, QObject *parent = nullptr);

    // Switches every channel off when the configuration asks for it.
    void start();
    // A reload's groups and dead time, in force for every command and write from now on.
    void adopt(const InterlockConfig &config);

    // done() tells how the command ended. A pulse's time runs from the moment its on is handed
    // to the bus. Of commands for one channel waiting their turn only the latest is kept, so
    // that a flood of them cannot hold the bus for long.
    void command(ChannelId channel, SwitchCommand command, Done done = {});

    // Ends: queued commands are dropped, every channel still in a pulse is switched off, and
    // done() is called once the bus answered each of those writes (or did not).
    void stopAll(std::function<void()> done);

    // For the Modbus TCP side: given a client's request as an RTU frame (station, function, data;
    // the CRC after them is not read), the exception code that refuses it
    // (0x01) when it would switch a channel on while another of its group may be on, or within the
    // group's dead time; nothing when it may pass.
    std::optional<quint8> checkWrite(const Bytes &request);
    WriteFilter writeFilter();

    bool inPulse(ChannelId channel) const { return m_pulses.contains(channel); }

private:
    enum class Known { Unknown, On, Off };
    struct Step {
        ChannelId channel;
        bool on = false;
        int pulseMs = 0;     // a pulse's start: its end is timed once the on is through
        bool pulseEnd = false;
        int attempt = 0;
        Done done;
        quint64 pulse = 0; // which pulse command a pulse's start belongs to
    };
    struct Lane {
        std::deque<Step> steps;
        bool busy = false;
        Clock::TimerId waitTimer = 0; // an on waiting out its group's dead time
        std::optional<Step> waiting;
    };

    void assignLanes();
    int laneOf(ChannelId channel);
    void supersedeWaiting(ChannelId channel);
    QList<ChannelId> groupMates(ChannelId channel) const;
    void enqueue(ChannelId channel, Step step, bool first = false);
    void runNext(int lane);
    void finishStep(int lane, Step &step, bool confirmed);
    void switchOn(int lane, Step step, int round);
    void switchOffThen(const QList<ChannelId> &channels, std::function<void(bool allConfirmed)> then);
    void timePulseEnd(const Step &step);
    void finishPulseEnd(const Step &step, bool confirmed);
    void endPulse(ChannelId channel, int attempt = 0);
    void cancelPulseTimer(ChannelId channel);
    void noteConfirmed(ChannelId channel, bool on);
    bool mayBeOn(ChannelId channel) const;
    void checkStopped();

    RelayControl &m_bus;
    Clock &m_clock;
    InterlockConfig m_config;
    QHash<ChannelId, int> m_groupLane;    // channels of groups joined by a shared channel share a lane
    QHash<ChannelId, int> m_ownLane;      // channels outside groups
    QHash<int, Lane> m_lanes;
    int m_nextLane = 0;
    QHash<ChannelId, Known> m_known;
    QHash<ChannelId, qint64> m_offSince;  // when a channel was last confirmed off after being on
    QSet<ChannelId> m_switchingOn;        // an on under way: its group mates must stay off
    QHash<ChannelId, Clock::TimerId> m_pulses; // channels in a pulse; a timer id of 0: not timed yet
    QHash<ChannelId, quint64> m_latestPulse;  // the pulse command a channel's timing belongs to
    quint64 m_pulseCount = 0;
    bool m_stopping = false;
    std::function<void()> m_stopped;
};

} // namespace relay::busd
