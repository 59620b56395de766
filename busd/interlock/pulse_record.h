#pragma once

#include "busd/channel_id.h"

#include <QList>
#include <QString>

namespace relay::busd {

// The channels in a pulse, kept in a small file so that a service killed during a pulse ends it
// at its next start. The file is replaced whole at each change (a new file renamed over it) and
// removed once no pulse runs; it is read with a bound, and one that is not as written is logged
// and ignored.
class PulseRecord
{
public:
    static constexpr qsizetype MaxFileSize = 4096;

    explicit PulseRecord(QString path) : m_path(std::move(path)) {}

    // In $RUNTIME_DIRECTORY, else $STATE_DIRECTORY (their first folder): INSTANCE.pulses. Else
    // in a folder services of other configurations share, $XDG_RUNTIME_DIR/relay-busd, or for
    // root /run/relay-busd (made when missing): INSTANCE-HASH.pulses, HASH telling the
    // configuration file's path apart. Empty when none is set.
    static QString defaultPath(const QString &instance, const QString &configPath);

    const QString &path() const { return m_path; }
    // The channels a service left in a pulse; none when there is no file or it is malformed.
    QList<ChannelId> read() const;
    // False, with the reason logged, when the file could not be replaced.
    bool write(const QList<ChannelId> &channels) const;

private:
    QString m_path;
};

} // namespace relay::busd
