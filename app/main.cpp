#include "app/traffic_log_option.h"
#include "serial/qserial_comm.h"
#include "ui/frm_main.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relay-console"));

    QCommandLineParser parser;
    parser.addOption(relay::trafficLogOption());
    parser.parse(app.arguments());

    // comm.set and comm.ports live beside the program.
    const QString programFolder = QCoreApplication::applicationDirPath();
    relay::frmMain window(relay::withTrafficLog(new relay::QSerialComm(programFolder), parser), nullptr, programFolder);
    window.show();
    return app.exec();
}
