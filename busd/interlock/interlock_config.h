#pragma once

#include "busd/channel_id.h"
#include "busd/config/config_entry.h"

#include <QList>
#include <QString>

#include <optional>

namespace relay::busd {

struct InterlockConfig {
    QList<QList<ChannelId>> groups; // channels of one group are never on together
    int deadTimeMs = 500;
    bool offAtStart = false;
};

// The stations the service serves: those it polls, and for a scan the range it looks through,
// whose stations it may yet find.
struct ServedStations {
    QList<int> stations;
    int scanFirst = 0;
    int scanLast = 0; // 0: no scan
    bool mayServe(int station) const
    {
        return stations.contains(station) || (scanLast > 0 && station >= scanFirst && station <= scanLast);
    }
};

// The [interlock] section's entries (file names the configuration in messages) as settings, or
// nothing with *error set to "FILE:LINE: KEY: what is wrong". Unknown keys are errors, and so is
// a group that names a station the service does not serve: its channels would not be guarded.
std::optional<InterlockConfig> parseInterlockSection(const QString &file, const ConfigSection &entries,
                                                     const ServedStations &served, QString *error);

} // namespace relay::busd
