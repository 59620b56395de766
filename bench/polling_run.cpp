// The console polling a device (relay-sim) through 循环 and 停止; CPU of this process over
// the polling time. The period figures come from the device's request timestamps.

#include "bench/bench_application.h"
#include "bench/console_under_test.h"
#include "bench/process_figures.h"
#include "bench/runs.h"

#include <QLabel>
#include <QTimer>

#include <cstdio>

namespace bench {

int runPolling(BenchApplication &app, const QStringList &arguments)
{
    const QString device = textOption(arguments, "--device");
    const int baud = int(option(arguments, "--baud", 9600));
    const int interval = int(option(arguments, "--interval", 50));
    const int seconds = int(option(arguments, "--seconds", 30));
    ConsoleUnderTest console(device, baud);
    if (!console.portOpen()) {
        std::fprintf(stderr, "the console did not open %s\n", qPrintable(device));
        return 1;
    }
    console.window().show();

    double cpuAtStart = 0;
    auto stop = [&] {
        console.click("cmdStopOnce");
        const double cpu = cpuMs() - cpuAtStart;
        const int polls = console.pollCounter() - 1;
        const int events = console.label("lblErrCounter")->text().toInt() - 1;
        std::printf("cpu_ms %.3f polls %d events %d rss_kb %ld\n", cpu, polls, events, residentKb());
        std::fflush(stdout);
        app.quit();
    };
    auto start = [&] {
        console.type("txtTimerSet", QString::number(interval));
        cpuAtStart = cpuMs();
        console.click("cmdOneM");
        QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, stop);
    };
    QTimer::singleShot(1000, start); // the window mapped and painted first
    return app.exec();
}

} // namespace bench
