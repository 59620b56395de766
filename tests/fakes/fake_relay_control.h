#pragma once

#include "busd/channel_id.h"
#include "busd/clock.h"
#include "busd/relay_control.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// A bus of modules for the automation side: each write reaches the module at once, and the
// write's reply with its read-back comes after replyDelayMs of the given clock; a station that
// is offline, or a channel told to refuse, leaves the write unconfirmed and the channel as it was.
class FakeRelayControl : public relay::busd::RelayControl
{
    Q_OBJECT
public:
    struct Write {
        qint64 atMs;
        relay::busd::ChannelId channel;
        bool on;
        QString text() const { return QStringLiteral("%1 %2 %3").arg(atMs).arg(channel.text(), on ? "on" : "off"); }
    };

    FakeRelayControl(relay::busd::Clock &clock, QList<int> stations) : m_clock(clock), m_stations(std::move(stations)) {}

    qint64 replyDelayMs = 20;
    QSet<int> offline;
    QSet<relay::busd::ChannelId> refusing;
    QList<Write> writes;
    QHash<relay::busd::ChannelId, bool> relays; // what the modules' channels are, whatever was confirmed
    QList<qint64> confirmedAt;                  // when each confirmation was reported

    QList<int> stations() const override { return m_stations; }
    bool lineUp() const override { return m_lineUp; }
    void setLineUp(bool up)
    {
        m_lineUp = up;
        emit lineAvailability(up);
    }
    void setStations(QList<int> stations) { m_stations = std::move(stations); }
    bool scanningNow = false;
    bool scanning() const override { return scanningNow; }
    void finishScan(QList<int> found)
    {
        scanningNow = false;
        m_stations = found;
        emit scanFinished(found);
    }

    void switchChannel(int station, int channel, bool on, std::function<void(bool)> done) override
    {
        const relay::busd::ChannelId id{station, channel};
        writes.append({m_clock.nowMs(), id, on});
        const bool answers = !offline.contains(station) && !refusing.contains(id);
        if (answers)
            relays.insert(id, on);
        m_clock.callAfter(replyDelayMs, [this, id, on, answers, done = std::move(done)] {
            if (answers)
                confirm(id, on);
            done(answers);
        });
    }

    // What a poll that saw the channel would report.
    void confirm(relay::busd::ChannelId id, bool on)
    {
        relays.insert(id, on);
        confirmedAt.append(m_clock.nowMs());
        emit channelConfirmed(id.station, id.channel, on);
    }

    void setAvailable(int station, bool online)
    {
        if (online)
            offline.remove(station);
        else
            offline.insert(station);
        emit stationAvailability(station, online);
    }

    QStringList writeTexts() const
    {
        QStringList texts;
        for (const Write &w : writes)
            texts << w.text();
        return texts;
    }

private:
    relay::busd::Clock &m_clock;
    QList<int> m_stations;
    bool m_lineUp = true;
};
