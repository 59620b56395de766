// The other program on a serial line, for the port component's tests.
//   serial_peer hold DEVICE                  opens DEVICE as another Qt program would, prints
//                                            "opened" or "refused", and holds it until killed
//   serial_peer end DEVICE HOW               opens DEVICE as relay-ctl does, prints "opened",
//                                            then ends by HOW: exit (as a lost display does),
//                                            abort (a fatal error), or pipe (a write into a
//                                            pipe nobody reads, then exit 3 when it survives)
//   serial_peer write DEVICE GAP_US HEX...   writes each hex block with GAP_US microseconds
//                                            between blocks, as a device sending a reply in pieces
#include "line/locked_port.h"
#include "common/stop_signals.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSerialPort>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int hold(const char *device)
{
    QSerialPort port(QString::fromLocal8Bit(device));
    const bool opened = port.open(QIODevice::ReadWrite);
    std::puts(opened ? "opened" : "refused");
    std::fflush(stdout);
    return opened ? QCoreApplication::exec() : 1;
}

int endHolding(const char *device, const char *how)
{
    const relay::StopSignals stopSignals; // as every program of the project has
    QSerialPort port;
    QString error;
    QString note;
    if (!relay::openLockedPort(port, QString::fromLocal8Bit(device), error, note)) {
        std::printf("refused: %s\n", qPrintable(error));
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    if (std::strcmp(how, "pipe") == 0) {
        int ends[2];
        if (::pipe(ends) != 0)
            return 1;
        ::close(ends[0]);
        [[maybe_unused]] const ssize_t ignored = ::write(ends[1], "x", 1);
        return 3;
    }
    std::exit(4);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

int writeBlocks(const char *device, useconds_t gapMicros, char **blocks, int count)
{
    const int fd = ::open(device, O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            ::usleep(gapMicros);
        if (!writeAll(fd, QByteArray::fromHex(blocks[i])))
            return 1;
    }
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return hold(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "end") == 0)
        return endHolding(argv[2], argv[3]);
    if (argc >= 5 && std::strcmp(argv[1], "write") == 0)
        return writeBlocks(argv[2], useconds_t(std::atol(argv[3])), argv + 4, argc - 4);
    return 2;
}
