#pragma once

#include "config/config_locations.h"
#include "protocol/echo_filter.h"
#include "serial/line_settings.h"
#include "serial/mscomm.h"
#include "serial/network_line.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <deque>

namespace relay {

// The port component over QSerialPort. Port n opens the device that comm.ports names (see
// port_names.h), exclusively.
//
// Received bytes wait in a buffer of InBufferSize bytes. Once at least RThreshold of them
// wait, a receive event follows as soon as the line has been quiet for 3.5 character times,
// or at the latest MaxReceiveHold after the threshold was reached, so that a reply arriving
// in pieces is taken whole while a continuous stream still gets its events. Arriving bytes
// raise the event; changing RThreshold alone raises none.
//
// A comm.ports line may name a network device instead (tcp://HOST:PORT, modbus-tcp://HOST[:PORT]):
// the port then opens a NetworkLine (the network module, loaded then). Opening returns at once and PortOpen() holds while the
// connection is made; Output is refused until it is. A connection that cannot be made emits
// openingFailed(); one lost while open is a device loss.
class QSerialComm : public MSComm
{
    Q_OBJECT
public:
    static constexpr int InBufferSize = 4096;
    static constexpr int OutBufferSize = 4096;
    static constexpr std::chrono::milliseconds MaxReceiveHold{50};

    explicit QSerialComm(ConfigLocations locations, QObject *parent = nullptr);
    // A portable copy: comm.ports in programFolder.
    explicit QSerialComm(const QString &programFolder, QObject *parent = nullptr);
    ~QSerialComm() override;

    bool setCommPort(std::int16_t port) override;
    std::int16_t CommPort() const override;

    bool setSettings(const QString &settings) override;
    QString Settings() const override;

    bool setPortOpen(bool open) override;
    bool PortOpen() const override;
    OpenFailure lastOpenFailure() const override;

    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override;
    int InBufferCount() const override;
    bool setOutBufferCount(int count) override;
    bool setSThreshold(int threshold) override;
    bool setRThreshold(int threshold) override;
    int RThreshold() const override;

    bool Output(const QByteArray &bytes) override;
    std::optional<QByteArray> Input() override;
    int CommEvent() const override;

    // How long a network device's connection is waited for.
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }

private:
    QIODevice &device();
    bool openNetwork(const QString &named);
    bool makeNetworkLine(const QString &named);
    void onNetworkOpenFailed();
    void loseDevice();
    bool openPort();
    void closePort();
    bool applyLineSettings(const LineSettings &settings);
    void takeIncoming();
    void armReceiveEvent();
    void raiseReceiveEvent();
    void stopReceiveTimers();
    void onPortError(QSerialPort::SerialPortError error);
    void raise(int kind);
    void scheduleDelivery();
    void deliverNext();
    bool receiveEventDue() const;

    ConfigLocations m_locations;
    QSerialPort m_port;
    std::unique_ptr<NetworkLine> m_network; // made at the first network device opened
    bool m_onNetwork = false;
    std::chrono::milliseconds m_connectTimeout = NetworkLine::DefaultConnectTimeout;
    std::int16_t m_commPort = 1;
    LineSettings m_settings;
    int m_rThreshold = 0;
    int m_inputLen = 0;
    bool m_deviceLost = false;
    OpenFailure m_openFailure;
    QString m_openedName; // the open device as a failure names it
    QString m_openDevice; // the resolved device while open
    QByteArray m_inBuffer;
    EchoFilter m_echo; // a 2-wire adapter hands each request back before the module answers
    QTimer m_quietTimer;
    QTimer m_holdTimer;
    std::deque<int> m_pendingEvents;
    bool m_deliveryScheduled = false;
    bool m_delivering = false;
    int m_commEvent = 0;
};

} // namespace relay
