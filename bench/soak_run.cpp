// Long polling: the console polls relay-sim for the given minutes, a third of them each
// with replies split in two, a stray byte before each reply and every 7th request dropped;
// then device losses: the simulator killed while the console polls, the console's box
// closed, the simulator started again and the port chosen again from the list.
//
// One line of figures per minute and per loss on stdout. Requests are the window's poll
// counter, replies its event counter; the simulator's log of each part (in the work folder)
// gives the requests it dropped, with times on the same clock as the lines here.

#include "bench/bench_application.h"
#include "bench/console_under_test.h"
#include "bench/process_figures.h"
#include "bench/runs.h"
#include "ui/list_combo.h"

#include <QAbstractItemView>
#include <QFile>
#include <QLabel>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace bench {
namespace {

constexpr int kProbeMs = 10;         // the event loop's lateness is measured on this timer
constexpr int kWaitStepMs = 10;
constexpr int kStartTimeoutMs = 5000;
constexpr int kLossTimeoutMs = 5000;
constexpr int kSettleMs = 300;       // after 停止, for a reply still on its way
constexpr int kCyclePollMs = 2000;   // polling after each re-choice of the port
constexpr int kPollCounterModulus = 65536; // the window's poll counter starts again past 65535

struct FaultPart {
    const char *name;
    QStringList simulatorOptions;
};

long entriesIn(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir)
        return -1;
    long count = 0;
    while (const dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

long openFiles() { return entriesIn("/proc/self/fd") - 1; } // less the listing's own
long threadCount() { return entriesIn("/proc/self/task"); }

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.read(64).split(' ').value(0).toDouble() : -1;
}

// What the window's counters and the kernel say at one moment.
struct Snapshot {
    std::int64_t timeNs = 0;
    double cpuMs = 0;
    int polls = 0;
    int events = 0;
};

class Soak : public QObject
{
public:
    Soak(BenchApplication &app, const QStringList &arguments)
        : m_app(app), m_simulator(textOption(arguments, "--simulator")), m_work(textOption(arguments, "--work")),
          m_minutes(int(option(arguments, "--minutes", 60))), m_cycles(int(option(arguments, "--cycles", 50))),
          m_interval(int(option(arguments, "--interval", 50))), m_baud(int(option(arguments, "--baud", 9600))),
          m_link(m_work + QStringLiteral("/soak.pty")), m_logPath(textOption(arguments, "--log")),
          m_console(m_link, m_baud, m_logPath, qint64(option(arguments, "--log-max", 0)))
    {
        m_probe.setSingleShot(true);
        m_probe.setTimerType(Qt::PreciseTimer);
        connect(&m_probe, &QTimer::timeout, this, &Soak::probeTick);
    }

    int run()
    {
        if (m_simulator.isEmpty() || m_work.isEmpty()) {
            std::fprintf(stderr, "soak needs --simulator PATH and --work DIR\n");
            return 2;
        }
        m_console.window().show();
        QTimer::singleShot(1000, this, [this] {
            probeTick();
            runPart(0);
        });
        const int code = m_app.exec();
        stopSimulator(false);
        return code;
    }

private:
    const FaultPart &part(int index) const
    {
        static const FaultPart parts[] = {
            {"split", {QStringLiteral("--split")}},
            {"noise", {QStringLiteral("--noise")}},
            {"drop7", {QStringLiteral("--drop"), QStringLiteral("7")}},
        };
        return parts[index];
    }

    int partMinutes(int index) const { return m_minutes / 3 + (index < m_minutes % 3 ? 1 : 0); }

    // ---- steps that wait without blocking the event loop ------------------------------

    void waitUntil(std::function<bool()> done, int timeoutMs, std::function<void()> then, const char *failure)
    {
        auto *timer = new QTimer(this);
        const std::int64_t deadline = monotonicNs() + std::int64_t(timeoutMs) * 1000000;
        connect(timer, &QTimer::timeout, this, [=] {
            const bool finished = done();
            if (!finished && monotonicNs() < deadline)
                return;
            timer->stop();
            timer->deleteLater();
            if (finished)
                then();
            else
                fail(failure);
        });
        timer->start(kWaitStepMs);
    }

    void fail(const char *why)
    {
        std::fprintf(stderr, "soak: %s\n", why);
        m_app.exit(1);
    }

    void startSimulator(const QStringList &faults, const QString &logName, std::function<void()> then)
    {
        const QString log = m_work + QLatin1Char('/') + logName;
        m_sim = std::make_unique<QProcess>();
        m_sim->setProgram(m_simulator);
        m_sim->setArguments(QStringList{QStringLiteral("--pty"), m_link, QStringLiteral("--baud"),
                                        QString::number(m_baud)} + faults);
        m_sim->setProcessChannelMode(QProcess::MergedChannels);
        m_sim->setStandardOutputFile(log);
        const std::int64_t before = monotonicNs();
        m_sim->start();
        m_simStartMs = double(monotonicNs() - before) / 1e6;
        waitUntil([log] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) && file.read(4096).contains("serving ");
        }, kStartTimeoutMs, then, "relay-sim did not start");
    }

    void stopSimulator(bool kill)
    {
        if (!m_sim || m_sim->state() == QProcess::NotRunning)
            return;
        kill ? m_sim->kill() : m_sim->terminate();
    }

    void afterSimulatorEnded(std::function<void()> then)
    {
        waitUntil([this] { return m_sim->state() == QProcess::NotRunning; }, kStartTimeoutMs, [this, then] {
            m_sim.reset();
            then();
        }, "relay-sim did not end");
    }

    // As an operator does it: open the list and click the entry. The time of the click (the
    // list closing, the console closing and opening its port) goes to m_clickMs.
    void choosePort()
    {
        auto *combo = m_console.window().findChild<relay::ListCombo *>(QStringLiteral("Combo1"));
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        const QModelIndex first = view->model()->index(0, 0);
        view->scrollTo(first);
        const std::int64_t before = monotonicNs();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(first).center());
        m_clickMs = double(monotonicNs() - before) / 1e6;
    }

    // ---- figures -----------------------------------------------------------------------

    void probeTick()
    {
        const std::int64_t now = monotonicNs();
        if (m_probeArmedNs > 0)
            m_longestStallMs = std::max(m_longestStallMs, double(now - m_probeArmedNs) / 1e6 - kProbeMs);
        m_probeArmedNs = now;
        m_probe.start(kProbeMs);
    }

    Snapshot snapshot() const
    {
        return {monotonicNs(), cpuMs(), m_console.pollCounter(), m_console.label("lblErrCounter")->text().toInt()};
    }

    // "requests R replies E cpu_per_poll_ms C ... " since the given snapshot; the longest
    // stall since the last report.
    QString figuresSince(const Snapshot &from, const Snapshot &to)
    {
        const int requests = ((to.polls - from.polls) % kPollCounterModulus + kPollCounterModulus) % kPollCounterModulus;
        const int replies = to.events - from.events;
        const QString line = QStringLiteral("start_s %1 end_s %2 requests %3 replies %4 cpu_per_poll_ms %5 "
                                            "rss_kb %6 fds %7 threads %8 stall_ms %9 load1 %10")
                                 .arg(double(from.timeNs) / 1e9, 0, 'f', 6)
                                 .arg(double(to.timeNs) / 1e9, 0, 'f', 6)
                                 .arg(requests)
                                 .arg(replies)
                                 .arg((to.cpuMs - from.cpuMs) / std::max(requests, 1), 0, 'f', 4)
                                 .arg(residentKb())
                                 .arg(openFiles())
                                 .arg(threadCount())
                                 .arg(m_longestStallMs, 0, 'f', 2)
                                 .arg(loadAverage(), 0, 'f', 2);
        m_longestStallMs = 0;
        if (m_logPath.isEmpty())
            return line;
        return line + QStringLiteral(" log_kb %1 log_old_kb %2 log_lost %3")
                          .arg(QFileInfo(m_logPath).size() / 1024)
                          .arg(QFileInfo(m_logPath + QStringLiteral(".1")).size() / 1024)
                          .arg(m_console.lostLogLines());
    }

    void report(const QString &line)
    {
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }

    // ---- the three parts with faults ----------------------------------------------------

    void runPart(int index)
    {
        if (index == 3) {
            startCycles();
            return;
        }
        startSimulator(part(index).simulatorOptions, QStringLiteral("part-%1.log").arg(QLatin1String(part(index).name)),
                       [this, index] {
            choosePort();
            if (!m_console.portOpen())
                return fail("the console did not open the simulator's line");
            m_console.type("txtTimerSet", QString::number(m_interval));
            m_console.click("cmdOneM");
            m_longestStallMs = 0;
            m_mark = snapshot();
            m_minuteInPart = 0;
            auto *minute = new QTimer(this);
            minute->setTimerType(Qt::PreciseTimer);
            connect(minute, &QTimer::timeout, this, [this, minute, index] { minuteDone(minute, index); });
            minute->start(60000);
        });
    }

    void minuteDone(QTimer *minute, int index)
    {
        const Snapshot now = snapshot();
        ++m_minute;
        ++m_minuteInPart;
        report(QStringLiteral("minute %1 part %2 %3").arg(m_minute).arg(QLatin1String(part(index).name))
                   .arg(figuresSince(m_mark, now)));
        m_mark = now;
        if (m_minuteInPart < partMinutes(index))
            return;
        minute->stop();
        minute->deleteLater();
        m_console.click("cmdStopOnce");
        QTimer::singleShot(kSettleMs, this, [this, index] {
            stopSimulator(false);
            afterSimulatorEnded([this, index] { closeLossBox([this, index] { runPart(index + 1); }); });
        });
    }

    // The console says in a box that its device went away, polling or not; the operator closes
    // it. Left open, its handler would hold back every later reply.
    void closeLossBox(std::function<void()> then)
    {
        waitUntil([] { return QApplication::activeModalWidget() != nullptr; }, kLossTimeoutMs, [this, then] {
            QApplication::activeModalWidget()->close();
            QTimer::singleShot(0, this, then);
        }, "no box after the part's simulator was stopped");
    }

    // ---- device losses -------------------------------------------------------------------

    void startCycles()
    {
        startSimulator({}, QStringLiteral("cycle-00.log"), [this] {
            choosePort();
            if (!m_console.portOpen())
                return fail("the console did not open the simulator's line");
            m_console.click("cmdOneM");
            QTimer::singleShot(kCyclePollMs, this, [this] {
                m_longestStallMs = 0;
                m_mark = snapshot();
                loseDevice(1);
            });
        });
    }

    void loseDevice(int cycle)
    {
        if (cycle > m_cycles) {
            m_console.click("cmdStopOnce");
            report(QStringLiteral("end"));
            stopSimulator(false);
            afterSimulatorEnded([this] { m_app.quit(); });
            return;
        }
        const std::int64_t killedNs = monotonicNs();
        stopSimulator(true);
        // The next tick finds the port gone and says so in a box; the operator closes it.
        waitUntil([] { return QApplication::activeModalWidget() != nullptr; }, kLossTimeoutMs, [=] {
            const double boxAfterMs = double(monotonicNs() - killedNs) / 1e6;
            QApplication::activeModalWidget()->close();
            QTimer::singleShot(0, this, [=] {
                afterSimulatorEnded([=] {
                    startSimulator({}, QStringLiteral("cycle-%1.log").arg(cycle, 2, 10, QLatin1Char('0')),
                                   [=] { rechoose(cycle, boxAfterMs); });
                });
            });
        }, "no box after the device was lost");
    }

    void rechoose(int cycle, double boxAfterMs)
    {
        const std::int64_t before = monotonicNs();
        choosePort();
        const double chooseMs = double(monotonicNs() - before) / 1e6;
        if (!m_console.portOpen())
            return fail("the console did not open the simulator's line again");
        // The simulator's start (a fork of this process) and the choice (the list popping up,
        // the port opening) take place in the event loop: their times tell where a stall came from.
        const double simStartMs = m_simStartMs;
        const double clickMs = m_clickMs;
        QTimer::singleShot(kCyclePollMs, this, [=] {
            const Snapshot now = snapshot();
            report(QStringLiteral("cycle %1 box_after_ms %2 sim_start_ms %3 choose_ms %4 click_ms %5 %6")
                       .arg(cycle)
                       .arg(boxAfterMs, 0, 'f', 1)
                       .arg(simStartMs, 0, 'f', 1)
                       .arg(chooseMs, 0, 'f', 1)
                       .arg(clickMs, 0, 'f', 1)
                       .arg(figuresSince(m_mark, now)));
            m_mark = now;
            loseDevice(cycle + 1);
        });
    }

    BenchApplication &m_app;
    QString m_simulator;
    QString m_work;
    int m_minutes;
    int m_cycles;
    int m_interval;
    int m_baud;
    QString m_link;
    QString m_logPath;
    ConsoleUnderTest m_console;
    std::unique_ptr<QProcess> m_sim;
    QTimer m_probe;
    std::int64_t m_probeArmedNs = 0;
    double m_longestStallMs = 0;
    double m_simStartMs = 0;
    double m_clickMs = 0;
    Snapshot m_mark;
    int m_minute = 0;
    int m_minuteInPart = 0;
};

} // namespace

int runSoak(BenchApplication &app, const QStringList &arguments)
{
    Soak soak(app, arguments);
    return soak.run();
}

} // namespace bench
