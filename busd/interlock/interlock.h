#pragma once

#include "busd/bus/bus_scheduler.h"
#include "busd/channel_id.h"
#include "busd/clock.h"
#include "busd/interlock/interlock_config.h"
#include "common/log_limiter.h"
#include "busd/relay_control.h"
#include "modbus/rtu_frame.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <deque>
#include <functional>
#include <optional>

namespace relay::busd {

class PulseRecord;

struct SwitchCommand {
    enum Kind { On, Off, Pulse };
    Kind kind = Off;
    int pulseMs = 0; // for Pulse
    friend bool operator==(SwitchCommand a, SwitchCommand b) { return a.kind == b.kind && a.pulseMs == b.pulseMs; }
};

// Keeps what the module cannot keep by itself, on every path to the line: interlock groups
// (channels of a group are never on together, and one goes on only a dead time after the others
// went off) and pulses (on, then off after a time, the off owed until a module confirmed it).
//
// The service's own commands (MQTT, off at start, the end of a pulse) run through lanes: those
// of one group, and of one channel outside any group, one after the other in the order they
// came; different groups side by side. A command switching a channel of a group on reserves the
// group from its start to the module's confirmation: other clients' writes that would switch a
// channel of the group on are refused meanwhile, so that they cannot starve it.
//
// Every write to the line, whoever sent it, is judged again as it goes out (the scheduler's
// gate): one that would switch on a channel while another of its group may be on or is within
// its dead time, that changes the address of a module a group names, or that reaches every
// module while a group could be broken, is refused with exception 0x01. A channel counts as off
// only once a module's reply confirmed it off; a write that went out and may have switched a
// channel on makes it count as on until the module's next word on it (a refusal of the write,
// a read-back or a poll).
class Interlock : public QObject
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

    static constexpr qint64 PulseEndRetryMs = 500;

    Interlock(RelayControl &bus, Clock &clock, InterlockConfig config, QObject *parent = nullptr);
    ~Interlock() override;

    // Where the channels in a pulse are kept across a crash; none: not kept.
    void setPulseRecord(const QString &path);

    // Ends the pulses a killed service left in the record, and switches every channel off when
    // the configuration asks for it (after the scan, when the stations come from one).
    void start();
    // A reload: groups and dead time take effect at once; steps under way finish as begun, and
    // are judged as they go out by the groups in force.
    void adopt(const InterlockConfig &config);
    const InterlockConfig &config() const { return m_config; }

    // done() tells how the command ended. A pulse's time runs from the moment its on is handed
    // to the bus. Of commands for one channel waiting their turn only the latest is kept, so
    // that a flood of them cannot hold the bus for long.
    void command(ChannelId channel, SwitchCommand command, Done done = {});

    // Ends: queued commands are dropped, every channel still in a pulse is switched off, and
    // done() is called once the bus answered each of those writes (or did not).
    void stopAll(std::function<void()> done);

    // A Modbus TCP client's request as it arrives (an RTU frame; the check bytes are not read):
    // 0x01 when it would break a group now, for a quick refusal; nothing when it may pass.
    std::optional<quint8> checkArrival(const Bytes &request, ClientId client = ServiceClient);
    WriteFilter writeFilter();
    // For the scheduler: the judgement of a job as it goes out, and the end of one that went.
    std::optional<quint8> checkGoingOut(const BusJob &job);
    void noteEnded(const BusJob &job, const BusOutcome &outcome);
    // Installs both on the scheduler, and tries the owed ends of pulses again as soon as the
    // line is back.
    void guard(BusScheduler &scheduler, BusLine &line);
    void retryOwedEnds();

    bool inPulse(ChannelId channel) const { return m_pulses.contains(channel); }
    // The interlock's own ons of the channel handed to the bus and not yet answered.
    int onsUnderWay(ChannelId channel) const { return m_switchingOn.value(channel); }
    QList<ChannelId> mates(ChannelId channel) const;

private:
    enum class Known { Unknown, On, Off };
    struct Step {
        ChannelId channel;
        bool on = false;
        int pulseMs = 0;       // a pulse's start: its end is timed once the on is handed to the bus
        bool pulseEnd = false;
        quint64 pulse = 0;     // the pulse a start or an end belongs to
        quint64 command = 0;   // which command of the channel it carries out
        Done done;
    };
    struct Lane {
        std::deque<Step> steps;
        bool busy = false;
        Clock::TimerId waitTimer = 0; // an on waiting out its group's dead time
        std::optional<Step> waiting;
    };
    struct Pulse {
        quint64 id = 0;
        Clock::TimerId timer = 0; // its end, or the end's next attempt
        bool handed = false;      // its on went to the bus
        bool endDue = false;      // its time is up, but an on of the channel is still under way
        int failedEnds = 0;
    };
    struct Reservation {
        ChannelId channel;           // being switched on
        QList<ChannelId> mates;      // its group's other channels when the command began
    };

    void buildLanes();
    int laneOf(ChannelId channel);
    void supersedeWaiting(ChannelId channel);
    void enqueue(ChannelId channel, Step step);
    void runNext(int lane);
    void finishStep(int lane, Step &step, bool confirmed);
    void switchOn(int lane, Step step, int round);
    void sendOn(int lane, Step step, int round);
    bool anyMateMayBeOn(ChannelId channel) const;
    void switchOffThen(const QList<ChannelId> &channels, std::function<void(bool allConfirmed)> then);
    void timePulseEnd(Step &step);
    void endPulse(ChannelId channel, quint64 pulse);
    void finishPulseEnd(ChannelId channel, quint64 pulse, bool confirmed);
    void dropPulse(ChannelId channel);
    void recordPulses();
    void recoverPulses();
    void switchEverythingOff();
    void noteConfirmed(ChannelId channel, bool on);
    void tellIfOnTogether(const QList<ChannelId> &group);
    bool mayBeOn(ChannelId channel) const;
    bool inDeadTime(ChannelId channel) const;
    bool namesStation(int station) const;
    QList<ChannelId> switchedOnBy(const Bytes &request) const;
    std::optional<QString> refusalOf(const Bytes &request, bool ownWrite) const;
    std::optional<QString> addressChangeRefusal(int unit, std::optional<quint16> address) const;
    std::optional<ChannelId> reservationOf(ChannelId channel) const;
    bool isOwnWrite(const BusJob &job) const;
    void logRefusal(ClientId client, bool ownWrite, const char *when, const Bytes &request, const QString &why);
    void checkStopped();

    RelayControl &m_bus;
    Clock &m_clock;
    InterlockConfig m_config;
    std::unique_ptr<PulseRecord> m_record;
    QList<ChannelId> m_recorded;
    QHash<ChannelId, int> m_laneOf;       // channels of groups joined by a shared channel share a lane
    QHash<int, Lane> m_lanes;
    int m_nextLane = 0;                   // lanes are never numbered twice, so a reload cannot mix them
    QHash<int, Reservation> m_reservations;
    QHash<ChannelId, Known> m_known;
    QHash<ChannelId, qint64> m_offSince;  // when a channel was last confirmed off after being on
    QHash<ChannelId, int> m_switchingOn;  // own ons handed to the bus and not yet answered
    QSet<ChannelId> m_unsettled;          // a write that went out may have switched it on
    QList<ChannelId> m_markedGoingOut;    // what the write on the line marked unsettled
    QHash<ChannelId, Pulse> m_pulses;
    QList<QList<ChannelId>> m_toldOnTogether; // groups whose channels were said to be on together
    quint64 m_pulseCount = 0;
    quint64 m_commandCount = 0;
    QHash<ChannelId, quint64> m_latestCommand; // a step of an earlier one no longer goes on
    int m_endsUnderWay = 0;               // pulse ends sent outside the lanes
    bool m_offAfterScan = false;
    bool m_stopping = false;
    std::function<void()> m_stopped;
    LogLimiter m_refusalLog; // twenty refusals in 10 s, the rest counted
};

} // namespace relay::busd
