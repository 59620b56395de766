#include "ui/device_return.h"

#include "modbus/network_device.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace relay {

DeviceReturnWatch::DeviceReturnWatch(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(CheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &DeviceReturnWatch::check);
}

void DeviceReturnWatch::watch(const QString &device, std::function<bool()> stillChosen)
{
    m_device = device;
    m_stillChosen = std::move(stillChosen);
    m_lost = identityOf(device);
    m_seenMissing = !m_lost.exists;
    m_sinceWatch.start();
    m_timer.start();
}

void DeviceReturnWatch::stop()
{
    m_timer.stop();
}

// The name itself, not what it points at: a link made anew has another inode or change time.
DeviceReturnWatch::Identity DeviceReturnWatch::identityOf(const QString &name)
{
    struct stat status{};
    if (::lstat(QFile::encodeName(name).constData(), &status) != 0)
        return {};
    return {true, quint64(status.st_ino), qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

// The name must go and come again, or be made anew; a link left behind whose target went and
// came again is not enough, since the system may have given that terminal number to another.
void DeviceReturnWatch::check()
{
    if (isNetworkDeviceName(m_device.toStdString())) {
        if (m_sinceWatch.elapsed() >= NetworkRetryMs && (!m_stillChosen || m_stillChosen())) {
            m_sinceWatch.start();
            emit deviceBack();
        }
        return;
    }
    const Identity now = identityOf(m_device);
    if (!now.exists)
        m_seenMissing = true;
    if (!QFileInfo::exists(m_device))
        return;
    if (!m_seenMissing && now == m_lost)
        return;
    if (!m_stillChosen || m_stillChosen())
        emit deviceBack();
}

} // namespace relay
