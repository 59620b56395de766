#pragma once

#include "busd/config/config_entry.h"

#include <QMap>
#include <QString>

#include <optional>

namespace relay::busd {

enum class LineEcho { Auto, On, Off };

// relay-busd's configuration, as its INI file gives it.
struct BusdConfig {
    QString file;         // where it was read from
    QString name;         // the file's name without .conf: the instance's name
    QString device;       // a serial device, tcp://HOST:PORT or modbus-tcp://HOST[:PORT]
    int baud = 9600;
    LineEcho echo = LineEcho::Auto;
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 1502;
    QList<int> stations;  // polled; found by the scan at start when scanLast > 0
    int scanFirst = 0;
    int scanLast = 0;
    int pollMs = 1000;    // 0: no polling
    int maxClients = 32;
    bool broadcast = false; // a unit-0 write reaches every module: the administrator turns it on
    int timeoutMs = 500;  // for a module's reply to begin
    int idleTimeoutS = 0; // a client with nothing pending that sends nothing for this long is closed; 0: never
    // The sections of the service's automation side, [mqtt] and [interlock], as they stand.
    QMap<QString, ConfigSection> sections;
};

struct ConfigResult {
    std::optional<BusdConfig> config;
    QString error; // "FILE:LINE: KEY: what is wrong" when config is empty
};

// The file is read with a bound, never blocking; an unknown key or section, a key given twice,
// a value out of range and a missing device are errors.
ConfigResult readBusdConfig(const QString &path);
// The same from text already read (path only names it in errors).
ConfigResult parseBusdConfig(const QString &path, const QByteArray &text);

// The configuration of an instance NAME in folder: NAME.conf; nothing for a name that is not
// letters, digits, '-', '_' and inner dots (it must not reach outside the folder).
std::optional<QString> instanceConfigPath(const QString &folder, const QString &name);

} // namespace relay::busd
