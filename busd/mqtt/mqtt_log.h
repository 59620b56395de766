#pragma once

#include <QLoggingCategory>

namespace relay {
// relay.mqtt: the broker connection, commands heard, states published, pulses and interlocks.
// Information lines are on by default: a service's journal is where its operator looks.
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)
} // namespace relay
