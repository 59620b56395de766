# The service's broker side: MQTT on libmosquitto.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)

add_library(relay_busd_mqtt STATIC
  mqtt/mqtt_log.h mqtt/mqtt_log.cpp
  mqtt/mqtt_config.h mqtt/mqtt_config.cpp
  mqtt/mqtt_client.h mqtt/mqtt_client.cpp
  mqtt/mqtt_topics.h mqtt/mqtt_topics.cpp
  mqtt/mqtt_bridge.h mqtt/mqtt_bridge.cpp
  mqtt/mqtt_side.h mqtt/mqtt_side.cpp
)
target_include_directories(relay_busd_mqtt PUBLIC ${PROJECT_SOURCE_DIR})
# The bus side's interfaces (RelayControl, the configuration's entries) come with relay_busd_core.
target_link_libraries(relay_busd_mqtt PUBLIC relay_busd_core modbus common Qt6::Core PRIVATE PkgConfig::MOSQUITTO relay_version)
