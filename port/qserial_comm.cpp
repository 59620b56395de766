#include "port/qserial_comm.h"

#include "common/log_categories.h"
#include "modbus/line_timing.h"
#include "line/lock_file.h"
#include "line/port_names.h"
#include "modbus/network_device.h"

#include <QFileInfo>

#include <cerrno>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

namespace relay {

namespace {

Instant now()
{
    return std::chrono::duration_cast<Instant>(PreciseTimer::Clock::now().time_since_epoch());
}

PreciseTimer::Clock::time_point clockTime(Instant at)
{
    return PreciseTimer::Clock::time_point(std::chrono::duration_cast<PreciseTimer::Clock::duration>(at));
}

const std::uint8_t *data(const QByteArray &bytes) { return reinterpret_cast<const std::uint8_t *>(bytes.constData()); }

void setUpSingleShot(QTimer &timer)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
}

// QSerialPort names its lock file after the path it is given, so a by-id link and the device
// itself would get different locks; opening the resolved path makes every name of one device
// share one lock, the one other programs take too.
QString deviceToOpen(const QString &device)
{
    return QFileInfo(device).canonicalFilePath();
}

// A lock that keeps the device closed, as the operator is told of it.
std::optional<OpenFailure> lockFailure(const QString &device, const LockCheck &lock)
{
    OpenFailure failure;
    failure.device = device;
    failure.holderPid = lock.holder.pid;
    failure.holderName = lock.holder.name;
    failure.lockPath = lock.path;
    failure.lockProblem = lock.reason;
    failure.systemText = QStringLiteral("lock file %1").arg(lock.path);
    switch (lock.kind) {
    case LockCheck::Kind::Free:
        if (lock.staleRemoved)
            qCWarning(lcPort).noquote() << lockCheckText(device, lock);
        return std::nullopt;
    case LockCheck::Kind::Held: failure.kind = OpenFailure::Kind::InUse; break;
    case LockCheck::Kind::Stale: failure.kind = OpenFailure::Kind::StaleLock; break;
    case LockCheck::Kind::Unreadable: failure.kind = OpenFailure::Kind::BadLock; break;
    }
    return failure;
}

// The name the operator gave, and the device behind it when that differs.
QString shownDevice(const QString &named, const QString &opened)
{
    if (opened.isEmpty() || opened == named)
        return named;
    return named + QStringLiteral(" → ") + opened;
}

} // namespace

QSerialComm::QSerialComm(const QString &programFolder, QObject *parent)
    : QSerialComm(ConfigLocations::portableIn(programFolder), parent)
{
}

QSerialComm::QSerialComm(ConfigLocations locations, QObject *parent)
    : MSComm(parent), m_locations(std::move(locations))
{
    setUpSingleShot(m_quietTimer);
    setUpSingleShot(m_holdTimer);
    connect(&m_quietTimer, &QTimer::timeout, this, &QSerialComm::raiseReceiveEvent);
    connect(&m_holdTimer, &QTimer::timeout, this, &QSerialComm::raiseReceiveEvent);
    connect(&m_port, &QSerialPort::readyRead, this, &QSerialComm::takeIncoming);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QSerialComm::onPortError);
    connect(&m_lineTimer, &PreciseTimer::timeout, this, &QSerialComm::onLineTimer);
}

QSerialComm::~QSerialComm()
{
    // The port outlives this destructor's body and may still signal while it closes.
    m_port.disconnect(this);
    closePort();
    if (m_network)
        m_network->device().disconnect(this);
    m_network.reset();
}

bool QSerialComm::setCommPort(std::int16_t port)
{
    if (PortOpen() || port < 1 || port > HighestPortNumber)
        return false;
    m_commPort = port;
    return true;
}

std::int16_t QSerialComm::CommPort() const { return m_commPort; }

bool QSerialComm::setSettings(const QString &settings)
{
    const std::optional<LineSettings> parsed = parseLineSettings(settings);
    if (!parsed)
        return false;
    if (m_port.isOpen() && !applyLineSettings(*parsed)) {
        applyLineSettings(m_settings);
        return false;
    }
    m_settings = *parsed;
    m_keeper.setTiming(int(m_settings.baudRate), quietTime(m_settings));
    if (m_network)
        m_network->setBaudRate(int(m_settings.baudRate));
    return true;
}

QString QSerialComm::Settings() const { return settingsText(m_settings); }

bool QSerialComm::setPortOpen(bool open)
{
    if (!open) {
        closePort();
        return true;
    }
    if (PortOpen())
        return false;
    return openPort();
}

bool QSerialComm::PortOpen() const
{
    const bool open = m_onNetwork ? m_network->device().isOpen() || m_network->isConnecting()
                                 : (m_adopted ? m_adopted->isOpen() : m_port.isOpen());
    return open && !m_deviceLost;
}

OpenFailure QSerialComm::lastOpenFailure() const { return m_openFailure; }

bool QSerialComm::setInputMode(int mode)
{
    // Input yields bytes in either mode: the interface has no text form.
    return mode == 0 || mode == 1;
}

bool QSerialComm::setInputLen(int length)
{
    if (length < 0)
        return false;
    m_inputLen = length;
    return true;
}

bool QSerialComm::setInBufferCount(int count)
{
    if (!PortOpen() || count != 0)
        return false;
    if (m_onNetwork)
        m_network->clearInput();
    else if (m_adopted)
        m_adopted->readAll();
    else
        m_port.clear(QSerialPort::Input);
    m_inBuffer.clear();
    m_wholeReplyWaiting = false;
    dropHeldCopy();
    stopReceiveTimers();
    return true;
}

int QSerialComm::InBufferCount() const { return PortOpen() ? int(m_inBuffer.size()) : 0; }

bool QSerialComm::setOutBufferCount(int count)
{
    if (!PortOpen() || count != 0)
        return false;
    m_waitingRequests.clear();
    armLineTimer();
    // What was handed to the network cannot be called back; nothing else waits.
    return m_onNetwork || m_adopted || m_port.clear(QSerialPort::Output);
}

bool QSerialComm::setSThreshold(int threshold)
{
    // No event is ever raised for sent bytes, so 0 is the only value that holds.
    return threshold == 0;
}

bool QSerialComm::setRThreshold(int threshold)
{
    if (threshold < 0 || threshold > InBufferSize)
        return false;
    m_rThreshold = threshold;
    if (m_rThreshold == 0)
        stopReceiveTimers();
    return true;
}

int QSerialComm::RThreshold() const { return m_rThreshold; }

bool QSerialComm::Output(const QByteArray &bytes)
{
    if (!PortOpen() || !device().isOpen() || device().bytesToWrite() + waitingBytes() + bytes.size() > OutBufferSize)
        return false;
    // Over the network the gateway keeps the bus's silences.
    if (!m_onNetwork)
        noteUnreadBytes();
    if (m_onNetwork || bytes.isEmpty() || (m_waitingRequests.empty() && now() >= m_keeper.silence().readyAt()))
        return writeNow(bytes);
    qCDebug(lcPort) << "holding" << bytes.size() << "bytes until the line has been silent for" << m_keeper.silence().silence().count() << "us";
    m_waitingRequests.push_back(WaitingRequest{bytes, m_keeper.gateFrom(Bytes(bytes.begin(), bytes.end()), now())});
    armLineTimer();
    return true;
}

bool QSerialComm::writeNow(const QByteArray &bytes)
{
    if (device().write(bytes) != bytes.size())
        return false;
    if (!m_onNetwork && !bytes.isEmpty()) {
        // A copy of the previous request still held came before this one: it was its reply.
        releaseHeldCopy();
        const Instant written = now();
        m_keeper.sending(written + wireTime(bytes.size()));
        m_echoOnlyUntil = m_keeper.echoOnlyUntil(written);
        m_lastRequest = Bytes(bytes.begin(), bytes.end());
        if (m_keeper.echo().looksForCopies())
            m_echo.expect(m_lastRequest);
    }
    // Both only buffer here and write once the event loop polls again, after any repaint
    // the sending handler caused; a request goes out sooner when handed on now.
    if (m_onNetwork)
        m_network->flush();
    else if (auto *port = qobject_cast<QSerialPort *>(&serialLine()))
        port->flush();
    return true;
}

void QSerialComm::sendWaitingRequests()
{
    while (!m_waitingRequests.empty() && PortOpen()) {
        noteUnreadBytes();
        const Instant at = now();
        const WaitingRequest &next = m_waitingRequests.front();
        if (at < gateOpensAt(next))
            break;
        if (at < m_keeper.silence().readyAt())
            qCWarning(lcPort).noquote() << m_openedName << "never fell silent: the request goes out all the same";
        const QByteArray bytes = next.bytes;
        m_waitingRequests.pop_front();
        if (!writeNow(bytes))
            qCWarning(lcPort).noquote() << "could not write" << bytes.size() << "bytes to" << m_openedName;
    }
    armLineTimer();
}

// The one timer of the line: a held copy's time, then the next waiting request's.
void QSerialComm::onLineTimer()
{
    if (m_copyHeldUntil && now() >= *m_copyHeldUntil)
        releaseHeldCopy();
    sendWaitingRequests();
}

void QSerialComm::armLineTimer()
{
    std::optional<Instant> at = m_copyHeldUntil;
    if (!m_waitingRequests.empty() && PortOpen()) {
        const Instant send = gateOpensAt(m_waitingRequests.front());
        at = at ? std::min(*at, send) : send;
    }
    if (at)
        m_lineTimer.startAt(clockTime(*at));
    else
        m_lineTimer.stop();
}

// Nothing is owed on the console's line (it keeps no reply waits): the silence alone holds a
// request back.
Instant QSerialComm::gateOpensAt(const WaitingRequest &request) const
{
    return m_keeper.gateOpensAt(Bytes(request.bytes.begin(), request.bytes.end()), request.gateFrom);
}

// Bytes the device holds that the event loop has not read yet came before now: the line was
// not silent then, though no stamp says so yet.
void QSerialComm::noteUnreadBytes()
{
    int unread = 0;
    if (m_adopted)
        unread = int(m_adopted->bytesAvailable());
    else if (m_port.isOpen() && ::ioctl(int(m_port.handle()), FIONREAD, &unread) != 0)
        unread = 0;
    if (unread > 0 || m_port.bytesAvailable() > 0)
        m_keeper.heard(now());
}

qsizetype QSerialComm::waitingBytes() const
{
    qsizetype total = 0;
    for (const WaitingRequest &request : m_waitingRequests)
        total += request.bytes.size();
    return total;
}

std::chrono::microseconds QSerialComm::wireTime(qsizetype bytes) const
{
    return characterTime(int(m_settings.baudRate), int(2 * bytes));
}

std::optional<QByteArray> QSerialComm::Input()
{
    if (!PortOpen())
        return std::nullopt;
    const qsizetype count = m_inputLen == 0 ? m_inBuffer.size() : std::min<qsizetype>(m_inputLen, m_inBuffer.size());
    QByteArray taken = m_inBuffer.left(count);
    m_inBuffer.remove(0, count);
    m_wholeReplyWaiting = m_wholeReplyWaiting && !m_inBuffer.isEmpty();
    if (!receiveEventDue())
        stopReceiveTimers();
    return taken;
}

int QSerialComm::CommEvent() const { return m_commEvent; }

bool QSerialComm::openOn(std::unique_ptr<QIODevice> line, const QString &name)
{
    closePort();
    m_lastSerialError = QSerialPort::NoError;
    m_adopted = std::move(line);
    connect(m_adopted.get(), &QIODevice::readyRead, this, &QSerialComm::takeIncoming);
    if (m_adopted->metaObject()->indexOfSignal("errorOccurred(QSerialPort::SerialPortError)") >= 0)
        connect(m_adopted.get(), SIGNAL(errorOccurred(QSerialPort::SerialPortError)), this, SLOT(onPortError(QSerialPort::SerialPortError)));
    if (!m_adopted->isOpen() && !m_adopted->open(QIODevice::ReadWrite)) {
        m_openFailure = describeOpenFailure(name, m_lastSerialError, m_adopted->errorString());
        m_adopted.reset();
        return false;
    }
    startLine(name);
    return true;
}

bool QSerialComm::openPort()
{
    closePort();
    const QString named = devicePathForPort(m_commPort, m_locations);
    if (isNetworkDeviceName(named.toStdString()))
        return openNetwork(named);
    const QString device = deviceToOpen(named);
    if (device.isEmpty()) {
        m_openFailure = OpenFailure{OpenFailure::Kind::NoSuchDevice, named, qt_error_string(ENOENT), {}, 0, {}};
        m_openFailure.commPortsPath = m_locations.commPortsPaths.value(0);
        return false;
    }
    // Checked here first: the port library would hang on a lock that is a FIFO, read one that is
    // a link to a device without end, and take a running program's lock it cannot parse.
    if (const std::optional<OpenFailure> locked = lockFailure(shownDevice(named, device), checkDeviceLock(device))) {
        m_openFailure = *locked;
        qCDebug(lcPort).noquote() << "not opening" << device << "-" << m_openFailure.systemText;
        return false;
    }
    m_port.setPortName(device);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    // A pty ignores parity set after opening, so the settings go in before open().
    if (!applyLineSettings(m_settings) || !m_port.open(QIODevice::ReadWrite)) {
        m_openFailure = describeOpenFailure(device, m_port.error(), m_port.errorString());
        m_openFailure.device = shownDevice(named, device);
        m_openFailure.commPortsPath = m_locations.commPortsPaths.value(0);
        qCDebug(lcPort).noquote() << "cannot open" << device << "-" << m_openFailure.systemText;
        m_port.clearError();
        return false;
    }
    qCDebug(lcPort).noquote() << "opened" << device << "as" << QStringLiteral("COM%1").arg(m_commPort) << "at" << Settings();
    m_openDevice = device;
    rememberOpenDevice(device);
    startLine(shownDevice(named, device));
    return true;
}

void QSerialComm::startLine(const QString &name)
{
    m_openFailure = OpenFailure();
    m_openedName = name;
    m_keeper.reset({int(m_settings.baudRate), EchoMode::Auto, false, true}, now());
    m_keeper.setTiming(int(m_settings.baudRate), quietTime(m_settings));
}

void QSerialComm::closePort()
{
    stopReceiveTimers();
    m_inBuffer.clear();
    m_wholeReplyWaiting = false;
    m_echo.cancel();
    dropHeldCopy();
    m_waitingRequests.clear();
    m_lineTimer.stop();
    m_deviceLost = false;
    if (m_adopted) {
        m_adopted->disconnect(this);
        m_adopted->close();
        m_adopted.reset();
    }
    if (m_port.isOpen())
        m_port.close();
    m_port.clearError();
    if (!m_openDevice.isEmpty()) {
        qCDebug(lcPort).noquote() << "closed" << m_openDevice;
        forgetOpenDevice(m_openDevice);
    }
    m_openDevice.clear();
    if (m_network)
        m_network->device().close();
    m_onNetwork = false;
}

QIODevice &QSerialComm::device()
{
    if (m_onNetwork)
        return m_network->device();
    return serialLine();
}

QIODevice &QSerialComm::serialLine()
{
    if (m_adopted)
        return *m_adopted;
    return m_port;
}

// Only the connection's start happens here; its failure comes later, from the event loop.
bool QSerialComm::openNetwork(const QString &named)
{
    const ParsedNetworkDevice parsed = parseNetworkDevice(named.toStdString());
    if (!parsed.device) {
        m_openFailure = OpenFailure{OpenFailure::Kind::NoSuchDevice, named, QString::fromStdString(parsed.error), {}, 0, {}};
        return false;
    }
    if (!m_network && !makeNetworkLine(named))
        return false;
    m_onNetwork = true;
    m_openFailure = OpenFailure();
    m_openedName = named;
    qCDebug(lcPort).noquote() << "connecting" << QStringLiteral("COM%1").arg(m_commPort) << "to" << named;
    m_network->setBaudRate(int(m_settings.baudRate));
    m_network->connectTo(*parsed.device, m_connectTimeout);
    return true;
}

bool QSerialComm::makeNetworkLine(const QString &named)
{
    QString error;
    m_network = relay::makeNetworkLine({[this] { onNetworkOpenFailed(); }, [this](const QString &) { loseDevice(); },
                                        [this] { emit connectionMade(); }}, error);
    if (!m_network) {
        m_openFailure = OpenFailure{OpenFailure::Kind::Other, named, error, {}, 0, {}};
        qCDebug(lcPort).noquote() << error;
        return false;
    }
    connect(&m_network->device(), &QIODevice::readyRead, this, &QSerialComm::takeIncoming);
    return true;
}

void QSerialComm::onNetworkOpenFailed()
{
    m_openFailure = m_network->failure();
    closePort();
    emit openingFailed();
}

bool QSerialComm::applyLineSettings(const LineSettings &settings)
{
    const bool applied = m_port.setBaudRate(settings.baudRate) && m_port.setParity(settings.parity)
                         && m_port.setDataBits(settings.dataBits) && m_port.setStopBits(settings.stopBits);
    m_port.clearError();
    return applied;
}

void QSerialComm::takeIncoming()
{
    const Instant arrived = now();
    const QByteArray read = device().readAll();
    if (read.isEmpty())
        return;
    if (m_onNetwork) {
        m_wholeReplyWaiting = m_network->isConverting();
        keep(read);
        return;
    }
    m_keeper.heard(arrived);
    const QByteArray incoming = withoutEcho(read, arrived);
    if (!incoming.isEmpty())
        keep(incoming);
}

QByteArray QSerialComm::withoutEcho(const QByteArray &read, Instant arrived)
{
    if (!m_heldCopy.isEmpty()) {
        qCDebug(lcPort) << "more bytes after a copy of the write: it was the line's echo";
        m_keeper.echo().copyFollowed();
        dropHeldCopy();
    }
    const bool copyMayCome = m_echo.waiting();
    if (copyMayCome && m_echo.held() == 0)
        m_copyStart = arrived;
    const Bytes rest = m_echo.take(data(read), std::size_t(read.size()));
    if (copyMayCome && m_echo.echoed()) {
        // Bytes are read no sooner than they came, and a reply starts only after the request
        // and a silence: a copy whose first bytes were read within two characters and half the
        // silence of the write can only be the echo.
        if (m_copyStart < m_echoOnlyUntil)
            m_keeper.echo().copyFollowed();
        if (m_keeper.echo().copyCame(m_lastRequest) == EchoLearner::Copy::Echo)
            qCDebug(lcPort) << "took" << m_lastRequest.size() << "bytes for the echo of the request";
        else if (rest.empty())
            holdCopy(arrived);
        else
            m_keeper.echo().copyFollowed();
    }
    return QByteArray(reinterpret_cast<const char *>(rest.data()), qsizetype(rest.size()));
}

// A write's standard reply is a copy of it: until the line is known to echo, the copy is the
// reply unless more follows while the reply could still come.
void QSerialComm::holdCopy(Instant arrived)
{
    m_heldCopy = QByteArray(reinterpret_cast<const char *>(m_lastRequest.data()), qsizetype(m_lastRequest.size()));
    m_copyHeldUntil = m_keeper.copyHeldUntil(m_lastRequest, arrived);
    armLineTimer();
}

void QSerialComm::releaseHeldCopy()
{
    const QByteArray copy = m_heldCopy;
    dropHeldCopy();
    if (!copy.isEmpty())
        keep(copy);
}

void QSerialComm::dropHeldCopy()
{
    m_copyHeldUntil.reset();
    m_heldCopy.clear();
    armLineTimer();
}

void QSerialComm::keep(const QByteArray &incoming)
{
    const qsizetype room = InBufferSize - m_inBuffer.size();
    m_inBuffer.append(incoming.left(room));
    if (incoming.size() > room)
        raise(CommEvents::RxOverflow);
    armReceiveEvent();
}

void QSerialComm::armReceiveEvent()
{
    const bool receivePending = std::find(m_pendingEvents.begin(), m_pendingEvents.end(), CommEvents::Receive)
                                != m_pendingEvents.end();
    if (receivePending || !receiveEventDue())
        return;
    // A converting gateway hands whole replies on, each ended by its header's length.
    const bool endedByLength = m_onNetwork && m_network->isConverting();
    m_quietTimer.start(endedByLength ? std::chrono::milliseconds(0)
                                     : std::chrono::ceil<std::chrono::milliseconds>(quietTime(m_settings)));
    if (!m_holdTimer.isActive())
        m_holdTimer.start(MaxReceiveHold);
}

// Called by the quiet and hold timers, from the event loop: with nothing else waiting and
// no handler running, the event is delivered at once rather than one more pass later.
void QSerialComm::raiseReceiveEvent()
{
    stopReceiveTimers();
    if (!receiveEventDue())
        return;
    if (m_pendingEvents.empty() && !m_deliveryScheduled && !m_delivering) {
        m_pendingEvents.push_back(CommEvents::Receive);
        deliverNext();
        return;
    }
    raise(CommEvents::Receive);
}

void QSerialComm::stopReceiveTimers()
{
    m_quietTimer.stop();
    m_holdTimer.stop();
}

bool QSerialComm::receiveEventDue() const
{
    const bool enough = m_inBuffer.size() >= m_rThreshold || (m_wholeReplyWaiting && !m_inBuffer.isEmpty());
    return PortOpen() && m_rThreshold > 0 && enough;
}

// QSerialPort reports NoError after every open and its other errors refuse the call that
// caused them; a read or a write that fails, or access lost while open, means the device is
// gone (a write may fail later than the call that buffered it, so its request would be lost
// without a word). A pty whose
// other end closed reports that again on every pass of the event loop, so the first report
// closes the port.
void QSerialComm::onPortError(QSerialPort::SerialPortError error)
{
    m_lastSerialError = error;
    const bool gone = error == QSerialPort::ReadError || error == QSerialPort::WriteError
                      || error == QSerialPort::ResourceError || error == QSerialPort::PermissionError;
    if (!gone || !PortOpen())
        return;
    loseDevice();
}

void QSerialComm::loseDevice()
{
    if (!PortOpen())
        return;
    m_deviceLost = true;
    qCDebug(lcPort).noquote() << m_openedName << "went away";
    m_openFailure = OpenFailure{OpenFailure::Kind::DeviceLost, m_openedName, {}, {}, 0, {}};
    stopReceiveTimers();
    raise(CommEvents::DeviceLost);
    // Closed from the event loop, not inside QSerialPort's own read handler.
    QMetaObject::invokeMethod(this, [this] {
        if (m_deviceLost)
            closePort();
    }, Qt::QueuedConnection);
}

void QSerialComm::raise(int kind)
{
    // One pending event of each kind at most, so a flood of line noise cannot grow the queue.
    if (std::find(m_pendingEvents.begin(), m_pendingEvents.end(), kind) != m_pendingEvents.end())
        return;
    m_pendingEvents.push_back(kind);
    scheduleDelivery();
}

void QSerialComm::scheduleDelivery()
{
    // While a handler runs (a modal box inside it spins a nested event loop) nothing is
    // delivered; deliverNext() schedules the rest when the handler returns.
    if (m_deliveryScheduled || m_delivering)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &QSerialComm::deliverNext, Qt::QueuedConnection);
}

// Delivers one event per pass of the event loop. A receive event whose bytes were taken or
// discarded since it was raised is dropped, so a handler never finds fewer bytes than it asked for.
void QSerialComm::deliverNext()
{
    m_deliveryScheduled = false;
    while (!m_pendingEvents.empty()) {
        const int kind = m_pendingEvents.front();
        m_pendingEvents.pop_front();
        if (kind == CommEvents::Receive && !receiveEventDue())
            continue;
        m_commEvent = kind;
        m_delivering = true;
        emit OnComm();
        m_delivering = false;
        break;
    }
    if (!m_pendingEvents.empty())
        scheduleDelivery();
}

} // namespace relay
