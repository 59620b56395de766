#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace relay {

// Waits, without blocking, for a device that went away to come back: checks every
// CheckInterval and reports each check that finds it, until stopped.
class DeviceReturnWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int CheckIntervalMs = 300;

    explicit DeviceReturnWatch(QObject *parent = nullptr);

    // isBack tells whether the device is there again.
    void watch(std::function<bool()> isBack);
    void stop();
    bool watching() const { return m_timer.isActive(); }

signals:
    void deviceBack();

private:
    void check();

    QTimer m_timer;
    std::function<bool()> m_isBack;
};

} // namespace relay
