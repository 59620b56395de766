/*
 * Keeps the list of channels in a pulse in a small text file that outlives a killed service.
 * defaultPath() picks the place, write() replaces or removes the file as pulses begin and end, and
 * read() gives the list back at the next start. What write() puts down, a heading and one
 * station:channel per line, is the form read() accepts. Reading takes the whole list or nothing:
 * one bad line discards the channels read before it.
 */
#include "busd/interlock/pulse_record.h"

#include "common/bounded_file.h"
#include "common/log_categories.h"
#include "modbus/modbus.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace relay::busd {

namespace {

// Must begin with #, since read() skips such lines and would take another heading for a malformed
// channel.
constexpr char Heading[] = "# relay-busd: channels in a pulse, switched off at the next start if still here";

QString firstFolder(const char *variable)
{
    // The variable may list several folders parted by colons, as systemd does: /run/a:/run/b gives
    // /run/a. An unset variable gives an empty string.
    return qEnvironmentVariable(variable).section(QLatin1Char(':'), 0, 0);
}

} // namespace

QString PulseRecord::defaultPath(const QString &instance, const QString &configPath)
{
    for (const char *own : {"RUNTIME_DIRECTORY", "STATE_DIRECTORY"}) {
        const QString folder = firstFolder(own);
        // These folders belong to the service's own unit, so the instance name is enough here and
        // no hash is added.
        if (!folder.isEmpty())
            return QDir(folder).filePath(instance + QStringLiteral(".pulses"));
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    if (!runtime.isEmpty())
        folder = QDir(runtime).filePath(QStringLiteral("relay-busd"));
    else if (::geteuid() == 0)
        folder = QStringLiteral("/run/relay-busd");
    else
        return QString();
    // The result is not looked at: if the folder cannot be made, write() fails to open its file
    // there and logs that.
    QDir().mkpath(folder);
    // Two configurations of one file name in two folders must not share a record: each would
    // remove or replace the other's, and a killed one would leave its pulse on.
    const QByteArray path = QFileInfo(configPath).absoluteFilePath().toUtf8();
    // Eight hex digits of the hash of the absolute path, so the same file gives the same record
    // however its path was written on the command line.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(8));
    return QDir(folder).filePath(instance + QLatin1Char('-') + hash + QStringLiteral(".pulses"));
}

QList<ChannelId> PulseRecord::read() const
{
    // No file is the usual case, as write() removes it when no pulse runs, so it gets no warning.
    // An empty path ends here too.
    if (!QFile::exists(m_path))
        return {};
    const std::optional<BoundedRead> read = readBoundedFile(m_path, MaxFileSize, LinkHandling::Refuse);
    const auto malformed = [this](const QString &why) {
        qCWarning(lcInterlock, "ignored the record of pulses %s: %s", qPrintable(m_path), qPrintable(why));
        return QList<ChannelId>{};
    };
    if (!read)
        return malformed(QStringLiteral("not a regular file that can be read"));
    if (read->truncated)
        return malformed(QStringLiteral("longer than %1 bytes").arg(MaxFileSize));
    static const QRegularExpression member(QStringLiteral("^([0-9]{1,3}):([1-4])$"));
    QList<ChannelId> channels;
    const QList<QByteArray> lines = read->bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromLatin1(lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch m = member.match(line);
        const ChannelId id{m.captured(1).toInt(), m.captured(2).toInt()};
        // The pattern lets through up to three digits, so 999:2 matches it and is stopped by the
        // station range. The line number in the message counts comments and blank lines as well.
        if (!m.hasMatch() || id.station < modbus::MinAddress || id.station > modbus::MaxAddress)
            return malformed(QStringLiteral("line %1 is not station:channel").arg(i + 1));
        if (!channels.contains(id))
            channels << id;
    }
    return channels;
}

bool PulseRecord::write(const QList<ChannelId> &channels) const
{
    if (m_path.isEmpty())
        return false;
    // With no pulse left the file has to go: a stale one would have its channels switched off at
    // the next start. A file already absent counts as success.
    if (channels.isEmpty()) {
        if (!QFile::exists(m_path) || QFile::remove(m_path))
            return true;
        qCWarning(lcInterlock, "cannot remove the record of pulses %s", qPrintable(m_path));
        return false;
    }
    QByteArray text = QByteArray(Heading) + '\n';
    for (ChannelId channel : channels)
        text += channel.text().toLatin1() + '\n';
    // A new file renamed over the old one: a reader sees the one or the other, whole. It is not
    // synced to the disk: it must outlive the service, not the machine, and a sync would hold
    // up the event loop at each pulse.
    const QString temporary = m_path + QStringLiteral(".new");
    QFile file(temporary);
    // flush() hands the buffered bytes to the system, so that a full disk shows here, before the
    // rename could replace a good record with a cut one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        qCWarning(lcInterlock, "cannot write the record of pulses %s: %s", qPrintable(temporary),
                  qPrintable(file.errorString()));
        file.close();
        QFile::remove(temporary);
        return false;
    }
    file.close();
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(m_path).constData()) != 0) {
        qCWarning(lcInterlock, "cannot put the record of pulses in place at %s: %s", qPrintable(m_path),
                  std::strerror(errno));
        QFile::remove(temporary);
        return false;
    }
    return true;
}

} // namespace relay::busd
