// The network-device dialog on its own: its defaults, its layout with every note shown, and the
// kind it keeps, told by what a far end played here on 127.0.0.1 answers.
#include "app/interface_language.h"
#include "modbus/gateway_probe.h"
#include "ui/network_device_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QSignalSpy>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <optional>

using namespace relay;

namespace {

// A deep copy: the QByteArray holds its own bytes, so a temporary frame or probe may be passed in.
QByteArray bytesOf(const Bytes &bytes) { return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())); }

// A gateway of either kind, or one whose bus has no module: answers the probe that its kind answers.
class FarEnd : public QObject
{
public:
    enum class Speaks { ModbusTcp, Rtu, Nothing };
    // Port 0 lets the system pick a free port, which port() reports afterwards. It all runs on the
    // test's own thread, so a connection is accepted and answered only while the test spins the
    // event loop.
    explicit FarEnd(Speaks speaks) : m_speaks(speaks)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = m_server.nextPendingConnection();
            ++connections;
            connect(client, &QTcpSocket::readyRead, this, [this, client] { answer(client); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections = 0;

private:
    void answer(QTcpSocket *client)
    {
        // TCP may deliver a probe in pieces, so bytes are collected until a whole one is there.
        // The buffer is shared by all connections.
        m_received += client->readAll();
        // A Modbus TCP probe has to be the first thing in the buffer, while the RTU probe below
        // may have earlier bytes in front of it, such as a probe of the other kind.
        if (m_speaks == Speaks::ModbusTcp && m_received.startsWith(bytesOf(modbusTcpProbe(1)))) {
            // The length field 0005 counts what follows it: 01 03 02 00 55, five bytes. The RTU
            // answer carries the same five, sealed as an RTU frame instead of having this header.
            client->write(QByteArray::fromHex("FF52 0000 0005 01 03 02 0055"));
        } else if (m_speaks == Speaks::Rtu && m_received.endsWith(bytesOf(rtuProbe(1)))) {
            client->write(bytesOf(RtuFrame::sealed({0x01, 0x03, 0x02, 0x00, 0x55}).bytes()));
        }
        if (m_received.size() > 64)
            m_received.clear();
    }

    Speaks m_speaks;
    QTcpServer m_server;
    QByteArray m_received;
};

// One entry per port number from 1, so port n sits at index n - 1 and gets /dev/ttyS(n - 1): port
// 1 is /dev/ttyS0. Only port 2 differs, with a by-id device name and CommPorts as its source.
QList<PortEntry> entriesWithCom2Named()
{
    QList<PortEntry> entries;
    for (int port = 1; port <= HighestPortNumber; ++port) {
        PortEntry entry;
        entry.device = QStringLiteral("/dev/ttyS%1").arg(port - 1);
        entry.source = port == 2 ? PortEntry::Source::CommPorts : PortEntry::Source::Default;
        if (port == 2)
            entry.device = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
        entries << entry;
    }
    return entries;
}

// What the dialog last handed to its keep callback; port 0 and an empty device mean it has not
// been called.
struct Kept {
    int port = 0;
    QString device;
};

} // namespace

// The test data columns carry this type through QVariant, so the meta-type system must know it.
// The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(FarEnd::Speaks)

class TestNetworkDeviceDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<NetworkDeviceDialog> makeDialog(Kept &kept)
    {
        // The callback writes through a reference, so the Kept must outlive the dialog: declare it
        // first. It returns true each time and leaves the error text untouched.
        auto dialog = std::make_unique<NetworkDeviceDialog>(entriesWithCom2Named(), [&kept](int port, const QString &device, QString *) {
            kept = {port, device};
            return true;
        });
        return dialog;
    }
    static void fill(NetworkDeviceDialog &dialog, const QString &host, int tcpPort, NetworkDevice::Mode kind)
    {
        dialog.findChild<QLineEdit *>(QStringLiteral("host"))->setText(host);
        dialog.findChild<QSpinBox *>(QStringLiteral("tcpPort"))->setValue(tcpPort);
        auto *kinds = dialog.findChild<QComboBox *>(QStringLiteral("kind"));
        // Found by the mode stored with the entry, not by its text or position, so it works in
        // either interface language.
        kinds->setCurrentIndex(kinds->findData(int(kind)));
    }
    static void pressConnect(NetworkDeviceDialog &dialog)
    {
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("connect")), Qt::LeftButton);
    }

private slots:
    // Port 502 is Modbus TCP's: the kind shown with it is Modbus TCP.
    void theDefaultsGoTogether()
    {
        Kept kept;
        auto dialog = makeDialog(kept);
        QCOMPARE(dialog->findChild<QSpinBox *>(QStringLiteral("tcpPort"))->value(), 502);
        QCOMPARE(dialog->chosenKind(), NetworkDevice::Mode::Converting);
        dialog->findChild<QLineEdit *>(QStringLiteral("host"))->setText(QStringLiteral("192.168.1.8"));
        // The name follows the fields as they stand, without Connect being pressed; Converting
        // gives the modbus-tcp scheme.
        QCOMPARE(dialog->deviceName(), QStringLiteral("modbus-tcp://192.168.1.8:502"));
    }

    // The note that a port's line will be replaced and a long cause shown together: every field
    // keeps its height, no control covers another, and each note has the height its text needs.
    void everyNoteLeavesTheFieldsReadable_data()
    {
        QTest::addColumn<bool>("english");
        QTest::newRow("Chinese") << false;
        QTest::newRow("English") << true;
    }
    void everyNoteLeavesTheFieldsReadable()
    {
        QFETCH(bool, english);
        // Left empty for the Chinese row. For English it is filled before the dialog is built and,
        // being declared first, is destroyed after it.
        std::optional<InterfaceTexts> texts;
        if (english)
            texts.emplace(Language::English);
        Kept kept;
        auto dialog = makeDialog(kept);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->findChild<QComboBox *>(QStringLiteral("comPort"))->setCurrentIndex(1); // COM2: its line is replaced
        fill(*dialog, QStringLiteral("not a host;"), 502, NetworkDevice::Mode::Converting);
        pressConnect(*dialog); // the host is refused: the longest cause the dialog gives at once
        QVERIFY(!dialog->status().isEmpty());
        // The new notes change the layout through posted events; without this the sizes measured
        // below could still be the old ones.
        QCoreApplication::processEvents();

        // Direct children only: their geometries share the dialog's coordinates and can be
        // compared, whereas a nested widget, such as the line edit inside a spin box, always lies
        // over its parent.
        QList<QWidget *> shown;
        for (QWidget *widget : dialog->findChildren<QWidget *>()) {
            if (widget->isVisible() && widget->parentWidget() == dialog.get() && !qobject_cast<QDialogButtonBox *>(widget))
                shown << widget;
        }
        for (QWidget *widget : shown) {
            const QString what = widget->metaObject()->className() + QStringLiteral(" ") + widget->objectName();
            const auto *label = qobject_cast<QLabel *>(widget);
            // A wrapped label's height depends on its width, so it is asked for the width it
            // really got; anything else is held to its minimum size hint.
            const int needed = label && label->wordWrap() ? label->heightForWidth(label->width()) : widget->minimumSizeHint().height();
            QVERIFY2(widget->height() >= needed, qPrintable(QStringLiteral("%1: %2 < %3").arg(what).arg(widget->height()).arg(needed)));
            QVERIFY2(dialog->rect().contains(widget->geometry()), qPrintable(what));
            for (QWidget *other : shown) {
                if (other != widget)
                    QVERIFY2(!widget->geometry().intersects(other->geometry()), qPrintable(what + " covers " + other->objectName()));
            }
        }
    }

    // The kind kept is the one that answered, whichever was chosen; when neither answered, the
    // dialog says so and stays open, and Connect again keeps the kind chosen.
    void theKindThatAnswersIsKept_data()
    {
        QTest::addColumn<FarEnd::Speaks>("speaks");
        QTest::addColumn<NetworkDevice::Mode>("chosen");
        QTest::addColumn<QString>("scheme");
        // Converting goes with the scheme modbus-tcp and Transparent with tcp. In this row and the
        // third the scheme differs from the one the chosen kind would give, so keeping the choice
        // unchanged would fail.
        QTest::newRow("Modbus TCP chosen as RTU over TCP") << FarEnd::Speaks::ModbusTcp << NetworkDevice::Mode::Transparent << "modbus-tcp";
        QTest::newRow("Modbus TCP as chosen") << FarEnd::Speaks::ModbusTcp << NetworkDevice::Mode::Converting << "modbus-tcp";
        QTest::newRow("RTU over TCP chosen as Modbus TCP") << FarEnd::Speaks::Rtu << NetworkDevice::Mode::Converting << "tcp";
        QTest::newRow("nothing answers: kept as chosen") << FarEnd::Speaks::Nothing << NetworkDevice::Mode::Transparent << "tcp";
    }
    void theKindThatAnswersIsKept()
    {
        QFETCH(FarEnd::Speaks, speaks);
        QFETCH(NetworkDevice::Mode, chosen);
        QFETCH(QString, scheme);
        FarEnd far(speaks);
        Kept kept;
        auto dialog = makeDialog(kept);
        QSignalSpy keptSignal(dialog.get(), &NetworkDeviceDialog::deviceKept);
        dialog->show();
        fill(*dialog, QStringLiteral("127.0.0.1"), far.port(), chosen);
        pressConnect(*dialog);
        if (speaks == FarEnd::Speaks::Nothing) {
            // The waiting macro runs the event loop, which the dialog and the far end both need,
            // and goes on as soon as the text appears; 6000 ms is only the upper limit.
            QTRY_VERIFY_WITH_TIMEOUT(dialog->status().contains(QString::fromUtf8("都没有应答")), 6000);
            QVERIFY(dialog->isVisible());
            QCOMPARE(keptSignal.count(), 0);
            pressConnect(*dialog);
        }
        // The count covers both presses in the row where nothing answers: 0 after the first, 1
        // after the second.
        QTRY_COMPARE_WITH_TIMEOUT(keptSignal.count(), 1, 6000);
        QCOMPARE(kept.device, QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(far.port()));
        QCOMPARE(kept.port, dialog->chosenPort());
        QCOMPARE(dialog->deviceName(), kept.device); // the kind field names it too
    }
};

QTEST_MAIN(TestNetworkDeviceDialog)
#include "tst_network_device_dialog.moc"
