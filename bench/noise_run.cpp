// Random bytes at full speed into the line while the console polls: how late a 10 ms timer
// of the event loop fires while the noise lasts (and a little after), and the growth of
// resident memory.

#include "bench/bench_application.h"
#include "bench/console_under_test.h"
#include "bench/process_figures.h"
#include "bench/pty_far_end.h"
#include "bench/runs.h"
#include "bench/statistics.h"

#include <QTimer>

#include <cstdio>

namespace bench {
namespace {

constexpr int kProbeMs = 10;
constexpr int kQuietPollingMs = 2000;      // polling alone, before the noise
constexpr std::int64_t kSettleNs = 2000000000; // measured on after the last noise byte
constexpr int kGiveUpMs = 120000;

} // namespace

int runNoise(BenchApplication &app, const QStringList &arguments)
{
    // 1 << 20 is 1048576 bytes, one MiB, unless --bytes says otherwise.
    const auto bytes = std::size_t(option(arguments, "--bytes", 1 << 20));
    const int interval = int(option(arguments, "--interval", 50));
    const int baud = int(option(arguments, "--baud", 9600));
    PtyFarEnd farEnd;
    farEnd.startResponder();
    ConsoleUnderTest console(farEnd.deviceName(), baud);
    if (!console.showIfOpen())
        return 1;

    // A tick goes into one series or the other by noiseStarted, so the quiet one serves as the
    // baseline and the noisy one also holds the settling time.
    std::vector<double> quietLateness, noisyLateness;
    long rssBefore = 0;
    bool noiseStarted = false;
    std::int64_t armedNs = 0;
    QTimer probe;
    // Armed anew after each tick. A repeating timer would drop the ticks missed during a long
    // stall and blur how late each one was.
    probe.setSingleShot(true);
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &app, [&] {
        const std::int64_t now = monotonicNs();
        // Lateness is the time since arming less the 10 ms asked for: a tick 13.2 ms after arming
        // is 3.2 ms late.
        const double lateMs = double(now - armedNs - std::int64_t(kProbeMs) * 1000000) / 1e6;
        (noiseStarted ? noisyLateness : quietLateness).push_back(lateMs);
        // Ticks go on for two seconds after the last noise byte, so that a backlog still being
        // worked off shows in the figures. The results are then printed from within the tick.
        if (farEnd.noiseFinished() && now > farEnd.noiseFinishedNs() + kSettleNs) {
            std::printf("noise_bytes %zu noise_write_ms %.1f quiet_median_ms %.3f quiet_p99_ms %.3f "
                        "late_median_ms %.3f late_p99_ms %.3f late_max_ms %.3f rss_growth_kb %ld polls %d\n",
                        bytes, double(farEnd.noiseFinishedNs() - farEnd.noiseStartedNs()) / 1e6,
                        median(quietLateness), quantile(quietLateness, 0.99), median(noisyLateness),
                        quantile(noisyLateness, 0.99), quantile(noisyLateness, 1.0),
                        residentKb() - rssBefore, console.pollCounter() - 1);
            std::fflush(stdout);
            app.quit();
            return;
        }
        armedNs = monotonicNs();
        probe.start(kProbeMs);
    });
    auto startNoise = [&] {
        // Memory is read before the first noise byte, so the growth printed leaves out what
        // start-up and quiet polling took.
        rssBefore = residentKb();
        noiseStarted = true;
        farEnd.startNoise(bytes);
    };
    auto startPolling = [&] {
        console.type("txtTimerSet", QString::number(interval));
        console.click("cmdOneM");
        // Arming starts after the typing and the click, which keeps their cost out of the first
        // quiet sample.
        armedNs = monotonicNs();
        probe.start(kProbeMs);
        QTimer::singleShot(kQuietPollingMs, startNoise);
    };
    QTimer::singleShot(1000, startPolling);
    // If the noise never finishes, the tick above has no end of its own. This one makes exec()
    // return 1, where quit() gives 0.
    QTimer::singleShot(kGiveUpMs, &app, [&] {
        std::fprintf(stderr, "the noise run did not finish in %d s\n", kGiveUpMs / 1000);
        app.exit(1);
    });
    return app.exec();
}

} // namespace bench
