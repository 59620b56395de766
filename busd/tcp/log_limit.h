#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace relay::busd {

// Keeps the lines of one kind that a far end can make at will (connections, closes, refusals)
// to a few: the first `burst` of an interval are written as they are, the others counted, and
// the count written as one line when the interval ends ("N more like it in the last S s, the
// last: ...").
class LogLimit : public QObject
{
public:
    using Write = std::function<void(const QString &line)>;
    static constexpr int DefaultBurst = 5;
    static constexpr std::chrono::milliseconds DefaultInterval{10000};

    explicit LogLimit(Write write, int burst = DefaultBurst, std::chrono::milliseconds interval = DefaultInterval,
                      QObject *parent = nullptr);

    void say(const QString &line);
    // Writes the count of what was held back, if any, at once.
    void flush();

private:
    Write m_write;
    int m_burst;
    std::chrono::milliseconds m_interval;
    QTimer m_window;
    int m_said = 0;
    qint64 m_held = 0;
    QString m_lastHeld;
};

} // namespace relay::busd
