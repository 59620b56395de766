/*
 * Stores fixed build-time values in Qt's static application properties, so a repeated call just
 * sets the same values again.
 */
#include "app/program_names.h"

#include "relay_version.h"

#include <QGuiApplication>

namespace relay {

void setProgramNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("relay-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAY_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(RELAY_APP_ID));
}

} // namespace relay
