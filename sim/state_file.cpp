#include "sim/state_file.h"

#include "common/bounded_file.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace relay::sim {
namespace {

// The file holds one line of four words; nothing more of it is read.
constexpr qsizetype StateFileBound = 256;

} // namespace

std::optional<ChannelStates> loadChannelStates(const QString &path, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists())
        return ChannelStates{};
    // A FIFO or a device would block the read, or never end: only a regular file is read, and
    // only its start, without blocking.
    if (!isRegularFile(path)) {
        error = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    const auto read = readBoundedFile(path, StateFileBound);
    if (!read) {
        error = QStringLiteral("cannot read %1").arg(path);
        return std::nullopt;
    }
    const QByteArray firstLine = read->bytes.left(read->bytes.indexOf('\n'));
    const QStringList words = QString::fromLatin1(firstLine).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ChannelStates channels{};
    bool wellFormed = words.size() == int(channels.size());
    for (std::size_t i = 0; wellFormed && i < channels.size(); ++i) {
        const QString &word = words[int(i)];
        const uint value = word.toUInt(&wellFormed, 16);
        wellFormed = wellFormed && word.size() <= 4;
        channels[i] = static_cast<std::uint16_t>(value);
    }
    if (!wellFormed) {
        error = QStringLiteral("%1 does not hold four hexadecimal words").arg(path);
        return std::nullopt;
    }
    return channels;
}

QString channelStatesText(const ChannelStates &channels)
{
    QStringList words;
    for (std::uint16_t value : channels)
        words << QString::number(value, 16).rightJustified(4, QLatin1Char('0')).toUpper();
    return words.join(QLatin1Char(' '));
}

bool saveChannelStates(const QString &path, const ChannelStates &channels, QString &error)
{
    // QSaveFile replaces the file only once the new content is complete.
    QSaveFile file(path);
    const bool saved = file.open(QIODevice::WriteOnly)
        && file.write((channelStatesText(channels) + QLatin1Char('\n')).toLatin1()) >= 0
        && file.commit();
    if (!saved)
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return saved;
}

} // namespace relay::sim
