// The window's port state: what the footer line and the port list tell, a lost device
// opened again when it is back, and an adapter kept on its port once saved.
#include "ui/frm_main.h"

#include "protocol/device_name.h"
#include "serial/mscomm.h"
#include "serial/port_names.h"
#include "ui/control_names.h"
#include "ui/device_return.h"
#include "ui/port_list.h"
#include "ui/status_line.h"
#include "ui/window_layout.h"

#include <QLabel>

namespace relay {

// The red lamp's tip and the footer line after an opening.
void frmMain::showPortState()
{
    const QString cause = MSComm1->PortOpen() ? QString() : openFailureText(MSComm1->lastOpenFailure());
    imgNotConnected->setToolTip(statusLampToolTip(cause));
    if (MSComm1->PortOpen()) {
        m_openedDevice = deviceOfPort(m_state.CommNum);
        m_statusLine->showOpened(m_state.CommNum, m_openedDevice, m_state.CommRate);
    } else {
        m_statusLine->showNotOpened(m_state.CommNum, cause);
    }
}

QString frmMain::deviceOfPort(int port) const
{
    return portEntries(m_locations).value(port - 1).device;
}

// The port component has closed the port. One box says so, unless a polling tick has shown
// it already; the port opens again by itself when the same device is back.
void frmMain::deviceLost()
{
    OpenFailure lost = MSComm1->lastOpenFailure();
    if (lost.kind != OpenFailure::Kind::DeviceLost) {
        lost = OpenFailure();
        lost.kind = OpenFailure::Kind::DeviceLost;
        lost.device = m_openedDevice;
    }
    const QString cause = openFailureText(lost);
    imgNotConnected->setToolTip(statusLampToolTip(cause));
    m_statusLine->showLost(m_state.CommNum, cause);
    const QString device = m_openedDevice;
    const int port = m_state.CommNum;
    m_deviceReturn->watch(device, [this, device, port] { return deviceOfPort(port) == device; });
    if (m_state.CommOK) {
        m_state.CommOK = false;
        showOpenPortError(cause);
    }
}

// While the device cannot be opened yet (its access rights may still be being set), the
// watch goes on and tries again.
void frmMain::reopenReturnedDevice()
{
    if (!MSComm1->PortOpen())
        MSComm1->setPortOpen(true);
    if (!MSComm1->PortOpen()) {
        showPortState();
        return;
    }
    m_deviceReturn->stop();
    // A network connection is made in the background and may still fail: connectionFailed.
    m_reconnecting = isNetworkDeviceName(m_openedDevice.toStdString());
    OpenOnComm();
    m_state.CommOK = true;
    showPortState();
}

// A network connection failed after the opening returned: the port did not open, and the lamp
// and the footer say why. A lost connection that could not be made again is tried again later,
// without another box.
void frmMain::connectionFailed()
{
    bringToFront(imgNotConnected);
    reportOpening();
    if (!m_reconnecting)
        return;
    m_reconnecting = false;
    m_state.CommOK = false;
    const QString device = m_openedDevice;
    const int port = m_state.CommNum;
    m_deviceReturn->watch(device, [this, device, port] { return deviceOfPort(port) == device; });
}

// An adapter on a port by discovery alone stays there across replugging and restarts once
// saved: a comm.ports line names it by its by-id name.
bool frmMain::keepAdapterOnPort(QString &error)
{
    const PortEntry entry = portEntries(m_locations).value(m_state.CommNum - 1);
    if (entry.source != PortEntry::Source::Adapter)
        return true;
    QString reason;
    if (recordPortDevice(m_locations, m_state.CommNum, entry.device, &reason))
        return true;
    error = windowText(QT_TRANSLATE_NOOP("Window", "无法写入 %1")).arg(m_locations.commPortsPaths.constFirst() + QStringLiteral(": ") + reason);
    return false;
}

// Read again each time the list opens, so an edit of comm.ports or a device plugged in shows at once.
void frmMain::showPortDevices()
{
    m_portList->showEntries(portEntries(m_locations));
}

} // namespace relay
