#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// A folder laid out as the system's /sys/class/tty and /dev/serial/by-id, for device
// discovery to read through RELAY_DEVICE_ROOT. Each device node is a link to a real file or
// pseudo-terminal of the test's.
class FakeDeviceTree
{
public:
    QString root() const { return m_dir.path(); }
    QString devicePath(const QString &name) const { return path("dev/" + name); }
    QString byIdPath(const QString &byId) const { return path("dev/serial/by-id/" + byId); }

    // A USB adapter: its tty, the USB device above it with maker and product, its node
    // linked to target (see linkNode) and, when byId is given, its by-id link.
    void addAdapter(const QString &name, const QString &target, const QString &byId = {},
                    const QByteArray &vendorId = "0403", const QByteArray &maker = "FTDI",
                    const QByteArray &product = "FT232R USB UART")
    {
        const QString usb = QStringLiteral("sys/devices/usb1/1-%1").arg(++m_usbCount);
        const QString port = usb + QStringLiteral("/1-%1:1.0/").arg(m_usbCount) + name;
        makeFolder(port);
        put(usb + "/idVendor", vendorId + "\n");
        put(usb + "/manufacturer", maker + "\n");
        put(usb + "/product", product + "\n");
        makeFolder("sys/class/tty/" + name);
        QFile::link(path(port), path("sys/class/tty/" + name + "/device"));
        linkNode(name, target);
        if (!byId.isEmpty())
            setByIdLink(byId, name);
    }

    // A UART slot of the serial core; type 0 means no chip behind it.
    void addUart(const QString &name, const QByteArray &type, const QString &target)
    {
        makeFolder("sys/class/tty/" + name + "/device");
        put("sys/class/tty/" + name + "/type", type + "\n");
        linkNode(name, target);
    }

    // A terminal without a device behind it, as the virtual consoles are.
    void addVirtual(const QString &name) { makeFolder("sys/class/tty/" + name); }

    void setByIdLink(const QString &byId, const QString &name)
    {
        makeFolder("dev/serial/by-id");
        QFile::remove(byIdPath(byId));
        QFile::link(QStringLiteral("../../") + name, byIdPath(byId));
    }

    // The adapter unplugged: its tty, node and by-id link go away.
    void unplug(const QString &name, const QString &byId = {})
    {
        QDir(path("sys/class/tty/" + name)).removeRecursively();
        QFile::remove(devicePath(name));
        if (!byId.isEmpty())
            QFile::remove(byIdPath(byId));
    }

    bool isValid() const { return m_dir.isValid(); }

private:
    QString path(const QString &relative) const { return QDir(m_dir.path()).filePath(relative); }
    void makeFolder(const QString &relative) const { QDir().mkpath(path(relative)); }
    void put(const QString &relative, const QByteArray &bytes) const
    {
        QFile file(path(relative));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
    // An empty target: a file of its own, so that each node is a device of its own.
    void linkNode(const QString &name, QString target) const
    {
        if (target.isEmpty()) {
            makeFolder("nodes");
            target = path("nodes/" + name);
            put("nodes/" + name, {});
        }
        makeFolder("dev");
        QFile::remove(devicePath(name));
        QFile::link(target, devicePath(name));
    }

    QTemporaryDir m_dir;
    int m_usbCount = 0;
};
