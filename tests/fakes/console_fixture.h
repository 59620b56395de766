/*
 * Sets up a window under test on a fake port, with settings and port refusals in place before the
 * window is built.
 */
#pragma once

#include "fakes/fake_comm.h"
#include "fakes/recording_messages.h"
#include "fakes/window_driver.h"

#include <functional>

// One console window on a fake port.
class Console : public WindowDriver
{
public:
    explicit Console(const QByteArray &commSet = "1,9600\r\n",
                     const std::function<void(FakeComm &)> &beforeLoad = {})
    {
        // A null array leaves comm.set unwritten; an empty, non-null one still writes it.
        if (!commSet.isNull())
            writeFile("comm.set", commSet);
        port = new FakeComm;
        if (beforeLoad)
            beforeLoad(*port);
        auto recorder = std::make_unique<RecordingMessages>();
        // Taken before the move below, which empties recorder.
        messages = recorder.get();
        window = std::make_unique<relay::frmMain>(port, std::move(recorder), dir.path());
    }

    QString lastWrittenHex() const { return QString::fromLatin1(port->lastWritten().toHex(' ').toUpper()); }

    FakeComm *port = nullptr;
    RecordingMessages *messages = nullptr;
};

// fromHex skips the spaces, so "01 06" gives two bytes.
inline QByteArray hexBytes(const char *hex) { return QByteArray::fromHex(hex); }
