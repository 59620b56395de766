// The console's port component against relay-sim on a pseudo-terminal, through a transparent
// TCP gateway and through a converting one, all on this machine (127.0.0.1):
// (a) one request's round trip, from Output() to its receive event handled;
// (b) CPU time of this process per poll while polling every INTERVAL ms.
// Modes run interleaved, ROUNDS times; one line per mode and round:
// "mode tcp round 1 exchanges 500 median_ms 5.1 p99_ms 6.0 polls 200 cpu_us_per_poll 40.2".
//   bench-network --sim PATH [--rounds 3] [--exchanges 500] [--seconds 10] [--interval 50] [--baud 9600]

#include "bench/statistics.h"
#include "port/qserial_comm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

const QByteArray ReadRequest = QByteArray::fromHex("010300010001D5CA");
// Used as the receive threshold, so that the receive event comes once a whole reply is there and
// not for its first bytes.
constexpr int ReadReplySize = 7;
constexpr int StartTimeoutMs = 10000;

// The value is the argument right after the name. A name that is missing or stands last gives the
// fallback, but text that is no number gives 0.
double optionValue(const QStringList &arguments, const char *name, double fallback)
{
    const qsizetype at = arguments.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].toDouble() : fallback;
}

// Counts the CPU time of all threads of this process. The simulator is a process of its own and
// stays out of the figure.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the event loop until done() or the timeout, looking every millisecond.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    look.start(1);
    // The condition is tried before entering the loop, so one that already holds costs no wait.
    if (!done())
        loop.exec();
    // Asked once more after the loop, so a condition met just at the timeout still counts. done()
    // therefore runs again after it has succeeded and must bear being repeated.
    return done();
}

// Listening on port 0 lets the system choose a free port. The server closes on return, which
// leaves the port for the simulator to bind; 0 means that listening failed.
quint16 freeLoopbackPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// relay-sim serving one mode; the device name the console's comm.ports gives for it.
class Simulator
{
public:
    bool start(const QString &program, const QString &mode, const QString &folder, int baud)
    {
        // Quiet, so that its request lines cost nobody CPU; a free port is picked here instead.
        QStringList arguments{QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--quiet")};
        if (mode == QLatin1String("pty")) {
            m_device = folder + QStringLiteral("/bench.pty");
            arguments << QStringLiteral("--pty") << m_device;
        } else {
            const quint16 port = freeLoopbackPort();
            m_device = QStringLiteral("%1://127.0.0.1:%2").arg(mode).arg(port);
            arguments << QStringLiteral("--tcp") << QString::number(port);
        }
        if (mode == QLatin1String("modbus-tcp"))
            arguments << QStringLiteral("--modbus-tcp");
        m_process.start(program, arguments);
        return m_process.waitForStarted(StartTimeoutMs);
    }
    ~Simulator()
    {
        // Asks the simulator to end and gives it three seconds; QProcess's own destructor kills it
        // if it is still running then.
        m_process.terminate();
        m_process.waitForFinished(3000);
    }
    QString device() const { return m_device; }

private:
    QProcess m_process;
    QString m_device;
};

// Filled in two steps for one mode and round: measureRoundTrips() adds the times, measurePolling()
// the count and the CPU time.
struct Figures {
    std::vector<double> roundTripsMs;
    int polls = 0;
    double cpuSecondsPolling = 0;
};

// Writes the comm.ports entry that maps COM1 to the device, and closes the file before the
// component is created on that folder. Returns null if the file cannot be written or the port does
// not open in time.
std::unique_ptr<relay::QSerialComm> openComm(const QString &folder, const QString &device, int baud)
{
    QFile ports(folder + QStringLiteral("/comm.ports"));
    if (!ports.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return nullptr;
    ports.write(QStringLiteral("COM1=%1\n").arg(device).toUtf8());
    ports.close();
    auto comm = std::make_unique<relay::QSerialComm>(folder);
    comm->setSettings(QStringLiteral("%1,N,8,1").arg(baud));
    comm->setRThreshold(ReadReplySize);
    // The simulator may not serve yet: the opening is tried again until it works.
    const bool opened = waitUntil([&] {
        if (!comm->PortOpen())
            comm->setPortOpen(true);
        // Output()'s result, not PortOpen(), decides whether the port counts as open.
        return comm->Output(QByteArray());
    }, StartTimeoutMs);
    return opened ? std::move(comm) : nullptr;
}

// One request is under way at a time: the next goes out after the reply to the last was handled.
// The first failed send, or two seconds without a reply, ends the measurement with false.
bool measureRoundTrips(relay::QSerialComm &comm, int exchanges, Figures &figures)
{
    QElapsedTimer clock;
    bool answered = false;
    QObject::connect(&comm, &relay::MSComm::OnComm, &comm, [&] {
        if (comm.CommEvent() != relay::CommEvents::Receive)
            return;
        comm.Input();
        // Taken inside the handler, after Input() has fetched the reply, so the millisecond steps
        // of waitUntil() do not enter the figure.
        figures.roundTripsMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        answered = true;
    });
    for (int i = 0; i < exchanges; ++i) {
        answered = false;
        clock.start();
        if (!comm.Output(ReadRequest) || !waitUntil([&] { return answered; }, 2000))
            return false;
    }
    // The handler refers to this function's locals and takes the replies out of the buffer. It has
    // to go before they leave scope and before measurePolling() connects its own.
    comm.disconnect();
    return true;
}

void measurePolling(relay::QSerialComm &comm, int seconds, int intervalMs, Figures &figures)
{
    QObject::connect(&comm, &relay::MSComm::OnComm, &comm, [&] {
        if (comm.CommEvent() == relay::CommEvents::Receive && comm.Input())
            ++figures.polls;
    });
    QTimer poll;
    // Qt's default timers may be off by up to 5 percent of the interval, which would change the
    // number of polls.
    poll.setTimerType(Qt::PreciseTimer);
    // Requests go out on the timer whether or not the last was answered; polls counts the replies,
    // so a lost one makes the count smaller.
    QObject::connect(&poll, &QTimer::timeout, &comm, [&] { comm.Output(ReadRequest); });
    const double cpuBefore = processCpuSeconds();
    poll.start(intervalMs);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    poll.stop();
    // Takes in everything the process did meanwhile, timer and event loop included. Spread over
    // the polls by main(): 0.008 s over 200 polls is 40 us each.
    figures.cpuSecondsPolling = processCpuSeconds() - cpuBefore;
    comm.disconnect();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Without --sim, indexOf() gives -1 and this picks up the program's own path; the check below
    // returns before it is used.
    const QString sim = arguments.value(arguments.indexOf(QStringLiteral("--sim")) + 1);
    const int rounds = int(optionValue(arguments, "--rounds", 3));
    const int exchanges = int(optionValue(arguments, "--exchanges", 500));
    const int seconds = int(optionValue(arguments, "--seconds", 10));
    const int intervalMs = int(optionValue(arguments, "--interval", 50));
    const int baud = int(optionValue(arguments, "--baud", 9600));
    if (!arguments.contains(QStringLiteral("--sim"))) {
        std::fprintf(stderr, "usage: bench-network --sim PATH [--rounds N] [--exchanges N] [--seconds S] [--interval MS]\n");
        return 2;
    }
    for (int round = 1; round <= rounds; ++round) {
        // The modes take turns within a round, so a slow change in the machine's load touches them
        // all instead of the one measured last.
        for (const QString &mode : {QStringLiteral("pty"), QStringLiteral("tcp"), QStringLiteral("modbus-tcp")}) {
            QTemporaryDir folder;
            Simulator simulator;
            if (!simulator.start(sim, mode, folder.path(), baud)) {
                std::fprintf(stderr, "relay-sim did not start for %s\n", qPrintable(mode));
                return 1;
            }
            // Declared after the simulator and the folder, so it is destroyed first: the port
            // closes while its far end still runs, and the folder goes last.
            auto comm = openComm(folder.path(), simulator.device(), baud);
            Figures figures;
            if (!comm || !measureRoundTrips(*comm, exchanges, figures)) {
                std::fprintf(stderr, "%s: no reply\n", qPrintable(mode));
                return 1;
            }
            measurePolling(*comm, seconds, intervalMs, figures);
            std::printf("mode %s round %d exchanges %zu median_ms %.3f p99_ms %.3f polls %d cpu_us_per_poll %.1f\n",
                        qPrintable(mode), round, figures.roundTripsMs.size(), bench::median(figures.roundTripsMs),
                        bench::quantile(figures.roundTripsMs, 0.99), figures.polls,
                        figures.polls > 0 ? figures.cpuSecondsPolling * 1e6 / figures.polls : 0.0);
            // Shows each line as soon as it is measured, even when the output goes to a file or a
            // pipe.
            std::fflush(stdout);
        }
    }
    return 0;
}
