/*
 * Carries a caught signal from its handler through a pipe to a notifier, which emits stopRequested
 * on the event loop. The pipe is global because a handler gets no object. It must exist before the
 * first handler is set and outlast the last one.
 */
#include "common/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace relay {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    // The pipe is non-blocking, so a full one drops the byte instead of hanging the handler.
    [[maybe_unused]] const ssize_t ignored = write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

bool catchSignal(int signalNumber, struct sigaction &previous)
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, &previous) == 0;
}

void closePipe()
{
    for (int &fd : g_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

} // namespace

StopSignals::StopSignals() : StopSignals({SIGINT, SIGTERM, SIGHUP}) {}

StopSignals::StopSignals(const std::vector<int> &signalNumbers)
{
    // A reader that went away (a log piped into head, a closed terminal) makes a write fail with
    // EPIPE, handled where it happens, instead of ending the program with its lock left behind.
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    for (const int signalNumber : signalNumbers) {
        struct sigaction previous{};
        if (!catchSignal(signalNumber, previous)) {
            // Handlers go back before the pipe closes, or a signal in between would write to a
            // closed or reused descriptor.
            restoreSignals();
            closePipe();
            return;
        }
        m_previous.emplace_back(signalNumber, previous);
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::readPipe);
}

StopSignals::~StopSignals()
{
    restoreSignals();
    // The notifier goes while its descriptor is still open.
    m_notifier.reset();
    closePipe();
}

void StopSignals::restoreSignals()
{
    for (const auto &[signalNumber, previous] : m_previous)
        sigaction(signalNumber, &previous, nullptr);
    m_previous.clear();
}

void StopSignals::readPipe()
{
    char byte = 0;
    // Takes one byte per activation; the notifier fires again while more are waiting.
    if (read(g_pipe[0], &byte, 1) == 1)
        emit stopRequested(int(byte));
}

} // namespace relay
