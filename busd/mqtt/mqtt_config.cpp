/*
 * Turns the entries of the [mqtt] section into an MqttConfig, or into one message that says what
 * is wrong. parseMqttSection holds a handler for each key; applyEntries runs them in the order of
 * the entries and ends at the first problem. What depends on several keys (a broker at all, a
 * single source for the password, a user to go with it, the default port) is settled once all
 * entries are in. Passwords kept in files pass through readSecretFile, which looks at the
 * permissions before it reads. unitUserProblem stands apart from parsing: it judges by owner,
 * group and mode bits what another user could read, without trying it.
 */
#include "busd/mqtt/mqtt_config.h"

#include "busd/config/config_values.h"
#include "busd/mqtt/mqtt_topics.h"

#include "common/bounded_file.h"
#include "modbus/modbus.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay::busd {

namespace {

// The limit is on the whole file, though only its first line is used: a longer file is refused
// even when that line is short.
constexpr qsizetype MaxSecretFileSize = 4096;
constexpr int MinKeepaliveSeconds = 5; // libmosquitto refuses less
constexpr int MaxKeepaliveSeconds = 3600;
// Counted in UTF-16 units, as QString::size() does, and applied to client-id alone.
constexpr qsizetype MaxNameLength = 128;

QString located(const QString &file, const ConfigEntry &entry, const QString &what)
{
    // Gives, for example, "relay.conf:7: node: given twice". Key and text go in by one arg() call,
    // so that a percent sign and digit within the key are not taken for the next place.
    return QStringLiteral("%1:%2: %3: %4").arg(file).arg(entry.line).arg(entry.key, what);
}

// The node names one topic level and is part of Home Assistant's object ids.
bool isNodeName(const QString &value)
{
    // Neither a slash, which would split the topic level, nor the wildcards + and # are among the
    // characters allowed. An empty name fails as well.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(value).hasMatch();
}

// A tab or a line end counts as a control character here, a space (0x20) does not.
bool hasControlCharacter(const QString &value)
{
    for (QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// The port stays empty when none was written, because the default depends on ca-file, which may
// come later in the section.
struct Broker {
    QString host;
    std::optional<quint16> port;
};

// Accepts "broker.lan", "broker.lan:1884", "[::1]" and "[::1]:1884". A bare "::1" is refused,
// since its last group could as well be a port, and so is a colon with nothing behind it.
std::optional<Broker> parseBroker(const QString &value)
{
    Broker broker;
    QString portText;
    if (value.startsWith(QLatin1Char('['))) {
        const qsizetype close = value.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        // For "[::1]:1884" the closing bracket is at 4, so the host is the 3 characters from 1 on,
        // "::1", and the rest is ":1884". "[]" gives an empty host, which the pattern further down
        // refuses.
        broker.host = value.mid(1, close - 1);
        const QString rest = value.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return std::nullopt;
        portText = rest.mid(1);
        // No rest at all means that no port was given; a rest of just ":" means one was begun and
        // left out, which is an error.
        if (rest.isEmpty())
            portText.clear();
        else if (portText.isEmpty())
            return std::nullopt;
    } else {
        const qsizetype colon = value.indexOf(QLatin1Char(':'));
        if (colon >= 0 && value.indexOf(QLatin1Char(':'), colon + 1) >= 0)
            return std::nullopt; // an IPv6 address needs its brackets
        broker.host = colon < 0 ? value : value.left(colon);
        if (colon >= 0) {
            portText = value.mid(colon + 1);
            if (portText.isEmpty())
                return std::nullopt;
        }
    }
    // The colon is allowed for IPv6 addresses and the percent sign for their zone, as in
    // fe80::1%eth0. A host written without brackets was cut at its colon and has none left. Only
    // the form is checked here; nothing is looked up.
    static const QRegularExpression hostPattern(QStringLiteral("^[A-Za-z0-9._:%-]{1,253}$"));
    if (!hostPattern.match(broker.host).hasMatch())
        return std::nullopt;
    if (!portText.isEmpty()) {
        // The range asked for is that of quint16 without 0, so the cast below loses nothing.
        const std::optional<int> port = wholeNumber(portText, 1, 65535);
        if (!port)
            return std::nullopt;
        broker.port = quint16(*port);
    }
    return broker;
}

// getpwuid() returns storage that a later call may overwrite, so the name is copied into a QString
// at once. A uid without an entry is shown as a number.
QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("uid %1").arg(uid);
}

QString groupName(gid_t gid)
{
    const group *entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QStringLiteral("gid %1").arg(gid);
}

// Who owns the file and with what mode, for a message: "owner root, group root, mode 0600".
QString ownership(const struct stat &info)
{
    // The mask takes off the file type bits: a regular file's 0100640 is shown as 0640, filled up
    // to four octal digits.
    return QStringLiteral("owner %1, group %2, mode %3")
        .arg(userName(info.st_uid), groupName(info.st_gid))
        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

// Why this process cannot read the file, naming its user and the file's owner and mode.
QString unreadable(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Opened once more only to learn the reason, as the bounded read gives none. O_NONBLOCK keeps
    // the open from hanging on a FIFO that nobody writes to.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Taken before close() and stat() can change errno. Should this open succeed, error is 0 and
    // the message ends without a reason.
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    struct stat info{};
    // stat() needs no read permission on the file itself, only the way to it, so owner and mode
    // can usually be named even though the open failed. If it fails too, they are left out.
    const QString owned = ::stat(name.constData(), &info) == 0 ? QStringLiteral(" (%1)").arg(ownership(info)) : QString();
    const uid_t uid = ::geteuid();
    return QStringLiteral("%1%2 cannot be read by the user relay-busd runs as, %3 (uid %4)%5")
        .arg(path, owned, userName(uid))
        .arg(uid)
        .arg(error ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) : QString());
}

// The secret is the file's first line, its line end taken off.
std::optional<QString> readSecretFile(const QString &path, QString *problem)
{
    // Comes before the reading, so that a file open to others is refused even though this process
    // could read it.
    if (const std::optional<QString> refused = secretFileProblem(path)) {
        *problem = *refused;
        return std::nullopt;
    }
    const std::optional<BoundedRead> read = readBoundedFile(path, MaxSecretFileSize);
    if (!read) {
        *problem = unreadable(path);
        return std::nullopt;
    }
    if (read->truncated) {
        *problem = QStringLiteral("%1 is longer than %2 bytes").arg(path).arg(MaxSecretFileSize);
        return std::nullopt;
    }
    QByteArray secret = read->bytes;
    // From "pa ss \r\nnote" this leaves "pa ss ": one line end goes, spaces stay, and whatever
    // follows the first line is ignored.
    const qsizetype lineEnd = secret.indexOf('\n');
    if (lineEnd >= 0)
        secret.truncate(lineEnd);
    if (secret.endsWith('\r'))
        secret.chop(1);
    // Also reached when the first line is blank and the text stands further down.
    if (secret.isEmpty()) {
        *problem = QStringLiteral("%1 holds no password").arg(path);
        return std::nullopt;
    }
    return QString::fromUtf8(secret);
}

using Handler = std::function<std::optional<QString>(const ConfigEntry &)>; // a problem, or nothing

// Runs the handler of each entry and stops at the first problem with *error set. The handlers'
// targets may be partly filled by then, so the caller must drop them on false.
bool applyEntries(const QString &file, const ConfigSection &entries, const QHash<QString, Handler> &handlers,
                  QString *error)
{
    QSet<QString> seen;
    for (const ConfigEntry &entry : entries) {
        const auto handler = handlers.constFind(entry.key);
        if (handler == handlers.constEnd()) {
            *error = located(file, entry, QStringLiteral("unknown key in [%1]").arg(entry.section));
            return false;
        }
        // A repeated key is an error instead of the last one winning. Two different keys that set
        // the same thing, such as password and password-file, are not noticed here;
        // parseMqttSection looks for those afterwards.
        if (seen.contains(entry.key)) {
            *error = located(file, entry, QStringLiteral("given twice"));
            return false;
        }
        seen.insert(entry.key);
        if (const std::optional<QString> problem = (*handler)(entry)) {
            *error = located(file, entry, *problem);
            return false;
        }
    }
    return true;
}

// The handler keeps a reference to target, which must therefore outlive it. On a wrong value
// target stays as it was.
Handler yesNoInto(bool &target)
{
    return [&target](const ConfigEntry &e) -> std::optional<QString> {
        const std::optional<bool> on = yesNo(e.value);
        if (!on)
            return QStringLiteral("\"%1\" is neither yes nor no").arg(e.value);
        target = *on;
        return std::nullopt;
    };
}

Handler topicPrefixInto(QString &target)
{
    return [&target](const ConfigEntry &e) -> std::optional<QString> {
        // Stored before it is checked, which does no harm: a problem makes parseMqttSection give
        // up the whole configuration.
        target = e.value;
        if (const std::optional<QString> problem = topicPrefixProblem(e.value))
            return QStringLiteral("\"%1\" %2: the broker would refuse its topics").arg(printableText(e.value), *problem);
        return std::nullopt;
    };
}

// The pointer leads into entries and holds only as long as they stay unchanged; null when the key
// is not there. Once applyEntries has succeeded, a match is the only one.
const ConfigEntry *findEntry(const ConfigSection &entries, const QString &key)
{
    for (const ConfigEntry &entry : entries) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

// Whether a user who is neither root nor the owner, in the group dialout, may do what the mode
// bits name (read for a file, search for a folder), by the other bits or by the group's.
bool allowedToUnitUser(const struct stat &info, mode_t forOthers, mode_t forGroup)
{
    static const group *dialout = ::getgrnam("dialout");
    if (info.st_mode & forOthers)
        return true;
    return dialout && info.st_gid == dialout->gr_gid && (info.st_mode & forGroup);
}

// Walks from the file's folder upwards, since reading a file needs the search permission on the
// folders above it. The innermost closed folder is the one reported.
std::optional<QString> unitUserCannotRead(const QString &path)
{
    const QFileInfo file(path);
    QString folder = file.absolutePath();
    for (;;) {
        struct stat info{};
        // A folder that cannot be examined is passed over; the stat() of the file after the loop
        // then decides.
        if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && !allowedToUnitUser(info, S_IXOTH, S_IXGRP))
            return QStringLiteral("the folder %1 (%2) may not be entered").arg(folder, ownership(info));
        // For /etc/relay/ca.pem the loop looks at /etc/relay, then at /etc, whose only slash is at
        // 0, and ends there.
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        folder.truncate(slash);
    }
    struct stat info{};
    if (::stat(QFile::encodeName(file.absoluteFilePath()).constData(), &info) != 0)
        return std::nullopt; // the reading itself says what is wrong with it
    if (!allowedToUnitUser(info, S_IROTH, S_IRGRP))
        return QStringLiteral("%1 (%2) may not be read").arg(path, ownership(info));
    return std::nullopt;
}

} // namespace

bool isCredentialName(const QString &name)
{
    // The first character may not be a dot, which rules out "." and "..", and a slash is allowed
    // nowhere: the name is appended to the credentials folder and must stay within it.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,254}$"));
    return pattern.match(name).hasMatch();
}

// Gives the first problem in the order of the entries. A password-credential is not looked at,
// because the unit hands that file over itself.
std::optional<QString> unitUserProblem(const QString &file, const ConfigSection &entries)
{
    for (const ConfigEntry &entry : entries) {
        // A password in the configuration needs a private file, which the unit's user cannot read.
        const bool password = entry.key == QLatin1String("password");
        if (!password && entry.key != QLatin1String("password-file") && entry.key != QLatin1String("ca-file"))
            continue;
        const std::optional<QString> problem = unitUserCannotRead(password ? file : entry.value);
        if (!problem)
            continue;
        // The two remedies differ because a CA certificate may be opened to others, whereas a
        // password file may not: secretFileProblem would refuse it as soon as its group could read
        // it.
        const QString remedy = entry.key == QLatin1String("ca-file")
            ? QStringLiteral("let others read it (chmod a+r), or give it to the group dialout (chgrp dialout, chmod g+r)")
            : QStringLiteral("give the password as a credential: password-credential = NAME in [mqtt] and "
                             "LoadCredential=NAME:FILE in a drop-in of the unit, FILE holding the password (relay-busd(8))");
        return located(file, entry, QStringLiteral("%1 by the unit's dynamic user (neither root nor its owner, in the "
                                                   "group dialout): %2").arg(*problem, remedy));
    }
    return std::nullopt;
}

std::optional<QString> secretFileProblem(const QString &path)
{
    struct stat info{};
    // stat() follows symbolic links, so the type and mode that count are those of the file at the
    // end.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QStringLiteral("%1 is not a readable file").arg(path);
    // Any bit for group or others is enough to refuse: 0600 and 0400 pass, 0640 and 0610 do not.
    // Who the owner is plays no part.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        return QStringLiteral("%1 may be read or changed by others (mode %2): allow its owner only (chmod 600)")
            .arg(path)
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return std::nullopt;
}

std::optional<MqttConfig> parseMqttSection(const QString &file, const ConfigSection &entries,
                                           const QString &defaultNode, QString *error)
{
    MqttConfig config;
    // Set before the entries are applied, so that a node entry replaces it.
    config.node = defaultNode;
    std::optional<Broker> broker;
    // The handlers hold references to config, broker and file, and so must not outlive this call.
    const QHash<QString, Handler> handlers = {
        {QStringLiteral("broker"), [&](const ConfigEntry &e) -> std::optional<QString> {
             broker = parseBroker(e.value);
             if (!broker)
                 return QStringLiteral("\"%1\" is not HOST or HOST:PORT ([ADDRESS]:PORT for IPv6)").arg(e.value);
             return std::nullopt;
         }},
        {QStringLiteral("node"), [&](const ConfigEntry &e) -> std::optional<QString> {
             config.node = e.value;
             if (!isNodeName(e.value))
                 return QStringLiteral("\"%1\" is not a name of letters, digits, - and _").arg(e.value);
             return std::nullopt;
         }},
        {QStringLiteral("prefix"), topicPrefixInto(config.prefix)},
        {QStringLiteral("discovery"), yesNoInto(config.discovery)},
        {QStringLiteral("discovery-prefix"), topicPrefixInto(config.discoveryPrefix)},
        {QStringLiteral("client-id"), [&](const ConfigEntry &e) -> std::optional<QString> {
             config.clientId = e.value;
             if (e.value.isEmpty() || e.value.size() > MaxNameLength || hasControlCharacter(e.value))
                 return QStringLiteral("must be 1 to %1 printable characters").arg(MaxNameLength);
             return std::nullopt;
         }},
        {QStringLiteral("user"), [&](const ConfigEntry &e) -> std::optional<QString> {
             config.user = e.value;
             if (e.value.isEmpty() || hasControlCharacter(e.value))
                 return QStringLiteral("must be printable characters, not empty");
             return std::nullopt;
         }},
        {QStringLiteral("password"), [&](const ConfigEntry &e) -> std::optional<QString> {
             if (e.value.isEmpty())
                 return QStringLiteral("is empty");
             // Checked only when a password entry is there: a configuration without one may be
             // readable by everybody.
             if (const std::optional<QString> problem = secretFileProblem(file))
                 return QStringLiteral("a password may stand in this file only when others cannot read it: %1").arg(*problem);
             config.password = e.value;
             return std::nullopt;
         }},
        {QStringLiteral("password-file"), [&](const ConfigEntry &e) -> std::optional<QString> {
             QString problem;
             const std::optional<QString> secret = readSecretFile(e.value, &problem);
             if (!secret)
                 return problem;
             config.password = *secret;
             return std::nullopt;
         }},
        {QStringLiteral("password-credential"), [&](const ConfigEntry &e) -> std::optional<QString> {
             if (!isCredentialName(e.value))
                 return QStringLiteral("\"%1\" is not a credential's name (letters, digits, . - _ @, not starting with a "
                                       "dot; no /)").arg(printableText(e.value));
             config.passwordCredential = e.value;
             const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
             // Not returned as a problem, so that the remaining entries are still checked; the
             // password stays empty and the caller has to look at credentialUnavailable.
             if (folder.isEmpty()) {
                 config.credentialUnavailable = located(file, e, QStringLiteral(
                     "no credentials were handed over ($CREDENTIALS_DIRECTORY is not set): the unit's "
                     "LoadCredential=%1:FILE gives it; started by hand, use password-file").arg(e.value));
                 return std::nullopt;
             }
             const QString path = folder + QLatin1Char('/') + e.value;
             // Asked before readSecretFile, which would call a missing file merely not readable
             // and not name the unit's setting.
             if (!QFileInfo::exists(path))
                 return QStringLiteral("the unit hands over no credential %1 (%2 is missing): give it "
                                       "LoadCredential=%1:FILE in a drop-in").arg(e.value, path);
             QString problem;
             const std::optional<QString> secret = readSecretFile(path, &problem);
             if (!secret)
                 return problem;
             config.password = *secret;
             return std::nullopt;
         }},
        {QStringLiteral("ca-file"), [&](const ConfigEntry &e) -> std::optional<QString> {
             config.caFile = e.value;
             if (!isRegularFile(e.value) || !QFile::exists(e.value))
                 return QStringLiteral("%1 is not a readable file").arg(e.value);
             return std::nullopt;
         }},
        {QStringLiteral("keepalive"), [&](const ConfigEntry &e) -> std::optional<QString> {
             // Both ends are allowed: 5 and 3600 pass, 4 and 3601 do not.
             const std::optional<int> seconds = wholeNumber(e.value, MinKeepaliveSeconds, MaxKeepaliveSeconds);
             if (!seconds)
                 return QStringLiteral("\"%1\" is not a number of seconds from %2 to %3")
                     .arg(e.value).arg(MinKeepaliveSeconds).arg(MaxKeepaliveSeconds);
             config.keepaliveSeconds = *seconds;
             return std::nullopt;
         }},
    };
    if (!applyEntries(file, entries, handlers, error))
        return std::nullopt;

    // There is no entry to point at, so this message carries no line number.
    if (!broker) {
        *error = QStringLiteral("%1: broker: the [mqtt] section names no broker").arg(file);
        return std::nullopt;
    }
    QList<const ConfigEntry *> passwords;
    for (const char *key : {"password", "password-file", "password-credential"}) {
        if (const ConfigEntry *entry = findEntry(entries, QLatin1String(key)))
            passwords << entry;
    }
    if (passwords.size() > 1) {
        *error = located(file, *passwords[1], QStringLiteral("give either %1 or %2, not both").arg(passwords[0]->key, passwords[1]->key));
        return std::nullopt;
    }
    // Goes by the entries, not by config.password, which is empty when a credential was
    // unavailable. A user without a password is accepted.
    if (!passwords.isEmpty() && config.user.isEmpty()) {
        *error = located(file, *passwords[0], QStringLiteral("a password needs a user"));
        return std::nullopt;
    }
    // Only the default can fail here, since a node given in the section has passed the same check
    // in its handler.
    if (!isNodeName(config.node)) {
        *error = QStringLiteral("%1: node: the configuration's name \"%2\" cannot be the node: set node = NAME")
                     .arg(file, config.node);
        return std::nullopt;
    }
    config.host = broker->host;
    // A port that was written wins. Otherwise "broker.lan" gets 8883 with a ca-file and 1883
    // without, whichever of the two keys came first.
    config.port = broker->port.value_or(config.caFile.isEmpty() ? MqttDefaultPort : MqttDefaultTlsPort);
    // Empty only when no client-id was given, as its handler refuses an empty one. Node "hall"
    // gives relay-busd-hall, so that nodes with different names do not share an id.
    if (config.clientId.isEmpty())
        config.clientId = QStringLiteral("relay-busd-") + config.node;
    return config;
}

} // namespace relay::busd
