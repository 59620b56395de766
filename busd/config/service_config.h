#pragma once

#include "busd/config/busd_config.h"
#include "busd/interlock/interlock_config.h"
#include "busd/mqtt/mqtt_config.h"

#include <optional>

namespace relay::busd {

// The whole of relay-busd's configuration as one value: the main keys and every section, read
// alike for the start, --check and a reload.
struct ServiceConfig {
    BusdConfig bus;
    std::optional<MqttConfig> mqtt; // nothing without an [mqtt] section
    InterlockConfig interlock;
};

struct ServiceConfigResult {
    std::optional<ServiceConfig> config;
    QString error; // "FILE:LINE: KEY: what is wrong" when config is empty
};

// Reads the file with a bound, then every section; the first error anywhere refuses the whole.
ServiceConfigResult readServiceConfig(const QString &path);
// The same from text already read (path only names it in errors).
ServiceConfigResult parseServiceConfig(const QString &path, const QByteArray &text);
// The sections of main keys already read.
ServiceConfigResult readSections(const BusdConfig &bus);

} // namespace relay::busd
