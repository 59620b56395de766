#pragma once

#include "modbus/network_device.h"
#include "modbus/gateway_probe.h"
#include "line/port_names.h"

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

class GatewayProber;

// Names a gateway between the network and the bus: host, port, kind and the COM number it
// is to have. Connect tries it at once, without blocking, and asks it what it speaks: the kind
// that answered is the one kept (the kind field shows it); when neither kind answers, the
// dialog says so and stays open, and Connect again keeps the kind chosen. Then the connection
// is let go and keep() records the device for that COM number; a failure says its cause and
// the dialog stays open for another try. The dialog grows with its notes, never over its fields.
class NetworkDeviceDialog : public QDialog
{
    Q_OBJECT
public:
    // keep: records "COMn=device"; false with the reason when it cannot be written.
    using Keep = std::function<bool(int port, const QString &device, QString *reason)>;

    NetworkDeviceDialog(const QList<PortEntry> &entries, Keep keep, QWidget *parent = nullptr);
    ~NetworkDeviceDialog() override;

    // The fields filled in for a known device (relay-busd's address) and the port it is for.
    struct Filled {
        NetworkDevice device;
        int comPort = 1;
    };
    void fillIn(const Filled &filled);
    // The station the probes read, and the baud rate their waits follow.
    void setProbe(std::uint8_t station, int baud);
    NetworkDevice::Mode chosenKind() const;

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
    void probed(ProbeAnswer answer);
    void keepTried();
    void failed();
    void fitToContents();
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
    std::unique_ptr<GatewayProber> m_trial;
    QString m_trying; // the device being tried
    QString m_unanswered; // tried, connected, and neither kind answered: kept as chosen if tried again
    std::uint8_t m_probeStation = 1;
    int m_probeBaud = 9600;
};

} // namespace relay
