// relay-ctl against relay-sim on a paced line: a relay between two pseudo-terminals that hands
// each byte on only after its character time at the baud rate (11 bits), so that the figures
// hold the wire's own time. Prints one line per run:
//   paced baud 9600 command "scan 1-249" run 1 seconds 4.123 wire 3.341 exit 0 ok 1 turnaround_ms 6.5
// (the modules' slowest turnaround: from the request's last byte handed on to the reply's first)
// BENCH_PACED_SIM_OPTIONS adds relay-sim options, as "--echo --delay 7:150", to try the same
// commands on an echoing line or with a late module.
#include "bench/paced_wire.h"
#include "modbus/line_timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using bench::Clock;
using bench::makeRaw;
using bench::pace;

// The least time the exchanges take on the wire: each request and reply at 11 bits a character,
// the module's silence before each reply and the master's before each request.
double wireSeconds(int baud, int exchanges, int requestBytes, int replyBytes, int unanswered)
{
    using namespace std::chrono;
    const double character = duration<double>(relay::characterTime(baud, 2)).count();
    const double silence = duration<double>(relay::frameSilence(baud)).count();
    return exchanges * ((requestBytes + replyBytes) * character + 2 * silence) + unanswered * (requestBytes * character + silence);
}

// The simulator's end of the line, opened as soon as the simulator has put its link in place
// (it does so once the pseudo-terminal is set up); -1 if it ends or takes longer than the bound.
int openWhenServed(QProcess &simulator, const QString &link)
{
    constexpr int BoundMs = 5000;
    constexpr int StepMs = 2;
    if (!simulator.waitForStarted(BoundMs))
        return -1;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < BoundMs) {
        const int fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY);
        if (fd >= 0)
            return fd;
        // Returns at once when the simulator ends, as it does on a bad option.
        if (simulator.waitForFinished(StepMs) || simulator.state() == QProcess::NotRunning)
            return -1;
    }
    return -1;
}

struct Case {
    QString command;
    double wire;
    QString expect; // a line the run must print
};

// "libmodbus read 7" runs the plain libmodbus master beside this program, the rest relay-ctl.
const QString LibmodbusPrefix = QStringLiteral("libmodbus ");

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: bench-paced-line RELAY_SIM RELAY_CTL RUNS [BAUD...]\n");
        return 2;
    }
    const QString sim = args[1], ctl = args[2];
    const int runs = args[3].toInt();
    QList<int> bauds;
    for (int i = 4; i < args.size(); ++i)
        bauds << args[i].toInt();
    if (bauds.isEmpty())
        bauds = {9600, 115200};
    QTemporaryDir dir;

    for (const int baud : bauds) {
        // Read: 1 exchange. Status: 2 reads of 2 registers. Test: per channel on, read, off, read;
        // a test that also catches a channel switching another reads all four (2 reads) each time.
        const QList<Case> cases{
            {QStringLiteral("scan 1-249"), wireSeconds(baud, 3, 8, 7, 246), QStringLiteral("found 3 in 1-249: 3, 7, 12")},
            {QStringLiteral("--address 7 read"), wireSeconds(baud, 1, 8, 7, 0), QStringLiteral("register 1: 0 (0x0000)")},
            {QStringLiteral("--address 7 status"), wireSeconds(baud, 2, 8, 9, 0), QStringLiteral("channel 4: off (0x0000)")},
            {QStringLiteral("--address 7 test"), wireSeconds(baud, 8, 8, 8, 0) + wireSeconds(baud, 8, 8, 7, 0),
             QStringLiteral("4 of 4 channels passed")},
            {QStringLiteral("--address 7 --no-verify on 1"), wireSeconds(baud, 1, 8, 8, 0), QStringLiteral("channel 1 on")},
            {LibmodbusPrefix + QStringLiteral("read 7"), wireSeconds(baud, 1, 8, 7, 0), QStringLiteral("register 1: 0")},
            {LibmodbusPrefix + QStringLiteral("write 7"), wireSeconds(baud, 1, 8, 8, 0), QStringLiteral("written")},
        };
        const double crossCheckedTest = wireSeconds(baud, 8, 8, 8, 0) + wireSeconds(baud, 16, 8, 9, 0);
        std::printf("paced baud %d least test-with-cross-check %.4f\n", baud, crossCheckedTest);
        for (int run = 1; run <= runs; ++run) {
            for (const Case &item : cases) {
                int master = -1, slave = -1;
                char name[256] = {};
                if (openpty(&master, &slave, name, nullptr, nullptr) != 0 || !makeRaw(master) || !makeRaw(slave))
                    return 1;
                const QString simLink = dir.filePath(QStringLiteral("sim-%1.pty").arg(baud));
                const QString ctlLink = dir.filePath(QStringLiteral("ctl-%1.pty").arg(baud));
                QFile::remove(ctlLink);
                QFile::remove(simLink); // left by a simulator that was killed: never a stale line
                QFile::link(QString::fromLocal8Bit(name), ctlLink);
                QProcess simulator;
                const QStringList simOptions{QStringLiteral("--pty"), simLink, QStringLiteral("--baud"), QString::number(baud),
                                             QStringLiteral("--address"), QStringLiteral("3,7,12"), QStringLiteral("--quiet")};
                simulator.start(sim, simOptions + QString::fromLocal8Bit(qgetenv("BENCH_PACED_SIM_OPTIONS"))
                                                      .split(QLatin1Char(' '), Qt::SkipEmptyParts));
                const int far = openWhenServed(simulator, simLink);
                if (far < 0 || !makeRaw(far)) {
                    std::fprintf(stderr, "relay-sim did not serve %s: %s\n", qPrintable(simLink),
                                 simulator.readAllStandardError().constData());
                    return 1;
                }
                std::atomic<bool> stop{false};
                std::atomic<long long> firstRequestNs{0}, firstReplyNs{0}, requestOutNs{0}, replyOutNs{0}, turnaroundNs{0};
                const auto character = std::chrono::nanoseconds(relay::characterTime(baud, 2));
                std::thread out(pace, master, far, character, std::cref(stop), std::ref(firstRequestNs), std::ref(requestOutNs),
                                nullptr, nullptr);
                std::thread back(pace, far, master, character, std::cref(stop), std::ref(firstReplyNs), std::ref(replyOutNs),
                                 &requestOutNs, &turnaroundNs);
                QProcess controller;
                if (item.command.startsWith(LibmodbusPrefix)) {
                    const QStringList words = item.command.mid(LibmodbusPrefix.size()).split(QLatin1Char(' '));
                    controller.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench-libmodbus-master"),
                                     {ctlLink, QString::number(baud), words[0], words[1]});
                } else {
                    const QStringList options{QStringLiteral("--port"), ctlLink, QStringLiteral("--baud"), QString::number(baud)};
                    controller.start(ctl, options + item.command.split(QLatin1Char(' ')));
                }
                controller.waitForFinished(600000);
                const long long endNs = Clock::now().time_since_epoch().count();
                stop = true;
                out.join();
                back.join();
                const QString output = QString::fromLocal8Bit(controller.readAllStandardOutput());
                const bool ok = output.split(QLatin1Char('\n')).contains(item.expect);
                const double seconds = firstRequestNs ? double(endNs - firstRequestNs) / 1e9 : -1;
                std::printf("paced baud %d command \"%s\" run %d seconds %.4f wire %.4f exit %d ok %d turnaround_ms %.3f\n", baud,
                            qPrintable(item.command), run, seconds, item.wire, controller.exitCode(), ok ? 1 : 0,
                            double(turnaroundNs) / 1e6);
                std::fflush(stdout);
                if (!ok)
                    std::fprintf(stderr, "  expected \"%s\", got: %s\n%s", qPrintable(item.expect), qPrintable(output.trimmed()),
                                 controller.readAllStandardError().constData());
                ::close(far);
                simulator.terminate();
                simulator.waitForFinished(5000);
                ::close(master);
                ::close(slave);
            }
        }
    }
    return 0;
}
