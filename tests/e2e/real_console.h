#pragma once

#include "fakes/recording_messages.h"
#include "fakes/window_driver.h"
#include "port/qserial_comm.h"
#include "sim/sim_fixture.h"

#include <functional>

// The console on its real port component, whose comm.ports maps COM1 to device. wrap, when
// given, puts a component around the real one, as --log puts the traffic record.
class RealConsole : public WindowDriver
{
public:
    using Wrap = std::function<relay::MSComm *(relay::QSerialComm *)>;

    explicit RealConsole(const QString &device, const Wrap &wrap = {})
    {
        writeFile("comm.ports", "# test line\nCOM1=" + device.toUtf8() + "\n");
        writeFile("comm.set", "1,9600\r\n");
        auto recorder = std::make_unique<RecordingMessages>();
        messages = recorder.get();
        port = new relay::QSerialComm(dir.path());
        relay::MSComm *component = wrap ? wrap(port) : port;
        window = std::make_unique<relay::frmMain>(component, std::move(recorder), dir.path());
        window->show();
    }

    bool waitForDump(const QString &expected)
    {
        return simtest::waitFor([&] { return dump() == expected; });
    }

    relay::QSerialComm *port = nullptr;
    RecordingMessages *messages = nullptr;
};
