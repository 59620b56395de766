#pragma once

// The console window as the program builds it, on its real serial component, with the
// program folder in a temporary directory whose comm.ports names the line to use.

#include "ui/frm_main.h"

#include <QTemporaryDir>

#include <memory>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QLabel;

namespace relay {
class LoggingComm;
}

namespace bench {

class ConsoleUnderTest
{
public:
    // With a logPath, the traffic is recorded there as --log does, capped at logMaxBytes.
    ConsoleUnderTest(const QString &device, int baud, const QString &logPath = QString(), qint64 logMaxBytes = 0);

    relay::frmMain &window() { return *m_window; }
    QPushButton *button(const char *name) const;
    QLineEdit *lineEdit(const char *name) const;
    QPlainTextEdit *receiveDump() const;
    QWidget *receiveDumpDisplay() const; // the light display over the dump's text area
    QString dumpText() const;            // what the dump shows
    QLabel *label(const char *name) const;
    bool portOpen() const;
    // Shows the window if its port opened; otherwise says so on stderr and returns false.
    bool showIfOpen();

    void click(const char *buttonName);
    void type(const char *lineEditName, const QString &text);
    int pollCounter() const;
    qint64 lostLogLines() const; // 0 without a log

private:
    QString m_device;
    QTemporaryDir m_folder;
    std::unique_ptr<relay::frmMain> m_window;
    const relay::LoggingComm *m_logging = nullptr;
};

} // namespace bench
