#include "common/log_categories.h"

namespace relay {
Q_LOGGING_CATEGORY(lcPort, "relay.port", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNetwork, "relay.network", QtWarningMsg)
Q_LOGGING_CATEGORY(lcConfig, "relay.config", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSim, "relay.sim", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCtl, "relay.ctl", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "relay.ui", QtWarningMsg)

// Rules from the environment are the operator asking for diagnostics: then the categories
// keep their usual levels, warnings on, besides what the rules turn on.
void keepCategoriesOffUnlessAsked()
{
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES") && qEnvironmentVariableIsEmpty("QT_LOGGING_CONF"))
        QLoggingCategory::setFilterRules(QStringLiteral("relay.*.warning=false"));
}
} // namespace relay
