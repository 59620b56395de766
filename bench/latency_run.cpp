// Over many exchanges with a responder on the far end of a pseudo-terminal:
// (a) from the click on 单次 to the first request byte read at the far end (and, to tell the
//     window's share from the line's, to the click's handling done);
// (b) from the reply written at the far end to the receive dump painted.

#include "bench/bench_application.h"
#include "bench/console_under_test.h"
#include "bench/process_figures.h"
#include "bench/pty_far_end.h"
#include "bench/runs.h"
#include "bench/statistics.h"
#include "modbus/line_timing.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

namespace bench {
namespace {

constexpr int kGapBetweenExchangesMs = 3;
constexpr int kReplyTimeoutMs = 2000;

// The wait for a silent line after a reply, as the port component counts it.
double frameGapMs(int baud) { return double(relay::frameSilence(baud).count()) / 1000.0; }

void printFigures(const std::vector<std::int64_t> &clicks, const std::vector<std::int64_t> &clicksHandled,
                  const std::vector<std::int64_t> &shown, const std::vector<Exchange> &exchanges, int baud)
{
    std::vector<double> handling, toRequest, toShown, toShownLessGap;
    const double gap = frameGapMs(baud);
    for (std::size_t i = 0; i < clicks.size() && i < exchanges.size(); ++i) {
        handling.push_back(double(clicksHandled[i] - clicks[i]) / 1e6);
        toRequest.push_back(double(exchanges[i].firstRequestByteNs - clicks[i]) / 1e6);
        toShown.push_back(double(shown[i] - exchanges[i].replyWrittenNs) / 1e6);
        toShownLessGap.push_back(toShown.back() - gap);
    }
    std::printf("exchanges %zu click_handled_median_ms %.4f click_median_ms %.4f click_p99_ms %.4f shown_median_ms %.4f shown_p99_ms %.4f "
                "gap_ms %.4f shown_less_gap_median_ms %.4f shown_less_gap_p99_ms %.4f\n",
                toRequest.size(), median(handling), median(toRequest), quantile(toRequest, 0.99), median(toShown),
                quantile(toShown, 0.99), gap, median(toShownLessGap), quantile(toShownLessGap, 0.99));
    std::fflush(stdout);
}

} // namespace

int runLatency(BenchApplication &app, const QStringList &arguments)
{
    const int count = int(option(arguments, "--exchanges", 1000));
    const int baud = int(option(arguments, "--baud", 9600));
    PtyFarEnd farEnd;
    farEnd.startResponder();
    ConsoleUnderTest console(farEnd.deviceName(), baud);
    if (!console.showIfOpen())
        return 1;

    const QWidget *dumpArea = console.receiveDump()->viewport();
    const QWidget *dumpDisplay = console.receiveDumpDisplay();
    std::vector<std::int64_t> clicks, clicksHandled, shown;
    bool awaitingDump = false;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &app, [&] {
        std::fprintf(stderr, "no reply shown after %zu exchanges\n", shown.size());
        app.exit(1);
    });
    auto next = [&] {
        if (int(clicks.size()) == count) {
            printFigures(clicks, clicksHandled, shown, farEnd.exchanges(), baud);
            app.quit();
            return;
        }
        awaitingDump = true;
        timeout.start(kReplyTimeoutMs);
        clicks.push_back(monotonicNs());
        console.click("comDoOnce");
        clicksHandled.push_back(monotonicNs()); // press, release and the click handler done
    };
    // Shown: the first paint of the text box after the click that holds the reply's dump.
    app.afterEvent = [&](QObject *receiver, QEvent::Type type) {
        if (!awaitingDump || type != QEvent::Paint || (receiver != dumpArea && receiver != dumpDisplay)
            || console.dumpText().isEmpty())
            return;
        shown.push_back(monotonicNs());
        awaitingDump = false;
        timeout.stop();
        QTimer::singleShot(kGapBetweenExchangesMs, Qt::PreciseTimer, next);
    };
    QTimer::singleShot(1000, next);
    const int result = app.exec();
    app.afterEvent = nullptr;
    return result;
}

} // namespace bench
