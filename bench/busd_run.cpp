// relay-busd on a paced line to relay-sim's bus of four modules, shared by Modbus TCP clients
// while it polls the four itself; a writer switches a channel every 50 ms. Figures from the
// simulator's own timestamps (rx: a request's first byte, tx: a reply handed to the line):
//   busd baud 9600 mode peers exchanges 10000 seconds 210.3 line_use 0.93 silence_ms 4.011
//        min_gap_ms 4.2 too_close 0 exchange_ms 21.7 writes 4000 write_p50_ms 6.1 write_p99_ms 19.8
//        unanswered 0 client_errors 0 rss_start_mib 9.1 rss_growth_mib 0.02
// line_use: the exchanges' wire time (request and reply at 11 bits a character and the silence
// before each) over the time from the first request to the last reply; too_close: requests that
// began less than 3.5 characters after the end of what the line carried before them; write
// latency: from the writer's request to the write's first byte on the line, against one exchange
// of the longest kind as the line carried it (request's first byte to reply's last, and the
// silence after; the median of those);
// most_ahead_of_write: requests that began on the line between a write's sending and its own;
// fairness: reads_min / reads_max, the replies the flood's three clients got (the least and the
// most served), polls_min, the fewest complete polls of one station (its second read, registers
// 30 and 31, which no client asks), and poll_gap_max_ms, the longest any station went without one.
// An optional LABEL (the build measured) leads the line. Modes:
//   peers  relay-ctl status in a loop, mbpoll and pymodbus, each asking one at a time
//   flood  three clients with 8 reads each always on their way, to keep the line full
#include "bench/paced_wire.h"
#include "common/frame_line.h"
#include "modbus/line_timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pty.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Logged {
    bool request = false;
    double time = 0;
    QByteArray bytes;
};

QByteArray adu(quint16 transaction, quint8 unit, const QByteArray &pduHex)
{
    const QByteArray pdu = QByteArray::fromHex(pduHex);
    QByteArray bytes;
    bytes.append(char(transaction >> 8)).append(char(transaction & 0xFF)).append(2, '\0');
    bytes.append(char((pdu.size() + 1) >> 8)).append(char((pdu.size() + 1) & 0xFF)).append(char(unit)).append(pdu);
    return bytes;
}

// A Modbus TCP client that keeps `depth` requests on their way and counts the replies.
class Client : public QObject
{
public:
    Client(quint16 port, quint8 unit, int depth) : m_unit(unit), m_depth(depth)
    {
        connect(&m_socket, &QTcpSocket::connected, this, [this] { topUp(); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { take(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    // A request of its own, its time of sending noted.
    void send(const QByteArray &pduHex)
    {
        sentAt << relay::monotonicSeconds();
        m_socket.write(adu(++m_transaction, m_unit, pduHex));
        ++m_outstanding;
    }
    int answered = 0;
    int exceptions = 0;
    QList<double> sentAt;
    int outstanding() const { return m_outstanding; }

private:
    void topUp()
    {
        while (m_outstanding < m_depth)
            send("0300010002");
    }
    void take()
    {
        m_buffer += m_socket.readAll();
        while (m_buffer.size() >= 6) {
            const int length = (quint8(m_buffer[4]) << 8) | quint8(m_buffer[5]);
            if (m_buffer.size() < 6 + length)
                break;
            if (length >= 2 && (quint8(m_buffer[7]) & 0x80))
                ++exceptions;
            m_buffer.remove(0, 6 + length);
            ++answered;
            --m_outstanding;
        }
        topUp();
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    quint8 m_unit;
    int m_depth;
    int m_outstanding = 0;
    quint16 m_transaction = 0;
};

QList<Logged> readLog(const QString &path)
{
    QList<Logged> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 3 || (words[0] != "rx" && words[0] != "tx"))
            continue;
        lines << Logged{words[0] == "rx", words[1].toDouble(), QByteArray::fromHex(words.mid(2).join())};
    }
    return lines;
}

// The resident memory of a process, from /proc.
double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

double percentile(QList<double> values, double fraction)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min<qsizetype>(values.size() - 1, qsizetype(fraction * double(values.size())))];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 8) {
        std::fprintf(stderr, "usage: bench-busd RELAY_SIM RELAY_BUSD RELAY_CTL PYMODBUS_CLIENT BAUD EXCHANGES peers|flood [LABEL]\n");
        return 2;
    }
    const QString sim = args[1], busd = args[2], ctl = args[3], pymodbus = args[4];
    const int baud = args[5].toInt();
    const int exchanges = args[6].toInt();
    const bool flood = args[7] == QLatin1String("flood");
    const QString label = args.size() > 8 ? args[8] : QString();
    QTemporaryDir dir;

    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0 || !bench::makeRaw(master) || !bench::makeRaw(slave))
        return 1;
    const QString busLink = dir.filePath(QStringLiteral("busd.pty"));
    const QString simLink = dir.filePath(QStringLiteral("sim.pty"));
    const QString simLog = dir.filePath(QStringLiteral("sim.log"));
    QFile::link(QString::fromLocal8Bit(name), busLink);
    QProcess simulator;
    simulator.setStandardOutputFile(simLog);
    simulator.start(sim, {QStringLiteral("--pty"), simLink, QStringLiteral("--baud"), QString::number(baud),
                          QStringLiteral("--address"), QStringLiteral("1,2,3,4")});
    for (int i = 0; i < 100 && !QFile::exists(simLink); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int far = ::open(QFile::encodeName(simLink).constData(), O_RDWR | O_NOCTTY);
    if (far < 0 || !bench::makeRaw(far))
        return 1;
    std::atomic<bool> stop{false};
    std::atomic<long long> firstRequestNs{0}, firstReplyNs{0}, requestOutNs{0}, replyOutNs{0};
    const auto character = std::chrono::nanoseconds(relay::characterTime(baud, 2));
    std::thread out(bench::pace, master, far, character, std::cref(stop), std::ref(firstRequestNs), std::ref(requestOutNs),
                    nullptr, nullptr);
    std::thread back(bench::pace, far, master, character, std::cref(stop), std::ref(firstReplyNs), std::ref(replyOutNs),
                     nullptr, nullptr);

    QFile config(dir.filePath(QStringLiteral("bench.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write(QStringLiteral("device = %1\nbaud = %2\nlisten = 127.0.0.1:0\nstations = 1, 2, 3, 4\npoll-ms = 100\n")
                     .arg(busLink).arg(baud).toUtf8());
    config.close();
    QProcess service;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RELAY_BUSD_RUNTIME_DIR"), dir.path());
    if (!qEnvironmentVariableIsEmpty("BENCH_BUSD_KEEP"))
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("relay.busd.trace.debug=true"));
    service.setProcessEnvironment(environment);
    service.setStandardErrorFile(dir.filePath(QStringLiteral("busd.log")));
    service.start(busd, {QStringLiteral("--config"), config.fileName()});
    service.waitForStarted(5000);
    QString address;
    for (int i = 0; i < 200 && address.isEmpty(); ++i) {
        QFile note(dir.filePath(QStringLiteral("listen.%1").arg(service.processId())));
        if (note.open(QIODevice::ReadOnly))
            address = QString::fromLatin1(note.readLine()).trimmed(); // the note's first line
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (address.isEmpty()) {
        std::fprintf(stderr, "relay-busd did not start\n");
        return 1;
    }
    const quint16 port = quint16(address.section(QLatin1Char(':'), -1).toUInt());
    const QString portText = QString::number(port);

    std::vector<std::unique_ptr<QProcess>> peers;
    std::vector<std::unique_ptr<Client>> clients;
    if (flood) {
        for (quint8 unit = 1; unit <= 3; ++unit)
            clients.push_back(std::make_unique<Client>(port, unit, 8));
    } else {
        const auto startPeer = [&](const QString &program, const QStringList &arguments) {
            peers.push_back(std::make_unique<QProcess>());
            peers.back()->setStandardOutputFile(QProcess::nullDevice());
            peers.back()->setStandardErrorFile(QProcess::nullDevice());
            peers.back()->start(program, arguments);
        };
        startPeer(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
                  QStringLiteral("while :; do '%1' --port %2 --address 1 status || exit 1; done").arg(ctl, address)});
        startPeer(QStringLiteral("mbpoll"), {QStringLiteral("-m"), QStringLiteral("tcp"), QStringLiteral("-p"), portText,
                  QStringLiteral("-a"), QStringLiteral("2"), QStringLiteral("-0"), QStringLiteral("-r"), QStringLiteral("1"),
                  QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-l"), QStringLiteral("10"), QStringLiteral("127.0.0.1")});
        startPeer(QStringLiteral("/usr/bin/python3"), {pymodbus, QStringLiteral("--port"), portText, QStringLiteral("--unit"),
                  QStringLiteral("3"), QStringLiteral("--reads"), QStringLiteral("100000000")});
    }
    Client writer(port, 4, 0);
    bool on = false;
    QTimer writes;
    QObject::connect(&writes, &QTimer::timeout, &writer, [&] {
        if (writer.outstanding() == 0) {
            on = !on;
            writer.send(on ? "0600010055" : "0600010000");
        }
    });
    writes.start(50);
    // Counts the requests the simulator logged, reading only what came since the last look.
    QFile watched(simLog);
    qint64 logged = 0;
    QByteArray tail;
    double rssStart = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!watched.isOpen() && !watched.open(QIODevice::ReadOnly))
            return;
        tail += watched.readAll();
        const qsizetype lastLine = tail.lastIndexOf('\n');
        logged += QByteArray::fromRawData(tail.constData(), lastLine + 1).count("rx ");
        tail.remove(0, lastLine + 1);
        if (rssStart < 0 && logged >= std::min(exchanges / 10, 2000))
            rssStart = residentMiB(service.processId()); // once the queues and caches have filled
        if (logged >= exchanges)
            app.quit();
    });
    watch.start(500);
    app.exec();
    writes.stop();
    // What is on its way gets its answer before the count.
    QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    app.exec();
    int clientErrors = 0;
    for (auto &peer : peers) {
        if (peer->state() == QProcess::NotRunning)
            ++clientErrors; // a peer that ended met an error (it loops until stopped)
        peer->terminate();
        peer->waitForFinished(5000);
    }
    for (auto &client : clients)
        clientErrors += client->exceptions;
    clientErrors += writer.exceptions;
    const double rssEnd = residentMiB(service.processId());
    service.terminate();
    service.waitForFinished(10000);
    stop = true;
    out.join();
    back.join();
    simulator.terminate();
    simulator.waitForFinished(5000);

    // BENCH_BUSD_KEEP=FOLDER keeps the simulator's and the service's logs of the run there.
    const QString keep = QString::fromLocal8Bit(qgetenv("BENCH_BUSD_KEEP"));
    if (!keep.isEmpty()) {
        QFile::copy(simLog, QDir(keep).filePath(QStringLiteral("sim-%1.log").arg(baud)));
        QFile::copy(dir.filePath(QStringLiteral("busd.log")), QDir(keep).filePath(QStringLiteral("busd-%1.log").arg(baud)));
    }
    const QList<Logged> lines = readLog(simLog);
    const double characterSeconds = std::chrono::duration<double>(relay::characterTime(baud, 2)).count();
    const double silence = std::chrono::duration<double>(relay::frameSilence(baud)).count();
    int requests = 0, tooClose = 0;
    double minGap = 1e9, wire = 0, longestExchange = 0;
    std::map<qsizetype, QList<double>> onLineBySize; // exchanges as the line carried them, by their bytes
    double previousEnd = -1;   // when the last byte the line carried ended
    double firstStart = -1, lastEnd = 0;
    QList<double> writeOnLine, requestStarts;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Logged &line = lines[i];
        const double start = line.request ? line.time - characterSeconds : line.time;
        const double end = start + double(line.bytes.size()) * characterSeconds;
        if (line.request) {
            ++requests;
            if (firstStart < 0)
                firstStart = start;
            if (previousEnd >= 0) {
                const double gap = start - previousEnd;
                minGap = std::min(minGap, gap);
                tooClose += gap < silence ? 1 : 0;
            }
            double exchange = double(line.bytes.size()) * characterSeconds + silence;
            if (i + 1 < lines.size() && !lines[i + 1].request) {
                exchange += double(lines[i + 1].bytes.size()) * characterSeconds + silence;
                // As it took on the line: to the reply's last byte, with the silence after it.
                const double replyEnd = lines[i + 1].time + double(lines[i + 1].bytes.size()) * characterSeconds;
                onLineBySize[line.bytes.size() + lines[i + 1].bytes.size()] << replyEnd - start + silence;
            }
            wire += exchange;
            longestExchange = std::max(longestExchange, exchange);
            if (line.bytes.size() >= 2 && quint8(line.bytes[0]) == 4 && quint8(line.bytes[1]) == 6)
                writeOnLine << start;
            requestStarts << start;
        }
        previousEnd = std::max(previousEnd, end);
        lastEnd = std::max(lastEnd, end);
    }
    // Each write the writer sent, against its own first byte on the line (in order: one at a time).
    // One exchange's time: the median of the exchanges with the most bytes, as the line carried them.
    const double longestOnLine = onLineBySize.empty() ? -1 : percentile(onLineBySize.rbegin()->second, 0.5);
    // Also how many requests began on the line between the write's sending and its own first byte.
    // A write is the first on the line after its sending and before the next one was sent; one
    // that never reached the simulator whole (it logs no rx for it) is counted apart, so that it
    // cannot pair the writes after it with the wrong sendings.
    QList<double> latencies;
    int mostAhead = 0;
    int writesNotOnLine = 0;
    for (qsizetype i = 0; i < writer.sentAt.size(); ++i) {
        const double sent = writer.sentAt[i];
        const double next = i + 1 < writer.sentAt.size() ? writer.sentAt[i + 1] : 1e300;
        const auto onLine = std::lower_bound(writeOnLine.begin(), writeOnLine.end(), sent);
        if (onLine == writeOnLine.end() || *onLine >= next) {
            ++writesNotOnLine;
            continue;
        }
        latencies << (*onLine - sent) * 1000.0;
        const auto ahead = std::count_if(requestStarts.begin(), requestStarts.end(), [&](double start) {
            return start > sent && start < *onLine;
        });
        mostAhead = std::max(mostAhead, int(ahead));
    }
    const int unanswered = int(writer.sentAt.size()) - writer.answered;
    int readsMin = -1, readsMax = -1;
    for (auto &client : clients) {
        readsMin = readsMin < 0 ? client->answered : std::min(readsMin, client->answered);
        readsMax = std::max(readsMax, client->answered);
    }
    // The polls' second reads, station by station, and the longest time without one.
    std::map<int, QList<double>> pollsOf;
    for (const Logged &line : lines)
        if (line.request && line.bytes.size() >= 6 && quint8(line.bytes[1]) == 3 && line.bytes[2] == 0 && line.bytes[3] == 0x1E)
            pollsOf[quint8(line.bytes[0])] << line.time;
    int pollsMin = -1;
    double pollGapMax = 0;
    for (int station = 1; station <= 4; ++station) {
        QList<double> times = pollsOf[station];
        pollsMin = pollsMin < 0 ? int(times.size()) : std::min(pollsMin, int(times.size()));
        times.prepend(firstStart);
        times << lastEnd;
        for (qsizetype i = 1; i < times.size(); ++i)
            pollGapMax = std::max(pollGapMax, times[i] - times[i - 1]);
    }
    if (!label.isEmpty())
        std::printf("%s ", qPrintable(label));
    std::printf("busd baud %d mode %s exchanges %d seconds %.3f line_use %.3f silence_ms %.3f min_gap_ms %.3f too_close %d "
                "exchange_ms %.3f exchange_on_line_ms %.3f writes %lld write_p50_ms %.3f write_p99_ms %.3f write_max_ms %.3f "
                "most_ahead_of_write %d writes_not_on_line %d unanswered %d client_errors %d reads_min %d reads_max %d polls_min %d "
                "poll_gap_max_ms %.1f rss_start_mib %.2f rss_growth_mib %.2f\n",
                baud, flood ? "flood" : "peers", requests, lastEnd - firstStart, wire / (lastEnd - firstStart), silence * 1000.0,
                minGap * 1000.0, tooClose, longestExchange * 1000.0, longestOnLine * 1000.0,
                static_cast<long long>(latencies.size()), percentile(latencies, 0.5), percentile(latencies, 0.99),
                latencies.isEmpty() ? -1.0 : *std::max_element(latencies.begin(), latencies.end()), mostAhead, writesNotOnLine, unanswered,
                clientErrors, readsMin, readsMax, pollsMin, pollGapMax * 1000.0, rssStart, rssEnd - rssStart);
    ::close(far);
    ::close(master);
    ::close(slave);
    return 0;
}
