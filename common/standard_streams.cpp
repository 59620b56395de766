/*
 * Guards the standard streams: fills closed descriptors at the start and reports output that did
 * not get through.
 */
#include "common/standard_streams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace relay {

void reopenClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself, as those below it are open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool writeAndFlush(std::FILE *stream, const QByteArray &text, QString &error)
{
    // Cleared so that an older error is not reported as the reason; EIO stands in when a failure
    // sets none.
    errno = 0;
    const bool written = std::fwrite(text.constData(), 1, std::size_t(text.size()), stream) == std::size_t(text.size());
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed && !std::ferror(stream))
        return true;
    error = QString::fromLocal8Bit(std::strerror(errno != 0 ? errno : EIO));
    // The stream's error flag is sticky and would make the next call fail as well.
    std::clearerr(stream);
    return false;
}

} // namespace relay
