#pragma once

// The console as an installed copy starts it: its files in the user's folder, its real port
// component, its message boxes recorded.
#include "fakes/recording_messages.h"
#include "fakes/window_driver.h"
#include "config/config_locations.h"
#include "port/qserial_comm.h"
#include "ui/list_combo.h"

#include <QFile>
#include <QStringList>

#include <memory>

class InstalledConsole : public WindowDriver
{
public:
    explicit InstalledConsole(const relay::ConfigLocations &locations)
    {
        auto recorder = std::make_unique<RecordingMessages>();
        messages = recorder.get();
        port = new relay::QSerialComm(locations);
        window = std::make_unique<relay::frmMain>(port, std::move(recorder), locations);
        window->show();
    }

    // What a screen reader hears for each entry of the port list, read again as the list opens.
    QStringList entryTexts() const
    {
        auto *combo = get<relay::ListCombo>(QStringLiteral("Combo1"));
        combo->showPopup();
        combo->hidePopup();
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemData(i, Qt::AccessibleTextRole).toString();
        return texts;
    }

    relay::QSerialComm *port = nullptr;
    RecordingMessages *messages = nullptr;
};

// The whole file, or nothing.
inline QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
