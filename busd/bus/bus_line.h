#pragma once

#include "modbus/rtu_frame.h"

#include <QObject>
#include <QString>

#include <functional>

namespace relay::busd {

// How one exchange on the line ended, as the bus service needs to tell its clients.
struct BusOutcome {
    enum Kind {
        Reply,    // a sound reply, an exception reply of the module included
        NoAnswer, // nothing, or nothing sound, came in time (a broadcast: sent, no reply due)
        LineDown, // the request could not go out: the line is closed or went away
        Refused,  // the request was not sent: the gate refused it; reply is the exception to give
    };
    Kind kind = NoAnswer;
    Bytes reply;     // Reply and Refused: the RTU frame with its check bytes
    QString problem; // NoAnswer, LineDown and Refused, in words, for the log
};

// The service's end of the line: one exchange at a time, the line's own rules (silence, echo,
// late replies) kept below it. A broadcast (station 0) ends with NoAnswer once it is out and
// the silence after it has passed.
class BusLine : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const BusOutcome &)>;
    using QObject::QObject;

    virtual bool isUp() const = 0;
    // A whole RTU request with its check bytes; done is called from the event loop, never
    // inside exchange(), once for each call, also when the line goes away meanwhile.
    virtual void exchange(const Bytes &request, Done done) = 0;

signals:
    void lineUp();
    void lineDown(const QString &why);
};

} // namespace relay::busd
