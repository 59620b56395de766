#pragma once

#include <QString>

class QWidget;

namespace relay {

enum class MessageIcon { None, Warning };

// The console tells the operator of failures only through modal boxes with an OK button.
// Behind an interface so tests can see what was shown without a box blocking them.
class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    virtual void show(const QString &text, MessageIcon icon, const QString &title) = 0;
};

class QtMessageBoxes : public MessageBoxes
{
public:
    explicit QtMessageBoxes(QWidget *owner) : m_owner(owner) {}
    void show(const QString &text, MessageIcon icon, const QString &title) override;

private:
    QWidget *m_owner;
};

} // namespace relay
