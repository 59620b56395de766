#pragma once

#include "fakes/socat_pair.h"

#include <QFileInfo>
#include <QString>

// Two linked pseudo-terminals made by socat, reached through the links DIR/a-NAME and DIR/b-NAME
// (NAME: the folder's own name): bytes written to one end come out of the other. QSerialPort
// locks a port by the base name of its path, machine-wide, so tests running at once never meet.
class PtyPair
{
public:
    static bool socatAvailable() { return SocatPair::available(); }

    explicit PtyPair(const QString &folder)
        : m_a(folder + QStringLiteral("/a-") + QFileInfo(folder).fileName()),
          m_b(folder + QStringLiteral("/b-") + QFileInfo(folder).fileName())
    {
    }

    bool start() { return m_socat.start(m_a, m_b); } // true once both ends exist and socat relays
    void killSocat(int signal) { m_socat.stop(signal); } // as a pulled cable: both ends go away
    QString componentEnd() const { return m_a; }
    QString peerEnd() const { return m_b; }

private:
    SocatPair m_socat;
    QString m_a;
    QString m_b;
};
