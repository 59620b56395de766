#include "common/log_categories.h"

namespace relay {
Q_LOGGING_CATEGORY(lcPort, "relay.port", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNetwork, "relay.network", QtWarningMsg)
Q_LOGGING_CATEGORY(lcConfig, "relay.config", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSim, "relay.sim", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCtl, "relay.ctl", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "relay.ui", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBusd, "relay.busd", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBusdTrace, "relay.busd.trace", QtWarningMsg)
} // namespace relay
