#pragma once

#include <QApplication>

#include <functional>

namespace bench {

// A QApplication that lets a benchmark look at every event before and after delivery.
class BenchApplication : public QApplication
{
public:
    using QApplication::QApplication;

    std::function<void(QObject *, QEvent *)> beforeEvent;
    std::function<void(QObject *, QEvent::Type)> afterEvent; // the event itself may be gone

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (beforeEvent)
            beforeEvent(receiver, event);
        const QEvent::Type type = event->type();
        const bool result = QApplication::notify(receiver, event);
        if (afterEvent)
            afterEvent(receiver, type);
        return result;
    }
};

} // namespace bench
