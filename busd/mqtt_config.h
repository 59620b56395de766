#pragma once

#include "busd/channel_id.h"
#include "busd/config_entry.h"

#include <QList>
#include <QString>

#include <optional>

namespace relay::busd {

constexpr quint16 MqttDefaultPort = 1883;
constexpr quint16 MqttDefaultTlsPort = 8883;

struct MqttConfig {
    QString host;
    quint16 port = MqttDefaultPort;
    QString node;
    QString prefix = QStringLiteral("relay");
    bool discovery = true;
    QString discoveryPrefix = QStringLiteral("homeassistant");
    QString clientId; // "relay-busd-<node>" unless given
    QString user;
    QString password; // never logged or printed
    QString caFile;   // TLS when not empty
    int keepaliveSeconds = 30;
};


// Takes the entries of the section (file names the configuration, for messages and for the
// permission check of a password written in it) and gives the settings, or nothing with *error
// set to "FILE:LINE: KEY: what is wrong". Unknown keys are errors.
std::optional<MqttConfig> parseMqttSection(const QString &file, const ConfigSection &entries,
                                           const QString &defaultNode, QString *error);

// Why a file holding a secret may not be used, or nothing: it must be a regular file that
// neither its group nor others may read or write.
std::optional<QString> secretFileProblem(const QString &path);

} // namespace relay::busd
