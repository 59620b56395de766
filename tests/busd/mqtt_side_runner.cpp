// The automation side as the service runs it, on a fake bus, for tests that stop it with signals:
//   mqtt_side_runner CONFIG STATION...
// Prints "write S:C on|off at MS" for each write the bus gets (MS on the clock the bus answers
// by, after replyDelayMs = 20) and "stopped" once the stop is done.
#include "busd/mqtt/mqtt_side.h"
#include "common/stop_signals.h"
#include "fakes/fake_relay_control.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

using namespace relay::busd;

namespace {

// Just enough INI for the tests' files: [section], key = value, # comments.
QHash<QString, ConfigSection> readSections(const QString &path)
{
    QHash<QString, ConfigSection> sections;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return sections;
    QString section;
    int line = 0;
    while (!file.atEnd()) {
        ++line;
        QString text = QString::fromUtf8(file.readLine());
        text = text.left(text.indexOf('#')).trimmed();
        if (text.startsWith('[')) {
            section = text.mid(1, text.size() - 2);
        } else if (text.contains('=')) {
            const qsizetype equals = text.indexOf('=');
            sections[section].append({section, text.left(equals).trimmed(), text.mid(equals + 1).trimmed(), line});
        }
    }
    return sections;
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + '\n'), stdout);
    std::fflush(stdout);
}

class PrintingBus : public FakeRelayControl
{
public:
    PrintingBus(Clock &clock, QList<int> stations) : FakeRelayControl(clock, std::move(stations)), m_clock(clock) {}
    void switchChannel(int station, int channel, bool on, std::function<void(bool)> done) override
    {
        say(QStringLiteral("write %1:%2 %3 at %4").arg(station).arg(channel).arg(on ? "on" : "off").arg(m_clock.nowMs()));
        FakeRelayControl::switchChannel(station, channel, on, std::move(done));
    }

private:
    Clock &m_clock;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const QHash<QString, ConfigSection> sections = readSections(args[1]);
    QString error;
    const auto mqtt = parseMqttSection(args[1], sections.value("mqtt"), QFileInfo(args[1]).baseName(), &error);
    QList<int> stations;
    for (const QString &station : args.mid(2))
        stations << station.toInt();
    const auto interlockConfig = parseInterlockSection(args[1], sections.value("interlock"), {stations}, &error);
    if (!mqtt || !interlockConfig) {
        say(error);
        return 2;
    }
    QtClock clock;
    PrintingBus bus(clock, stations);
    Interlock interlock(bus, clock, *interlockConfig);
    MqttSide side(mqtt, interlock, bus);
    relay::StopSignals stopSignals;
    QObject::connect(&stopSignals, &relay::StopSignals::stopRequested, &app, [&] {
        interlock.stopAll([&] {
            side.stop([&] {
                say("stopped");
                app.quit();
            });
        });
    });
    interlock.start();
    side.start();
    say("started");
    return app.exec();
}
