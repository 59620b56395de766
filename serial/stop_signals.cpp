#include "serial/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace relay {
namespace {

constexpr int StopSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t ignored = write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

bool catchSignal(int signalNumber)
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

} // namespace

StopSignals::StopSignals()
{
    // A reader that went away (a log piped into head, a closed terminal) makes a write fail with
    // EPIPE, handled where it happens, instead of ending the program with its lock left behind.
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    for (const int signalNumber : StopSignalNumbers) {
        if (!catchSignal(signalNumber))
            return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::readPipe);
}

StopSignals::~StopSignals()
{
    for (const int signalNumber : StopSignalNumbers)
        std::signal(signalNumber, SIG_DFL);
    m_notifier.reset();
    for (int &fd : g_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void StopSignals::readPipe()
{
    char byte = 0;
    if (read(g_pipe[0], &byte, 1) == 1)
        emit stopRequested(int(byte));
}

} // namespace relay
