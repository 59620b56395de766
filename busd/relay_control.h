#pragma once

#include <QList>
#include <QObject>

#include <functional>

namespace relay::busd {

// What the service's automation side (MQTT) asks of the bus and hears from it. The bus side
// owns the line, its priorities and its polls; states it reports are the ones a module confirmed
// in a reply, never the ones asked for.
class RelayControl : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~RelayControl() override = default;

    // The stations of the configuration (or found by the scan at start).
    virtual QList<int> stations() const = 0;
    // True while the scan at start looks for the stations: stations() is not complete yet.
    virtual bool scanning() const { return false; }

    // Switches channel 1 to 4 of the station at write priority and reads it back; done(true)
    // once the module's reply confirmed the state asked for, done(false) when it did not answer,
    // refused it or the line is down. channelConfirmed follows a confirmation.
    virtual void switchChannel(int station, int channel, bool on, std::function<void(bool confirmed)> done) = 0;
    // The off that ends a pulse, due now: as switchChannel's off, ahead of the other offs waiting.
    virtual void endPulseNow(int station, int channel, std::function<void(bool confirmed)> done)
    {
        switchChannel(station, channel, false, std::move(done));
    }
    // Whether the line is open and working: while it is not, no station can answer.
    virtual bool lineUp() const = 0;

signals:
    // A channel state that a module's reply confirmed: a read-back after a write, or a poll, each
    // time one says it, changed or not.
    void channelConfirmed(int station, int channel, bool on);
    // A station answered polls again (true) or missed enough of them to count as offline.
    void stationAvailability(int station, bool online);
    // The line opened (true) or went away or could not be opened (false). While it is down the
    // stations' availability is unknown; each is told again once a poll has found it.
    void lineAvailability(bool up);
    // The scan at start has ended; stations() now holds what it found.
    void scanFinished(const QList<int> &found);
};

} // namespace relay::busd
