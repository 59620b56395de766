#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace relay::busd {

struct BusdOptions {
    QString configPath;
    bool check = false; // read the configuration, say what is wrong or "ok", and end
};

struct ParsedBusdOptions {
    std::optional<BusdOptions> options; // empty when the program ends at once
    QString message;                    // help, version, or what was wrong
    int exitCode = 0;
};

// The folder of the instances' configurations; RELAY_BUSD_CONFIG_DIR in its place for tests.
QString instanceConfigFolder();

ParsedBusdOptions parseBusdOptions(const QStringList &arguments);

} // namespace relay::busd
