#include "line/serial_devices.h"

#include "common/bounded_file.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace relay {

namespace {

// sysfs attributes are short; anything longer is not what we look for.
constexpr qsizetype AttributeBound = 256;
// From a tty's device to the USB device that carries its maker and product: the interface,
// then the device; a few more levels for hubs that put a port in between.
constexpr int UsbLevelsUp = 4;

QString under(const QString &root, const char *path)
{
    return QDir::cleanPath(root + QLatin1Char('/') + QLatin1String(path));
}

QString canonical(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

QString attribute(const QString &folder, const char *name)
{
    const auto read = readBoundedFile(QDir(folder).filePath(QLatin1String(name)), AttributeBound);
    return read ? QString::fromUtf8(read->bytes).trimmed() : QString();
}

bool isAdapterName(const QString &name)
{
    return name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM"));
}

// The serial core lists every UART slot the driver reserved; type 0 means no chip behind it.
bool isUart(const QString &ttyFolder, const QString &name)
{
    if (!name.startsWith(QLatin1String("ttyS")))
        return false;
    const QString type = attribute(ttyFolder, "type");
    return !type.isEmpty() && type != QLatin1String("0");
}

void addUsbDetails(const QString &ttyFolder, SerialDevice &device)
{
    QDir folder(canonical(QDir(ttyFolder).filePath(QStringLiteral("device"))));
    for (int level = 0; level <= UsbLevelsUp; ++level) {
        if (QFileInfo::exists(folder.filePath(QStringLiteral("idVendor")))) {
            device.vendorId = attribute(folder.path(), "idVendor");
            device.manufacturer = attribute(folder.path(), "manufacturer");
            device.product = attribute(folder.path(), "product");
            return;
        }
        if (!folder.cdUp())
            return;
    }
}

QString byIdNameOf(const QString &root, const QString &device)
{
    const QDir byId(under(root, "dev/serial/by-id"));
    const QString target = canonical(device);
    const QFileInfoList links = byId.entryInfoList(QDir::System | QDir::Files, QDir::Name);
    for (const QFileInfo &link : links) {
        if (link.canonicalFilePath() == target)
            return link.absoluteFilePath();
    }
    return {};
}

} // namespace

QList<SerialDevice> serialDevicesUnder(const QString &root)
{
    const QDir classTty(under(root, "sys/class/tty"));
    QList<SerialDevice> adapters;
    QList<SerialDevice> uarts;
    const QStringList names = classTty.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString folder = classTty.filePath(name);
        if (!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("device"))))
            continue; // a virtual terminal or a pty: nothing to plug
        SerialDevice device;
        device.device = QDir::cleanPath(under(root, "dev") + QLatin1Char('/') + name);
        if (isAdapterName(name)) {
            device.byIdName = byIdNameOf(root, device.device);
            addUsbDetails(folder, device);
            adapters.append(device);
        } else if (isUart(folder, name)) {
            device.isUart = true;
            uarts.append(device);
        }
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const SerialDevice &a, const SerialDevice &b) { return a.lastingName() < b.lastingName(); });
    return uarts + adapters;
}

QList<SerialDevice> systemSerialDevices()
{
    return serialDevicesUnder(qEnvironmentVariable(DeviceRootVariable));
}

bool sameDevice(const QString &a, const QString &b)
{
    return a == b || (!a.isEmpty() && canonical(a) == canonical(b));
}

} // namespace relay
