#include "line/lock_file.h"

#include "common/bounded_file.h"
#include "line/bus_service_note.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay {
namespace {

// A lock file holds a few short lines; anything past this is not read.
constexpr qint64 kLockFileBound = 1024;
constexpr int kNameLimit = 64;
// A program creates its lock and then writes its number into it: a lock younger than this that
// cannot be read yet is one being written, not a stale one.
constexpr qint64 kLockBeingWrittenMs = 5000;

// Only printable characters, and not many: the name ends up in a message box.
QString cleanName(const QByteArray &raw)
{
    QString name;
    for (const QChar c : QString::fromUtf8(raw.trimmed())) {
        if (!c.isPrint())
            break;
        name += c;
        if (name.size() >= kNameLimit)
            break;
    }
    return name;
}

// Serial programs name the lock after the device below /dev, with '/' made '_':
// /dev/ttyUSB0 is LCK..ttyUSB0 and /dev/pts/3 is LCK..pts_3.
QString lockFileName(const QString &devicePath)
{
    QString name = devicePath;
    const QString devFolder = QStringLiteral("/dev/");
    if (name.startsWith(devFolder))
        name.remove(0, devFolder.size());
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

// Where serial programs, the port library among them, put their locks, in the library's order.
QStringList systemLockFolders()
{
    return {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
            QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
            QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock")};
}

QStringList lockFolders()
{
    QStringList folders = systemLockFolders();
    const QString test = testLockFolder();
    if (!test.isEmpty())
        folders.prepend(test);
    return folders;
}

bool processRuns(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The name the system gives a running process; empty when it cannot be read.
QString runningProgram(qint64 pid)
{
    return cleanName(readBoundedFile(QStringLiteral("/proc/%1/comm").arg(pid), kNameLimit).value_or(BoundedRead{}).bytes);
}

// The system keeps the first 15 bytes of a program's name.
constexpr qsizetype kCommLength = 15;

bool namesProgram(const QString &claimed, const QString &running)
{
    return claimed == running || (running.toUtf8().size() == kCommLength && claimed.toUtf8().startsWith(running.toUtf8()));
}

// The holder a lock file names, as far as the running process bears it out.
LockHolder checkedHolder(const LockHolder &read)
{
    const QString running = runningProgram(read.pid);
    if (read.name.isEmpty() || (!running.isEmpty() && namesProgram(read.name, running)))
        return LockHolder{read.pid, read.name.isEmpty() ? running : read.name};
    return LockHolder{read.pid, running, read.name};
}

// "process 4242 (minicom)", and what the lock file claims when the process does not bear it out.
QString processText(const LockHolder &holder)
{
    if (!holder.claimedName.isEmpty() && !holder.name.isEmpty())
        return QStringLiteral("process %1 (%2, though its lock file names %3)").arg(holder.pid).arg(holder.name, holder.claimedName);
    if (!holder.claimedName.isEmpty())
        return QStringLiteral("process %1 (its lock file names %2, which could not be checked)").arg(holder.pid).arg(holder.claimedName);
    if (!holder.name.isEmpty())
        return QStringLiteral("process %1 (%2)").arg(holder.pid).arg(holder.name);
    return QStringLiteral("process %1").arg(holder.pid);
}

// What the contents of a lock file found at path, which lstat says exists, tell.
LockCheck readLockContents(const QString &path, const struct stat &status)
{
    LockCheck check;
    check.path = path;
    check.kind = LockCheck::Kind::Unreadable;
    if (!S_ISREG(status.st_mode)) {
        check.reason = QStringLiteral("not a regular file");
        return check;
    }
    errno = 0;
    const std::optional<BoundedRead> read = readBoundedFile(path, kLockFileBound, LinkHandling::Refuse);
    if (!read) {
        check.reason = errno != 0 ? systemText(errno) : QStringLiteral("not a regular file");
        return check;
    }
    if (read->truncated) {
        check.reason = QStringLiteral("longer than a lock file");
        return check;
    }
    const std::optional<LockHolder> holder = parseLockFile(read->bytes);
    if (!holder) {
        check.reason = read->bytes.trimmed().isEmpty() ? QStringLiteral("empty") : QStringLiteral("no process number in it");
        return check;
    }
    // A program that no longer runs is known only by what its file says.
    const bool runs = processRuns(holder->pid);
    check.holder = runs ? checkedHolder(*holder) : *holder;
    check.kind = runs ? LockCheck::Kind::Held : LockCheck::Kind::Stale;
    return check;
}

qint64 ageMs(const struct stat &status)
{
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (qint64(now.tv_sec) - qint64(status.st_mtim.tv_sec)) * 1000 + (now.tv_nsec - status.st_mtim.tv_nsec) / 1000000;
}

// The port library holds an exclusive flock on its lock file for as long as it holds the device.
bool flockedByAnother(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // and with it the shared lock, when it was taken
    return locked;
}

// A regular lock file without a readable number, which its program is still writing.
bool beingWritten(const QString &path, const struct stat &status)
{
    const qint64 age = ageMs(status);
    return (age > -kLockBeingWrittenMs && age < kLockBeingWrittenMs) || flockedByAnother(path);
}

// Reads a lock file found at path, which lstat says exists.
LockCheck readLock(const QString &path, const struct stat &status)
{
    LockCheck check = readLockContents(path, status);
    const bool mayBeUnfinished = check.kind == LockCheck::Kind::Unreadable && S_ISREG(status.st_mode)
        && status.st_size <= kLockFileBound;
    if (mayBeUnfinished && beingWritten(path, status)) {
        check.kind = LockCheck::Kind::Held;
        check.holder = LockHolder{};
        check.reason = QStringLiteral("being written");
    }
    return check;
}

LockCheck findLock(const QString &devicePath)
{
    const QString fileName = lockFileName(devicePath);
    for (const QString &folder : lockFolders()) {
        const QString path = QDir(folder).filePath(fileName);
        struct stat status{};
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
            return readLock(path, status);
    }
    return LockCheck{};
}

// The lock the port library creates for a device: in the first of its folders that can be
// read and either holds the lock already or can be written.
QString libraryLockPath(const QString &devicePath)
{
    const QString fileName = lockFileName(devicePath);
    for (const QString &folder : systemLockFolders()) {
        const QByteArray encoded = QFile::encodeName(folder);
        const QString path = QDir(folder).filePath(fileName);
        if (::access(encoded.constData(), R_OK) == 0
            && (QFileInfo::exists(path) || ::access(encoded.constData(), W_OK) == 0))
            return path;
    }
    return QString();
}

// The locks this process holds, in memory a signal handler may read.
constexpr std::size_t kHeldSlots = 8;
constexpr std::size_t kPathBytes = 512;
std::array<std::array<char, kPathBytes>, kHeldSlots> g_heldLocks{};

// Async-signal-safe: removes each remembered lock that still holds this process's number.
void removeHeldLocks()
{
    const pid_t self = ::getpid();
    for (auto &slot : g_heldLocks) {
        if (slot[0] == '\0')
            continue;
        char contents[64] = {};
        const int fd = ::open(slot.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::read(fd, contents, sizeof contents - 1);
        ::close(fd);
        long pid = 0;
        const char *p = contents;
        while (*p == ' ')
            ++p;
        while (*p >= '0' && *p <= '9')
            pid = pid * 10 + (*p++ - '0');
        if (n > 0 && pid == self)
            ::unlink(slot.data());
        slot[0] = '\0';
    }
}

void onFatalSignal(int signalNumber)
{
    removeHeldLocks();
    ::raise(signalNumber); // the handler was reset: the default action follows
}

void installCleanup()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(removeHeldLocks);
    for (const int signalNumber : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction action{};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

std::optional<LockHolder> parseLockFile(const QByteArray &contents)
{
    const QList<QByteArray> lines = contents.split('\n');
    const QList<QByteArray> firstLine = lines.value(0).simplified().split(' ');
    const QByteArray number = firstLine.value(0);
    bool ok = !number.isEmpty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    const qint64 pid = ok ? number.toLongLong(&ok) : 0;
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    // "PID name user" names the program on the same line; Qt's form on the next.
    return LockHolder{pid, cleanName(firstLine.size() > 1 ? firstLine.value(1) : lines.value(1))};
}

QString testLockFolder() { return qEnvironmentVariable("RELAY_LOCK_DIR"); }

LockCheck checkDeviceLock(const QString &devicePath)
{
    LockCheck check = findLock(devicePath);
    if (check.kind != LockCheck::Kind::Stale)
        return check;
    if (::unlink(QFile::encodeName(check.path).constData()) != 0 && errno != ENOENT) {
        check.reason = systemText(errno);
        return check;
    }
    check.kind = LockCheck::Kind::Free;
    check.staleRemoved = true;
    return check;
}

std::optional<LockHolder> deviceLockHolder(const QString &devicePath)
{
    const LockCheck check = findLock(devicePath);
    if (check.kind != LockCheck::Kind::Held)
        return std::nullopt;
    return check.holder;
}

QString lockCheckText(const QString &devicePath, const LockCheck &check)
{
    const QString process = processText(check.holder);
    switch (check.kind) {
    case LockCheck::Kind::Free:
        if (!check.staleRemoved)
            return QString();
        return QStringLiteral("removed the stale lock file %1 of %2, which no longer runs").arg(check.path, process);
    case LockCheck::Kind::Held:
        if (check.holder.pid <= 0)
            return QStringLiteral("%1 is in use by another program, which is writing its lock file %2").arg(devicePath, check.path);
        if (check.holder.name == QLatin1String(BusServiceProgram) && check.holder.claimedName.isEmpty())
            return servedByServiceText(check.holder.pid, servedAddress(check.holder.pid, devicePath));
        if (check.path.isEmpty())
            return QStringLiteral("%1 is in use by %2").arg(devicePath, process);
        return QStringLiteral("%1 is in use by %2 (lock file %3)").arg(devicePath, process, check.path);
    case LockCheck::Kind::Stale:
        return QStringLiteral("%1 is locked by %2, which no longer runs, and the lock file cannot be removed (%3); "
                              "remove it: sudo rm %4")
            .arg(devicePath, process, check.reason, check.path);
    case LockCheck::Kind::Unreadable:
        return QStringLiteral("the lock file %1 of %2 cannot be read as a lock (%3); if no program uses the device, "
                              "remove it: sudo rm %1")
            .arg(check.path, devicePath, check.reason);
    }
    return QString();
}

void rememberOpenDevice(const QString &devicePath)
{
    const QByteArray path = QFile::encodeName(libraryLockPath(devicePath));
    if (path.isEmpty() || std::size_t(path.size()) >= kPathBytes)
        return;
    installCleanup();
    for (auto &slot : g_heldLocks) {
        if (slot[0] == '\0') {
            std::memcpy(slot.data(), path.constData(), std::size_t(path.size()) + 1);
            return;
        }
    }
}

void forgetOpenDevice(const QString &devicePath)
{
    const QByteArray path = QFile::encodeName(libraryLockPath(devicePath));
    for (auto &slot : g_heldLocks) {
        if (!path.isEmpty() && std::strcmp(slot.data(), path.constData()) == 0)
            slot[0] = '\0';
    }
}

} // namespace relay
