/*
 * Reads an environment switch on each call; unset or non-numeric counts as off.
 */
#include "ui/stock_widgets.h"

#include <QtGlobal>

namespace relay {

bool stockWidgets()
{
    return qEnvironmentVariableIntValue("RELAY_STOCK_WIDGETS") == 1;
}

} // namespace relay
