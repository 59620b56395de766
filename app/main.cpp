#include "serial/qserial_comm.h"
#include "ui/frm_main.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relay-console"));

    // comm.set and comm.ports live beside the program.
    const QString programFolder = QCoreApplication::applicationDirPath();
    relay::frmMain window(new relay::QSerialComm(programFolder), nullptr, programFolder);
    window.show();
    return app.exec();
}
