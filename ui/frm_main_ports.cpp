// The window's port: the port panel's settings and comm.set, what the footer line and the
// port list tell, a lost device opened again when it is back, and an adapter kept on its
// port once saved.
#include "ui/frm_main.h"

#include "common/log_categories.h"
#include "modbus/network_device.h"
#include "modbus/modbus.h"
#include "console/number_text.h"
#include "line/bus_service_note.h"
#include "port/mscomm.h"
#include "line/port_names.h"
#include "config/settings_file.h"
#include "ui/control_names.h"
#include "ui/device_return.h"
#include "ui/list_combo.h"
#include "ui/network_device_dialog.h"
#include "ui/port_list.h"
#include "ui/status_line.h"
#include "ui/window_layout.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cerrno>

namespace relay {
namespace {

constexpr int kDefaultBaud = 9600;

const char *const kChoosePort = QT_TRANSLATE_NOOP("Window", "请选择端口");
const char *const kChooseBaud = QT_TRANSLATE_NOOP("Window", "请选择波特率");
const char *const kSavedButNotOpen = QT_TRANSLATE_NOOP("Window", "串口设置已保存，但串口没有打开。");
const char *const kPortInUse = QT_TRANSLATE_NOOP("Window", "所选的串行端口已被其他设备所使用!");
const char *const kSaved = QT_TRANSLATE_NOOP("Window", "串口设置保存成功");
const char *const kSaveFailed = QT_TRANSLATE_NOOP("Window", "串口设置保存失败");
const char *const kSystemInfo = QT_TRANSLATE_NOOP("Window", "系统信息");
const char *const kNoSettingsFolder =
    QT_TRANSLATE_NOOP("Window", "无法保存 comm.set：没有设置 HOME，找不到用户的配置文件夹。");
const char *const kCannotMakeFolder = QT_TRANSLATE_NOOP("Window", "无法创建文件夹 %1：%2");
const char *const kCannotWrite = QT_TRANSLATE_NOOP("Window", "无法写入 %1");
const char *const kSystemNote = QT_TRANSLATE_NOOP("Window", "系统提示");
const char *const kDeviceBack = QT_TRANSLATE_NOOP("Window", "设备已恢复连接");
const char *const kReopened = QT_TRANSLATE_NOOP("Window", "COM%1 已重新打开：%2");
const char *const kOfferService = QT_TRANSLATE_NOOP("Window", "COM%1 的总线由 relay-busd（进程 %2）提供服务。要通过它连接吗（%3）？");
const char *const kOfferServiceDetail =
    QT_TRANSLATE_NOOP("Window", "“是”打开“网络设备”对话框并填好它的地址；连接成功后 COM%1 改为通过 relay-busd 连接。");

bool heldByBusService(const OpenFailure &failure)
{
    return failure.kind == OpenFailure::Kind::InUse && failure.holderPid > 0 && failure.holderName == QLatin1String(BusServiceProgram);
}

QString settingsText(int baud)
{
    return QStringLiteral("%1,N,8,1").arg(baud);
}

} // namespace

// ---- Port settings --------------------------------------------------------------------
// The port handlers run step by step: a step the port refuses is skipped.

void frmMain::Form_Load()
{
    const CommSetting stored = readCommSet(commSetPath());
    m_state.CommNum = stored.CommNum;
    m_state.CommRate = stored.CommRate;
    txtStationID->setText(QStringLiteral("1"));

    MSComm1->setCommPort(m_state.CommNum);
    MSComm1->setInputMode(1);
    MSComm1->setInputLen(0);
    MSComm1->setInBufferCount(0);
    MSComm1->setOutBufferCount(0);
    MSComm1->setSThreshold(0);
    MSComm1->setRThreshold(1);

    if (m_state.CommRate == 0)
        m_state.CommRate = kDefaultBaud;
    applySettings();

    for (int i = 0; i < Combo2->count(); ++i) {
        if (Combo2->itemText(i).toInt() == m_state.CommRate)
            Combo2->select(i);
    }
    const QString portEntry = QStringLiteral("COM%1").arg(m_state.CommNum);
    int portIndex = Combo1->findText(portEntry, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A first start opens what is there, as if the operator had chosen it; nothing is written.
    if (portIndex < 0 && !commSetExists())
        portIndex = firstPresentPort(portEntries(m_locations)) - 1;
    if (portIndex >= 0) {
        Combo1->select(portIndex);
        Combo1_Click();
    } else {
        showNoPortChosen();
    }
}

bool frmMain::commSetExists() const
{
    const QFileInfo file(commSetPath());
    return file.exists() || file.isSymLink();
}

// The first port a comm.ports line names whose device is there (a network device always
// counts: only a connection can tell), else the first port an adapter found has taken.
int frmMain::firstPresentPort(const QList<PortEntry> &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        const PortEntry &entry = entries[i];
        if (entry.source == PortEntry::Source::CommPorts
            && (entry.found || isNetworkDeviceName(entry.device.toStdString()) || QFileInfo::exists(entry.device)))
            return i + 1;
    }
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].source == PortEntry::Source::Adapter && entries[i].found)
            return i + 1;
    }
    return 0;
}

void frmMain::showNoPortChosen()
{
    imgNotConnected->setToolTip(statusLampToolTip(StatusLine::noPortChosenText()));
    m_statusLine->showNoPortChosen();
}

// Why a request found the port closed: the last opening's cause, or that none was chosen.
QString frmMain::closedPortCause() const
{
    const QString cause = openFailureText(MSComm1->lastOpenFailure());
    if (cause.isEmpty() && Combo1->selectedIndex() < 0)
        return StatusLine::noPortChosenText();
    return cause;
}

void frmMain::Combo1_Click()
{
    if (!configurePortFromChoice())
        return;
    applySettings();
    if (MSComm1->PortOpen())
        return;
    openPort();
}

void frmMain::cmdCom_Click()
{
    // A typed rate is never used, and saving another rate than the one shown would be a lie:
    // without a chosen entry nothing is touched.
    const int baudIndex = Combo2->selectedIndex();
    if (baudIndex < 0) {
        showMessage(windowText(kChooseBaud));
        return;
    }
    if (!configurePortFromChoice())
        return;
    m_state.CommRate = Combo2->itemText(baudIndex).toInt();
    applySettings();
    if (MSComm1->PortOpen()) {
        showMessage(windowText(kPortInUse), MessageIcon::Warning, windowText(kSystemInfo));
        return;
    }
    openPort();
    // Tell the truth about the save and the opening rather than always reporting success.
    const QString cause = MSComm1->PortOpen() ? QString() : openFailureText(MSComm1->lastOpenFailure());
    QString saveError;
    if (!saveCommSet(saveError))
        showMessage(windowText(kSaveFailed), MessageIcon::Warning, windowText(kSystemInfo),
                    cause.isEmpty() ? saveError : saveError + QLatin1Char('\n') + cause);
    else if (!MSComm1->PortOpen())
        showMessage(windowText(kPortInUse), MessageIcon::Warning, windowText(kSystemInfo),
                    windowText(kSavedButNotOpen) + cause);
    else
        showMessage(windowText(kSaved), MessageIcon::None, windowText(kSystemNote));
}

// Steps shared by both port handlers: close, check the choice, set the port number.
// Returns false when the handler ends because no entry is chosen.
bool frmMain::configurePortFromChoice()
{
    m_deviceReturn->stop();
    m_reconnecting = false;
    closePortIfOpen();
    const int chosen = Combo1->selectedIndex();
    if (chosen < 0) {
        showMessage(windowText(kChoosePort));
        return false;
    }
    MSComm1->setCommPort(static_cast<std::int16_t>(chosen + 1));
    m_state.CommNum = MSComm1->CommPort();
    return true;
}

void frmMain::closePortIfOpen()
{
    if (MSComm1->PortOpen())
        MSComm1->setPortOpen(false);
}

void frmMain::applySettings()
{
    MSComm1->setSettings(settingsText(m_state.CommRate));
}

void frmMain::openPort()
{
    MSComm1->setPortOpen(true);
    OpenOnComm();
    m_state.CommOK = true;
    // The green lamp must never stay in front of a port that did not open.
    if (!MSComm1->PortOpen())
        bringToFront(imgNotConnected);
    reportOpening();
}

// The red lamp's tip tells why the port did not open, and so does standard error, since
// a port chosen from the list opens without a box.
void frmMain::reportOpening()
{
    showPortState();
    const QString cause = MSComm1->PortOpen() ? QString() : openFailureText(MSComm1->lastOpenFailure());
    if (!cause.isEmpty())
        qWarning().noquote() << QStringLiteral("COM%1:").arg(m_state.CommNum) << cause;
}

void frmMain::OpenOnComm()
{
    MSComm1->setRThreshold(1);
    MSComm1->setInputMode(1);
}

QString frmMain::commSetPath() const
{
    return m_locations.commSetPath();
}

bool frmMain::saveCommSet(QString &error)
{
    if (m_locations.settingsFolder.isEmpty()) {
        error = windowText(kNoSettingsFolder);
        return false;
    }
    // The per-user folder may not exist yet; a portable copy's folder always does.
    if (!m_locations.portable && !QDir().mkpath(m_locations.settingsFolder)) {
        error = windowText(kCannotMakeFolder).arg(m_locations.settingsFolder, qt_error_string(errno));
        return false;
    }
    QString reason;
    if (!writeCommSet(commSetPath(), m_state.CommNum, m_state.CommRate, &reason)) {
        error = windowText(kCannotWrite).arg(reason);
        return false;
    }
    return keepAdapterOnPort(error);
}

// ---- Port state ----------------------------------------------------------------------

// The red lamp's tip and the footer line after an opening.
void frmMain::showPortState()
{
    const QString cause = MSComm1->PortOpen() ? QString() : openFailureText(MSComm1->lastOpenFailure());
    imgNotConnected->setToolTip(statusLampToolTip(cause));
    if (MSComm1->PortOpen()) {
        const PortEntry entry = portEntries(m_locations).value(m_state.CommNum - 1);
        m_openedDevice = entry.device;
        m_statusLine->showOpened(m_state.CommNum, shortDeviceName(entry), m_openedDevice, m_state.CommRate);
        return;
    }
    const OpenFailure failure = MSComm1->lastOpenFailure();
    if (!heldByBusService(failure)) {
        m_statusLine->showNotOpened(m_state.CommNum, cause);
        return;
    }
    m_statusLine->showServedByService(m_state.CommNum, failure.holderPid, servedAddress(failure.holderPid, openedDevice(failure)).value_or(QString()));
    offerBusService(failure);
}

// Asked once for each relay-busd met, and only when its note says where it serves the line:
// yes opens the network-device dialog filled in for it.
void frmMain::offerBusService(const OpenFailure &failure)
{
    const std::optional<QString> address = servedAddress(failure.holderPid, openedDevice(failure));
    if (!address || m_offeredService == failure.holderPid)
        return;
    const ParsedNetworkDevice served = parseNetworkDevice(address->toStdString());
    if (!served.device)
        return;
    m_offeredService = failure.holderPid;
    const int port = m_state.CommNum;
    const NetworkDevice device = *served.device;
    const QString text = windowText(kOfferService).arg(QString::number(port), QString::number(failure.holderPid), *address);
    // Asked from the event loop: at start-up the window is shown first.
    QTimer::singleShot(0, this, [this, text, device, port] {
        m_messages->offer(text, windowText(kSystemNote), windowText(kOfferServiceDetail).arg(QString::number(port)),
                          [this, device, port] { openNetworkDeviceDialog(NetworkDeviceDialog::Filled{device, port}); });
    });
}

// What lies between the console and the bus, for the reply wait the footer keeps.
Transport frmMain::lineTransport() const
{
    const ParsedNetworkDevice network = parseNetworkDevice(m_openedDevice.toStdString());
    if (!network.device)
        return Transport::SerialLine;
    return network.device->mode == NetworkDevice::Mode::Converting ? Transport::ConvertingGateway
                                                                   : Transport::TransparentGateway;
}

QString frmMain::deviceOfPort(int port) const
{
    return portDevice(port, m_locations);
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
    qCDebug(lcUi).noquote() << "lost" << m_openedDevice << "- watching for its return";
    imgNotConnected->setToolTip(statusLampToolTip(cause));
    m_statusLine->showLost(m_state.CommNum, cause);
    const QString device = m_openedDevice;
    const int port = m_state.CommNum;
    m_deviceReturn->watch(device, [this, device, port] { return deviceOfPort(port) == device; });
    if (m_state.CommOK) {
        m_state.CommOK = false;
        showLossNotice(cause);
    }
}

// The loss box, if the operator has not closed it yet, says that the device is back.
void frmMain::tellDeviceBack()
{
    m_messages->updateNotice(windowText(kDeviceBack),
                             windowText(kReopened).arg(QString::number(m_state.CommNum), m_openedDevice));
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
    qCDebug(lcUi).noquote() << m_openedDevice << "is back and open again";
    // A network connection is made in the background and may still fail (connectionFailed);
    // the device is back once it is made (connectionMade).
    m_reconnecting = isNetworkDeviceName(m_openedDevice.toStdString());
    OpenOnComm();
    m_state.CommOK = true;
    showPortState();
    if (!m_reconnecting)
        tellDeviceBack();
}

void frmMain::connectionMade()
{
    if (m_reconnecting)
        tellDeviceBack();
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

// The entry is no port: the box goes back to what it showed, and the port stays as it was.
void frmMain::addNetworkDevice()
{
    Combo1->undoChoice();
    openNetworkDeviceDialog();
}

void frmMain::openNetworkDeviceDialog(const std::optional<NetworkDeviceDialog::Filled> &filled)
{
    auto *dialog = new NetworkDeviceDialog(portEntries(m_locations), [this](int port, const QString &device, QString *reason) {
        return setPortDevice(m_locations, port, device, reason);
    }, this);
    if (filled)
        dialog->fillIn(*filled);
    // The probe reads from the station the window names, a module's own address.
    const std::optional<std::uint8_t> station = byteValue(txtStationID->text().toStdString());
    dialog->setProbe(station && *station >= 1 && *station <= modbus::MaxAddress ? *station : 1, m_state.CommRate);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &NetworkDeviceDialog::deviceKept, this, &frmMain::openKeptNetworkDevice);
    dialog->open();
}

// Opened as if the operator had chosen it, a moment after the dialog's trial connection ended,
// so that a gateway serving one client at a time has seen it go.
void frmMain::openKeptNetworkDevice(int port)
{
    constexpr int TrialGapMs = 200;
    showPortDevices();
    Combo1->select(port - 1);
    QTimer::singleShot(TrialGapMs, this, [this, port] {
        if (Combo1->selectedIndex() == port - 1)
            Combo1_Click();
    });
}

// Read again each time the list opens, so an edit of comm.ports or a device plugged in shows at once.
void frmMain::showPortDevices()
{
    m_portList->showEntries(portEntries(m_locations));
}

} // namespace relay
