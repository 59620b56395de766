#pragma once

#include <QLoggingCategory>

// Diagnostics for whoever looks into a fault, switched on by QT_LOGGING_RULES, for example
// QT_LOGGING_RULES='relay.*.debug=true'. Debug messages are off unless a rule turns them on;
// warnings are shown as "relay.port: ...". What the operator is meant to read on standard
// error is written there directly, not through these.
namespace relay {
Q_DECLARE_LOGGING_CATEGORY(lcPort)    // relay.port: opening and closing lines, locks, losing a device
Q_DECLARE_LOGGING_CATEGORY(lcNetwork) // relay.network: gateway connections and their replies
Q_DECLARE_LOGGING_CATEGORY(lcConfig)  // relay.config: the settings files read and written
Q_DECLARE_LOGGING_CATEGORY(lcSim)     // relay.sim: how relay-sim frames and answers requests
Q_DECLARE_LOGGING_CATEGORY(lcCtl)     // relay.ctl: relay-ctl's attempts, waits and retries
Q_DECLARE_LOGGING_CATEGORY(lcUi)      // relay.ui: the window's port, polls and replies
Q_DECLARE_LOGGING_CATEGORY(lcBusd)  // relay.busd: the bus service: its clients, line and polls (information shown)
Q_DECLARE_LOGGING_CATEGORY(lcBusdTrace) // relay.busd.trace: each exchange the bus service puts on the line
Q_DECLARE_LOGGING_CATEGORY(lcInterlock) // relay.interlock: the bus service's groups and pulses, what they refused (information shown)

// For a program whose standard error carries its own messages to the operator: the categories'
// warnings stay off too unless QT_LOGGING_RULES or QT_LOGGING_CONF is given.
void keepCategoriesOffUnlessAsked();
Q_DECLARE_LOGGING_CATEGORY(lcStartup) // relay.startup: how long each step of the console's start took

// "relay.startup: 12.345 ms step" since the program's main() began (the first call), when the
// category is on; nothing is measured when it is off.
void logStartupStep(const char *step);
} // namespace relay
