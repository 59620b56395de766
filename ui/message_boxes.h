#pragma once

#include <QString>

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
};

class QtMessageBoxes : public MessageBoxes
{
public:
    explicit QtMessageBoxes(QWidget *owner) : m_owner(owner) {}
    void show(const QString &text, MessageIcon icon, const QString &title, const QString &detail) override;

private:
    QWidget *m_owner;
};

} // namespace relay
