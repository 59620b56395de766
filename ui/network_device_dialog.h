#pragma once

#include "serial/port_names.h"

#include <QDialog>

#include <functional>
#include <memory>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace relay {

class NetworkLine;

// Names a gateway between the network and the bus: host, port, kind and the COM number it
// is to have. Connect tries it at once, without blocking; once the connection is made it is
// let go and keep() records the device for that COM number; a failure says its cause and the
// dialog stays open for another try.
class NetworkDeviceDialog : public QDialog
{
    Q_OBJECT
public:
    // keep: records "COMn=device"; false with the reason when it cannot be written.
    using Keep = std::function<bool(int port, const QString &device, QString *reason)>;

    NetworkDeviceDialog(const QList<PortEntry> &entries, Keep keep, QWidget *parent = nullptr);
    ~NetworkDeviceDialog() override;

    // The first port nothing else holds: no comm.ports line, no UART, no adapter.
    static int nextFreePort(const QList<PortEntry> &entries);
    // The device name the fields give, or an empty text with the reason in problem.
    QString deviceName(QString *problem = nullptr) const;
    int chosenPort() const;
    QString status() const;

signals:
    // The device was reached and kept on port.
    void deviceKept(int port);

private:
    void tryDevice();
    void connected();
    void failed();
    void showStatus(const QString &text);
    void showPortNote();

    QList<PortEntry> m_entries;
    Keep m_keep;
    QLineEdit *m_host = nullptr;
    QSpinBox *m_port = nullptr;
    QComboBox *m_kind = nullptr;
    QComboBox *m_comPort = nullptr;
    QLabel *m_portNote = nullptr;
    QLabel *m_status = nullptr;
    QDialogButtonBox *m_buttons = nullptr;
    QPushButton *m_connect = nullptr;
    std::unique_ptr<NetworkLine> m_trial;
    QString m_trying; // the device being tried
};

} // namespace relay
