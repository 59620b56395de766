#pragma once

#include "sim/byte_line.h"

#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

namespace relay::sim {

// A pseudo-terminal whose slave end clients open through a symbolic link. The simulator
// keeps the slave open too, so the master never sees a hang-up while clients come and go.
// A client that opens the line for itself alone (QSerialPort does) and is killed leaves the
// terminal's exclusive mode behind, and as the simulator's end keeps the terminal alive, every
// later open would fail as busy: the simulator ends that mode once no live process holds the
// line's lock file.
class PtyLine : public ByteLine
{
    Q_OBJECT
public:
    static std::unique_ptr<PtyLine> create(const QString &link, int baud, QString &error);
    ~PtyLine() override;

    bool send(const QByteArray &bytes) override;
    QString slaveName() const { return m_slaveName; }

private:
    PtyLine(int master, int slave, const QString &slaveName, const QString &link);
    void readMaster();
    void removeLink();
    void releaseAbandonedExclusivity();

    int m_master;
    int m_slave;
    QString m_slaveName;
    QString m_link;
    QSocketNotifier m_readable;
    QTimer m_retry; // after an I/O error: look again later instead of spinning
    QTimer m_exclusivityCheck;
};

} // namespace relay::sim
