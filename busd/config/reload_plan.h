#pragma once

// What a reload changes: the keys that differ, those that wait for the next start, and what the
// running service takes at once.

#include "busd/config/service_config.h"

#include <QStringList>

namespace relay::busd {

// The keys, as the file names them, whose values differ between two configurations.
QStringList changedKeys(const ServiceConfig &inForce, const ServiceConfig &fresh);
// Of those, the keys a running service cannot take: they wait for the next start.
QStringList keysForNextStart(const ServiceConfig &inForce, const ServiceConfig &fresh);
// A compared key's value as the log shows it (not for [mqtt], whose password must not be shown).
QString valueInForce(const ServiceConfig &config, const QString &key);
// fresh, with the keys that wait for the next start kept as they are in force.
ServiceConfig appliedAtOnce(const ServiceConfig &inForce, const ServiceConfig &fresh);

} // namespace relay::busd
