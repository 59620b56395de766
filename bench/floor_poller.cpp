// The floor for the console's CPU per poll: the least a windowed poller can do. Every period
// it sends the console's register read to the device with QSerialPort and shows two states,
// as the console must: at the request a cleared text area and a yellow 16 x 16 picture, at
// the reply the reply's bytes in hex and a green picture. Nothing else: no layout, no
// editor, no lamp swap.
//   bench-floor --device PATH [--baud 9600] [--interval 50] [--seconds 30]
// prints: cpu_ms <ms over the polling time> polls <requests sent> rss_kb <kilobytes>

#include "bench/process_figures.h"
#include "modbus/rtu_frame.h"

#include <QApplication>
#include <QPainter>
#include <QSerialPort>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

double option(const QStringList &arguments, const char *name, double fallback)
{
    const int at = arguments.indexOf(QLatin1String(name));
    bool ok = false;
    const double value = arguments.value(at + 1).toDouble(&ok);
    return at >= 0 && ok ? value : fallback;
}

// Station 1, function 3, start 1, four registers: what the console sends with its defaults.
QByteArray readRequest()
{
    const relay::RtuFrame frame = relay::RtuFrame::sealed({0x01, 0x03, 0x00, 0x01, 0x00, 0x04});
    return QByteArray(reinterpret_cast<const char *>(frame.bytes().data()), qsizetype(frame.size()));
}

constexpr int kReplyLength = 5 + 2 * 4;

class TextArea : public QWidget
{
public:
    using QWidget::QWidget;
    void setText(const QString &text)
    {
        m_text = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Base));
        painter.drawText(rect().adjusted(4, 4, -4, -4), Qt::AlignLeft | Qt::AlignTop, m_text);
    }

private:
    QString m_text;
};

class Picture : public QWidget
{
public:
    explicit Picture(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        resize(16, 16);
    }
    void showPicture(const QPixmap &pixmap)
    {
        m_pixmap = pixmap;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_pixmap);
    }

private:
    QPixmap m_pixmap;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int at = int(arguments.indexOf(QStringLiteral("--device")));
    const QString device = at >= 0 ? arguments.value(at + 1) : QString();
    const int baud = int(option(arguments, "--baud", 9600));
    const int interval = int(option(arguments, "--interval", 50));
    const int seconds = int(option(arguments, "--seconds", 30));

    QSerialPort port(device);
    port.setBaudRate(baud);
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(device));
        return 1;
    }
    QWidget window;
    window.resize(400, 120);
    auto *text = new TextArea(&window);
    text->setGeometry(8, 8, 361, 73);
    auto *picture = new Picture(&window);
    picture->move(8, 90);
    auto filled = [](const QColor &colour) {
        QPixmap pixmap(16, 16);
        pixmap.fill(colour);
        return pixmap;
    };
    const QPixmap yellow = filled(Qt::yellow), green = filled(Qt::green);
    picture->showPicture(filled(Qt::red));
    window.show();

    const QByteArray request = readRequest();
    QByteArray reply;
    int polls = 0;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        ++polls;
        reply.clear();
        port.clear(QSerialPort::Input);
        text->setText(QString());
        picture->showPicture(yellow);
        port.write(request);
        port.flush();
    });
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        reply += port.readAll();
        if (reply.size() < kReplyLength)
            return;
        text->setText(QString::fromLatin1(' ' + reply.toHex(' ').toUpper()));
        picture->showPicture(green);
    });

    double cpuAtStart = 0;
    QTimer::singleShot(1000, [&] { // the window mapped and painted first
        cpuAtStart = bench::cpuMs();
        poll.start(interval);
        QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, [&] {
            poll.stop();
            std::printf("cpu_ms %.3f polls %d rss_kb %ld\n", bench::cpuMs() - cpuAtStart, polls, bench::residentKb());
            std::fflush(stdout);
            app.quit();
        });
    });
    return app.exec();
}
