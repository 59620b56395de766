/*
 * Leaves and finds small text files through which a running bus service tells other programs its
 * address. The writing side takes a folder from serviceNoteFolder and hands it to
 * writeServiceNote, which names the file after its own process id. The reading side,
 * servedAddress, builds the same name from a given process id, tries it in the folders of its own
 * environment and checks each find before it returns the address. The two sides share only the
 * file name, the line format and the folder rules, so a change to one of these has to be made on
 * both.
 */
#include "line/bus_service_note.h"

#include "common/bounded_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace relay {
namespace {

constexpr qsizetype NoteBound = 4096 + 256;
constexpr int InstanceFolderLimit = 64;
const QString DevicePrefix = QStringLiteral("device=");

QString noteName(qint64 pid) { return QStringLiteral("listen.%1").arg(pid); }

struct ServiceNote {
    QString address;
    QString device; // empty when the note names none
};

bool isPlainText(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

std::optional<ServiceNote> readNote(const QString &path)
{
    static const QRegularExpression form(QStringLiteral("^modbus-tcp://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+):[0-9]{1,5}$"));
    const std::optional<BoundedRead> read = readBoundedFile(path, NoteBound, LinkHandling::Refuse);
    // A note cut at the bound could end in a shortened device name that still parses, so it is
    // refused whole.
    if (!read || read->truncated)
        return std::nullopt;
    // The newline after the last line leaves an empty part; if it were kept, a two-line note would
    // count three lines and be refused.
    const QStringList lines = QString::fromUtf8(read->bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines.size() > 2 || !form.match(lines[0].trimmed()).hasMatch())
        return std::nullopt;
    ServiceNote note{lines[0].trimmed(), QString()};
    if (lines.size() == 2) {
        if (!lines[1].startsWith(DevicePrefix) || !isPlainText(lines[1]))
            return std::nullopt;
        note.device = lines[1].mid(DevicePrefix.size());
    }
    return note;
}

// The user a file belongs to, or a process runs as (its /proc folder's); -1 when unknown.
qint64 ownerOf(const QString &path)
{
    struct stat status{};
    // lstat looks at a link itself, so a link put in a note's place gives its own owner, not its
    // target's.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return qint64(status.st_uid);
}

// One device, however it is named: the path the links lead to.
QString resolved(const QString &device)
{
    const QString canonical = QFileInfo(device).canonicalFilePath();
    // The canonical path is empty when the device does not exist; the name as given then still
    // allows a plain comparison.
    return canonical.isEmpty() ? device : canonical;
}

bool namesDevice(const ServiceNote &note, const QString &device)
{
    // Equal names settle it without a look at the file system; a note that names no device matches
    // none.
    return !note.device.isEmpty() && (note.device == device || resolved(note.device) == resolved(device));
}

// A service started by hand notes its address among the runtime files of its user.
QString ownRuntimeFolder(const QString &userRuntime)
{
    return userRuntime.isEmpty() ? QString() : userRuntime + QStringLiteral("/relay-busd");
}

QStringList readFolders()
{
    // The order matters: servedAddress returns the first note that fits, so the override folder
    // wins over the system folder, and that over the user's.
    QStringList folders;
    const QString test = qEnvironmentVariable("RELAY_BUSD_RUNTIME_DIR");
    if (!test.isEmpty())
        folders << test;
    folders << QString::fromLatin1(SystemNoteFolder);
    const QString own = ownRuntimeFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (!own.isEmpty())
        folders << own;
    return folders;
}

// The notes a process of this id may have left: in each folder and its instance folders.
QStringList candidateNotes(qint64 pid)
{
    QStringList paths;
    for (const QString &folder : readFolders()) {
        paths << QDir(folder).filePath(noteName(pid));
        // Sorting by name makes the cut below predictable: of 70 instance folders, the last six by
        // name are not searched.
        const QStringList instances = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString &instance : instances.mid(0, InstanceFolderLimit))
            paths << QDir(folder).filePath(instance + QLatin1Char('/') + noteName(pid));
    }
    return paths;
}

} // namespace

QString chooseNoteFolder(const NoteFolderSources &sources)
{
    // The variable may list several folders joined by colons: "/run/a:/run/b" gives "/run/a".
    const QString systemd = sources.runtimeDirectory.section(QLatin1Char(':'), 0, 0);
    if (!systemd.isEmpty())
        return systemd;
    if (!sources.override.isEmpty())
        return sources.override;
    if (sources.root)
        return sources.systemFolder;
    return ownRuntimeFolder(sources.userRuntime);
}

QString serviceNoteFolder()
{
    NoteFolderSources sources;
    sources.runtimeDirectory = qEnvironmentVariable("RUNTIME_DIRECTORY");
    sources.override = qEnvironmentVariable("RELAY_BUSD_RUNTIME_DIR");
    sources.userRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    sources.root = ::geteuid() == 0;
    const QString folder = chooseNoteFolder(sources);
    // A folder that comes only from systemd or the override is not created here. With no folder at
    // all both sides of the second comparison are empty, so the test below asks for emptiness
    // before it reaches mkpath.
    const bool madeHere = folder == sources.systemFolder || folder == ownRuntimeFolder(sources.userRuntime);
    if (folder.isEmpty() || (madeHere && !QDir().mkpath(folder)))
        return QString();
    return folder;
}

QString writeServiceNote(const QString &folder, const QString &address, const QString &device, QString &error)
{
    const QString path = QDir(folder).filePath(noteName(QCoreApplication::applicationPid()));
    QByteArray text = address.toLatin1() + '\n';
    // A name with a line break in it would make a note nobody reads: it is left out.
    const QString held = resolved(device);
    // Without the device line the note answers only lookups that name no device.
    if (!held.isEmpty() && isPlainText(held))
        text += (DevicePrefix + held).toUtf8() + '\n';
    // QSaveFile writes to a temporary file and renames it on commit, so a reader meets either no
    // note or a whole one, and a failed write leaves an earlier note as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit()) {
        error = file.errorString();
        return QString();
    }
    return path;
}

std::optional<QString> servedAddress(qint64 pid, const QString &device)
{
    const qint64 runsAs = ownerOf(QStringLiteral("/proc/%1").arg(pid));
    if (runsAs < 0)
        return std::nullopt;
    for (const QString &path : candidateNotes(pid)) {
        const std::optional<ServiceNote> note = readNote(path);
        // A note that is missing, malformed or another user's does not end the search, as a later
        // folder may hold the right one. If the file vanishes after the read, its owner is -1 and
        // differs from runsAs.
        if (!note || ownerOf(path) != runsAs)
            continue;
        if (device.isEmpty() || namesDevice(*note, device))
            return note->address;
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
