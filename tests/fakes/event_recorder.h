#pragma once

#include "port/mscomm.h"

#include <QByteArray>
#include <QObject>

#include <algorithm>
#include <vector>

struct Delivered
{
    int kind = 0;
    QByteArray bytes; // what Input gave, for a receive event
};

// Records every OnComm; a receive event takes every waiting byte, as the console does.
class EventRecorder : public QObject
{
public:
    explicit EventRecorder(relay::MSComm &comm)
    {
        connect(&comm, &relay::MSComm::OnComm, this, [this, &comm] {
            Delivered event{comm.CommEvent(), {}};
            if (event.kind == relay::CommEvents::Receive)
                event.bytes = comm.Input().value_or(QByteArray("Input refused"));
            events.push_back(event);
        });
    }
    int count(int kind) const
    {
        return int(std::count_if(events.begin(), events.end(), [kind](const Delivered &e) { return e.kind == kind; }));
    }
    QByteArray receivedBytes() const
    {
        QByteArray all;
        for (const Delivered &e : events)
            all += e.bytes;
        return all;
    }

    std::vector<Delivered> events;
};
