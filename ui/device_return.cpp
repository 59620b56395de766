#include "ui/device_return.h"

namespace relay {

DeviceReturnWatch::DeviceReturnWatch(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(CheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &DeviceReturnWatch::check);
}

void DeviceReturnWatch::watch(std::function<bool()> isBack)
{
    m_isBack = std::move(isBack);
    m_timer.start();
}

void DeviceReturnWatch::stop()
{
    m_timer.stop();
}

void DeviceReturnWatch::check()
{
    if (m_isBack && m_isBack())
        emit deviceBack();
}

} // namespace relay
