#pragma once

#include <QSerialPort>
#include <QString>

namespace relay {

// Opens a QSerialPort, already set up, on the device behind name (a link such as a by-id name
// is resolved, so that every name of one device shares one lock), after its lock file says
// nobody holds it. On failure error says why, in English (without the name); a note on a removed stale lock
// goes into note. The lock is remembered so that it goes however the program ends.
bool openLockedPort(QSerialPort &port, const QString &name, QString &error, QString &note);

// Closes the port and forgets its lock.
void closeLockedPort(QSerialPort &port);

} // namespace relay
