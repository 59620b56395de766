#include "sim/pty_line.h"

#include "line/lock_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace relay::sim {
namespace {

constexpr int RetryAfterErrorMs = 100;
constexpr int ExclusivityCheckMs = 250;

bool processAlive(qint64 pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

speed_t termiosSpeed(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
    }
}

// A terminal on the slave end would echo and translate bytes; the line must carry them as sent.
bool makeRaw(int fd, int baud)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    cfsetspeed(&settings, termiosSpeed(baud));
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The --pty argument of a relay-sim's command line ("--pty L" or "--pty=L"); empty without one.
QString ptyArgument(const QList<QByteArray> &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--pty" && i + 1 < arguments.size())
            return QFile::decodeName(arguments[i + 1]);
        if (arguments[i].startsWith("--pty="))
            return QFile::decodeName(arguments[i].mid(6));
    }
    return QString();
}

// Another relay-sim that was started on this link, as /proc shows it: its number, else 0. The
// terminal the link leads to is no sign: the system hands a dead simulator's number to the next
// program that asks for a pseudo-terminal.
qint64 simulatorServing(const QString &link)
{
    constexpr qint64 CommandLineBound = 64 * 1024;
    const qint64 self = QCoreApplication::applicationPid();
    const QString absoluteLink = QFileInfo(link).absoluteFilePath();
    const QFileInfoList processes = QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &process : processes) {
        bool isNumber = false;
        const qint64 pid = process.fileName().toLongLong(&isNumber);
        if (!isNumber || pid == self)
            continue;
        QFile commandLine(process.absoluteFilePath() + QStringLiteral("/cmdline"));
        if (!commandLine.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = commandLine.read(CommandLineBound).split('\0');
        if (arguments.isEmpty() || QFileInfo(QFile::decodeName(arguments.first())).fileName() != QLatin1String("relay-sim"))
            continue;
        const QString argument = ptyArgument(arguments);
        if (argument.isEmpty())
            continue;
        const QString folder = QFileInfo(process.absoluteFilePath() + QStringLiteral("/cwd")).symLinkTarget();
        if (QFileInfo(QDir(folder), argument).absoluteFilePath() == absoluteLink)
            return pid;
    }
    return 0;
}

// Replaces a symbolic link left by an earlier run, but never a file of another kind, nor the
// link of a simulator that still serves it.
bool placeLink(const QString &link, const QString &target, QString &error)
{
    const QByteArray linkPath = QFile::encodeName(link);
    struct stat existing{};
    if (lstat(linkPath.constData(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            error = QStringLiteral("%1 exists and is not a symbolic link; not replacing it").arg(link);
            return false;
        }
        if (const qint64 pid = simulatorServing(link)) {
            error = QStringLiteral("%1 is in use: relay-sim (process %2) serves it; stop that one first, or choose another link")
                        .arg(link).arg(pid);
            return false;
        }
        unlink(linkPath.constData());
    }
    if (symlink(QFile::encodeName(target).constData(), linkPath.constData()) != 0) {
        error = QStringLiteral("cannot make the link %1: %2").arg(link, errnoText());
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<PtyLine> PtyLine::create(const QString &link, int baud, QString &error)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(errnoText());
        return nullptr;
    }
    const QString slaveName = QFile::decodeName(name);
    const bool ready = makeRaw(slave, baud) && fcntl(master, F_SETFL, O_NONBLOCK) == 0
        && fcntl(master, F_SETFD, FD_CLOEXEC) == 0 && fcntl(slave, F_SETFD, FD_CLOEXEC) == 0;
    if (!ready)
        error = QStringLiteral("cannot set up %1: %2").arg(slaveName, errnoText());
    if (!ready || !placeLink(link, slaveName, error)) {
        close(master);
        close(slave);
        return nullptr;
    }
    return std::unique_ptr<PtyLine>(new PtyLine(master, slave, slaveName, link));
}

PtyLine::PtyLine(int master, int slave, const QString &slaveName, const QString &link)
    : m_master(master), m_slave(slave), m_slaveName(slaveName), m_link(link),
      m_readable(master, QSocketNotifier::Read)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryAfterErrorMs);
    connect(&m_retry, &QTimer::timeout, this, [this] { m_readable.setEnabled(true); });
    connect(&m_readable, &QSocketNotifier::activated, this, &PtyLine::readMaster);
    connect(&m_exclusivityCheck, &QTimer::timeout, this, &PtyLine::releaseAbandonedExclusivity);
    m_exclusivityCheck.start(ExclusivityCheckMs);
}

void PtyLine::releaseAbandonedExclusivity()
{
    int exclusive = 0;
    if (ioctl(m_slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0)
        return;
    // Clients lock the line by the name they open it by: the link, or the device itself.
    for (const QString &name : {m_link, m_slaveName}) {
        const auto holder = deviceLockHolder(name);
        if (holder && processAlive(holder->pid))
            return;
    }
    ioctl(m_slave, TIOCNXCL);
}

PtyLine::~PtyLine()
{
    m_readable.setEnabled(false);
    removeLink();
    close(m_master);
    close(m_slave);
}

bool PtyLine::send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(m_master, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

void PtyLine::readMaster()
{
    char buffer[512];
    for (;;) {
        const ssize_t count = read(m_master, buffer, sizeof buffer);
        if (count > 0) {
            emit received(QByteArray(buffer, int(count)));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            return;
        // EIO or end of file: no client on the slave. Look again later.
        m_readable.setEnabled(false);
        m_retry.start();
        return;
    }
}

// Only the link that still points at this pseudo-terminal is removed.
void PtyLine::removeLink()
{
    const QByteArray linkPath = QFile::encodeName(m_link);
    char target[256] = {};
    const ssize_t length = readlink(linkPath.constData(), target, sizeof target - 1);
    if (length > 0 && QFile::decodeName(QByteArray(target, int(length))) == m_slaveName)
        unlink(linkPath.constData());
}

} // namespace relay::sim
