#pragma once

#include "config/config_locations.h"
#include "modbus/echo_filter.h"
#include "modbus/line_keeper.h"
#include "line/line_settings.h"
#include "port/mscomm.h"
#include "line/network_line.h"
#include "line/precise_timer.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>

namespace relay {

// The port component over QSerialPort. Port n opens the device that comm.ports names (see
// port_names.h), exclusively.
//
// Received bytes wait in a buffer of InBufferSize bytes. Once at least RThreshold of them
// wait, a receive event follows as soon as the line has been quiet for 3.5 character times,
// or at the latest MaxReceiveHold after the threshold was reached, so that a reply arriving
// in pieces is taken whole while a continuous stream still gets its events. Arriving bytes
// raise the event; changing RThreshold alone raises none. A Modbus TCP reply ends at the
// length its header gives: its event follows at once, even when it is shorter than RThreshold
// (an exception reply), since nothing more of it can come.
//
// The component keeps the line's rules by the line keeper every master here uses (LineKeeper):
// a request that would start sooner than the frame silence after the last byte on the line
// (received, or sent) waits until the silence has passed, but never longer than the longest
// frame takes; and the line's echo is learnt as it comes. A copy of a request that no reply
// could be (the copy of a read), or any copy once the line is known to echo, is the echo and is
// dropped, however late it comes; so is a copy read so soon after the write that no reply could
// have begun. Any other exact copy of a write on a line not yet known to echo is held until
// more bytes show it was the echo, or handed on as the reply when none follow in time.
// Bytes are stamped when they are read from the device.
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

    // Opens the component on a device of the caller's, as a serial line at the settings in
    // force (a fake device in tests), opening the device unless it is open. When its class has
    // a signal errorOccurred(QSerialPort::SerialPortError), its failures count as a serial port's.
    bool openOn(std::unique_ptr<QIODevice> device, const QString &name);

private slots:
    void onPortError(QSerialPort::SerialPortError error);

private:
    struct WaitingRequest {
        QByteArray bytes;
        Instant gateFrom; // the wait for the silence counts from then
    };

    QIODevice &device();
    QIODevice &serialLine();
    bool openNetwork(const QString &named);
    bool makeNetworkLine(const QString &named);
    void onNetworkOpenFailed();
    void loseDevice();
    bool openPort();
    void startLine(const QString &name);
    void closePort();
    bool applyLineSettings(const LineSettings &settings);
    void takeIncoming();
    void keep(const QByteArray &incoming);
    QByteArray withoutEcho(const QByteArray &read, Instant arrived);
    void holdCopy(Instant arrived);
    void releaseHeldCopy();
    void dropHeldCopy();
    bool writeNow(const QByteArray &bytes);
    void sendWaitingRequests();
    void onLineTimer();
    void armLineTimer();
    Instant gateOpensAt(const WaitingRequest &request) const;
    void noteUnreadBytes();
    qsizetype waitingBytes() const;
    std::chrono::microseconds wireTime(qsizetype bytes) const;
    void armReceiveEvent();
    void raiseReceiveEvent();
    void stopReceiveTimers();
    void raise(int kind);
    void scheduleDelivery();
    void deliverNext();
    bool receiveEventDue() const;

    ConfigLocations m_locations;
    QSerialPort m_port;
    std::unique_ptr<QIODevice> m_adopted; // the serial line instead of m_port, when given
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
    bool m_wholeReplyWaiting = false; // a converting gateway's reply, whole however short
    LineKeeper m_keeper; // the silence before a request and the line's echo
    EchoFilter m_echo; // a 2-wire adapter hands each request back before the module answers
    Bytes m_lastRequest;
    Instant m_echoOnlyUntil{0}; // a copy of the last request begun by then is its echo
    Instant m_copyStart{0};     // when the first bytes of that copy were read
    QByteArray m_heldCopy; // a copy of a write that may be the echo or the reply
    std::optional<Instant> m_copyHeldUntil; // then the held copy is handed on as the reply
    std::deque<WaitingRequest> m_waitingRequests;
    PreciseTimer m_lineTimer; // a held copy's time and the next waiting request's
    QSerialPort::SerialPortError m_lastSerialError = QSerialPort::NoError;
    QTimer m_quietTimer;
    QTimer m_holdTimer;
    std::deque<int> m_pendingEvents;
    bool m_deliveryScheduled = false;
    bool m_delivering = false;
    int m_commEvent = 0;
};

} // namespace relay
