#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace relay {

// Waits, without blocking, for a device that went away to come back: checks every
// CheckIntervalMs and reports each check that finds it back, until stopped.
//
// Back means the name is there again after it was seen missing, or it was made anew (udev
// makes a replugged adapter's node and by-id link again; a simulator started again makes its
// link again), and it leads to a device. A link left behind that points at a terminal number
// the system gave to someone else is not the device coming back.
//
// A network device (tcp://, modbus-tcp://) has no name on this machine to watch: it counts
// as back every NetworkRetryMs, so that the connection is tried again.
class DeviceReturnWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int CheckIntervalMs = 300;
    static constexpr int NetworkRetryMs = 3000;

    explicit DeviceReturnWatch(QObject *parent = nullptr);

    // device: the name the port opened it by. stillChosen: whether the port still opens that name.
    void watch(const QString &device, std::function<bool()> stillChosen);
    void stop();
    bool watching() const { return m_timer.isActive(); }

signals:
    void deviceBack();

private:
    struct Identity
    {
        bool exists = false;
        quint64 inode = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity &other) const
        {
            return exists == other.exists && inode == other.inode && changedNs == other.changedNs;
        }
    };
    static Identity identityOf(const QString &name);
    void check();

    QTimer m_timer;
    QString m_device;
    Identity m_lost;
    bool m_seenMissing = false;
    QElapsedTimer m_sinceWatch;
    std::function<bool()> m_stillChosen;
};

} // namespace relay
