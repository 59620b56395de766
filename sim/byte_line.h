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

signals:
    void received(const QByteArray &bytes);
};

} // namespace relay::sim
