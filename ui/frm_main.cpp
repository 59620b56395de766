#include "ui/frm_main.h"

#include "common/log_categories.h"
#include "modbus/hex_text.h"
#include "modbus/modbus.h"
#include "console/number_text.h"
#include "console/reply.h"
#include "modbus/reply_check.h"
#include "modbus/rtu_frame.h"
#include "port/mscomm.h"
#include "line/port_names.h"
#include "ui/control_names.h"
#include "ui/device_return.h"
#include "ui/front_lamp.h"
#include "ui/layout_scale.h"
#include "ui/list_combo.h"
#include "ui/port_list.h"
#include "ui/receive_dump.h"
#include "ui/release_button.h"
#include "ui/status_lamp.h"
#include "ui/status_line.h"
#include "ui/window_fit.h"
#include "ui/window_fonts.h"
#include "ui/window_layout.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace relay {
namespace {

const int kBaudRates[] = {4800, 9600, 14400, 19200};

const char *const kOpenPortError = QT_TRANSLATE_NOOP("Window", "打开串口出错，请确定串口是否已被占用");
const char *const kBadInterval = QT_TRANSLATE_NOOP("Window", "你输入的定时时长格式有误，应该为数字，值范围为50-60000!");
const char *const kBadAddress = QT_TRANSLATE_NOOP("Window", "请指定正确的设备地址，正确值范围为1-249!");

constexpr int kPollCounterWrap = 65535;

QByteArray toBytes(const Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), int(frame.size()));
}

std::string textOf(const QLineEdit *edit)
{
    return edit->text().toStdString();
}

// Runs the action once, from the event loop, after the window is first shown: what only the
// first paint needs waits until the window is on the screen.
void afterFirstShow(QWidget *window, std::function<void()> action)
{
    class Watch : public QObject
    {
    public:
        Watch(QWidget *window, std::function<void()> action) : QObject(window), m_action(std::move(action))
        {
            window->installEventFilter(this);
        }
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Show && watched == parent()) {
                watched->removeEventFilter(this);
                QTimer::singleShot(0, this, [this] {
                    m_action();
                    deleteLater();
                });
            }
            return false;
        }

    private:
        std::function<void()> m_action;
    };
    new Watch(window, std::move(action));
}

} // namespace

QString frmMain::programTitle()
{
    return windowText(QT_TRANSLATE_NOOP("Window", "TR5630K继电控制器"));
}

frmMain::frmMain(MSComm *port, std::unique_ptr<MessageBoxes> messages, const QString &programFolder,
                 QWidget *parent)
    : frmMain(port, std::move(messages), ConfigLocations::portableIn(programFolder), parent)
{
}

frmMain::frmMain(MSComm *port, std::unique_ptr<MessageBoxes> messages, const ConfigLocations &locations,
                 QWidget *parent)
    : QWidget(parent), MSComm1(port), m_messages(std::move(messages)), m_locations(locations)
{
    MSComm1->setParent(this);
    if (!m_messages)
        m_messages = std::make_unique<QtMessageBoxes>(this);
    Timer2.setParent(this);
    Timer2.setObjectName(QStringLiteral("Timer2"));
    Timer2.setTimerType(Qt::PreciseTimer);
    buildWindow();
    logStartupStep("controls built");
    connectHandlers();
    Form_Load();
    logStartupStep("port opened");
}

frmMain::~frmMain() = default;

void frmMain::buildWindow()
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(programTitle());
    setWindowIcon(QIcon(iconPixmap()));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    const double scale = layoutScale(font());
    QWidget *canvas = placeOnScreen(scale);
    static_cast<WindowControls &>(*this) = buildControls(canvas, scale);
    if (canvas != this)
        scrollWithOperator(canvas);

    for (int port = 1; port <= HighestPortNumber; ++port)
        Combo1->addItem(QStringLiteral("COM%1").arg(port));
    Combo1->addItem(windowText(QT_TRANSLATE_NOOP("Window", "网络设备…")));
    for (int baud : kBaudRates)
        Combo2->addItem(QString::number(baud));
    m_portList = new PortList(Combo1);
    logStartupStep("controls made");
    Combo1->showText(QStringLiteral("COM4"));
    Combo2->showText(QStringLiteral("19200"));

    // Drawn as large as the window's scale makes the images, so a larger font keeps them sharp.
    const int lampSize = imgConnected->height();
    imgNotConnected->setPixmap(lampPixmap(LampColours::Red, lampSize));
    ImgYellow->setPixmap(lampPixmap(LampColours::Yellow, lampSize));
    imgConnected->setPixmap(lampPixmap(LampColours::Green, lampSize));
    showRelayLampUnread(LblRelay[0], 0, false);
    for (int i = 1; i < 4; ++i)
        showRelayLampUnread(LblRelay[std::size_t(i)], i, true);
    nameControls(*this);
    setKeyboardOrder(*this);
    txtStationID->setFocus();
    // Named first: the status lamp tells what its front image tells.
    m_frontLamp = new FrontLamp({imgConnected, ImgYellow, imgNotConnected});
    bringToFront(imgNotConnected);
    m_dump = new ReceiveDump(txtState);
    m_statusLine = new StatusLine(Label4, Label4->text());
    m_deviceReturn = new DeviceReturnWatch(this);

    // Only the relay panel's caption has a font of its own; its controls keep the window's.
    const QFont windowFont = explicitFont(font());
    Frame24->setFont(relayPanelCaptionFont(scale));
    for (QWidget *child : Frame24->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        child->setFont(windowFont);
    // Measuring the label loads a fallback font for its Chinese text, and the devices behind the
    // port list's entries are looked up in the system (each opening of the list looks again):
    // neither shows before the operator acts, so both wait until the window is on the screen.
    afterFirstShow(this, [this] {
        logStartupStep("first event after showing");
        widenGapForField(Label2_7, txtSetID[0]);
        showPortDevices();
    });
}

// The window at the size its scale gives, centred on the screen. Where a large font makes it
// larger than the screen, it is as large as the screen allows and its controls scroll in it:
// returns what they are built on, the window itself or the scrolling canvas.
QWidget *frmMain::placeOnScreen(double scale)
{
    const QSize content(twipsToPixels(kClientWidthTwips, scale), twipsToPixels(kClientHeightTwips, scale));
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        resize(content);
        return this;
    }
    const QRect available = screen->availableGeometry();
    const QMargins frame = assumedWindowFrame();
    const QSize room = clientRoom(available, frame);
    if (content.width() <= room.width() && content.height() <= room.height()) {
        resize(content);
        move(available.center() - rect().center());
        return this;
    }
    QWidget *canvas = scrollingCanvas(this, content);
    const int bar = scrollBarExtent(this);
    const QSize client = fittedClientSize(content, room, bar);
    resize(client);
    move(frameOnScreen(client, frame, available));
    afterFirstShow(this, [this, content] { keepFrameOnScreen(content); });
    return canvas;
}

// Once shown, the window manager has told the real frame: a window that scrolls is fitted to
// the room it leaves.
void frmMain::keepFrameOnScreen(const QSize &content)
{
    const QScreen *screen = this->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins frame(x() - frameGeometry().x(), y() - frameGeometry().y(),
                         frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    if (available.contains(frameGeometry()))
        return;
    const QSize client = fittedClientSize(content, clientRoom(available, frame), scrollBarExtent(this));
    resize(client);
    move(frameOnScreen(client, frame, available));
}

void frmMain::connectHandlers()
{
    connect(Combo1, &ListCombo::entryChosen, this, [this](int index) {
        if (index == kNetworkDeviceEntry)
            addNetworkDevice();
        else
            Combo1_Click();
    });
    connect(Combo1, &ListCombo::listOpening, this, &frmMain::showPortDevices);
    connect(cmdCom, &QPushButton::clicked, this, &frmMain::cmdCom_Click);
    for (std::size_t i = 0; i < cmdOpen.size(); ++i)
        connect(cmdOpen[i], &QPushButton::clicked, this, [this, i] { cmdOpen_Click(int(i)); });
    for (std::size_t i = 0; i < cmdSaveState.size(); ++i)
        connect(cmdSaveState[i], &QPushButton::clicked, this, [this, i] { cmdSaveState_Click(int(i)); });
    // With the port open the request goes out on the release that makes the click; the
    // message box of a closed port waits for the click, so it never covers a pressed button.
    comDoOnce->setMayActOnRelease([this] { return MSComm1->PortOpen(); });
    connect(comDoOnce, &ReleaseButton::activated, this, &frmMain::comDoOnce_Click);
    connect(cmdOneM, &QPushButton::clicked, this, &frmMain::cmdOneM_Click);
    connect(cmdStopOnce, &QPushButton::clicked, this, &frmMain::cmdStopOnce_Click);
    connect(&Timer2, &QTimer::timeout, this, &frmMain::Timer2_Timer);
    connect(cmdReadAdd, &QPushButton::clicked, this, &frmMain::cmdReadAdd_Click);
    connect(cmdChangeID, &QPushButton::clicked, this, &frmMain::cmdChangeID_Click);
    connect(MSComm1, &MSComm::OnComm, this, &frmMain::MSComm1_OnComm);
    connect(m_deviceReturn, &DeviceReturnWatch::deviceBack, this, &frmMain::reopenReturnedDevice);
    connect(MSComm1, &MSComm::openingFailed, this, &frmMain::connectionFailed);
    connect(MSComm1, &MSComm::connectionMade, this, &frmMain::connectionMade);
}

// ---- Write requests and the relay panel -----------------------------------------------

void frmMain::ModbusSetReg(int StartaddressH, int StartAddL, int valueH, int valueL)
{
    writeSequence([&] { return writeRegisterFrame(textOf(txtStationID), StartaddressH, StartAddL, valueH, valueL); },
                  modbus::WriteRegisterReceiveThreshold, ReplyKinds::RelayLamp);
}

void frmMain::ModbusSetCoil(int StartaddressH, int StartAddL, int value)
{
    writeSequence([&] { return writeCoilFrame(textOf(txtStationID), StartaddressH, StartAddL, value); },
                  modbus::WriteCoilReceiveThreshold, ReplyKinds::CoilWrite);
}

// From the port check on, failed steps are skipped; a text that yields no byte leaves 0.
// The reply kind is set last: the reply is handled only after this returns.
void frmMain::writeSequence(const std::function<Frame()> &buildFrame, std::int16_t replyLength,
                            std::int16_t replyKind)
{
    // A station text that yields no byte would address station 0, the broadcast that every
    // module on the line carries out. Only a 0 typed as such goes there.
    if (!byteValue(textOf(txtStationID))) {
        showMessage(windowText(kBadAddress));
        return;
    }
    m_state.SendText.clear();
    m_dump->setText(QString());
    txtCommand->setText(QString());
    if (!MSComm1->PortOpen()) {
        m_statusLine->requestNotSent();
        return;
    }
    bringToFront(ImgYellow);
    prepareReceive();
    Frame frame = buildFrame();
    sealFrame(frame, m_state);
    m_state.ReplyLength = replyLength;
    MSComm1->setRThreshold(m_state.ReplyLength);
    sendFrame(frame);
    m_state.ReplyKind = replyKind;
}

// Discards what waits and raises no receive event until the request sets its threshold.
void frmMain::holdReceive()
{
    MSComm1->setInBufferCount(0);
    MSComm1->setInputLen(0);
    MSComm1->setInputMode(1);
    MSComm1->setRThreshold(0);
}

void frmMain::prepareReceive()
{
    MSComm1->setInputLen(0);
    MSComm1->setInBufferCount(0);
    MSComm1->setInputMode(1);
}

// Output, then the request echo; a refused Output still shows the echo.
void frmMain::sendFrame(const Frame &frame)
{
    if (MSComm1->Output(toBytes(frame)))
        m_statusLine->requestSent(m_state.CommRate, int(frame.size()), m_state.ReplyLength, lineTransport());
    m_state.SendText = requestEcho(frame);
    txtCommand->setText(QString::fromStdString(m_state.SendText));
}

void frmMain::cmdOpen_Click(int Index)
{
    if (Index < 0 || Index >= 8)
        return;
    const int channel = Index / 2;
    const bool high = Index % 2 == 0;
    const std::uint16_t reg = registerOfChannel(channel + 1);
    const std::uint16_t value = high ? modbus::RelayHigh : modbus::RelayLow;
    ModbusSetReg(highByte(reg), lowByte(reg), highByte(value), lowByte(value));
}

void frmMain::cmdSaveState_Click(int /*Index: every store button writes the same coil*/)
{
    ModbusSetCoil(highByte(modbus::StoreCoil), lowByte(modbus::StoreCoil), 1);
}

// ---- Register query and polling -------------------------------------------------------

// Failed steps are skipped; a parameter text that yields no byte leaves 0 in the frame.
void frmMain::comDoOnce_Click()
{
    m_state.SendText.clear();
    m_dump->setText(QString());
    if (!MSComm1->PortOpen()) {
        // Cleared before the box opens, so ticks meanwhile send nothing and never open a
        // second box over the first.
        m_state.CommOK = false;
        showMessage(windowText(kOpenPortError), MessageIcon::None, QString(), closedPortCause());
        bringToFront(imgNotConnected);
        return;
    }
    bringToFront(ImgYellow);
    holdReceive();
    Frame frame = readRegistersFrame(textOf(txtStationID), textOf(txtFunID), textOf(txtStartID),
                                     textOf(txtDataLength));
    sealFrame(frame, m_state);
    m_state.ReplyLength = readReplyLength(frame);
    MSComm1->setRThreshold(m_state.ReplyLength);
    m_state.ReplyKind = ReplyKinds::RelayLamp;
    sendFrame(frame);
}

void frmMain::cmdOneM_Click()
{
    showCount(lblCounter, QStringLiteral("1"));
    m_state.RecCount = 1;
    showCount(lblErrCounter, QStringLiteral("1"));
    const auto interval = relay::pollingInterval(textOf(txtTimerSet));
    if (!interval) {
        showMessage(windowText(kBadInterval));
        return;
    }
    setTimer2(true, *interval);
}

void frmMain::cmdStopOnce_Click()
{
    setTimer2(false, m_timerInterval);
}

// A QTimer with interval 0 would fire on every pass of the event loop; the console's
// "enabled, interval 0" means no ticks, so the timer runs only with an interval set.
void frmMain::setTimer2(bool enabled, int interval)
{
    m_timerEnabled = enabled;
    m_timerInterval = interval;
    qCDebug(lcUi) << "poll timer" << (m_timerEnabled && m_timerInterval > 0 ? "every" : "stopped, interval") << m_timerInterval << "ms";
    if (m_timerEnabled && m_timerInterval > 0)
        Timer2.start(m_timerInterval);
    else
        Timer2.stop();
}

void frmMain::Timer2_Timer()
{
    if (!readDecimal(textOf(txtDataLength)))
        txtDataLength->setText(QStringLiteral("1"));
    const qlonglong shown = lblCounter->text().toLongLong();
    if (shown > kPollCounterWrap)
        showCount(lblCounter, QStringLiteral("0"));
    if (!m_state.CommOK)
        return;
    showCount(lblCounter, QString::number(lblCounter->text().toLongLong() + 1));
    comDoOnce_Click();
}

// ---- Device address -------------------------------------------------------------------

// The preparation is addressed to the port whatever its state; a refused step is skipped.
void frmMain::cmdReadAdd_Click()
{
    m_dump->setText(QString());
    m_state.ReplyKind = ReplyKinds::Address;
    m_state.SendText.clear();
    holdReceive();
    Frame frame = readAddressFrame();
    sealFrame(frame, m_state);
    finishAddressRequest(frame, modbus::AddressReceiveThreshold);
}

void frmMain::cmdChangeID_Click()
{
    m_state.SendText.clear();
    const auto newAddress = newAddressValue(textOf(txtSetID[1]));
    // A current address that yields no byte would send the change to the wrong module.
    const auto currentAddress = wholeByteValue(textOf(txtSetID[0]));
    if (!newAddress || !currentAddress) {
        showMessage(windowText(kBadAddress));
        return;
    }
    m_state.ReplyKind = ReplyKinds::Address;
    m_dump->setText(QString());
    holdReceive();
    Frame frame = changeAddressFrame(*currentAddress, *newAddress);
    sealFrame(frame, m_state);
    m_state.ReplyLength = modbus::AddressReceiveThreshold;
    finishAddressRequest(frame, m_state.ReplyLength);
}

// The address requests show their echo whether or not the port is open, and the green
// lamp, not the yellow one, when they send.
void frmMain::finishAddressRequest(const Frame &frame, int threshold)
{
    m_state.SendText = requestEcho(frame);
    MSComm1->setRThreshold(threshold);
    txtCommand->setText(QString::fromStdString(m_state.SendText));
    if (MSComm1->PortOpen()) {
        bringToFront(imgConnected);
        if (MSComm1->Output(toBytes(frame)))
            m_statusLine->requestSent(m_state.CommRate, int(frame.size()), threshold, lineTransport());
    } else {
        bringToFront(imgNotConnected);
        m_statusLine->requestNotSent();
    }
}

// ---- Replies --------------------------------------------------------------------------

// Counts every event; a receive event takes every waiting byte, shows them and acts on the
// kind of reply awaited. Replies are not validated; a short block changes what it can.
void frmMain::MSComm1_OnComm()
{
    if (m_state.RecCount < std::numeric_limits<std::int32_t>::max())
        ++m_state.RecCount;
    showCount(lblErrCounter, QString::number(m_state.RecCount));
    // The component has closed the port already; the lamp says so.
    if (MSComm1->CommEvent() == CommEvents::DeviceLost) {
        bringToFront(imgNotConnected);
        deviceLost();
    }
    if (MSComm1->CommEvent() != CommEvents::Receive)
        return;
    m_statusLine->replyReceived();

    const QByteArray block = MSComm1->Input().value_or(QByteArray());
    MSComm1->setInBufferCount(0);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(block.constData());
    const std::size_t size = std::size_t(block.size());
    qCDebug(lcUi) << "reply of" << block.size() << "bytes for reply kind" << m_state.ReplyKind;
    m_dump->setText(QString::fromStdString(receiveDump(bytes, size)));

    // An exception reply names no channel and no address: it is told in the footer instead.
    if (const std::optional<std::uint8_t> code = exceptionCode(bytes, size)) {
        m_statusLine->exceptionReceived(bytes[0], bytes[1] & 0x7F, *code);
    } else if (m_state.ReplyKind == ReplyKinds::RelayLamp) {
        if (const auto change = relayLampChange(bytes, size))
            showRelayLamp(LblRelay[std::size_t(change->lamp)], change->lamp, change->red);
    } else if (m_state.ReplyKind == ReplyKinds::Address) {
        if (const auto address = replyAddress(bytes, size)) {
            txtSetID[0]->setText(QString::number(*address));
            txtStationID->setText(QString::number(*address));
        }
    }
    bringToFront(imgConnected);
}

// ---- Display --------------------------------------------------------------------------

void frmMain::bringToFront(QLabel *image)
{
    m_frontLamp->showFront(image);
}

// A box that holds up nothing: the watch goes on while it is open, and a device that goes and
// comes again (a gateway that closes each connection) never stacks boxes.
void frmMain::showLossNotice(const QString &detail)
{
    m_messages->showNotice(windowText(kOpenPortError), programTitle(), detail);
}

void frmMain::showMessage(const QString &text, MessageIcon icon, const QString &title, const QString &detail)
{
    m_messages->show(text, icon, title.isEmpty() ? programTitle() : title, detail);
}

void frmMain::showTrafficLogLoss(qint64 lostLines)
{
    // The count is shown as far as an int holds it.
    const int shown = lostLines > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(lostLines);
    setWindowTitle(programTitle() + QCoreApplication::translate("Window", "（流量日志已丢失 %n 行）", nullptr, shown));
}

} // namespace relay
