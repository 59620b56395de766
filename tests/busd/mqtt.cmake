# The service's automation side.
relay_add_test(tst_pulse_interlock SOURCES tst_pulse_interlock.cpp ../fakes/fake_relay_control.h LIBS relay_busd_mqtt)
relay_add_test(tst_mqtt_config SOURCES tst_mqtt_config.cpp LIBS relay_busd_mqtt)
relay_add_test(tst_mqtt_topics SOURCES tst_mqtt_topics.cpp LIBS relay_busd_mqtt)
relay_add_test(tst_mqtt_bridge SOURCES tst_mqtt_bridge.cpp mosquitto_broker.h ../fakes/fake_relay_control.h
  LIBS relay_busd_mqtt relay_version Qt6::Network)
