#pragma once

#include "modbus/exchange_engine.h"
#include "modbus/line_policy.h"
#include "modbus/reply_check.h"
#include "modbus/rtu_frame.h"
#include "line/line_settings.h"
#include "line/open_failure.h"
#include "line/precise_timer.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <functional>
#include <memory>

namespace relay {

class NetworkPort;

// The master's end of the line, for every program that is one: sends one RTU request at a time
// (any function, up to 256 bytes with its CRC) and takes its reply whole, by the rules of
// ExchangeEngine. This is its adapter on the event loop: bytes are stamped when they are read
// from the device, and one microsecond timer wakes the engine when it asks.
// Everything happens on the event loop: the callback runs from it, never inside exchange().
//
// A serial device that fails (a read, a write, the adapter pulled) is closed at once and the
// exchange under way ends with DeviceLost. Through a network gateway the connection is made in
// the background; the first request goes out once it is, and a connection that ends or cannot
// be made ends the exchange with DeviceLost or NotSent, said as such.
class MasterLine : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const ExchangeOutcome &)>;

    explicit MasterLine(QObject *parent = nullptr);

    bool open(const QString &device, const LineSettings &settings, EchoMode echo, QString &error);
    // A device opened elsewhere, taken as a serial line (a fake device in tests). When its
    // class has a signal errorOccurred(QSerialPort::SerialPortError), its failures count as a
    // serial port's.
    void openOn(std::unique_ptr<QIODevice> device, const QString &name, const LineSettings &settings, EchoMode echo);
    void close();
    // request: a whole RTU frame, its CRC included.
    void exchange(const Bytes &request, const ExchangePolicy &policy, Done done);
    void exchange(const Frame &request, const ExchangePolicy &policy, Done done);
    // Drops the exchange under way: its callback is not called. A request that went out is
    // still owed its reply, which is set aside before the next request goes out.
    void cancel();

    // True once the line is known to hand back what is written (--echo on, or learnt).
    bool lineEchoes() const { return m_engine.lineEchoes(); }
    // The line is a network device.
    bool network() const { return m_network != nullptr; }
    // What lies between this master and the bus, for the line policy.
    Transport transport() const;
    // Why the connection to a network device could not be made; Kind::None once it was, and
    // for a serial line.
    OpenFailure connectFailure() const;

signals:
    // A whole frame, its CRC sound, that came while waiting for another reply or after a timeout
    // (never a converting gateway's own exception 0x0A or 0x0B: that is no module's).
    void frameSetAside(const QByteArray &frame);
    // Each event on the line as it happens, for a trace: kind is "tx", "rx", "echo", "aside",
    // "late", "timeout", "damaged", "exception", "retry" or "probe" (a read that goes before a
    // write to learn whether the line echoes); time in monotonicSeconds().
    void frameTraced(const QString &kind, double time, const QString &text);
    // Something the user should know that does not end the exchange (a stale lock removed).
    void warning(const QString &text);
    // The device went away (a pulled adapter, a failing read or write, a connection that
    // ended); the line is closed.
    void deviceLost(const QString &why);

private slots:
    void onSerialError(QSerialPort::SerialPortError error);

private:
    void adopt(std::unique_ptr<QIODevice> device, const QString &name, const LineSettings &settings, EchoMode echo);
    void startNow();
    void takeBytes();
    void takeBytesAt(Instant at);
    void onTimer();
    QString cutShortText() const;
    void apply(const EngineActions &actions);
    void write(const EngineAction &action);
    void setAside(const QByteArray &frame);
    void finish(const ExchangeOutcome &outcome);
    void failLater(ExchangeOutcome::Kind kind, const QString &problem);
    void onConnectFailed();
    void onConnectionLost(const QString &why);
    void loseDevice(const QString &why);
    void rearm();
    void trace(const char *kind, Instant at, const QString &text);

    ExchangeEngine m_engine;
    PreciseTimer m_timer;
    std::unique_ptr<QIODevice> m_device;
    NetworkPort *m_network = nullptr; // m_device, for a network device
    QString m_deviceName;
    QString m_lostReason; // why the device went away; empty while it is there
    Bytes m_request;
    ExchangePolicy m_policy;
    Done m_done;
    bool m_startPending = false; // waits for the connection
    quint64 m_generation = 0;    // of exchange() and cancel(), for callbacks queued before them
};

} // namespace relay
