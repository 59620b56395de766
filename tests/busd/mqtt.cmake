# The service's automation side.
relay_add_test(tst_mqtt_config SOURCES tst_mqtt_config.cpp LIBS relay_busd_mqtt)
relay_add_test(tst_mqtt_topics SOURCES tst_mqtt_topics.cpp LIBS relay_busd_mqtt)
relay_add_test(tst_mqtt_client SOURCES tst_mqtt_client.cpp fake_mqtt_broker.h ../fakes/fake_relay_control.h
  LIBS relay_busd_mqtt Qt6::Network)
relay_add_test(tst_mqtt_bridge SOURCES tst_mqtt_bridge.cpp mosquitto_broker.h ../fakes/fake_relay_control.h
  LIBS relay_busd_mqtt relay_version Qt6::Network)

add_executable(mqtt_side_runner mqtt_side_runner.cpp ../fakes/fake_relay_control.h)
target_include_directories(mqtt_side_runner PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(mqtt_side_runner PRIVATE relay_busd_mqtt common)
relay_add_test(tst_mqtt_side_process SOURCES tst_mqtt_side_process.cpp mosquitto_broker.h LIBS Qt6::Network)
add_dependencies(tst_mqtt_side_process mqtt_side_runner)
target_compile_definitions(tst_mqtt_side_process PRIVATE MQTT_SIDE_RUNNER="$<TARGET_FILE:mqtt_side_runner>")

# relay-busd as a process with the broker, relay-sim's bus and a Modbus TCP client.
relay_add_test(tst_relay_busd_mqtt SOURCES tst_relay_busd_mqtt.cpp busd_fixture.h mosquitto_broker.h tcp_client.h
  ../sim/sim_fixture.h LIBS modbus Qt6::Network Qt6::SerialPort)
target_include_directories(tst_relay_busd_mqtt PRIVATE ${PROJECT_SOURCE_DIR}/tests/sim)
add_dependencies(tst_relay_busd_mqtt relay-sim relay-busd)
target_compile_definitions(tst_relay_busd_mqtt PRIVATE
  RELAY_SIM_PROGRAM="$<TARGET_FILE:relay-sim>"
  RELAY_BUSD_PROGRAM="$<TARGET_FILE:relay-busd>")
