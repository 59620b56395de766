#pragma once

#include <QByteArray>
#include <QObject>

namespace relay::sim {

// The simulator's end of a serial line: a pseudo-terminal of its own or a real port.
class ByteLine : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ByteLine() override = default;

    virtual bool send(const QByteArray &bytes) = 0;
    // The bus gave no sound reply to a request that came as a whole frame, by the time the
    // module would have answered. A converting gateway answers that request itself.
    virtual void unanswered(const QByteArray &request) { static_cast<void>(request); }

signals:
    void received(const QByteArray &bytes);
    // A request that came whole (from a converting gateway): no framing by silence, no echo.
    void frameReceived(const QByteArray &frame);
};

} // namespace relay::sim
