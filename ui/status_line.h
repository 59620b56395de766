#pragma once

#include "modbus/line_policy.h"

#include <QObject>
#include <QString>
#include <QTimer>

class QLabel;

namespace relay {

// The window's footer line: which device is open at which rate, why the last opening failed,
// or that a request has had no reply for longer than its reply time. It tells without a box,
// and a screen reader reads it as the window's status. A text too long for the line is cut
// with "…"; its tooltip and accessible name hold it whole.
class StatusLine : public QObject
{
    Q_OBJECT
public:
    // credit: what the line's tooltip says under the status (the maker's line).
    StatusLine(QLabel *label, const QString &credit);

    // shortName: the device as the port list names it; the tooltip gives its full path.
    // The rate comes before the name, so that cutting a long name never hides it.
    void showOpened(int port, const QString &shortName, const QString &device, int baud);
    // No port is chosen (a first start with nothing found): says where to choose one.
    void showNoPortChosen();
    static QString noPortChosenText();
    // cause: the explanation of the failure; only its first line is shown.
    void showNotOpened(int port, const QString &cause);
    void showLost(int port, const QString &cause);
    // The port's line is held by relay-busd: where to reach it instead (address empty: unknown).
    void showServedByService(int port, qint64 pid, const QString &address);

    // A request went out: unless a reply comes within its reply wait at baud through transport,
    // the line says so.
    void requestSent(int baud, int requestBytes, int replyBytes, Transport transport = Transport::SerialLine);
    // A request was not sent because the port is closed: the line says so before the port's state.
    void requestNotSent();
    void replyReceived();
    // The reply was an exception reply: the line names its code in words, until the next reply.
    void exceptionReceived(int station, int function, int code);
    static QString exceptionText(int code);

    QString text() const { return m_text; }

private:
    void show(const QString &text, const QString &fullText = QString());
    void showNoReply();
    void showPort(const QString &text, const QString &fullText = QString());
    bool eventFilter(QObject *watched, QEvent *event) override;
    void fitText();

    QLabel *m_label;
    QString m_credit;
    QString m_text;
    QString m_portText; // what the line says of the port, shown again after a late reply
    QString m_portTip;  // the same with the device's full name
    QTimer m_noReply;
    int m_replyTimeMs = 0;
    int m_baud = 0;
};

} // namespace relay
