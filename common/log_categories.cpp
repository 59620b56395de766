#include "common/log_categories.h"

#include <QElapsedTimer>

namespace relay {
Q_LOGGING_CATEGORY(lcPort, "relay.port", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNetwork, "relay.network", QtWarningMsg)
Q_LOGGING_CATEGORY(lcConfig, "relay.config", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSim, "relay.sim", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCtl, "relay.ctl", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "relay.ui", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBusd, "relay.busd", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBusdTrace, "relay.busd.trace", QtWarningMsg)
Q_LOGGING_CATEGORY(lcInterlock, "relay.interlock", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStartup, "relay.startup", QtWarningMsg)

// Rules from the environment are the operator asking for diagnostics: then the categories
// keep their usual levels, warnings on, besides what the rules turn on.
void keepCategoriesOffUnlessAsked()
{
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES") && qEnvironmentVariableIsEmpty("QT_LOGGING_CONF"))
        QLoggingCategory::setFilterRules(QStringLiteral("relay.*.warning=false"));
}

void logStartupStep(const char *step)
{
    if (!lcStartup().isDebugEnabled())
        return;
    static QElapsedTimer sinceMain = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    qCDebug(lcStartup, "%.3f ms %s", double(sinceMain.nsecsElapsed()) / 1e6, step);
}
} // namespace relay
