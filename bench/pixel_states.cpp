// The console window's pixels in three states, taken from the display after the window has
// repainted itself as it does in use (only what changed):
//   idle       as started, port open
//   in-flight  单次 clicked: request sent, dump cleared, yellow lamp; counters 12345 / 98766
//   replied    the reply shown, green lamp; counters 12346 / 40001
// scripts/bench builds this beside the console of the base commit too and compares.
//   bench-pixel-states OUTPUT_DIR            writes idle.png, in-flight.png, replied.png
//   bench-pixel-states --compare DIR_A DIR_B prints the number of differing pixels per state
// Only the window's public members and its controls' names are used, so that it builds
// against older versions of the window as well.

#include "fakes/console_fixture.h"
#include "modbus/rtu_frame.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScreen>

#include <cstdio>

namespace {

const char *const kStates[] = {"idle", "in-flight", "replied"};

QByteArray withCrc(QByteArray frame)
{
    const relay::RtuFrame sealed = relay::RtuFrame::sealed(relay::Bytes(frame.begin(), frame.end()));
    return QByteArray(reinterpret_cast<const char *>(sealed.bytes().data()), qsizetype(sealed.size()));
}

// Waits long enough for every posted repaint to reach the display.
void settle() { QTest::qWait(300); }

bool shoot(relay::frmMain &window, const QString &path)
{
    settle();
    const QImage image = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    return !image.isNull() && image.save(path, "PNG");
}

int takeShots(const QString &folder)
{
    QDir().mkpath(folder);
    Console console;
    relay::frmMain &window = *console.window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    auto label = [&](const char *name) { return console.get<QLabel>(QLatin1String(name)); };
    bool ok = shoot(window, folder + "/idle.png");

    console.click("comDoOnce");
    label("lblCounter")->setText("12345");
    label("lblErrCounter")->setText("98766");
    ok = shoot(window, folder + "/in-flight.png") && ok;

    console.port->deliver(withCrc(QByteArray::fromHex("0103080001000000010000")));
    settle(); // the receive event sets the event counter
    label("lblCounter")->setText("12346");
    label("lblErrCounter")->setText("40001");
    ok = shoot(window, folder + "/replied.png") && ok;
    return ok ? 0 : 1;
}

qint64 differingPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return qint64(std::max(a.width(), b.width())) * std::max(a.height(), b.height());
    qint64 count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *lineA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lineB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            count += (lineA[x] & 0xFFFFFF) != (lineB[x] & 0xFFFFFF);
    }
    return count;
}

int compare(const QString &first, const QString &second)
{
    int result = 0;
    for (const char *state : kStates) {
        const QString name = QStringLiteral("/%1.png").arg(QLatin1String(state));
        const QImage a(first + name), b(second + name);
        if (a.isNull() || b.isNull()) {
            std::printf("pixels_%s missing ", state);
            result = 1;
            continue;
        }
        const qint64 differ = differingPixels(a.convertToFormat(QImage::Format_RGB32), b.convertToFormat(QImage::Format_RGB32));
        std::printf("pixels_%s %lld ", state, static_cast<long long>(differ));
        if (differ != 0)
            result = 1;
    }
    std::printf("\n");
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--compare"))
        return compare(arguments[2], arguments[3]);
    if (arguments.size() == 2)
        return takeShots(arguments[1]);
    std::fprintf(stderr, "usage: bench-pixel-states OUTPUT_DIR | --compare DIR_A DIR_B\n");
    return 2;
}
