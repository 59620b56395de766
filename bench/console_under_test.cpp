/*
 * Builds the console window on a line given by the caller and works it through its widgets, looked
 * up by object name. The constructor writes the settings into a temporary folder, then hands that
 * folder to the port component and the window. Callers check showIfOpen before they click, type or
 * read back what the window shows.
 */
#include "bench/console_under_test.h"

#include "port/logging_comm.h"

#include "port/mscomm.h"
#include "port/qserial_comm.h"
#include "ui/receive_dump.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>

namespace bench {
namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

} // namespace

ConsoleUnderTest::ConsoleUnderTest(const QString &device, int baud, const QString &logPath, qint64 logMaxBytes)
    : m_device(device)
{
    const QString folder = m_folder.path();
    writeFile(folder + QStringLiteral("/comm.ports"), QStringLiteral("COM1=%1\n").arg(device).toLocal8Bit());
    // For 9600 baud the file holds "1,9600" and a line end.
    writeFile(folder + QStringLiteral("/comm.set"), QStringLiteral("1,%1\r\n").arg(baud).toLatin1());
    relay::MSComm *port = new relay::QSerialComm(folder);
    QString error;
    if (!logPath.isEmpty()) {
        // If the log does not open, the console runs on the bare port and lostLogLines stays 0.
        if (std::unique_ptr<relay::TrafficLog> log = relay::TrafficLog::open(logPath, error, logMaxBytes)) {
            auto *logging = new relay::LoggingComm(port, std::move(log));
            // Kept as a plain pointer for the counter alone; the window is handed the same object
            // as its port.
            m_logging = logging;
            port = logging;
        }
    }
    m_window = std::make_unique<relay::frmMain>(port, nullptr, folder);
}

qint64 ConsoleUnderTest::lostLogLines() const { return m_logging ? m_logging->lostLogLines() : 0; }

QPushButton *ConsoleUnderTest::button(const char *name) const
{
    return m_window->findChild<QPushButton *>(QLatin1String(name));
}

QLineEdit *ConsoleUnderTest::lineEdit(const char *name) const
{
    return m_window->findChild<QLineEdit *>(QLatin1String(name));
}

QPlainTextEdit *ConsoleUnderTest::receiveDump() const
{
    return m_window->findChild<QPlainTextEdit *>(QStringLiteral("txtState"));
}

QWidget *ConsoleUnderTest::receiveDumpDisplay() const
{
    return m_window->findChild<QWidget *>(QStringLiteral("txtStateDisplay"));
}

QString ConsoleUnderTest::dumpText() const
{
    const auto *dump = m_window->findChild<relay::ReceiveDump *>();
    // The text area is read only when the window has no ReceiveDump.
    return dump ? dump->text() : receiveDump()->toPlainText();
}

QLabel *ConsoleUnderTest::label(const char *name) const
{
    return m_window->findChild<QLabel *>(QLatin1String(name));
}

bool ConsoleUnderTest::portOpen() const { return m_window->port()->PortOpen(); }

bool ConsoleUnderTest::showIfOpen()
{
    if (!portOpen()) {
        std::fprintf(stderr, "the console did not open %s\n", qPrintable(m_device));
        return false;
    }
    m_window->show();
    return true;
}

void ConsoleUnderTest::click(const char *buttonName)
{
    // The press and release are delivered before this returns, so a caller can time the click's
    // handling around it.
    QTest::mouseClick(button(buttonName), Qt::LeftButton);
}

// As an operator does it: select what the box holds and type over it.
void ConsoleUnderTest::type(const char *lineEditName, const QString &text)
{
    QLineEdit *edit = lineEdit(lineEditName);
    edit->selectAll();
    // An empty text sends no keys, so the old content stays, selected.
    QTest::keyClicks(edit, text);
}

// A label that is not a whole number reads as 0.
int ConsoleUnderTest::pollCounter() const { return label("lblCounter")->text().toInt(); }

} // namespace bench
