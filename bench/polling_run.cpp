// The console polling a device (relay-sim) through 循环 and 停止; CPU of this process over
// the polling time. The period figures come from the device's request timestamps.

#include "bench/bench_application.h"
#include "bench/console_under_test.h"
#include "bench/process_figures.h"
#include "bench/runs.h"

#include <QLabel>
#include <QMap>
#include <QPaintEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace bench {

// start runs a second into the event loop and sets stop to run after the given seconds; stop
// prints the figures and quits the loop, whose exit code is returned.
int runPolling(BenchApplication &app, const QStringList &arguments)
{
    const QString device = textOption(arguments, "--device");
    const int baud = int(option(arguments, "--baud", 9600));
    const int interval = int(option(arguments, "--interval", 50));
    const int seconds = int(option(arguments, "--seconds", 30));
    ConsoleUnderTest console(device, baud);
    if (!console.showIfOpen())
        return 1;

    // Which widgets repaint while polling, and how much area: where drawing time goes.
    bool polling = false;
    int paints = 0;
    qint64 paintedPixels = 0;
    QMap<QString, qint64> pixelsByWidget;
    app.beforeEvent = [&](QObject *receiver, QEvent *event) {
        if (!polling || event->type() != QEvent::Paint)
            return;
        // The bounding box of what is to be painted: two small changes in opposite corners count
        // as all the area between them.
        const QRect area = static_cast<QPaintEvent *>(event)->rect();
        const qint64 pixels = qint64(area.width()) * area.height();
        ++paints;
        paintedPixels += pixels;
        // An unnamed widget is filed under its parent's name and its own class: a QWidget inside
        // txtState becomes txtState/QWidget.
        const QString name = receiver->objectName().isEmpty() && receiver->parent()
            ? receiver->parent()->objectName() + QStringLiteral("/") + QLatin1String(receiver->metaObject()->className())
            : receiver->objectName();
        pixelsByWidget[name] += pixels;
    };

    double cpuAtStart = 0;
    auto stop = [&] {
        // Cleared before the click, so the repaints that stopping causes stay out of the counts,
        // while the click's own CPU time is still in cpu.
        polling = false;
        console.click("cmdStopOnce");
        const double cpu = cpuMs() - cpuAtStart;
        const int polls = console.pollCounter() - 1;
        const int events = console.label("lblErrCounter")->text().toInt() - 1;
        // Without a single poll the divisor is 1, so the totals are printed as they are.
        std::printf("cpu_ms %.3f polls %d events %d rss_kb %ld paints_per_poll %.1f painted_pixels_per_poll %.0f\n",
                    cpu, polls, events, residentKb(), double(paints) / std::max(polls, 1),
                    double(paintedPixels) / std::max(polls, 1));
        std::fflush(stdout);
        for (auto it = pixelsByWidget.begin(); it != pixelsByWidget.end(); ++it)
            std::fprintf(stderr, "painted %s: %.0f pixels per poll\n", qPrintable(it.key()),
                         double(it.value()) / std::max(polls, 1));
        app.quit();
    };
    auto start = [&] {
        console.type("txtTimerSet", QString::number(interval));
        // Read after the interval is typed, so that the typing is not charged to the polling.
        cpuAtStart = cpuMs();
        polling = true;
        console.click("cmdOneM");
        // A coarse timer may be 5% out, 1.5 s in 30, which would change the CPU time measured.
        QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, stop);
    };
    QTimer::singleShot(1000, start); // the window mapped and painted first
    return app.exec();
}

} // namespace bench
