/*
 * Defines the relay.mqtt logging category, which shows information lines by default.
 */
#include "busd/mqtt/mqtt_log.h"

namespace relay {
Q_LOGGING_CATEGORY(lcMqtt, "relay.mqtt", QtInfoMsg)
} // namespace relay
