#pragma once

#include "config/config_locations.h"
#include "line/serial_devices.h"

#include <QList>
#include <QString>

namespace relay {

// The text of "--ports": COM1 to COM16 with the device each opens and whether this user can
// open it (with the group to join when not), then each of systemDevices with a line ready to
// paste into comm.ports. The lines of comm.ports that cannot be used go to standard error.
QString portListing(const ConfigLocations &locations, const QList<SerialDevice> &systemDevices);

// "present", "missing", or "no access: ..." with the remedy, for this user.
QString deviceAccess(const QString &device, const QString &vendorId = QString());

} // namespace relay
