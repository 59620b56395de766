#pragma once

#include "console/console_state.h"
#include "modbus/line_policy.h"
#include "console/request_frame.h"
#include "config/config_locations.h"
#include "line/open_failure.h"
#include "line/port_names.h"
#include "ui/message_boxes.h"
#include "ui/network_device_dialog.h"
#include "ui/window_controls.h"

#include <QList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace relay {

class DeviceReturnWatch;
class FrontLamp;
class MSComm;
class PortList;
class ReceiveDump;
class StatusLine;

// The console: its only window, owner of the console state, the port component MSComm1
// and the polling timer Timer2. Every handler is one of its event handlers and runs on
// the window thread, one at a time. Its controls are members of its own, by their names.
class frmMain : public QWidget, private WindowControls
{
    Q_OBJECT
public:
    static QString programTitle();

    // Takes ownership of the port. Without message boxes of the caller's, real modal boxes
    // are shown. comm.set is kept in locations.settingsFolder; the port list's tooltips name
    // the device of each port.
    frmMain(MSComm *port, std::unique_ptr<MessageBoxes> messages, const ConfigLocations &locations,
            QWidget *parent = nullptr);
    // A portable copy: comm.set and comm.ports in programFolder.
    frmMain(MSComm *port, std::unique_ptr<MessageBoxes> messages, const QString &programFolder,
            QWidget *parent = nullptr);
    ~frmMain() override;

    const ConsoleState &state() const { return m_state; }

    // The traffic log lost lines (a full pipe or disk): the window's title says how many, as
    // the window has no status line of its own.
    void showTrafficLogLoss(qint64 lostLines);
    MSComm *port() const { return MSComm1; }
    bool pollingRunning() const { return Timer2.isActive(); }
    int pollingInterval() const { return m_timerInterval; }

    // The write requests of the relay panel.
    void ModbusSetReg(int StartaddressH, int StartAddL, int valueH, int valueL);
    void ModbusSetCoil(int StartaddressH, int StartAddL, int value);
    void OpenOnComm();

private:
    void buildWindow();
    QWidget *placeOnScreen(double scale);
    void keepFrameOnScreen(const QSize &content);
    void connectHandlers();

    void Form_Load();
    void Combo1_Click();
    void cmdCom_Click();
    void cmdOpen_Click(int Index);
    void cmdSaveState_Click(int Index);
    void comDoOnce_Click();
    void cmdOneM_Click();
    void cmdStopOnce_Click();
    void Timer2_Timer();
    void cmdReadAdd_Click();
    void cmdChangeID_Click();
    void MSComm1_OnComm();

    // The entry after COM16 names a gateway in a dialog.
    static constexpr int kNetworkDeviceEntry = HighestPortNumber;
    void addNetworkDevice();
    void openNetworkDeviceDialog(const std::optional<NetworkDeviceDialog::Filled> &filled = std::nullopt);
    void openKeptNetworkDevice(int port);
    void closePortIfOpen();
    bool configurePortFromChoice();
    void applySettings();
    void openPort();
    void bringToFront(QLabel *image);
    void reportOpening();
    void showLossNotice(const QString &detail);
    void showMessage(const QString &text, MessageIcon icon = MessageIcon::None,
                     const QString &title = QString(), const QString &detail = QString());
    void writeSequence(const std::function<Frame()> &buildFrame, std::int16_t replyLength,
                       std::int16_t replyKind);
    void prepareReceive();
    void holdReceive();
    void finishAddressRequest(const Frame &frame, int threshold);
    void sendFrame(const Frame &frame);
    void setTimer2(bool enabled, int interval);
    QString commSetPath() const;
    bool saveCommSet(QString &error); // error: the file and the system's reason
    bool keepAdapterOnPort(QString &error);
    void showPortDevices();
    QString deviceOfPort(int port) const;
    void showPortState();
    bool commSetExists() const;
    static int firstPresentPort(const QList<PortEntry> &entries); // 0: none
    void showNoPortChosen();
    QString closedPortCause() const;
    void deviceLost();
    void tellDeviceBack();
    void connectionMade();
    void reopenReturnedDevice();
    void connectionFailed();
    Transport lineTransport() const;
    void offerBusService(const OpenFailure &failure);

    ConsoleState m_state;
    MSComm *MSComm1;
    std::unique_ptr<MessageBoxes> m_messages;
    ConfigLocations m_locations;

    QTimer Timer2;
    bool m_timerEnabled = true; // enabled with interval 0 at start: it does not tick
    int m_timerInterval = 0;

    FrontLamp *m_frontLamp = nullptr;
    ReceiveDump *m_dump = nullptr; // what txtState shows
    PortList *m_portList = nullptr;
    StatusLine *m_statusLine = nullptr; // what Label4 shows
    DeviceReturnWatch *m_deviceReturn = nullptr;
    QString m_openedDevice; // the device the port last opened, as its entry names it
    bool m_reconnecting = false; // a lost network connection is being made again
    qint64 m_offeredService = 0; // the relay-busd whose line was offered: asked once
};

} // namespace relay
