#pragma once

#include <QPointer>
#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

namespace relay {

enum class MessageIcon { None, Warning };

// The console tells the operator of failures only through modal boxes with an OK button.
// Behind an interface so tests can see what was shown without a box blocking them.
// The detail, when not empty, is a second line under the text: the cause and its remedy.
class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    virtual void show(const QString &text, MessageIcon icon, const QString &title, const QString &detail) = 0;
    // A box that does not hold up the window: show returns at once and the event loop goes on
    // while it is open. One at a time: while one is open, showing another replaces its texts.
    virtual void showNotice(const QString &text, const QString &title, const QString &detail) = 0;
    // Changes the texts of the open notice; nothing when none is open.
    virtual void updateNotice(const QString &text, const QString &detail) = 0;
    // A question that holds up nothing, with Yes and No: accepted runs when Yes is chosen.
    virtual void offer(const QString &text, const QString &title, const QString &detail, std::function<void()> accepted) = 0;
};

class QtMessageBoxes : public MessageBoxes
{
public:
    explicit QtMessageBoxes(QWidget *owner) : m_owner(owner) {}
    void show(const QString &text, MessageIcon icon, const QString &title, const QString &detail) override;
    void showNotice(const QString &text, const QString &title, const QString &detail) override;
    void updateNotice(const QString &text, const QString &detail) override;
    void offer(const QString &text, const QString &title, const QString &detail, std::function<void()> accepted) override;

private:
    QWidget *m_owner;
    QPointer<QMessageBox> m_notice;
};

} // namespace relay
