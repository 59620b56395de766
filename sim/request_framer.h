#pragma once

#include "line/precise_timer.h"

#include <QByteArray>
#include <QObject>

#include <chrono>

namespace relay::sim {

// Modbus RTU framing: a frame ends when the line has been quiet for the frame silence (to the
// microsecond: frameSilence gives it for a baud rate), or
// as soon as a request whose length its first bytes fix has all its bytes and its CRC holds,
// so that a request following another after exactly 3.5 characters is never taken into it.
class RequestFramer : public QObject
{
    Q_OBJECT
public:
    explicit RequestFramer(std::chrono::microseconds silence, QObject *parent = nullptr);

    void take(const QByteArray &bytes);

signals:
    // Monotonic seconds at which the frame's first and last bytes arrived.
    void frameComplete(const QByteArray &frame, double firstByteTime, double lastByteTime);

private:
    void finishFrame();
    void takeCompleteRequests();

    QByteArray m_pending;
    double m_firstByteTime = 0;
    double m_lastByteTime = 0;
    std::chrono::microseconds m_silence;
    PreciseTimer m_quiet;
};

// 3.5 characters of 11 bits at the baud rate, rounded up to whole milliseconds, and never
// below the 1.75 ms that Modbus fixes for fast lines.
int quietGapMs(int baud);
// A pause that a receiver must not take for the end of a frame: 1.5 characters, at least 1 ms.
int splitGapMs(int baud);

} // namespace relay::sim
