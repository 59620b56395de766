// The console with its port open and nothing happening. Counts, over the measured time,
// the wake-ups of the event loop (QAbstractEventDispatcher::awake, every cause) and the
// events that wake a program: timer events, socket-notifier activations and queued calls.
// Those delivered to the console's own objects (the window, Timer2, the port component and
// what it owns) are the wake-ups from its own code; the rest are the toolkit's (the cursor
// blink of the focused text box, for one). Also the CPU time and context switches.

#include "bench/bench_application.h"
#include "bench/console_under_test.h"
#include "bench/process_figures.h"
#include "bench/pty_far_end.h"
#include "bench/runs.h"
#include "port/mscomm.h"

#include <QAbstractEventDispatcher>
#include <QMap>
#include <QTimer>

#include <cstdio>

namespace bench {
namespace {

bool isOwnObject(const QObject *object, const relay::frmMain &window)
{
    const QObject *port = window.port();
    if (object == &window || object == window.findChild<QObject *>(QStringLiteral("Timer2")))
        return true;
    for (const QObject *o = object; o; o = o->parent()) {
        if (o == port)
            return true;
    }
    return false;
}

bool wakesTheLoop(QEvent::Type type)
{
    return type == QEvent::Timer || type == QEvent::SockAct || type == QEvent::SockClose
        || type == QEvent::MetaCall;
}

QString describe(const QMap<QString, int> &counts)
{
    QStringList parts;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        parts << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(','));
}

} // namespace

int runIdle(BenchApplication &app, const QStringList &arguments)
{
    const int seconds = int(option(arguments, "--seconds", 10));
    const int baud = int(option(arguments, "--baud", 9600));
    PtyFarEnd farEnd;
    ConsoleUnderTest console(farEnd.deviceName(), baud);
    if (!console.showIfOpen())
        return 1;
    console.window().activateWindow(); // as on a desk: the window has the keyboard focus

    bool counting = false;
    int wakeUps = 0;
    QMap<QString, int> ownEvents, toolkitEvents;
    double cpuAtStart = 0;
    long switchesAtStart = 0;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &app,
                     [&] { wakeUps += counting ? 1 : 0; });
    app.beforeEvent = [&](QObject *receiver, QEvent *event) {
        if (!counting || !wakesTheLoop(event->type()))
            return;
        const QString key = QStringLiteral("%1:%2").arg(QLatin1String(receiver->metaObject()->className())).arg(int(event->type()));
        ++(isOwnObject(receiver, console.window()) ? ownEvents : toolkitEvents)[key];
    };
    auto finish = [&] {
        counting = false;
        int own = 0;
        for (int n : ownEvents)
            own += n;
        // The wake-up that delivers this timer is the harness's own; it is not counted.
        std::printf("seconds %d wakeups %d own_wakes %d cpu_ms %.3f voluntary_switches %ld own %s toolkit %s\n",
                    seconds, wakeUps - 1, own, cpuMs() - cpuAtStart, voluntarySwitches() - switchesAtStart,
                    qPrintable(describe(ownEvents)), qPrintable(describe(toolkitEvents)));
        std::fflush(stdout);
        app.quit();
    };
    auto start = [&] {
        cpuAtStart = cpuMs();
        switchesAtStart = voluntarySwitches();
        counting = true;
        QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, finish);
    };
    QTimer::singleShot(2000, start); // after the window has been mapped and painted
    return app.exec();
}

} // namespace bench
