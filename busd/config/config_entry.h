#pragma once

#include <QList>
#include <QString>

namespace relay::busd {

// One "key = value" line of relay-busd's configuration, with where it stands, so that an
// error can name the file, the line and the key.
struct ConfigEntry {
    QString section; // empty for the lines before the first [section]
    QString key;
    QString value;   // trimmed, its comment taken off
    int line = 0;
};

using ConfigSection = QList<ConfigEntry>;

} // namespace relay::busd
