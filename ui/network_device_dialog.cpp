/*
 * Turns the typed fields into a device name, tries that device in the background and hands the
 * name to the m_keep callback once the trial allows it. tryDevice starts a GatewayProber, whose
 * signals lead to failed or to probed, and probed goes on to keepTried or asks for a second try.
 * m_trying holds the name under trial and m_unanswered the last one that connected without
 * answering; comparing the two tells a first silent try from a repeated one. Notes and status
 * texts end in fitToContents, which needs the finished layout.
 */
#include "ui/network_device_dialog.h"

#include "modbus/network_device.h"
#include "line/open_failure.h"
#include "ui/gateway_prober.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace relay {
namespace {

// Looks up at run time what QT_TRANSLATE_NOOP marked for lupdate. The context here must stay the
// same as in those marks, or the texts appear untranslated.
QString translated(const char *source)
{
    return QCoreApplication::translate("NetworkDeviceDialog", source);
}

// The largest number 16 bits hold, so deviceName can narrow the spin box value to uint16_t without
// loss.
constexpr int HighestTcpPort = 65535;

} // namespace

NetworkDeviceDialog::NetworkDeviceDialog(const QList<PortEntry> &entries, Keep keep, QWidget *parent)
    : QDialog(parent), m_entries(entries), m_keep(std::move(keep))
{
    setObjectName(QStringLiteral("NetworkDeviceDialog"));
    setWindowTitle(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "网络设备")));
    m_host = new QLineEdit(this);
    m_host->setObjectName(QStringLiteral("host"));
    m_port = new QSpinBox(this);
    m_port->setObjectName(QStringLiteral("tcpPort"));
    m_port->setRange(1, HighestTcpPort);
    m_port->setValue(ModbusTcpDefaultPort);
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("kind"));
    m_kind->addItem(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "RTU over TCP（透明传输）")),
                    int(NetworkDevice::Mode::Transparent));
    m_kind->addItem(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "Modbus TCP（网关转换）")),
                    int(NetworkDevice::Mode::Converting));
    // Port 502 is Modbus TCP's own, and relay-busd speaks it.
    m_kind->setCurrentIndex(m_kind->findData(int(NetworkDevice::Mode::Converting)));
    m_comPort = new QComboBox(this);
    m_comPort->setObjectName(QStringLiteral("comPort"));
    for (int port = 1; port <= HighestPortNumber; ++port)
        m_comPort->addItem(QStringLiteral("COM%1").arg(port), port);
    // Ports count from 1 and list positions from 0, so COM3 is the entry at index 2.
    m_comPort->setCurrentIndex(nextFreePort(entries) - 1);
    m_portNote = new QLabel(this);
    m_portNote->setWordWrap(true);
    m_portNote->setTextFormat(Qt::PlainText);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText); // the cause names a host the operator typed

    auto *form = new QFormLayout;
    form->addRow(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "主机")), m_host);
    form->addRow(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "端口")), m_port);
    form->addRow(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "协议")), m_kind);
    form->addRow(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "串口号")), m_comPort);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_connect = m_buttons->addButton(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "连接")),
                                     QDialogButtonBox::AcceptRole);
    m_connect->setObjectName(QStringLiteral("connect"));
    m_connect->setDefault(true);
    auto *layout = new QVBoxLayout(this);
    // Wrapped notes ask for more height as they grow: the dialog grows with them, rather than
    // squeezing its fields.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    layout->addLayout(form);
    layout->addWidget(m_portNote);
    layout->addWidget(m_status);
    layout->addWidget(m_buttons);

    // The accept button leads to tryDevice and not to accept(), so pressing it does not close the
    // dialog; keepTried does that after the device is recorded.
    connect(m_buttons, &QDialogButtonBox::accepted, this, &NetworkDeviceDialog::tryDevice);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected only after the list is filled: adding the first item already changes the index,
    // and showPortNote would then run before the note label and the layout exist.
    connect(m_comPort, &QComboBox::currentIndexChanged, this, &NetworkDeviceDialog::showPortNote);
    showPortNote();
    // Wide enough for a note of two or three lines rather than a column of short ones.
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

// Defined here, where GatewayProber is a complete type, because the header only declares it and
// unique_ptr needs the whole class to delete it.
NetworkDeviceDialog::~NetworkDeviceDialog() = default;

void NetworkDeviceDialog::fillIn(const Filled &filled)
{
    m_host->setText(QString::fromStdString(filled.device.host));
    m_port->setValue(filled.device.port);
    m_kind->setCurrentIndex(m_kind->findData(int(filled.device.mode)));
    // A number outside the list is moved to its nearest end: 0 becomes 1 and selects index 0, the
    // entry COM1.
    m_comPort->setCurrentIndex(std::clamp(filled.comPort, 1, int(HighestPortNumber)) - 1);
    showPortNote();
}

// Takes effect with the next trial, since tryDevice reads both values when it starts one.
void NetworkDeviceDialog::setProbe(std::uint8_t station, int baud)
{
    m_probeStation = station;
    m_probeBaud = baud;
}

// Reads the mode stored with the entry and not its position, so the entries can be reordered
// freely.
NetworkDevice::Mode NetworkDeviceDialog::chosenKind() const
{
    return NetworkDevice::Mode(m_kind->currentData().toInt());
}

// The entry at index i stands for COM i+1: when the first two have other sources and the third is
// Default, the result is 3. An empty list, or one without a Default entry, gives 1, which may then
// be a port already in use.
int NetworkDeviceDialog::nextFreePort(const QList<PortEntry> &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].source == PortEntry::Source::Default)
            return i + 1;
    }
    return 1;
}

int NetworkDeviceDialog::chosenPort() const
{
    return m_comPort->currentData().toInt();
}

QString NetworkDeviceDialog::status() const
{
    return m_status->text();
}

// Spaces around the host are dropped, then the name is built, parsed and built again from the
// parsed device. On success problem is left untouched.
QString NetworkDeviceDialog::deviceName(QString *problem) const
{
    NetworkDevice device;
    device.mode = chosenKind();
    device.host = m_host->text().trimmed().toStdString();
    device.port = std::uint16_t(m_port->value());
    // Read back as comm.ports will read it: a host with other characters never gets there.
    const ParsedNetworkDevice parsed = parseNetworkDevice(networkDeviceName(device));
    if (device.host.empty() || !parsed.device) {
        if (problem)
            *problem = translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "请填写网关的主机名或 IP 地址（字母、数字、“-”和“.”，IPv6 地址不带方括号）。"));
        return QString();
    }
    return QString::fromStdString(networkDeviceName(*parsed.device));
}

// A port that comm.ports names already is said before it is replaced.
void NetworkDeviceDialog::showPortNote()
{
    // value() gives a default entry when the list is shorter than the chosen port, where
    // operator[] would read past the end.
    const PortEntry entry = m_entries.value(chosenPort() - 1);
    const bool named = entry.source == PortEntry::Source::CommPorts;
    m_portNote->setVisible(named);
    // Both values go into one arg call, so a "%1" inside a device path is not taken for a
    // placeholder.
    if (named)
        m_portNote->setText(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "comm.ports 中 COM%1 现在打开 %2，连接成功后将被替换。"))
                                .arg(QString::number(chosenPort()), entry.device));
    fitToContents();
}

// Only ever makes the dialog taller: if the layout needs 220 pixels at the present width and the
// height is 180, it becomes 220, while a height of 300 stays.
void NetworkDeviceDialog::fitToContents()
{
    // Makes the layout take in a label just changed or hidden before its height is asked for.
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : layout()->totalSizeHint().height();
    if (height() < needed)
        resize(width(), needed);
}

void NetworkDeviceDialog::tryDevice()
{
    QString problem;
    const QString name = deviceName(&problem);
    if (name.isEmpty()) {
        showStatus(problem);
        return;
    }
    // Replaces the prober of the previous try. The button is off while a trial runs, so by then
    // that one has reported its end.
    m_trial = std::make_unique<GatewayProber>();
    connect(m_trial.get(), &GatewayProber::failed, this, &NetworkDeviceDialog::failed);
    connect(m_trial.get(), &GatewayProber::connected, this, [this] {
        showStatus(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "已连接到 %1，正在检测它的协议…")).arg(m_trying));
    });
    connect(m_trial.get(), &GatewayProber::finished, this, &NetworkDeviceDialog::probed);
    // A device that answered neither kind a moment ago is kept as chosen once it connects.
    GatewayProber::Timing timing = GatewayProber::timingFor(m_probeBaud);
    // The whole name is compared, so an edit that changes it brings the full waits back.
    if (name == m_unanswered)
        timing.modbusTcpWait = timing.rtuWait = std::chrono::milliseconds(0);
    QString missing;
    // The name was built from a parsed device, so the result is dereferenced without a check. When
    // start refuses, the button is still enabled and the reason becomes the status.
    if (!m_trial->start(*parseNetworkDevice(name.toStdString()).device, m_probeStation, timing, &missing)) {
        m_trial.reset();
        showStatus(missing);
        return;
    }
    m_trying = name;
    // Holds off a second trial while this one runs; failed and probed enable the button again.
    m_connect->setEnabled(false);
    showStatus(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "正在连接 %1…")).arg(name));
}

// The kind that answered is kept, whichever was chosen. When neither did, the dialog says so
// and a second try of the same device keeps the kind chosen.
void NetworkDeviceDialog::probed(ProbeAnswer answer)
{
    m_connect->setEnabled(true);
    if (answer != ProbeAnswer::None) {
        // With transparent chosen and a Modbus TCP answer, the field moves to converting; an RTU
        // answer moves it the other way.
        const auto fits = answer == ProbeAnswer::ModbusTcp ? NetworkDevice::Mode::Converting : NetworkDevice::Mode::Transparent;
        m_kind->setCurrentIndex(m_kind->findData(int(fits)));
        m_trying = deviceName();
        keepTried();
        return;
    }
    // On the first silent try m_unanswered is empty or names another device, so the name is stored
    // below and the dialog stays open. A second silent try of the same name matches here and is
    // kept.
    if (m_unanswered == m_trying) {
        keepTried();
        return;
    }
    m_unanswered = m_trying;
    showStatus(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog",
                                            "已连接到 %1，但 Modbus TCP 和 RTU 的读请求（站 %2）都没有应答：请检查协议、端口和站号。"
                                            "再按“连接”将按所选协议保存。"))
                   .arg(m_trying, QString::number(m_probeStation)));
}

// The trial connection is let go before the port opens its own: many gateways serve one
// client at a time.
void NetworkDeviceDialog::keepTried()
{
    QString reason;
    // A refused write leaves the dialog open with the reason, and probed has already enabled the
    // button for another try.
    if (!m_keep(chosenPort(), m_trying, &reason)) {
        showStatus(translated(QT_TRANSLATE_NOOP("NetworkDeviceDialog", "已连接到 %1，但无法写入 comm.ports：%2"))
                       .arg(m_trying, reason));
        return;
    }
    // Sent before accept(), so directly connected receivers run while the dialog is still open.
    emit deviceKept(chosenPort());
    accept();
}

// The prober is only read here and not destroyed, because this runs inside its own signal; the
// next try replaces it. m_unanswered also stays, so a failed connection does not forget an earlier
// silent try.
void NetworkDeviceDialog::failed()
{
    m_connect->setEnabled(true);
    showStatus(openFailureText(m_trial->failure()));
}

// The height is checked after the text is set, since a longer text may wrap onto more lines.
void NetworkDeviceDialog::showStatus(const QString &text)
{
    m_status->setText(text);
    fitToContents();
}

} // namespace relay
