/*
 * Opens a serial port under the lock-file rules and closes it again. Opening resolves the name to
 * the real device, consults its lock file, opens the port and then registers the device for lock
 * removal at exit. The resolved path travels from open to close in a property on the port.
 */
#include "line/locked_port.h"

#include "common/log_categories.h"
#include "line/lock_file.h"
#include "line/open_failure.h"

#include <QFileInfo>

#include <cerrno>

namespace relay {
namespace {
// The port library's own name of the device drops /dev/; the lock's is kept here.
constexpr const char *DeviceProperty = "relayLockedDevice";
} // namespace

bool openLockedPort(QSerialPort &port, const QString &name, QString &error, QString &note)
{
    const QString device = QFileInfo(name).canonicalFilePath();
    if (device.isEmpty()) {
        error = openFailureTextEnglish(describeOpenFailure(name, QSerialPort::DeviceNotFoundError, qt_error_string(ENOENT)));
        return false;
    }
    const LockCheck lock = checkDeviceLock(device);
    if (lock.kind != LockCheck::Kind::Free) {
        error = lockCheckText(device, lock);
        return false;
    }
    note = lockCheckText(device, lock);
    port.setPortName(device);
    if (!port.open(QIODevice::ReadWrite)) {
        // Another program may have taken the lock since the check above, so the holder is asked
        // for again before the port's own error is used.
        if (const std::optional<LockHolder> holder = deviceLockHolder(device))
            error = lockCheckText(device, LockCheck{LockCheck::Kind::Held, {}, *holder, {}, false});
        else
            error = openFailureTextEnglish(describeOpenFailure(name, port.error(), port.errorString()));
        port.clearError();
        return false;
    }
    port.setProperty(DeviceProperty, device);
    rememberOpenDevice(device);
    qCDebug(lcPort).noquote() << "opened" << device << "at" << port.baudRate() << "baud";
    return true;
}

void closeLockedPort(QSerialPort &port)
{
    if (!port.isOpen())
        return;
    // Closed before forgotten: a crash between the two still finds the device remembered.
    port.close();
    qCDebug(lcPort).noquote() << "closed" << port.property(DeviceProperty).toString();
    forgetOpenDevice(port.property(DeviceProperty).toString());
}

} // namespace relay
