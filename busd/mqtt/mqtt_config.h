#pragma once

#include "busd/channel_id.h"
#include "busd/config/config_entry.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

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
    QString passwordCredential; // the name of the systemd credential that holds it
    // Set when password-credential cannot be read because no credentials were handed over
    // ($CREDENTIALS_DIRECTORY unset: not started by its unit): a start refuses with this
    // message, --check only says so.
    QString credentialUnavailable;
    QString caFile;   // TLS when not empty
    int keepaliveSeconds = 30;
};

// Every field alike, the password too (it is compared, never shown).
inline bool sameMqttConfig(const MqttConfig &a, const MqttConfig &b)
{
    const auto fields = [](const MqttConfig &c) {
        return std::tie(c.host, c.port, c.node, c.prefix, c.discovery, c.discoveryPrefix, c.clientId, c.user,
                        c.password, c.passwordCredential, c.caFile, c.keepaliveSeconds);
    };
    return fields(a) == fields(b);
}

// Takes the entries of the section (file names the configuration, for messages and for the
// permission check of a password written in it) and gives the settings, or nothing with *error
// set to "FILE:LINE: KEY: what is wrong". Unknown keys are errors.
std::optional<MqttConfig> parseMqttSection(const QString &file, const ConfigSection &entries,
                                           const QString &defaultNode, QString *error);

// A systemd credential's name: letters, digits, '.', '-', '_' and '@', not starting with a dot;
// never a path.
bool isCredentialName(const QString &name);

// For --check of a unit's configuration, run as root: why a file the [mqtt] section names
// (password-file, ca-file) will not be readable by the unit's dynamic user, who is neither
// root nor the file's owner, only a member of the group dialout; or nothing.
std::optional<QString> unitUserProblem(const QString &file, const ConfigSection &entries);

// Why a file holding a secret may not be used, or nothing: it must be a regular file that
// neither its group nor others may read or write.
std::optional<QString> secretFileProblem(const QString &path);

} // namespace relay::busd
