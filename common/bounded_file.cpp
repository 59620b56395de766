#include "common/bounded_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay {

namespace {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads up to size bytes; fewer only at the end of the file or on an error.
qsizetype readUpTo(int fd, char *buffer, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

std::optional<BoundedRead> readBoundedFile(const QString &path, qsizetype bound, LinkHandling links)
{
    // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting for one.
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened: opening a terminal (a link to a USB adapter) may toggle its
    // control lines, and a FIFO or device has no place here.
    struct stat before{};
    const int looked = links == LinkHandling::Refuse ? ::lstat(name.constData(), &before) : ::stat(name.constData(), &before);
    if (looked != 0)
        return std::nullopt;
    if (!S_ISREG(before.st_mode)) {
        errno = 0;
        return std::nullopt;
    }
    const int noFollow = links == LinkHandling::Refuse ? O_NOFOLLOW : 0;
    const FileDescriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | noFollow));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = 0;
        return std::nullopt;
    }
    // One byte beyond the bound tells whether the file holds more.
    QByteArray bytes(bound + 1, Qt::Uninitialized);
    bytes.truncate(readUpTo(fd.get(), bytes.data(), bytes.size()));
    BoundedRead result;
    result.truncated = bytes.size() > bound;
    bytes.truncate(std::min(bytes.size(), bound));
    result.bytes = bytes;
    return result;
}

bool isRegularFile(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace relay
