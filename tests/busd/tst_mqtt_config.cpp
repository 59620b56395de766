/*
 * Exercises parseMqttSection and unitUserProblem with configuration sections built in memory and
 * with small real files whose permissions matter. Each parsing test turns "key = value" strings
 * into numbered entries, hands them to the parser with a configuration path and a default node
 * name, and then looks at either the returned settings or the error text. Expected errors carry
 * the path, usually a line number, and the key, so the order of the strings in a test is part of
 * what it expects. Tests on secrets also check that the password does not turn up in a message.
 * The credential tests share the process environment and clear CREDENTIALS_DIRECTORY themselves,
 * so that one test's folder does not reach the next.
 */
#include "busd/mqtt/mqtt_config.h"

#include "fakes/unprivileged.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>

using relay::busd::ConfigEntry;
using relay::busd::ConfigSection;
using relay::busd::parseMqttSection;

namespace {

// "key = value" lines of one section, numbered from line 2 as if under its header.
ConfigSection section(const QString &name, const QStringList &lines)
{
    ConfigSection entries;
    int line = 2;
    for (const QString &text : lines) {
        // Only the first equals sign splits, so a value may hold more of them. Trimming both
        // halves turns "user =" into the key "user" with an empty value, which is how the
        // empty-value row is made. A string without an equals sign would become both key and
        // value.
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        entries.append({name, text.left(equals).trimmed(), text.mid(equals + 1).trimmed(), line++});
    }
    return entries;
}

// A file with the given permissions, in a folder the test owns.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content, QFile::Permissions mode)
{
    // Returns the path, or an empty string when the file cannot be opened for writing.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // The content goes in before the permissions are set, because a mode such as 0400 or 0000
    // would keep an ordinary user from opening the new file for writing.
    file.write(content);
    file.close();
    file.setPermissions(mode);
    return path;
}

// Mode 0600. Tests add single group or other bits to it to get a file that is private except in
// one respect.
constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

} // namespace

// Qt Test calls the private slots in the order declared and runs a test once for each row of the
// slot with the same name plus "_data". A renamed test must take its data slot along, or its
// QFETCH calls find no columns.
class TestMqttConfig : public QObject
{
    Q_OBJECT
private slots:
    // A failure here keeps the tests from running, so they can rely on m_dir being a usable
    // folder.
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void fullSection();
    void defaults_data();
    void defaults();
    void mqttErrors_data();
    void mqttErrors();
    void passwordFilePermissions_data();
    void passwordFilePermissions();
    void passwordInConfigurationNeedsPrivateFile();
    void passwordCredential_data();
    void passwordCredential();
    void passwordCredentialWithoutCredentials();
    void unreadablePasswordFileNamesTheUser();
    void unitUserProblem_data();
    void unitUserProblem();

private:
    // Shared by several tests, so a file name used twice means the same file, truncated and
    // written again. The folder goes away with the test object.
    QTemporaryDir m_dir;
};

// The values given differ from what the defaults would yield, so a key that was read but not
// stored would show. For example, without its own key the client id would be "relay-busd-hall_2",
// not "hall".
void TestMqttConfig::fullSection()
{
    // Only the first line counts as the password: the space inside it stays, the line end and
    // "ignored" do not.
    const QString secret = writeFile(m_dir, "full.secret", "s3cret word\nignored\n", OwnerOnly);
    // Mode 0604, which is refused for a password file, is fine for a CA file, since a certificate
    // is no secret. The lone header line also shows that parsing the section does not need a
    // complete certificate.
    const QString ca = writeFile(m_dir, "ca.pem", "-----BEGIN CERTIFICATE-----\n", OwnerOnly | QFile::ReadOther);
    QString error;
    const auto config = parseMqttSection("/etc/relay-busd/bus.conf",
                                         section("mqtt", {"broker = broker.lan:8884", "node = hall_2", "prefix = plant/relay",
                                                          "discovery = no", "discovery-prefix = ha", "client-id = hall",
                                                          "user = busd", "password-file = " + secret, "ca-file = " + ca,
                                                          "keepalive = 60"}),
                                         "bus", &error);
    // This must come before the first dereference: QVERIFY2 leaves the test on failure, and there
    // are no settings to look at then.
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->host, QString("broker.lan"));
    QCOMPARE(config->port, quint16(8884));
    QCOMPARE(config->node, QString("hall_2"));
    QCOMPARE(config->prefix, QString("plant/relay"));
    QCOMPARE(config->discovery, false);
    QCOMPARE(config->discoveryPrefix, QString("ha"));
    QCOMPARE(config->clientId, QString("hall"));
    QCOMPARE(config->user, QString("busd"));
    QCOMPARE(config->password, QString("s3cret word"));
    QCOMPARE(config->caFile, ca);
    QCOMPARE(config->keepaliveSeconds, 60);
}

// The columns hold what depends on the input. Brackets are taken off an IPv6 host, and the port is
// 1883 unless one follows them, so "[::1]:1884" gives "::1" and 1884. The client id is built from
// the final node: "bus" comes from the caller, but "node = west" replaces it and gives
// "relay-busd-west".
void TestMqttConfig::defaults_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("clientId");
    QTest::newRow("host only") << QStringList{"broker = 127.0.0.1"} << "127.0.0.1" << 1883 << "bus" << "relay-busd-bus";
    QTest::newRow("IPv6 with port") << QStringList{"broker = [::1]:1884"} << "::1" << 1884 << "bus" << "relay-busd-bus";
    QTest::newRow("IPv6 without port") << QStringList{"broker = [::1]"} << "::1" << 1883 << "bus" << "relay-busd-bus";
    QTest::newRow("node names the client") << QStringList{"broker = h", "node = west"} << "h" << 1883 << "west"
                                           << "relay-busd-west";
}

void TestMqttConfig::defaults()
{
    QFETCH(QStringList, lines);
    QString error;
    const auto config = parseMqttSection("f.conf", section("mqtt", lines), "bus", &error);
    QVERIFY2(config, qPrintable(error));
    QTEST(config->host, "host");
    // QTEST needs the same type as the column, which is int, so the quint16 port is converted
    // first.
    QTEST(int(config->port), "port");
    QTEST(config->node, "node");
    QTEST(config->clientId, "clientId");
    // These four have no column because the rows leave their keys out and expect the same
    // defaults.
    QCOMPARE(config->prefix, QString("relay"));
    QCOMPARE(config->discovery, true);
    QCOMPARE(config->discoveryPrefix, QString("homeassistant"));
    QCOMPARE(config->keepaliveSeconds, 30);
}

// The broker line is entry 2 and the line at fault usually entry 3, so most rows expect
// "f.conf:3". A missing broker and an unfit default node name have no line to point at, so their
// errors carry the path and key alone.
void TestMqttConfig::mqttErrors_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("defaultNode");
    QTest::addColumn<QString>("error");
    const QString b = "broker = 127.0.0.1";
    QTest::newRow("unknown key") << QStringList{b, "brokr = x"} << "bus" << "f.conf:3: brokr: unknown key in [mqtt]";
    QTest::newRow("key twice") << QStringList{b, "prefix = a", "prefix = b"} << "bus" << "f.conf:4: prefix: given twice";
    QTest::newRow("no broker") << QStringList{"prefix = a"} << "bus" << "f.conf: broker: the [mqtt] section names no broker";
    QTest::newRow("port 0") << QStringList{"broker = h:0"} << "bus" << "f.conf:2: broker: \"h:0\" is not HOST";
    // 65535 is the largest port, so this is the first number too high.
    QTest::newRow("port too big") << QStringList{"broker = h:65536"} << "bus" << "f.conf:2: broker: \"h:65536\"";
    QTest::newRow("empty port") << QStringList{"broker = h:"} << "bus" << "f.conf:2: broker: \"h:\"";
    // Without brackets it cannot be told whether the last group belongs to the address or is a
    // port, so the text is refused rather than guessed at.
    QTest::newRow("IPv6 without brackets") << QStringList{"broker = ::1:1883"} << "bus" << "f.conf:2: broker:";
    QTest::newRow("host with a space") << QStringList{"broker = a b"} << "bus" << "f.conf:2: broker:";
    QTest::newRow("wildcard in prefix") << QStringList{b, "prefix = relay/#"} << "bus" << "f.conf:3: prefix:";
    QTest::newRow("empty level in prefix") << QStringList{b, "prefix = relay//x"} << "bus" << "f.conf:3: prefix:";
    QTest::newRow("slash in node") << QStringList{b, "node = a/b"} << "bus" << "f.conf:3: node:";
    QTest::newRow("plus in node") << QStringList{b, "node = a+"} << "bus" << "f.conf:3: node:";
    QTest::newRow("configuration name unfit as node") << QStringList{b} << "my bus"
                                                      << "f.conf: node: the configuration's name \"my bus\"";
    QTest::newRow("discovery maybe") << QStringList{b, "discovery = maybe"} << "bus"
                                     << "f.conf:3: discovery: \"maybe\" is neither yes nor no";
    QTest::newRow("keepalive below the library's least") << QStringList{b, "keepalive = 4"} << "bus" << "f.conf:3: keepalive:";
    QTest::newRow("keepalive not a number") << QStringList{b, "keepalive = 1e3"} << "bus" << "f.conf:3: keepalive:";
    QTest::newRow("missing CA file") << QStringList{b, "ca-file = /nonexistent/ca.pem"} << "bus"
                                     << "f.conf:3: ca-file: /nonexistent/ca.pem is not a readable file";
    QTest::newRow("missing password file") << QStringList{b, "user = u", "password-file = /nonexistent/s"} << "bus"
                                           << "f.conf:4: password-file: /nonexistent/s is not a readable file";
    QTest::newRow("empty user") << QStringList{b, "user ="} << "bus" << "f.conf:3: user:";
    // U+0001 is not white space, so it survives the trimming in section() and reaches the parser.
    // The doubled backslash expects the message to show it as the four visible characters \x01
    // instead of the raw control character.
    QTest::newRow("control character in prefix") << QStringList{b, QString("prefix = relay") + QChar(1)} << "bus"
                                                 << "f.conf:3: prefix: \"relay\\x01\" holds the control character U+0001";
    QTest::newRow("$SYS as prefix") << QStringList{b, "prefix = $SYS/relay"} << "bus" << "f.conf:3: prefix: \"$SYS/relay\" starts with $";
    QTest::newRow("$ leading the discovery prefix") << QStringList{b, "discovery-prefix = $share"} << "bus"
                                                    << "f.conf:3: discovery-prefix: \"$share\" starts with $";
    QTest::newRow("wildcard in discovery prefix") << QStringList{b, "discovery-prefix = ha+"} << "bus"
                                                  << "f.conf:3: discovery-prefix: \"ha+\" holds a wildcard";
    // U+FFFD is what Qt's decoder puts in place of bytes that are not valid UTF-8, so finding it
    // in a value stands for a badly encoded file.
    QTest::newRow("prefix not UTF-8") << QStringList{b, QString("prefix = a") + QChar(0xfffd)} << "bus"
                                      << "f.conf:3: prefix: \"a\uFFFD\" is not UTF-8 text";
    // One character above the limit of 128.
    QTest::newRow("prefix over the length limit") << QStringList{b, "prefix = " + QString(129, 'p')} << "bus"
                                                  << "f.conf:3: prefix: \"" + QString(129, 'p') + "\" is longer than 128";
    QTest::newRow("control character in client id") << QStringList{b, QString("client-id = a") + QChar(1)} << "bus"
                                                    << "f.conf:3: client-id:";
}

void TestMqttConfig::mqttErrors()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, defaultNode);
    QFETCH(QString, error);
    QString message;
    QVERIFY(!parseMqttSection("f.conf", section("mqtt", lines), defaultNode, &message));
    // Only the start is compared, so a row may stop at the key, as "f.conf:3: node:" does, and
    // leave the rest of the wording free.
    QVERIFY2(message.startsWith(error), qPrintable(message));
}

// Reading by the group, reading by others and writing by others are each tried alone on top of
// 0600, so each bit must be enough to refuse the file. The mode travels as int and is turned back
// into QFile::Permissions in the test.
void TestMqttConfig::passwordFilePermissions_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0600") << int(OwnerOnly) << true;
    QTest::newRow("0400") << int(QFile::ReadOwner) << true;
    QTest::newRow("0640: the group may read") << int(OwnerOnly | QFile::ReadGroup) << false;
    QTest::newRow("0604: others may read") << int(OwnerOnly | QFile::ReadOther) << false;
    QTest::newRow("0602: others may change it") << int(OwnerOnly | QFile::WriteOther) << false;
}

void TestMqttConfig::passwordFilePermissions()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    const QString path = writeFile(m_dir, "pw.secret", "hunter2\n", QFile::Permissions(mode));
    QString error;
    const auto config = parseMqttSection("f.conf", section("mqtt", {"broker = h", "user = u", "password-file = " + path}),
                                         "bus", &error);
    QCOMPARE(bool(config), accepted);
    // Checked before the outcomes part, so it holds for refused files too: the message may name
    // the file but not quote it.
    QVERIFY2(!error.contains("hunter2"), "the message shows the password");
    if (!accepted)
        QVERIFY2(error.startsWith("f.conf:4: password-file: " + path + " may be read or changed by others"),
                 qPrintable(error));
    else
        QCOMPARE(config->password, QString("hunter2"));
}

// The same three lines are parsed twice and only the mode of the named configuration file changes.
// Both files are empty: the entries come from section(), so the path serves here for the
// permission check and for the message.
void TestMqttConfig::passwordInConfigurationNeedsPrivateFile()
{
    const QStringList lines{"broker = h", "user = u", "password = hunter2"};
    const QString open = writeFile(m_dir, "open.conf", "", OwnerOnly | QFile::ReadOther);
    QString error;
    QVERIFY(!parseMqttSection(open, section("mqtt", lines), "bus", &error));
    QVERIFY2(error.startsWith(open + ":4: password: a password may stand in this file only when others cannot read it"),
             qPrintable(error));
    QVERIFY(!error.contains("hunter2"));

    const QString closed = writeFile(m_dir, "closed.conf", "", OwnerOnly);
    const auto config = parseMqttSection(closed, section("mqtt", lines), "bus", &error);
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->password, QString("hunter2"));

    QVERIFY(!parseMqttSection(closed, section("mqtt", {"broker = h", "password = x"}), "bus", &error));
    QVERIFY2(error.startsWith(closed + ":3: password: a password needs a user"), qPrintable(error));
    const QString secret = writeFile(m_dir, "both.secret", "y", OwnerOnly);
    QVERIFY(!parseMqttSection(closed, section("mqtt", {"broker = h", "user = u", "password = x", "password-file = " + secret}),
                              "bus", &error));
    QVERIFY2(error.contains("give either password or password-file"), qPrintable(error));
}

// Separators and a leading dot are refused as a bad name, which keeps the lookup inside the
// credentials folder. Dots further in and "@" are allowed. "other" is a proper name without a
// file, so it gets a different error.
void TestMqttConfig::passwordCredential_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error"); // empty: the password is read
    QTest::newRow("a name the unit hands over") << "bench-mqtt" << "";
    QTest::newRow("with dots and @") << "mqtt@bench.pw" << "";
    QTest::newRow("a path up") << "../shadow" << "f.conf:4: password-credential: \"../shadow\" is not a credential's name";
    QTest::newRow("a path down") << "a/b" << "f.conf:4: password-credential: \"a/b\" is not a credential's name";
    QTest::newRow("dot dot") << ".." << "f.conf:4: password-credential: \"..\" is not a credential's name";
    QTest::newRow("a hidden name") << ".pw" << "f.conf:4: password-credential: \".pw\" is not a credential's name";
    QTest::newRow("empty") << "" << "f.conf:4: password-credential: \"\" is not a credential's name";
    QTest::newRow("not handed over") << "other" << "f.conf:4: password-credential: the unit hands over no credential other";
}

// $CREDENTIALS_DIRECTORY/NAME, as systemd's LoadCredential=NAME:FILE leaves it (mode 0400).
void TestMqttConfig::passwordCredential()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir credentials;
    // One file ends in a line break and the other does not, and both must yield "horse battery".
    writeFile(credentials, "bench-mqtt", "horse battery\n", QFile::ReadOwner);
    writeFile(credentials, "mqtt@bench.pw", "horse battery", QFile::ReadOwner);
    // Set only around the parse and removed before the first check. A failed check returns at
    // once, and a variable still set would then point later tests at a folder already deleted.
    qputenv("CREDENTIALS_DIRECTORY", credentials.path().toLocal8Bit());
    QString message;
    const auto config = parseMqttSection("f.conf", section("mqtt", {"broker = h", "user = u", "password-credential = " + name}),
                                         "bus", &message);
    qunsetenv("CREDENTIALS_DIRECTORY");
    QVERIFY(!message.contains("horse"));
    if (error.isEmpty()) {
        QVERIFY2(config, qPrintable(message));
        QCOMPARE(config->password, QString("horse battery"));
        QCOMPARE(config->passwordCredential, name);
        // Empty means the credential was read; otherwise this field holds the reason it was not,
        // as the next test shows.
        QVERIFY(config->credentialUnavailable.isEmpty());
    } else {
        QVERIFY(!config);
        QVERIFY2(message.startsWith(error), qPrintable(message));
    }
}

// Read by hand or by --check, outside the unit: the section is sound, and a start says why it
// cannot go on.
void TestMqttConfig::passwordCredentialWithoutCredentials()
{
    // The test process may have inherited the variable from whatever started it.
    qunsetenv("CREDENTIALS_DIRECTORY");
    QString error;
    const auto config = parseMqttSection("f.conf", section("mqtt", {"broker = h", "user = u", "password-credential = pw"}),
                                         "bus", &error);
    // A missing credentials folder is not a parse error. The settings come back with an empty
    // password and the reason in credentialUnavailable, so a caller must look at that field before
    // it uses the password. With the folder present, a credential missing from it does fail the
    // parse, as the "not handed over" row expects.
    QVERIFY2(config, qPrintable(error));
    QVERIFY(config->password.isEmpty());
    QVERIFY2(config->credentialUnavailable.startsWith("f.conf:4: password-credential: no credentials were handed over "
                                                      "($CREDENTIALS_DIRECTORY is not set): the unit's LoadCredential=pw:FILE"),
             qPrintable(config->credentialUnavailable));

    const QString secret = writeFile(m_dir, "both.secret", "y", OwnerOnly);
    QVERIFY(!parseMqttSection("f.conf", section("mqtt", {"broker = h", "user = u", "password-file = " + secret,
                                                         "password-credential = pw"}), "bus", &error));
    QVERIFY2(error.startsWith("f.conf:5: password-credential: give either password-file or password-credential, not both"),
             qPrintable(error));
    QVERIFY(!parseMqttSection("f.conf", section("mqtt", {"broker = h", "password-credential = pw"}), "bus", &error));
    QVERIFY2(error.startsWith("f.conf:3: password-credential: a password needs a user"), qPrintable(error));
}

// A private file of another user: the message says who cannot read what, and why.
void TestMqttConfig::unreadablePasswordFileNamesTheUser()
{
    // Root can read a file whatever its mode, so mode 0000 stops only an ordinary user.
    RUN_AS_ORDINARY_USER();
    // The folder and file are created after the line above, so their owner is the effective user
    // whose name the message is expected to give.
    QTemporaryDir dir;
    const QString path = writeFile(dir, "pw.secret", "hunter2\n", QFile::Permissions());
    QString error;
    QVERIFY(!parseMqttSection("f.conf", section("mqtt", {"broker = h", "user = u", "password-file = " + path}), "bus", &error));
    // Null when the uid has no entry in the user database, hence the check before pw_name is used.
    // The result lies in storage that a later lookup may overwrite, so it is fetched after the
    // parse.
    const passwd *me = ::getpwuid(::geteuid());
    QVERIFY(me);
    // Stops at "group " because the group's name depends on the machine; the text after it is
    // checked separately from "mode 0000" on.
    const QString expected = QStringLiteral("f.conf:4: password-file: %1 (owner %2, group ").arg(path, me->pw_name);
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("mode 0000) cannot be read by the user relay-busd runs as, %1 (uid %2): ")
                                .arg(me->pw_name).arg(::geteuid())),
             qPrintable(error));
}

// The modes are octal: one for the file, one for the folder around it. A file that others may read
// (0644) is still out of reach in a 0700 folder, since opening it needs the execute bit on the
// folder, so that row expects "entered" and not "read". The two password rows expect advice to use
// a credential, not wider permissions.
void TestMqttConfig::unitUserProblem_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("problem"); // empty: none
    QTest::newRow("a private password file: a credential instead")
        << "password-file" << 0600 << 0755 << "may not be read by the unit's dynamic user (neither root nor its owner, "
                                              "in the group dialout): give the password as a credential: "
                                              "password-credential = NAME in [mqtt] and LoadCredential=NAME:";
    QTest::newRow("a password in the private configuration itself")
        << "password" << 0600 << 0755 << "may not be read by the unit's dynamic user (neither root nor its owner, "
                                         "in the group dialout): give the password as a credential";
    QTest::newRow("a CA file others may read") << "ca-file" << 0644 << 0755 << "";
    QTest::newRow("a CA file in a closed folder") << "ca-file" << 0644 << 0700 << "may not be entered by the unit's dynamic user";
    QTest::newRow("a CA file of root's only") << "ca-file" << 0600 << 0755 << "may not be read by the unit's dynamic user";
}

void TestMqttConfig::unitUserProblem()
{
    QFETCH(QString, key);
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath("file");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x\n");
    file.close();
    // A mode that was not applied would make the row test something else, so both calls are
    // verified. QTemporaryDir creates its folder as 0700, so the 0755 rows depend on the second
    // call.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(fileMode)) == 0);
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), mode_t(folderMode)) == 0);
    // A password stands in the configuration itself: the file checked is the configuration.
    const QString configuration = key == "password" ? path : QString("f.conf");
    // For "password" the value is the secret itself, which must not show in the message; for the
    // other keys it is the path of the file to check.
    const QString value = key == "password" ? QString("secret") : path;
    // The answer is kept and checked only after the folder is back at 0700, so a failed check
    // cannot return with the changed mode in place.
    const std::optional<QString> found =
        relay::busd::unitUserProblem(configuration, section("mqtt", {"broker = h", key + " = " + value}));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    if (problem.isEmpty()) {
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
        return;
    }
    // Must precede the dereferences below, as an empty optional means no problem was found.
    QVERIFY(found);
    QVERIFY2(found->startsWith(configuration + ":3: " + key + ": "), qPrintable(*found));
    QVERIFY(!found->contains("secret"));
    QVERIFY2(found->contains(problem), qPrintable(*found));
}


// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// after it because a class with Q_OBJECT defined in a .cpp file needs its meta-object code in the
// same file.
QTEST_GUILESS_MAIN(TestMqttConfig)
#include "tst_mqtt_config.moc"
