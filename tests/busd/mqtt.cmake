# The service's automation side.
relay_add_test(tst_pulse_interlock SOURCES tst_pulse_interlock.cpp ../fakes/fake_relay_control.h LIBS relay_busd_mqtt)
