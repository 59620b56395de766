#pragma once

#include "port/mscomm.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QStringList>

// A port component for window tests: records what the console set and wrote, refuses what
// a test tells it to, and delivers bytes and events from the event loop as the real one does.
class FakeComm : public relay::MSComm
{
    Q_OBJECT
public:
    // Names of members that refuse: "CommPort", "Settings", "Open", "Close", "Output", ...
    QSet<QString> refusing;
    QList<QByteArray> written;
    QStringList calls; // "RThreshold=6", "PortOpen=1", ...
    relay::OpenFailure openFailure; // what a refused opening reports as its cause

    bool setCommPort(std::int16_t port) override
    {
        return record("CommPort", port, m_open || port < 1 || port > 16, [&] { m_port = port; });
    }
    std::int16_t CommPort() const override { return m_port; }

    bool setSettings(const QString &settings) override
    {
        calls << "Settings=" + settings;
        if (refusing.contains("Settings"))
            return false;
        m_settings = settings;
        return true;
    }
    QString Settings() const override { return m_settings; }

    bool setPortOpen(bool open) override
    {
        const bool refused = refusing.contains(open ? "Open" : "Close");
        if (open)
            m_lastFailure = refused ? openFailure : relay::OpenFailure();
        return record("PortOpen", open, refused, [&] {
            m_open = open;
            m_buffer.clear();
        });
    }
    bool PortOpen() const override { return m_open; }
    relay::OpenFailure lastOpenFailure() const override { return m_lastFailure; }

    bool setInputMode(int mode) override { return record("InputMode", mode, false, [] {}); }
    bool setInputLen(int length) override { return record("InputLen", length, false, [] {}); }
    bool setInBufferCount(int count) override
    {
        return record("InBufferCount", count, !m_open, [&] { m_buffer.clear(); });
    }
    int InBufferCount() const override { return int(m_buffer.size()); }
    bool setOutBufferCount(int count) override { return record("OutBufferCount", count, !m_open, [] {}); }
    bool setSThreshold(int threshold) override { return record("SThreshold", threshold, false, [] {}); }
    bool setRThreshold(int threshold) override
    {
        return record("RThreshold", threshold, false, [&] { m_threshold = threshold; });
    }
    int RThreshold() const override { return m_threshold; }

    bool Output(const QByteArray &bytes) override
    {
        calls << "Output=" + QString::fromLatin1(bytes.toHex(' ').toUpper());
        if (!m_open || refusing.contains("Output"))
            return false;
        written << bytes;
        return true;
    }
    std::optional<QByteArray> Input() override
    {
        if (!m_open)
            return std::nullopt;
        QByteArray taken;
        taken.swap(m_buffer);
        return taken;
    }
    int CommEvent() const override { return m_event; }

    // Bytes arriving on the line: a receive event follows once the threshold is met.
    void deliver(const QByteArray &bytes)
    {
        m_buffer += bytes;
        QMetaObject::invokeMethod(this, [this] {
            if (m_threshold > 0 && m_buffer.size() >= m_threshold)
                raiseNow(relay::CommEvents::Receive);
        }, Qt::QueuedConnection);
    }
    // Bytes arriving below the threshold: no event follows by itself.
    void arrive(const QByteArray &bytes) { m_buffer += bytes; }
    void raiseEvent(int kind)
    {
        QMetaObject::invokeMethod(this, [this, kind] { raiseNow(kind); }, Qt::QueuedConnection);
    }

    // The device goes away: the port is closed and the loss is reported.
    void loseDevice()
    {
        m_open = false;
        m_buffer.clear();
        raiseEvent(relay::CommEvents::DeviceLost);
    }

    // An opening that was accepted fails afterwards, as a network connection does.
    void failOpeningLater(const relay::OpenFailure &cause)
    {
        QMetaObject::invokeMethod(this, [this, cause] {
            m_open = false;
            m_buffer.clear();
            m_lastFailure = cause;
            emit openingFailed();
        }, Qt::QueuedConnection);
    }

    QByteArray lastWritten() const { return written.isEmpty() ? QByteArray() : written.last(); }
    QString lastCall(const QString &member) const
    {
        for (auto it = calls.crbegin(); it != calls.crend(); ++it)
            if (it->startsWith(member + '='))
                return it->mid(member.size() + 1);
        return QString();
    }

private:
    template<typename Apply>
    bool record(const char *member, int value, bool refusedByState, Apply apply)
    {
        const QString name = QString::fromLatin1(member);
        calls << name + '=' + QString::number(value);
        if (refusedByState || refusing.contains(name))
            return false;
        apply();
        return true;
    }
    void raiseNow(int kind)
    {
        m_event = kind;
        emit OnComm();
    }

    std::int16_t m_port = 1;
    QString m_settings = QStringLiteral("9600,N,8,1");
    bool m_open = false;
    relay::OpenFailure m_lastFailure;
    int m_threshold = 0;
    int m_event = 0;
    QByteArray m_buffer;
};
