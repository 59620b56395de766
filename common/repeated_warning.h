#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace relay {

// Keeps a warning that a far end can make at will (garbage on a connection) to a few lines:
// the first one of a connection is said as it is, the ones after it are counted and said as a
// count at most once an interval.
class RepeatedWarning
{
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds DefaultInterval{60000};

    explicit RepeatedWarning(std::chrono::milliseconds interval = DefaultInterval, Clock clock = steadyClock);

    // The line to write for this occurrence, if any: the text itself for the first, then a
    // count ("N more like it in the last M s, the last: text") once the interval has passed.
    std::optional<QString> occurred(const QString &text);
    // A new connection: its first warning is said again. What was counted and not yet said,
    // as a count line.
    std::optional<QString> restart();

    static std::chrono::milliseconds steadyClock();

private:
    std::optional<QString> countLine();

    std::chrono::milliseconds m_interval;
    Clock m_clock;
    bool m_saidFirst = false;
    std::chrono::milliseconds m_lastSaid{0};
    qint64 m_counted = 0;
    QString m_lastText;
};

} // namespace relay
