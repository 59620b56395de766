# The service's broker side: MQTT on libmosquitto.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)

add_library(relay_busd_mqtt STATIC
  mqtt_log.h mqtt_log.cpp
  mqtt_config.h mqtt_config.cpp
  mqtt_client.h mqtt_client.cpp
  mqtt_topics.h mqtt_topics.cpp
  mqtt_bridge.h mqtt_bridge.cpp
  mqtt_side.h mqtt_side.cpp
)
target_include_directories(relay_busd_mqtt PUBLIC ${PROJECT_SOURCE_DIR})
# The bus side's interfaces (RelayControl, the configuration's entries) come with relay_busd_core.
target_link_libraries(relay_busd_mqtt PUBLIC relay_busd_core protocol common Qt6::Core PRIVATE PkgConfig::MOSQUITTO relay_version)
