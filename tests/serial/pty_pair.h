#pragma once

#include <QProcess>
#include <QString>

// Two linked pseudo-terminals made by socat, reached through the links DIR/a and DIR/b:
// bytes written to one end come out of the other. socat is started and stopped by process id.
class PtyPair
{
public:
    static bool socatAvailable();

    explicit PtyPair(const QString &folder);
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool start();                       // true once both ends exist and socat relays
    void killSocat(int signal);         // as a pulled cable: both ends go away
    QString componentEnd() const { return m_a; }
    QString peerEnd() const { return m_b; }

private:
    QProcess m_socat;
    QString m_a;
    QString m_b;
};
