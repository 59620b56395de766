/*
 * Sets an environment variable for a while, with m_set limiting removal to its own change.
 */
#include "ui/x11_images.h"

#include "ui/stock_widgets.h"

#include <QtGlobal>

namespace relay {
namespace {
const char *const kSwitch = "QT_XCB_NO_MITSHM";
}

PlainX11Images::PlainX11Images()
{
    if (stockWidgets() || qEnvironmentVariableIsSet(kSwitch))
        return;
    // If this fails, connected() removes nothing.
    m_set = qputenv(kSwitch, QByteArrayLiteral("1"));
}

void PlainX11Images::connected()
{
    if (m_set)
        qunsetenv(kSwitch);
    // Makes a repeated call harmless to a value set later.
    m_set = false;
}

} // namespace relay
