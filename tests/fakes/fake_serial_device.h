#pragma once

// A serial device in memory that fails as a real one does, for the paths that only hardware
// shows: each QSerialPort error at the step chosen. Like QSerialPort, it reports from the event
// loop: bytes given to arrive() come with readyRead, a failing read or write with
// errorOccurred, and a write is taken at once and fails later, as a buffered write does.

#include <QByteArray>
#include <QIODevice>
#include <QMetaObject>
#include <QSerialPort>

class FakeSerialDevice : public QIODevice
{
    Q_OBJECT
public:
    enum class Step { Open, Read, Write };

    // From then on the step fails with the error: an opening is refused, bytes that arrive are
    // lost, a write is lost.
    void failAt(Step step, QSerialPort::SerialPortError error)
    {
        m_failingStep = step;
        m_error = error;
    }
    // Now, from the event loop, as a pulled adapter reports itself.
    void fail(QSerialPort::SerialPortError error) { report(error); }
    // The far end sends.
    void arrive(const QByteArray &bytes)
    {
        QMetaObject::invokeMethod(this, [this, bytes] {
            if (failing(Step::Read)) {
                emit errorOccurred(m_error);
                return;
            }
            m_input += bytes;
            emit readyRead();
        }, Qt::QueuedConnection);
    }
    QByteArray written() const { return m_written; }

    bool open(OpenMode mode) override
    {
        if (failing(Step::Open)) {
            setErrorString(QStringLiteral("fake device: refused"));
            emit errorOccurred(m_error);
            return false;
        }
        return QIODevice::open(mode);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_input.size() + QIODevice::bytesAvailable(); }

signals:
    void errorOccurred(QSerialPort::SerialPortError error);

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin<qint64>(maxSize, m_input.size());
        std::copy(m_input.constBegin(), m_input.constBegin() + count, data);
        m_input.remove(0, count);
        return count;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (failing(Step::Write))
            report(m_error);
        else
            m_written.append(data, size);
        return size;
    }

private:
    bool failing(Step step) const { return m_failingStep == step && m_error != QSerialPort::NoError; }
    void report(QSerialPort::SerialPortError error)
    {
        QMetaObject::invokeMethod(this, [this, error] { emit errorOccurred(error); }, Qt::QueuedConnection);
    }

    Step m_failingStep = Step::Open;
    QSerialPort::SerialPortError m_error = QSerialPort::NoError;
    QByteArray m_input;
    QByteArray m_written;
};
