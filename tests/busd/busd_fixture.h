#pragma once

// relay-busd as a process in front of relay-sim's bus, for the tests that drive it from outside.

#include "sim_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class BusdProcess : public simtest::ChildProcess
{
public:
    // Writes the configuration and starts the service on it; true once it listens (its note of
    // the address is there). The note's folder, and that of its record of pulses, is this
    // test's own; a second start takes the same folder.
    bool start(const QByteArray &configuration)
    {
        m_config = m_folder.filePath(QStringLiteral("busd.conf"));
        QFile file(m_config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(configuration);
        file.close();
        qputenv("RELAY_BUSD_RUNTIME_DIR", m_folder.path().toLocal8Bit());
        // The record of pulses too, as the unit's runtime folder holds it.
        qputenv("RUNTIME_DIRECTORY", m_folder.path().toLocal8Bit());
        ChildProcess::start(QStringLiteral(RELAY_BUSD_PROGRAM), {QStringLiteral("--config"), m_config});
        return simtest::waitFor([this] { return !running() || !address().isEmpty(); }) && running();
    }
    bool rewrite(const QByteArray &configuration)
    {
        QFile file(m_config);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(configuration) == configuration.size();
    }
    // "modbus-tcp://127.0.0.1:PORT", from the first line of the service's note.
    QString address() const
    {
        QFile note(notePath());
        return note.open(QIODevice::ReadOnly) ? QString::fromLatin1(note.readLine()).trimmed() : QString();
    }
    QString notePath() const { return m_folder.filePath(QStringLiteral("listen.%1").arg(pid())); }
    quint16 port() const { return quint16(address().section(QLatin1Char(':'), -1).toUInt()); }
    QString folder() const { return m_folder.path(); }
    bool waitForLog(const QString &text)
    {
        return simtest::waitFor([&] { return errors().contains(text); });
    }

private:
    QTemporaryDir m_folder;
    QString m_config;
};

// relay-sim with a bus of modules on a pseudo-terminal of this test's own.
struct SimBus {
    QTemporaryDir folder;
    QString link = simtest::uniqueLinkIn(folder.path());
    simtest::SimProcess sim;
    bool start(const QStringList &options) { return sim.start(link, options) && sim.running(); }
    QByteArray config(const QByteArray &more = {}) const
    {
        return "device = " + link.toLocal8Bit() + "\nlisten = 127.0.0.1:0\n" + more;
    }
};
