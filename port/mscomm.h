#pragma once

#include "line/open_failure.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace relay {

// Kinds of event that OnComm reports in CommEvent. The console acts on Receive only and
// counts the others.
namespace CommEvents {
constexpr int Receive = 2;        // RThreshold bytes are waiting
constexpr int RxOverflow = 1008;  // the input buffer was full; excess bytes were dropped
constexpr int DeviceLost = 1011;  // the device went away while open; the port is closed now
}

// The serial-port component the console drives. Every setter may refuse a step (returns
// false); the console's handlers go on with their next step when one fails.
// OnComm is emitted from the event loop, one event at a time, never inside a handler.
class MSComm : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~MSComm() override = default;

    virtual bool setCommPort(std::int16_t port) = 0; // 1 to 16; refused while open
    virtual std::int16_t CommPort() const = 0;

    // "baud,parity,data,stop", for example "9600,N,8,1"; parity N, E, O, M or S.
    // A malformed text is refused and the settings in force stay.
    virtual bool setSettings(const QString &settings) = 0;
    virtual QString Settings() const = 0;

    virtual bool setPortOpen(bool open) = 0;
    virtual bool PortOpen() const = 0;
    // Why the last opening failed; Kind::None once an opening has worked.
    virtual OpenFailure lastOpenFailure() const = 0;

    virtual bool setInputMode(int mode) = 0;      // 1: binary
    virtual bool setInputLen(int length) = 0;     // 0: Input takes every waiting byte
    virtual bool setInBufferCount(int count) = 0; // 0: discard what waits
    virtual int InBufferCount() const = 0;
    virtual bool setOutBufferCount(int count) = 0; // 0: discard what is not yet sent
    virtual bool setSThreshold(int threshold) = 0; // 0: no event for sent bytes
    virtual bool setRThreshold(int threshold) = 0; // 0: no receive event
    virtual int RThreshold() const = 0;

    virtual bool Output(const QByteArray &bytes) = 0; // refused when closed or not writable
    virtual std::optional<QByteArray> Input() = 0;    // every waiting byte; nothing when closed
    virtual int CommEvent() const = 0;                // kind of the event being handled

signals:
    void OnComm();
    // An opening that setPortOpen(true) accepted has failed since (a network connection that
    // could not be made): PortOpen() is false now and lastOpenFailure() tells why.
    void openingFailed();
    // An opening that setPortOpen(true) accepted before its connection was made (a network
    // device) is connected now.
    void connectionMade();
};

} // namespace relay
