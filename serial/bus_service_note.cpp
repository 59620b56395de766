/*
 * Publishes and finds the address a bus service listens on, through small files named listen.PID.
 * The service picks a folder with serviceNoteFolder and passes it to writeServiceNote; another
 * program passes a process id to servedAddress, which searches the candidate folders, and
 * servedByServiceText words the result. Both sides build the file name with noteName, so its form
 * must change for both at once.
 */
#include "serial/bus_service_note.h"

#include "common/bounded_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace relay {
namespace {

constexpr qsizetype NoteBound = 256;
constexpr int InstanceFolderLimit = 64;

QString noteName(qint64 pid) { return QStringLiteral("listen.%1").arg(pid); }

std::optional<QString> readNote(const QString &path)
{
    static const QRegularExpression form(QStringLiteral("^modbus-tcp://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+):[0-9]{1,5}$"));
    const std::optional<BoundedRead> read = readBoundedFile(path, NoteBound, LinkHandling::Refuse);
    if (!read || read->truncated)
        return std::nullopt;
    const QString text = QString::fromLatin1(read->bytes).trimmed();
    if (!form.match(text).hasMatch())
        return std::nullopt;
    return text;
}

// A service started by hand notes its address among the runtime files of its user.
QString ownRuntimeFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/relay-busd");
}

QStringList readFolders()
{
    QStringList folders;
    const QString test = qEnvironmentVariable("RELAY_BUSD_RUNTIME_DIR");
    if (!test.isEmpty())
        folders << test;
    folders << QStringLiteral("/run/relay-busd");
    const QString own = ownRuntimeFolder();
    if (!own.isEmpty())
        folders << own;
    return folders;
}

} // namespace

QString serviceNoteFolder()
{
    // systemd may list several folders separated by colons; the first one is taken.
    const QString systemd = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!systemd.isEmpty())
        return systemd;
    const QString test = qEnvironmentVariable("RELAY_BUSD_RUNTIME_DIR");
    if (!test.isEmpty())
        return test;
    const QString own = ownRuntimeFolder();
    if (!own.isEmpty() && QDir().mkpath(own))
        return own;
    return QString();
}

QString writeServiceNote(const QString &folder, const QString &address, QString &error)
{
    const QString path = QDir(folder).filePath(noteName(QCoreApplication::applicationPid()));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and renames it on commit, so a reader finds a whole
    // note or none.
    if (!file.open(QIODevice::WriteOnly) || file.write(address.toLatin1() + '\n') < 0 || !file.commit()) {
        error = file.errorString();
        return QString();
    }
    return path;
}

std::optional<QString> servedAddress(qint64 pid)
{
    for (const QString &folder : readFolders()) {
        // An unsound note does not end the search; the next place is tried.
        if (const auto address = readNote(QDir(folder).filePath(noteName(pid))))
            return address;
        // Sorting by name fixes which subfolders fall within the limit of 64 per folder.
        const QStringList instances = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString &instance : instances.mid(0, InstanceFolderLimit)) {
            if (const auto address = readNote(QDir(folder).filePath(instance + QLatin1Char('/') + noteName(pid))))
                return address;
        }
    }
    return std::nullopt;
}

QString servedByServiceText(qint64 pid, const std::optional<QString> &address)
{
    return QStringLiteral("the bus is served by relay-busd (PID %1): use --port %2")
        .arg(pid)
        .arg(address.value_or(QStringLiteral("modbus-tcp://HOST:PORT of its listen setting")));
}

} // namespace relay
