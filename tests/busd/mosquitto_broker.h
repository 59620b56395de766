/*
 * Runs real mosquitto programs as child processes, so that tests talk MQTT through a genuine
 * broker. The broker class writes a configuration into its temporary folder, starts the process on
 * a loopback port and counts it as started once a TCP connection succeeds; TLS has to be prepared
 * before that, as the configuration is written at each start. The subscriber turns the printed
 * lines of mosquitto_sub into a list for tests to query, which grows only while Qt processes
 * events. Publishing blocks until a one-shot mosquitto_pub exits.
 */
#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// A private mosquitto on 127.0.0.1, with a configuration of its own; anonymous clients unless
// users are given (then only they, with their passwords).
class MosquittoBroker
{
public:
    explicit MosquittoBroker(QList<std::pair<QString, QString>> users = {}) : m_users(std::move(users)) {}

    // TLS only, with a certificate for 127.0.0.1 signed by a CA made for the test; caFile() names it.
    bool useTls()
    {
        // Runs in the temporary folder, so the bare file names below land there.
        const auto openssl = [&](const QStringList &args) {
            QProcess process;
            process.setWorkingDirectory(m_dir.path());
            process.start("openssl", args);
            return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        };
        // -nodes leaves the keys unencrypted; otherwise a passphrase would be asked for.
        const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        QFile extensions(m_dir.filePath("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        extensions.close();
        // The order matters: the CA comes first, then the server's key and request, then the
        // signing that reads both. The first failure skips the rest and leaves m_tls false.
        m_tls = openssl(QStringList{"req", "-x509"} + key + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=relay test CA"})
            && openssl(QStringList{"req"} + key + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"})
            && openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                        "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
        return m_tls;
    }
    QString caFile() const { return m_dir.filePath("ca.pem"); }
    ~MosquittoBroker() { kill(); }

    // mosquitto cannot be told to take any free port and say which: a port the system just gave
    // out is used, with a few tries should another program take it first.
    bool start()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0))
                return false;
            m_port = probe.serverPort();
            probe.close();
            if (startOn(m_port))
                return true;
        }
        return false;
    }

    // Again on the port of the last start, as a broker that restarts does.
    bool restart() { return startOn(m_port); }

    // The broker gets no chance to say goodbye, so clients see the connection drop; with
    // persistence off, its retained messages are gone too. Call this before restart(), since
    // QProcess starts no second process while one runs.
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }
    // Reading consumes: each call returns only what was logged since the last one.
    QString log() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    bool startOn(quint16 port)
    {
        if (!m_dir.isValid())
            return false;
        // set_tcp_nodelay: what the broker hands on is not held back by Nagle's algorithm.
        QByteArray config = QStringLiteral("listener %1 127.0.0.1\npersistence false\nlog_dest stderr\nset_tcp_nodelay true\n")
                                .arg(port)
                                .toUtf8();
        if (::getuid() == 0)
            config += "user root\n"; // mosquitto would otherwise change to a user who cannot read the folder
        // These settings belong to the listener line above, so that port then takes TLS alone.
        if (m_tls) {
            config += "cafile " + caFile().toUtf8() + "\ncertfile " + m_dir.filePath("server.pem").toUtf8() + "\nkeyfile "
                + m_dir.filePath("server.key").toUtf8() + "\n";
        }
        if (m_users.isEmpty()) {
            config += "allow_anonymous true\n";
        } else {
            const QString passwords = m_dir.filePath("passwords");
            // Each start builds the file anew. -c creates it and would wipe an existing one, so
            // with two users only the first call gets it and the second adds to the file.
            QFile::remove(passwords);
            for (const auto &[user, password] : m_users) {
                QStringList args{"-b", passwords, user, password};
                if (!QFile::exists(passwords))
                    args.prepend("-c");
                if (QProcess::execute("mosquitto_passwd", args) != 0)
                    return false;
            }
            QFile::setPermissions(passwords, QFile::ReadOwner | QFile::WriteOwner);
            config += "allow_anonymous false\npassword_file " + passwords.toUtf8() + "\n";
        }
        QFile file(m_dir.filePath("mosquitto.conf"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(config);
        file.close();
        m_process.start("mosquitto", {"-c", file.fileName()});
        if (!m_process.waitForStarted(5000))
            return false;
        // A started process is not yet a listening one. The loop also ends when mosquitto exits
        // early, which qWait lets QProcess notice, so that start() can go on to another port.
        const QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (socket.waitForConnected(200))
                return true;
            QTest::qWait(50);
        }
        kill();
        return false;
    }

    QList<std::pair<QString, QString>> m_users;
    bool m_tls = false;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

struct MqttMessage {
    // Set when the broker delivers a stored message on subscribing; one published with retain
    // while the subscriber is connected arrives with false.
    bool retained = false;
    QString topic;
    QByteArray payload;
};

// mosquitto_sub standing in for the automation system: everything under '#', as it arrives.
class Subscriber
{
public:
    explicit Subscriber(quint16 port, QString user = {}, QString password = {}) : m_port(port)
    {
        // A line comes out as "1|a/b|on". '#' does not match topics that begin with '$', so the
        // broker's own $SYS ones stay out.
        QStringList args{"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t", "#", "-F", "%r|%t|%p"};
        if (!user.isEmpty())
            args << "-u" << user << "-P" << password;
        m_args = args;
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start("mosquitto_sub", args);
    }
    ~Subscriber()
    {
        // The list and the buffer are destroyed before m_process, so the process is ended here,
        // while read() can still use them.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // True once it is subscribed: the retained messages are in by then.
    bool waitReady()
    {
        // The probe is not retained, so it comes back only once the subscription stands. The
        // object's address keeps it apart from probes of other live subscribers. Probes that
        // arrive stay in messages().
        const QString probe = QStringLiteral("test/probe/%1").arg(quintptr(this));
        for (int attempt = 0; attempt < 50; ++attempt) {
            publish(m_port, probe, "probe", false, m_args);
            if (QTest::qWaitFor([&] { return count(probe) > 0; }, 200))
                return true;
        }
        return false;
    }

    QList<MqttMessage> messages() const { return m_messages; }
    int count(const QString &topic) const
    {
        return int(std::count_if(m_messages.begin(), m_messages.end(), [&](const MqttMessage &m) { return m.topic == topic; }));
    }
    // The last message on the topic, or nothing.
    std::optional<MqttMessage> last(const QString &topic) const
    {
        for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
            if (it->topic == topic)
                return *it;
        }
        return std::nullopt;
    }
    QByteArray lastPayload(const QString &topic) const
    {
        const auto message = last(topic);
        // "(none)" tells a topic never heard from one whose last payload was empty.
        return message ? message->payload : QByteArray("(none)");
    }

    static bool publish(quint16 port, const QString &topic, const QByteArray &payload, bool retain,
                        const QStringList &subscriberArgs = {})
    {
        QStringList args{"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t", topic};
        // -n sends an empty payload, which together with retain clears the topic's stored message.
        args << (payload.isEmpty() ? QStringList{"-n"} : QStringList{"-m", QString::fromUtf8(payload)});
        if (retain)
            args << "-r";
        const qsizetype user = subscriberArgs.indexOf("-u");
        // Copies "-u", the user, "-P" and the password: four entries, in the order the constructor
        // appends them.
        if (user >= 0)
            args << subscriberArgs.mid(user, 4);
        return QProcess::execute("mosquitto_pub", args) == 0;
    }

private:
    void read()
    {
        // Output arrives in arbitrary pieces; an unfinished line waits in m_partial for the next
        // call.
        m_partial += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(end);
            m_partial.remove(0, end + 1);
            const QList<QByteArray> parts = line.split('|');
            // The payload is cut by offset, so that a '|' in it survives: for "0|a/b|x|y" the
            // offset is 1 + 3 + 2 = 6, giving "x|y". Topics must hold no '|' and payloads no
            // newline.
            if (parts.size() >= 3)
                m_messages.append({parts[0] == "1", QString::fromUtf8(parts[1]), line.mid(parts[0].size() + parts[1].size() + 2)});
        }
    }

    quint16 m_port;
    QStringList m_args;
    QProcess m_process;
    QByteArray m_partial;
    QList<MqttMessage> m_messages;
};
